// Writer units: value and element encoding, file layout, the safe
// replacement of outputs, modification and matrix images, UIDs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <csignal>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "dataset/dataset.h"
#include "common/uid.h"
#include "writer/writer.h"
#include "dicom_bytes.h"

#include <zlib.h>

using namespace quandor;
using Bytes = std::vector<std::uint8_t>;

namespace {

using test_bytes::text;

// Builds a record with only the tag, VR, text value, raw bytes and depth set, leaving every other
// field at its default. Depth 0 marks a top-level element; the writer tests pass depth 1 for a
// nested record that must not reach the file. An empty raw vector means the text value is what
// gets encoded.
DcmElementRecord rec(std::uint16_t g, std::uint16_t e, const std::string& vr, const std::string& value,
                     Bytes raw = {}, int depth = 0) {
    DcmElementRecord r;
    r.group = g;
    r.element = e;
    r.vr = vr;
    r.value = value;
    r.raw_value = std::move(raw);
    r.depth = depth;
    return r;
}

// Encodes under one fixed private tag, so the cases in the value tests differ only by VR, text and
// raw bytes.
Bytes encode(const std::string& vr, const std::string& value, Bytes raw = {}) {
    return encode_element_value(rec(0x0009, 0x1000, vr, value, std::move(raw)));
}

// The folder is made once, on the first call, and cached in the static, so every test and the
// cleanup environment see the same path. On POSIX mkdtemp builds a fresh, uniquely named folder;
// on Windows the current folder is used and nothing is removed afterwards.
std::string temp_dir() {
    static std::string dir;
    if (dir.empty()) {
#ifdef _WIN32
        dir = ".";
#else
        // mkdtemp rewrites the trailing X characters in place, so the template has to be a
        // writable array rather than a string literal.
        char templ[] = "/tmp/quandor_writer_XXXXXX";
        dir = mkdtemp(templ);
#endif
    }
    return dir;
}

std::string temp_path(const std::string& name) { return temp_dir() + "/" + name; }

// Removes the temporary folder (flat: the tests create no subfolders) after the run.
class TempDirCleanup : public ::testing::Environment {
  public:
    // Runs once, after every test has finished. Each entry is unlinked before rmdir is called on
    // the folder, because rmdir refuses a folder that still holds files.
    void TearDown() override {
#ifndef _WIN32
        if (DIR* d = opendir(temp_dir().c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string name = e->d_name;
                // "." and ".." are listed by readdir but are not files, so they are skipped rather
                // than passed to unlink.
                if (name != "." && name != "..") unlink((temp_dir() + "/" + name).c_str());
            }
            closedir(d);
        }
        rmdir(temp_dir().c_str());
#endif
    }
};
// The pointer is kept only so that registration happens during static initialisation, before the
// tests run; googletest owns the environment and deletes it.
const auto* const cleanup_env = ::testing::AddGlobalTestEnvironment(new TempDirCleanup);

// Returns the whole file as bytes. A path that cannot be opened yields an empty vector, which the
// byte comparisons then report as a mismatch.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Plants known content (often "old" or "keep") so a test can later check that a failed or refused
// write left it untouched.
void write_raw(const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Every file in the temporary folder, to see that no temporary is left behind.
std::set<std::string> dir_entries() {
    // The set includes "." and ".."; since the tests compare whole sets taken before and after a
    // write, any extra temporary name shows up as a difference. On Windows the set is always
    // empty.
    std::set<std::string> names;
#ifndef _WIN32
    if (DIR* d = opendir(temp_dir().c_str())) {
        while (dirent* e = readdir(d)) names.insert(e->d_name);
        closedir(d);
    }
#endif
    return names;
}

// One element of a written file, decoded here independently of the reader.
struct Written {
    std::uint16_t group;
    std::uint16_t element;
    std::string vr;
    std::uint32_t length;  // 0xFFFFFFFF for encapsulated pixel data
    Bytes value;           // items of encapsulated pixel data are concatenated as written
};

using test_bytes::long_vr;

// Decodes a written file as Explicit VR Little Endian, starting right after the 128-byte preamble
// and the magic. A short-VR header is tag, VR and 2-byte length (8 bytes); a long-VR header adds 2
// reserved bytes and a 4-byte length (12 bytes). For example, a US value of 2 bytes takes 8 + 2 =
// 10 bytes. The walk must end exactly at the last byte.
std::vector<Written> walk(const Bytes& b) {
    std::vector<Written> out;
    EXPECT_GE(b.size(), 132u);
    EXPECT_EQ(std::string(b.begin() + 128, b.begin() + 132), "DICM");
    std::size_t p = 132;
    // Both readers are little endian: the byte at the lower offset is the low half, and u32 joins
    // two u16 halves.
    auto u16 = [&](std::size_t at) { return std::uint16_t(b[at] | (b[at + 1] << 8)); };
    auto u32 = [&](std::size_t at) { return std::uint32_t(u16(at) | (std::uint32_t(u16(at + 2)) << 16)); };
    // The loop stops once fewer than 8 bytes remain; any such leftover makes the final check
    // report trailing bytes.
    while (p + 8 <= b.size()) {
        Written w;
        w.group = u16(p);
        w.element = u16(p + 2);
        w.vr = std::string(b.begin() + p + 4, b.begin() + p + 6);
        if (long_vr(w.vr)) {
            w.length = u32(p + 8);
            p += 12;
        } else {
            w.length = u16(p + 6);
            p += 8;
        }
        // An undefined length is only expected for encapsulated pixel data, whose value is a run
        // of items closed by a sequence delimiter.
        if (w.length == 0xFFFFFFFFu) {
            while (p + 8 <= b.size()) {
                const std::uint16_t ig = u16(p), ie = u16(p + 2);
                const std::uint32_t il = u32(p + 4);
                p += 8;
                // Each item header is 8 bytes: tag (FFFE,E000) for an item or (FFFE,E0DD) for the
                // delimiter, then a 4-byte length. An empty offset table item adds no bytes to the
                // value, so only fragment contents end up concatenated.
                if (ig == 0xFFFE && ie == 0xE0DD) break;
                w.value.insert(w.value.end(), b.begin() + p, b.begin() + p + il);
                p += il;
            }
        } else {
            // A length running past the end is reported and stops the walk; p then falls short of
            // the size and the trailing-bytes check fails as well.
            if (p + w.length > b.size()) {
                ADD_FAILURE() << "element runs past the end";
                break;
            }
            w.value.assign(b.begin() + p, b.begin() + p + w.length);
            p += w.length;
        }
        out.push_back(std::move(w));
    }
    EXPECT_EQ(p, b.size()) << "trailing bytes after the last element";
    return out;
}

// Returns the first element with the tag in written order, or nullptr when the writer left it out;
// several tests use the null result to prove an element was dropped.
const Written* find(const std::vector<Written>& ws, std::uint16_t g, std::uint16_t e) {
    for (const auto& w : ws)
        if (w.group == g && w.element == e) return &w;
    return nullptr;
}

// EXPECT rather than ASSERT, so a failed write still goes on to walk whatever is at the path and
// reports the problems found there.
std::vector<Written> write_and_walk(const DcmParsedFile& f, const std::string& name) {
    const std::string path = temp_path(name);
    EXPECT_TRUE(write_dicom_file(f, path));
    return walk(read_file(path));
}

// Turns a thrown DcmError into its message so tests can compare whole messages with EXPECT_EQ; a
// normal return gives "(no error)". Exceptions of other types are not caught and fail the test.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const DcmError& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

// ---------------------------------------------------------------- UIDs

TEST(Uid, FormatWithTheUuidRoot) {
    // The generated UID must read "2.25." then N1 of 18 or 19 digits, a dot, and N2 of 11 or 12
    // digits, each without a leading zero. That gives lengths from 5 + 18 + 1 + 11 = 35 to 5 + 19
    // + 1 + 12 = 37. A set of 500 distinct values shows that no draw repeats.
    std::set<std::string> seen;
    for (int i = 0; i < 500; ++i) {
        const std::string uid = generate_dicom_uid("2.25");
        ASSERT_EQ(uid.compare(0, 5, "2.25."), 0) << uid;
        ASSERT_GE(uid.size(), 35u);
        ASSERT_LE(uid.size(), 37u);
        const std::string rest = uid.substr(5);
        const std::size_t dot = rest.find('.');
        ASSERT_NE(dot, std::string::npos);
        const std::string n1 = rest.substr(0, dot), n2 = rest.substr(dot + 1);
        EXPECT_TRUE(n1.size() == 18 || n1.size() == 19) << uid;
        EXPECT_TRUE(n2.size() == 11 || n2.size() == 12) << uid;
        EXPECT_EQ(n1.find_first_not_of("0123456789"), std::string::npos) << uid;
        EXPECT_EQ(n2.find_first_not_of("0123456789"), std::string::npos) << uid;
        EXPECT_NE(n1[0], '0');
        EXPECT_NE(n2[0], '0');
        seen.insert(uid);
    }
    EXPECT_EQ(seen.size(), 500u);
}

TEST(Uid, UniqueAcrossThreads) {
    // Each thread fills only its own vector, so the one thing shared across threads is the UID
    // generator itself. A union of exactly 4 × 2000 = 8000 values shows no repeat, either within a
    // thread or between threads.
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<std::vector<std::string>> drawn(kThreads);
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        // The vectors are captured by reference and the index by value, so each thread writes to
        // drawn[t] alone.
        workers.emplace_back([&drawn, t] {
            for (int i = 0; i < kEach; ++i) drawn[t].push_back(generate_dicom_uid("2.25"));
        });
    }
    for (auto& w : workers) w.join();
    std::set<std::string> all;
    for (const auto& list : drawn) all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

#ifndef _WIN32
// Each child writes one UID into its own pipe and leaves through _exit, which skips atexit
// handlers and stdio flushing, so the child never runs googletest's shutdown. The parent reads
// until end of file, reaps the child, and requires a zero exit status, which the child gives only
// if the whole UID was written.
TEST(Uid, ForkedChildrenDrawTheirOwnUids) {
    // The parent draws first, so its generator is seeded before the forks:
    // each child starts from a copy of that state.
    const std::string parent_first = generate_dicom_uid("2.25");
    std::vector<std::string> from_children;
    for (int c = 0; c < 3; ++c) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child closes the read end and the parent closes the write end below, so the
            // parent's read reaches end of file once the child exits.
            close(fds[0]);
            const std::string uid = generate_dicom_uid("2.25");
            const ssize_t n = write(fds[1], uid.data(), uid.size());
            _exit(n == static_cast<ssize_t>(uid.size()) ? 0 : 1);
        }
        close(fds[1]);
        char buffer[128];
        std::string uid;
        // The loop appends chunks until read returns 0 at end of file, or a negative value on
        // error.
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) uid.append(buffer, static_cast<std::size_t>(n));
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        from_children.push_back(uid);
    }
    from_children.push_back(generate_dicom_uid("2.25"));  // the parent's next draw
    std::set<std::string> distinct(from_children.begin(), from_children.end());
    distinct.insert(parent_first);
    // Five UIDs in all (the parent's first, three children, the parent's next) must give five
    // distinct values. A child that reproduced the parent's copied generator state would collide
    // with the parent's next draw.
    EXPECT_EQ(distinct.size(), from_children.size() + 1);
    for (const auto& uid : from_children) EXPECT_EQ(uid.compare(0, 5, "2.25."), 0) << uid;
}
#endif

// With a 40-character prefix the UID is cut to exactly 64 characters: 41 for the prefix and dot,
// then N1 and its dot take 19 or 20 more, leaving 3 or 4 digits of N2. A 63-character prefix
// leaves no room for a dot and a digit, so only the prefix comes back. An empty prefix gives a UID
// that starts with the dot before N1.
TEST(Uid, LongPrefixesAreCutToSixtyFourCharacters) {
    const std::string p40(40, '1');
    const std::string uid40 = generate_dicom_uid(p40);
    EXPECT_EQ(uid40.size(), 64u);
    EXPECT_EQ(uid40.compare(0, 41, p40 + "."), 0);
    // The last characters come from N2: a second dot follows N1 before them.
    EXPECT_EQ(std::count(uid40.begin(), uid40.end(), '.'), 2);
    EXPECT_NE(uid40.back(), '.');

    const std::string p63(63, '9');
    EXPECT_EQ(generate_dicom_uid(p63), p63);

    EXPECT_EQ(generate_dicom_uid("").front(), '.');
}

TEST(Uid, ImplementationIdentity) {
    // Checks the implementation class UID against the same rules a UI value must follow: at most
    // 64 characters, the 2.25 root, and components made only of digits.
    const std::string uid = kImplementationClassUid;
    EXPECT_LE(uid.size(), 64u);
    EXPECT_EQ(uid.compare(0, 5, "2.25."), 0);
    EXPECT_EQ(uid.substr(uid.size() - 8), ".0.3.7.1");
    // Every component is a number without a leading zero (a lone "0" is fine).
    std::size_t start = 0;
    // The loop runs while start <= size; after the last component stop equals the size, start
    // becomes size + 1 and the loop ends. An empty component, such as one from a doubled or
    // trailing dot, fails the assertion.
    while (start <= uid.size()) {
        std::size_t stop = uid.find('.', start);
        if (stop == std::string::npos) stop = uid.size();
        const std::string c = uid.substr(start, stop - start);
        ASSERT_FALSE(c.empty());
        EXPECT_EQ(c.find_first_not_of("0123456789"), std::string::npos);
        EXPECT_TRUE(c == "0" || c[0] != '0') << c;
        start = stop + 1;
    }
    EXPECT_STREQ(kImplementationVersionName, "QUANDOR_371");
}

// ---------------------------------------------------------------- values

TEST(Encode, TextClass) {
    // Only these exact uppercase codes count as text; lowercase spellings, dictionary pseudo-codes
    // such as "xs", the empty string and three-letter codes are rejected.
    for (const char* vr : {"AE", "AS", "CS", "DA", "DS", "DT", "IS", "LO", "LT", "PN", "SH", "ST", "TM", "UC",
                           "UI", "UR", "UT"})
        EXPECT_TRUE(vr_is_text(vr)) << vr;
    for (const char* vr : {"AT", "OB", "OW", "US", "SQ", "UN", "xs", "", "CSX", "cs"})
        EXPECT_FALSE(vr_is_text(vr)) << vr;

    // Text gets an odd length padded to even: CS with a space, UI with a NUL. An empty value gives
    // no bytes, a leading space in PN is kept, and an even-length LT stays as it is.
    EXPECT_EQ(encode("CS", "ABC"), text("ABC "));
    EXPECT_EQ(encode("UI", "1.2.3"), text(std::string("1.2.3\0", 6)));
    EXPECT_EQ(encode("LO", ""), Bytes{});
    EXPECT_EQ(encode("PN", " Doe^John"), text(" Doe^John "));  // not trimmed
    EXPECT_EQ(encode("LT", "ab"), text("ab"));
}

TEST(Encode, NumbersFromText) {
    struct Case {
        const char* vr;
        const char* value;
        Bytes expected;
    };
    // Multiple values are split on backslashes. A trailing backslash adds nothing, but an empty
    // value between two backslashes encodes as 0. Text that does not parse gives 0, while leading
    // spaces and trailing junk are tolerated. Integers outside 32 bits give 0; otherwise the low
    // bits are kept: 70000 = 0x11170 gives US 0x1170, bytes 70 11, and 40000 = 0x9C40 gives SS
    // bytes 40 9C. Out-of-range floats and NaN give 0.
    const Case cases[] = {
        {"US", "1\\2\\3", {1, 0, 2, 0, 3, 0}},
        {"US", "5\\", {5, 0}},
        {"US", "5\\\\7", {5, 0, 0, 0, 7, 0}},
        {"US", "abc", {0, 0}},
        {"US", "70000", {0x70, 0x11}},
        {"US", "-1", {0xFF, 0xFF}},
        {"US", "", {}},
        {"US", "  12abc", {12, 0}},
        {"US", "+3", {3, 0}},
        {"US", "4294967296", {0, 0}},  // beyond 32 bits
        {"UL", "4294967295", {0xFF, 0xFF, 0xFF, 0xFF}},
        {"UL", "-1", {0xFF, 0xFF, 0xFF, 0xFF}},
        {"SS", "-2", {0xFE, 0xFF}},
        {"SS", "40000", {0x40, 0x9C}},  // low 16 bits of a valid 32-bit number
        {"SL", "-2147483648", {0x00, 0x00, 0x00, 0x80}},
        {"SL", "2147483648", {0, 0, 0, 0}},  // out of range
        {"FD", "1.5", {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}},
        {"FD", "1e400", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"FD", ".5", {0, 0, 0, 0, 0, 0, 0xE0, 0x3F}},
        {"FD", "2e", {0, 0, 0, 0, 0, 0, 0, 0x40}},  // the "e" is not part of the number
        {"FL", "1e50", {0, 0, 0, 0}},
        {"FL", "1e-50", {0, 0, 0, 0}},
        {"FL", "-2.5x", {0, 0, 0x20, 0xC0}},
        {"FL", "1\\nan\\2", {0, 0, 0x80, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0x40}},
    };
    // A failing case prints its VR and value.
    for (const Case& c : cases) EXPECT_EQ(encode(c.vr, c.value), c.expected) << c.vr << " " << c.value;
}

// When raw bytes are present they are used in place of the text, and an odd count is padded by VR
// class: NUL for OB and UI, space for a text VR like LO. Without raw bytes, a VR that is neither
// text nor number takes the text's own bytes, NUL padded.
TEST(Encode, RawBytesWinAndArePadded) {
    EXPECT_EQ(encode("US", "999", {1, 2}), (Bytes{1, 2}));
    EXPECT_EQ(encode("OB", "", {1, 2, 3}), (Bytes{1, 2, 3, 0}));
    EXPECT_EQ(encode("UI", "", {'1', '.', '2'}), (Bytes{'1', '.', '2', 0}));
    EXPECT_EQ(encode("LO", "", {'a', 'b', 'c'}), text("abc "));
    // Other VRs: the text's bytes, NUL padded.
    EXPECT_EQ(encode("OB", "abc"), (Bytes{'a', 'b', 'c', 0}));
    EXPECT_EQ(encode("UN", "ab"), text("ab"));
}

TEST(Encode, AttributeTagsFromText) {
    // Each AT value is either "(gggg,eeee)" or eight hex digits, and is written as group then
    // element, each 16 bits little endian: (0018,1063) gives 18 00 63 10. A trailing backslash is
    // ignored. A word, or an empty value between two backslashes, throws a message that names the
    // element's tag and quotes the bad piece.
    DcmElementRecord r = rec(0x0028, 0x0009, "AT", "(0028,0009)\\00181063");
    EXPECT_EQ(encode_element_value(r), (Bytes{0x28, 0x00, 0x09, 0x00, 0x18, 0x00, 0x63, 0x10}));
    r.value = "(0054,0010)\\";
    EXPECT_EQ(encode_element_value(r), (Bytes{0x54, 0x00, 0x10, 0x00}));
    r.value = "";
    EXPECT_EQ(encode_element_value(r), Bytes{});

    r.value = "(0028,0009)\\FrameTime";
    EXPECT_EQ(error_of([&] { encode_element_value(r); }), "Invalid tag in AT value of (0028,0009): FrameTime");
    r.value = "(0028,0009)\\\\(0018,1063)";
    EXPECT_EQ(error_of([&] { encode_element_value(r); }), "Invalid tag in AT value of (0028,0009): ");
}

// ---------------------------------------------------------------- elements

TEST(AppendElement, HeadersShortAndLong) {
    // A short VR gives an 8-byte header followed by the value. A long VR such as OB gives a
    // 12-byte header: two reserved zero bytes, then a 4-byte length.
    Bytes out;
    append_element(out, 0x0028, 0x0010, "US", {0x00, 0x02});
    EXPECT_EQ(out, (Bytes{0x28, 0x00, 0x10, 0x00, 'U', 'S', 0x02, 0x00, 0x00, 0x02}));

    out.clear();
    append_element(out, 0x0009, 0x0010, "OB", {1, 2});
    EXPECT_EQ(out, (Bytes{0x09, 0x00, 0x10, 0x00, 'O', 'B', 0, 0, 0x02, 0, 0, 0, 1, 2}));

    // Odd values are padded by VR: space for text, NUL otherwise.
    out.clear();
    // The length field holds the padded length: "Doe" is 3 bytes and is written as 4, with a space
    // after it. A UI value is padded with a NUL instead.
    append_element(out, 0x0010, 0x0010, "PN", text("Doe"));
    EXPECT_EQ(out, (Bytes{0x10, 0x00, 0x10, 0x00, 'P', 'N', 4, 0, 'D', 'o', 'e', ' '}));
    out.clear();
    append_element(out, 0x0008, 0x0018, "UI", text("1.2"));
    EXPECT_EQ(out, (Bytes{0x08, 0x00, 0x18, 0x00, 'U', 'I', 4, 0, '1', '.', '2', 0}));

    // A VR that is not two characters becomes UN with the long header.
    out.clear();
    // An empty VR is written as UN, which also switches to the long header.
    append_element(out, 0x0009, 0x1001, "", {7, 7});
    EXPECT_EQ(out, (Bytes{0x09, 0x00, 0x01, 0x10, 'U', 'N', 0, 0, 2, 0, 0, 0, 7, 7}));

    // Dictionary pseudo-codes never reach the file.
    out.clear();
    // Only the VR bytes are checked: the pseudo-code "xs" is written as US when no Pixel
    // Representation says otherwise.
    append_element(out, 0x0028, 0x0106, "xs", {5, 0});
    EXPECT_EQ(std::string(out.begin() + 4, out.begin() + 6), "US");
}

// A value must fit a 16-bit length after padding. 65534 bytes fit and stay LO. 65535 bytes are
// odd, are padded to 65536 and no longer fit, so the element becomes UN with a 4-byte length.
// 70000 bytes become UN as well.
TEST(AppendElement, ValuesBeyondTheShortLengthBecomeUn) {
    struct Case {
        std::size_t size;
        const char* vr;
        std::uint32_t length;
    };
    for (const Case& c : {Case{65534, "LO", 65534}, Case{65535, "UN", 65536}, Case{70000, "UN", 70000}}) {
        Bytes out;
        append_element(out, 0x0009, 0x1010, "LO", Bytes(c.size, 'x'));
        const std::string vr(out.begin() + 4, out.begin() + 6);
        EXPECT_EQ(vr, c.vr) << c.size;
        if (vr == "UN") {
            ASSERT_EQ(out.size(), 12 + c.length);
            EXPECT_EQ(out[6], 0);
            EXPECT_EQ(out[7], 0);
            EXPECT_EQ(std::uint32_t(out[8] | out[9] << 8 | out[10] << 16 | out[11] << 24), c.length);
        } else {
            ASSERT_EQ(out.size(), 8 + c.length);
            EXPECT_EQ(std::uint32_t(out[6] | out[7] << 8), c.length);
        }
    }
}

// ---------------------------------------------------------------- files

TEST(WriteFile, EmptyRecordGivesTheMinimalFile) {
    // An empty record still gives a valid file: preamble, magic, the meta group length, and the
    // default transfer syntax. The group length 28 is the 8-byte header plus 20 value bytes (19
    // characters and a NUL pad); the file is 132 + 12 + 28 = 172 bytes.
    DcmParsedFile f;
    const std::string path = temp_path("empty.dcm");
    ASSERT_TRUE(write_dicom_file(f, path));
    Bytes expected(128, 0);
    for (char c : std::string("DICM")) expected.push_back(std::uint8_t(c));
    expected.insert(expected.end(), {0x02, 0x00, 0x00, 0x00, 'U', 'L', 0x04, 0x00, 28, 0, 0, 0});
    expected.insert(expected.end(), {0x02, 0x00, 0x10, 0x00, 'U', 'I', 20, 0});
    for (char c : std::string("1.2.840.10008.1.2.1")) expected.push_back(std::uint8_t(c));
    expected.push_back(0);
    EXPECT_EQ(read_file(path), expected);
}

TEST(WriteFile, SelectionOrderingAndPixelDataAtItsPlace) {
    // Records are written sorted by tag. Dropped: group 0000, group 0001, group-length elements
    // other than (0002,0000), nested records, and the sequence itself, which is missing from the
    // expected list. The stated (0002,0010) is replaced by the record's transfer syntax, and the
    // pixel data bytes take the place of the (7FE0,0010) record.
    DcmParsedFile f;
    f.transfer_syntax = "1.2.840.10008.1.2.1";
    f.elements = {
        rec(0xFFFC, 0xFFFC, "OB", "", {0, 0}),
        rec(0x0010, 0x0010, "PN", "Doe^John"),
        rec(0x0008, 0x0016, "UI", "1.2.3"),
        rec(0x7FE1, 0x0010, "OB", "", {9, 9}),
        rec(0x0010, 0x0020, "LO", "ID1"),
        rec(0x0002, 0x0010, "UI", "9.9.9"),  // replaced by the record's syntax
        rec(0x0002, 0x0000, "UL", "999"),    // recomputed
        rec(0x0008, 0x0005, "CS", "ISO_IR 100"),
        rec(0x0000, 0x0100, "US", "1"),      // command group: dropped
        rec(0x0001, 0x0001, "US", "1"),      // group 0001: dropped
        rec(0x0008, 0x0000, "UL", "4"),      // group length: dropped
        rec(0x0008, 0x1115, "SQ", "[Sequence]"),
        rec(0x0008, 0x1150, "UI", "1.2", {}, 1),  // nested: dropped
        rec(0x7FE0, 0x0010, "OW", "[Pixel Data]"),
        rec(0x0002, 0x0013, "SH", "X"),
    };
    f.pixel_data = {1, 2, 3, 4, 5};
    const auto ws = write_and_walk(f, "order.dcm");

    std::vector<std::pair<std::uint16_t, std::uint16_t>> tags;
    for (const auto& w : ws) tags.emplace_back(w.group, w.element);
    const std::vector<std::pair<std::uint16_t, std::uint16_t>> expected = {
        {0x0002, 0x0000}, {0x0002, 0x0010}, {0x0002, 0x0013}, {0x0008, 0x0005}, {0x0008, 0x0016},
        {0x0010, 0x0010}, {0x0010, 0x0020}, {0x7FE0, 0x0010}, {0x7FE1, 0x0010}, {0xFFFC, 0xFFFC}};
    EXPECT_EQ(tags, expected);

    // Meta group length counts the bytes of the meta elements after it.
    const Written* ts = find(ws, 0x0002, 0x0010);
    ASSERT_NE(ts, nullptr);
    EXPECT_EQ(ts->value, text(std::string("1.2.840.10008.1.2.1\0", 20)));
    const Written* gl = find(ws, 0x0002, 0x0000);
    const std::uint32_t meta_len = gl->value[0] | gl->value[1] << 8;
    // The meta group length covers the transfer syntax element (8 + 20) and (0002,0013), whose "X"
    // is padded to 2 bytes (8 + 2), giving 38.
    EXPECT_EQ(meta_len, (8 + 20) + (8 + 2));

    const Written* px = find(ws, 0x7FE0, 0x0010);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(px->vr, "OW");
    // Five pixel bytes are padded to six with a NUL, as OW is not a text VR.
    EXPECT_EQ(px->value, (Bytes{1, 2, 3, 4, 5, 0}));
}

TEST(WriteFile, PseudoCodesAreMappedOrLeftOut) {
    // Each pseudo-code is resolved when the file is written. "xs" becomes SS when Pixel
    // Representation is 1 and US otherwise, "ox" and "lt" become OW, and "up" becomes UL: 66000 =
    // 0x000101D0, bytes D0 01 01 00. The item tag (FFFE,E000) is left out.
    for (const char* representation : {"0", "1"}) {
        DcmParsedFile f;
        f.elements = {
            rec(0x0028, 0x0103, "US", representation),
            rec(0x0028, 0x0106, "xs", "7"),
            rec(0x0028, 0x0107, "xs", "", {0x34, 0x12}),
            rec(0x5400, 0x1010, "ox", "", {1, 2}),
            rec(0x0028, 0x3006, "lt", "", {3, 4}),
            rec(0x0004, 0x1200, "up", "66000"),
            rec(0xFFFE, 0xE000, "na", ""),
        };
        const auto ws = write_and_walk(f, "pseudo.dcm");
        const bool is_signed = std::string(representation) == "1";
        ASSERT_NE(find(ws, 0x0028, 0x0106), nullptr);
        EXPECT_EQ(find(ws, 0x0028, 0x0106)->vr, is_signed ? "SS" : "US");
        EXPECT_EQ(find(ws, 0x0028, 0x0106)->value, (Bytes{7, 0}));
        EXPECT_EQ(find(ws, 0x0028, 0x0107)->vr, is_signed ? "SS" : "US");
        EXPECT_EQ(find(ws, 0x0028, 0x0107)->value, (Bytes{0x34, 0x12}));
        EXPECT_EQ(find(ws, 0x5400, 0x1010)->vr, "OW");
        EXPECT_EQ(find(ws, 0x0028, 0x3006)->vr, "OW");
        EXPECT_EQ(find(ws, 0x0004, 0x1200)->vr, "UL");
        EXPECT_EQ(find(ws, 0x0004, 0x1200)->value, (Bytes{0xD0, 0x01, 0x01, 0x00}));
        EXPECT_EQ(find(ws, 0xFFFE, 0xE000), nullptr);
    }
}

TEST(WriteFile, LongShortHeaderValueSurvivesAsUn) {
    // 100001 raw bytes are odd and get a space pad, because ST is text. The padded 100002 bytes
    // exceed the short length field, so the element is written as UN with the pad kept in its
    // value.
    DcmParsedFile f;
    Bytes big(100001, 'a');
    f.elements = {rec(0x0008, 0x2111, "ST", "", big)};
    const auto ws = write_and_walk(f, "long.dcm");
    const Written* w = find(ws, 0x0008, 0x2111);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->vr, "UN");
    big.push_back(' ');
    EXPECT_EQ(w->value, big);
}

TEST(WriteFile, EncapsulatedFragments) {
    // For encapsulated pixel data the fragments are written and pixel_data is ignored. The file
    // ends with an undefined-length OB header, an empty offset table item, one item per fragment
    // padded to even (3 bytes become 4 with a NUL), and the sequence delimiter.
    DcmParsedFile f;
    f.transfer_syntax = "1.2.840.10008.1.2.5";
    f.encapsulated = true;
    f.fragments = {{1, 2, 3}, {4, 5, 6, 7}};
    f.pixel_data = {9, 9};  // ignored when fragments are written
    // The comma operator runs the write first and then gives the path to read; the write's result
    // itself is not checked here.
    const Bytes b = read_file((write_dicom_file(f, temp_path("rle.dcm")), temp_path("rle.dcm")));
    const Bytes tail = {0xE0, 0x7F, 0x10, 0x00, 'O', 'B', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,  //
                        0xFE, 0xFF, 0x00, 0xE0, 0, 0, 0, 0,                              //
                        0xFE, 0xFF, 0x00, 0xE0, 4, 0, 0, 0, 1, 2, 3, 0,                  //
                        0xFE, 0xFF, 0x00, 0xE0, 4, 0, 0, 0, 4, 5, 6, 7,                  //
                        0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0, 0};
    ASSERT_GE(b.size(), tail.size());
    EXPECT_EQ(Bytes(b.end() - static_cast<long>(tail.size()), b.end()), tail);

    // Encapsulated without fragments: no pixel data at all.
    f.fragments.clear();
    f.pixel_data.clear();
    // With neither fragments nor pixel bytes, no (7FE0,0010) element is written, so no
    // undefined-length value is left with nothing inside it.
    EXPECT_EQ(find(write_and_walk(f, "rle_empty.dcm"), 0x7FE0, 0x0010), nullptr);
}

TEST(WriteFile, DoesNotChangeTheCallersRecord) {
    // The meta transfer syntax "old" would be replaced in the written file; the check below shows
    // the replacement happens on a copy, not in the caller's record.
    DcmParsedFile f;
    f.elements = {rec(0x0002, 0x0010, "UI", "old"), rec(0x0010, 0x0010, "PN", "A")};
    const std::vector<DcmElementRecord> before = f.elements;
    ASSERT_TRUE(write_dicom_file(f, temp_path("const.dcm")));
    ASSERT_EQ(f.elements.size(), before.size());
    EXPECT_EQ(f.elements[0].value, "old");
    EXPECT_EQ(f.elements[1].value, "A");
}

TEST(WriteFile, OutputThatCannotBeOpenedNamesTheSystemsReason) {
    // Opening failures are thrown, with the system's reason appended in parentheses, and
    // last_write_failure() holds the same reason text. A directory used as the output path is
    // refused the same way.
    DcmParsedFile f;
    const std::string missing = temp_path("no/such/dir/out.dcm");
    EXPECT_EQ(error_of([&] { write_dicom_file(f, missing); }),
              "Cannot open output path for writing DICOM: " + missing + " (No such file or directory)");
    EXPECT_EQ(last_write_failure(), "No such file or directory");
    EXPECT_EQ(error_of([&] { write_dicom_file(f, temp_dir()); }),
              "Cannot open output path for writing DICOM: " + temp_dir() + " (Is a directory)");
}

TEST(WriteFile, EncodingErrorLeavesTheOutputUntouched) {
    // The AT value is refused while the old file still stands, so an encoding error never reaches
    // the output path.
    const std::string path = temp_path("keep_at.dcm");
    write_raw(path, text("precious"));
    DcmParsedFile f;
    f.elements = {rec(0x0028, 0x0009, "AT", "bogus")};
    EXPECT_EQ(error_of([&] { write_dicom_file(f, path); }), "Invalid tag in AT value of (0028,0009): bogus");
    EXPECT_EQ(read_file(path), text("precious"));
}

#ifndef _WIN32
TEST(WriteFile, ReplacesAnExistingOutputKeepingItsPermissions) {
    // The replaced file keeps mode 0640, and the folder listing is unchanged, so no temporary name
    // survives the replacement.
    const std::string path = temp_path("replace.dcm");
    write_raw(path, Bytes(5000, 0xAB));
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    const auto before = dir_entries();
    DcmParsedFile f;
    f.elements = {rec(0x0010, 0x0010, "PN", "New")};
    ASSERT_TRUE(write_dicom_file(f, path));
    EXPECT_EQ(find(walk(read_file(path)), 0x0010, 0x0010)->value, text("New "));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(dir_entries(), before);
}

TEST(WriteFile, ALargeReplacedOutputIsClosedInTheBackground) {
    // The test is skipped where /proc/self/fd cannot be listed. Its entries include "." and ".."
    // and the listing's own descriptor, but these appear in both counts, so equal counts mean no
    // descriptor of the replaced file is still open.
    if (DIR* probe = opendir("/proc/self/fd")) {
        closedir(probe);
    } else {
        GTEST_SKIP() << "no /proc/self/fd to count open files";
    }
    auto open_fds = [] {
        std::size_t n = 0;
        if (DIR* d = opendir("/proc/self/fd")) {
            while (readdir(d) != nullptr) ++n;
            closedir(d);
        }
        return n;
    };
    const std::string path = temp_path("large_old.dcm");
    const Bytes small = text("new content");
    for (int round = 0; round < 2; ++round) {  // the thread starts again after finishing
        // 65 << 20 bytes is 65 MiB of old content, large enough for its release to go to the
        // background.
        write_raw(path, Bytes(std::size_t{65} << 20, 0x11));
        const std::size_t before = open_fds();
        ASSERT_TRUE(write_spans_safely({{small.data(), small.size()}}, path));
        EXPECT_EQ(read_file(path), small);
        // Waits for the background release to finish, so the count below is not taken while the
        // old file is still held.
        finish_background_releases();
        EXPECT_EQ(open_fds(), before);
    }
}


TEST(WriteFile, ReplacementKeepsTheOwner) {
    // Giving a file to another owner (4321:4322, arbitrary ids) needs root, so other users skip
    // the test.
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another owner";
    const std::string path = temp_path("owned.dcm");
    write_raw(path, text("old"));
    ASSERT_EQ(chown(path.c_str(), 4321, 4322), 0);
    DcmParsedFile f;
    ASSERT_TRUE(write_dicom_file(f, path));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    EXPECT_NE(read_file(path), text("old"));
}

TEST(WriteFile, FailedWriteKeepsTheOldOutput) {
    // A file size limit makes the write fail part-way, as a full disk would.
    const std::string path = temp_path("full_disk.dcm");
    const Bytes old(3000, 0x5A);
    write_raw(path, old);
    const auto before = dir_entries();

    DcmParsedFile f;
    f.pixel_data.assign(1 << 20, 0x11);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    limited.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const bool ok = write_dicom_file(f, path);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    // A failure while writing is reported by a false result plus last_write_failure(), unlike an
    // opening failure, which throws.
    EXPECT_FALSE(ok);
    EXPECT_EQ(last_write_failure(), "File too large");
    EXPECT_EQ(read_file(path), old);
    EXPECT_EQ(dir_entries(), before);  // the temporary file is gone
}

TEST(WriteFile, FailureWhileProducingPixelsKeepsTheOldOutput) {
    // Frames are decoded while the file is written: an error after a first
    // batch is on disk must leave neither a changed output nor a temporary file.
    const std::string path = temp_path("streamed.dcm");
    const Bytes old(100, 0x5A);
    write_raw(path, old);
    const auto before = dir_entries();
    DcmParsedFile f;
    const Bytes frame(3 << 20, 0x22);
    DcmPixelOutput pixels;
    pixels.kind = DcmPixelOutput::Kind::Native;
    // The header promises 4 × 3 MiB = 12582912 bytes, the figure quoted in the short-producer
    // error below.
    pixels.native_size = 4 * frame.size();
    pixels.produce = [&](DcmPixelSink& sink) {
        sink.native(frame.data(), frame.size());
        sink.native(frame.data(), frame.size());
        throw DcmError("Cannot decode frame 3 of DICOM file in.dcm (bad)");
    };
    EXPECT_EQ(error_of([&] { write_dicom_file(f, path, pixels); }), "Cannot decode frame 3 of DICOM file in.dcm (bad)");
    EXPECT_EQ(read_file(path), old);
    EXPECT_EQ(dir_entries(), before);

    // The same producer giving every byte, and fragments, is written whole.
    pixels.produce = [&](DcmPixelSink& sink) {
        for (int i = 0; i < 4; ++i) sink.native(frame.data(), frame.size());
    };
    ASSERT_TRUE(write_dicom_file(f, path, pixels));
    const Bytes whole = read_file(path);
    ASSERT_GE(whole.size(), pixels.native_size);
    // The file ends with frame bytes, so the streamed pixel data is the last element and nothing
    // is written after it.
    EXPECT_EQ(Bytes(whole.end() - 8, whole.end()), Bytes(8, 0x22));
    EXPECT_EQ(dir_entries(), before);
    DcmParsedFile g;
    g.encapsulated = true;
    g.transfer_syntax = "1.2.840.10008.1.2.5";
    g.fragments = {Bytes{1, 2, 3}, Bytes{4, 5}};
    const std::string from_record = temp_path("record.dcm"), streamed = temp_path("fragments.dcm");
    // The same fragments written from the record give the reference; streaming them through the
    // sink must produce an identical file.
    ASSERT_TRUE(write_dicom_file(g, from_record));
    DcmPixelOutput fragments;
    fragments.kind = DcmPixelOutput::Kind::Encapsulated;
    fragments.produce = [](DcmPixelSink& sink) {
        const Bytes a{1, 2, 3}, b{4, 5};
        sink.fragment(a.data(), a.size());
        sink.fragment(b.data(), b.size());
    };
    ASSERT_TRUE(write_dicom_file(g, streamed, fragments));
    EXPECT_EQ(read_file(streamed), read_file(from_record));
    // A producer that gives fewer bytes than the header promised is a fault,
    // never a published file.
    pixels.produce = [&](DcmPixelSink& sink) { sink.native(frame.data(), 10); };
    // The producer stops after 10 bytes, so the write is refused, and the output from the complete
    // write above stays in place.
    EXPECT_EQ(error_of([&] { write_dicom_file(f, path, pixels); }), "Pixel data produced 10 bytes instead of 12582912");
    EXPECT_EQ(read_file(path), whole);
    std::remove(from_record.c_str());
    std::remove(streamed.c_str());
}

TEST(WriteFile, OutputsThatAreNotRegularFilesAreRefusedWithoutBlocking) {
    // Opening a fifo for writing blocks until a reader appears: the refusal
    // must come from looking at it, never from opening it.
    const std::string fifo = temp_path("out.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = temp_path("fifo_link.dcm");
    ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
    DcmParsedFile f;
    for (const std::string& path : {fifo, link, std::string("/dev/null")}) {
        EXPECT_EQ(error_of([&] { write_dicom_file(f, path); }),
                  "Cannot open output path for writing DICOM: " + path + " (not a regular file)");
    }
    struct stat st;
    // lstat does not follow links, so it shows that the fifo itself was neither opened nor
    // replaced by a written file.
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(unlink(link.c_str()), 0);
    EXPECT_EQ(unlink(fifo.c_str()), 0);
}

TEST(WriteFile, ReadOnlyOutputIsNotReplaced) {
    // Root is not held back by permission bits, so the refusal can only be observed as another
    // user.
    if (geteuid() == 0) GTEST_SKIP() << "root may write anything";
    const std::string path = temp_path("readonly.dcm");
    write_raw(path, text("keep"));
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    DcmParsedFile f;
    // The read-only output is refused with the system's reason, and its content is kept; the mode
    // is set back afterwards.
    EXPECT_EQ(error_of([&] { write_dicom_file(f, path); }),
              "Cannot open output path for writing DICOM: " + path + " (Permission denied)");
    EXPECT_EQ(read_file(path), text("keep"));
    chmod(path.c_str(), 0644);
}
#endif

// ---------------------------------------------------------------- records

TEST(SetElementValue, ChangesTopLevelOrCreatesFromTheDictionary) {
    // Only the depth-0 record with the tag is changed. Its raw bytes are cleared so the new text
    // is what gets encoded, while its VR, name and length stay. A tag with no record is appended
    // at depth 0, with VR, keyword, name and VM taken from the dictionary and length 0. A private
    // tag the dictionary does not name gets LO and the "Custom Tag" name.
    DcmParsedFile f;
    f.elements = {rec(0x0028, 0x0010, "US", "512", {0, 2}, 1), rec(0x0028, 0x0010, "US", "256", {0, 1})};
    f.elements[1].name = "Rows";
    f.elements[1].length = 2;
    set_element_value(f, 0x0028, 0x0010, "64");
    ASSERT_EQ(f.elements.size(), 2u);
    EXPECT_EQ(f.elements[0].value, "512");  // nested record untouched
    EXPECT_EQ(f.elements[1].value, "64");
    EXPECT_TRUE(f.elements[1].raw_value.empty());
    EXPECT_EQ(f.elements[1].vr, "US");
    EXPECT_EQ(f.elements[1].name, "Rows");
    EXPECT_EQ(f.elements[1].length, 2u);

    set_element_value(f, 0x0010, 0x0010, "Doe^Jane");
    const DcmElementRecord& pn = f.elements.back();
    EXPECT_EQ(pn.vr, "PN");
    EXPECT_EQ(pn.keyword, "PatientName");
    EXPECT_EQ(pn.name, "Patient's Name");
    EXPECT_EQ(pn.vm, "1");
    EXPECT_EQ(pn.depth, 0);
    EXPECT_EQ(pn.length, 0u);

    set_element_value(f, 0x0009, 0x0010, "MINE");
    const DcmElementRecord& priv = f.elements.back();
    EXPECT_EQ(priv.vr, "LO");
    EXPECT_EQ(priv.name, "Custom Tag");
    EXPECT_EQ(priv.keyword, "CustomTag");
    EXPECT_EQ(priv.vm, "1");
}

TEST(ConvertToLittleEndian, SwapsByVrWidthAndBitsAllocated) {
    // The file is relabelled as little endian with Explicit VR kept. Meta and text values are not
    // touched. Numbers are swapped by VR width: US in 2 bytes, SL in 4, FD in 8, and AT as two
    // 16-bit halves (00 28 00 09 becomes 28 00 09 00). UN keeps its bytes, and an odd trailing
    // byte stays where it is. The pixel data is swapped in 2-byte units, because the raw Bits
    // Allocated 00 10 reads as 16 in big endian.
    DcmParsedFile f;
    f.big_endian = true;
    f.explicit_vr = true;
    f.transfer_syntax = "1.2.840.10008.1.2.2";
    f.elements = {
        rec(0x0002, 0x0001, "OB", "", {0x00, 0x01}),     // meta: always little endian
        rec(0x0002, 0x0011, "UL", "", {1, 2, 3, 4}),     // meta: untouched
        rec(0x0018, 0x1063, "DS", "", {'1', '2'}),       // text: untouched
        rec(0x0028, 0x0010, "US", "258", {0x01, 0x02}),
        rec(0x0028, 0x0100, "US", "16", {0x00, 0x10}),
        rec(0x0028, 0x0009, "AT", "", {0x00, 0x28, 0x00, 0x09}),
        rec(0x0018, 0x9219, "SL", "", {0xFF, 0xFF, 0xFF, 0xFE}),
        rec(0x0018, 0x9087, "FD", "", {1, 2, 3, 4, 5, 6, 7, 8}),
        rec(0x0009, 0x1001, "UN", "", {1, 2, 3, 4}),     // no known byte order
        rec(0x0028, 0x0030, "US", "", {1, 2, 3}),        // trailing odd byte stays
    };
    f.pixel_data = {0x01, 0x02, 0x03, 0x04};
    convert_to_little_endian(f);
    EXPECT_FALSE(f.big_endian);
    EXPECT_TRUE(f.explicit_vr);
    EXPECT_EQ(f.transfer_syntax, "1.2.840.10008.1.2.1");
    EXPECT_EQ(f.elements[0].raw_value, (Bytes{0x00, 0x01}));
    EXPECT_EQ(f.elements[1].raw_value, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(f.elements[2].raw_value, (Bytes{'1', '2'}));
    EXPECT_EQ(f.elements[3].raw_value, (Bytes{0x02, 0x01}));
    EXPECT_EQ(f.elements[5].raw_value, (Bytes{0x28, 0x00, 0x09, 0x00}));
    EXPECT_EQ(f.elements[6].raw_value, (Bytes{0xFE, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(f.elements[7].raw_value, (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(f.elements[8].raw_value, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(f.elements[9].raw_value, (Bytes{2, 1, 3}));
    EXPECT_EQ(f.pixel_data, (Bytes{0x02, 0x01, 0x04, 0x03}));

    // 8-bit samples have no byte order; a little-endian file is left alone.
    DcmParsedFile g;
    g.big_endian = true;
    g.elements = {rec(0x0028, 0x0100, "US", "8", {0x00, 0x08})};
    g.pixel_data = {1, 2, 3, 4};
    convert_to_little_endian(g);
    EXPECT_EQ(g.pixel_data, (Bytes{1, 2, 3, 4}));
    convert_to_little_endian(g);
    EXPECT_EQ(g.elements[0].raw_value, (Bytes{0x08, 0x00}));

    // Samples of other widths are swapped by their whole bytes.
    struct Width { const char* bits; Bytes expected; };
    // Bits Allocated is taken from the text value here, since there are no raw bytes, and is
    // rounded up to whole bytes: 12 bits are swapped in 2-byte units, 24 bits in 3-byte units.
    for (const Width& w : {Width{"12", {2, 1, 4, 3, 6, 5}}, Width{"24", {3, 2, 1, 6, 5, 4}}}) {
        DcmParsedFile h;
        h.big_endian = true;
        h.elements = {rec(0x0028, 0x0100, "US", w.bits, {})};
        h.pixel_data = {1, 2, 3, 4, 5, 6};
        convert_to_little_endian(h);
        EXPECT_EQ(h.pixel_data, w.expected) << w.bits;
    }
}

// ---------------------------------------------------------------- operations

namespace {

using test_bytes::put16;
using test_bytes::put32;
// The meta group is little endian whatever the dataset's byte order.
void el(Bytes& b, std::uint16_t g, std::uint16_t e, const char* vr, const Bytes& v, bool big = false) {
    // Forwards to the shared element writer; the group-2 check keeps meta elements little endian
    // even when big is set.
    test_bytes::explicit_element(b, g, e, vr, v, big && g != 0x0002);
}
// Pads an odd-length UID with a NUL, as UI values are stored.
Bytes ui(const std::string& s) {
    Bytes b = text(s);
    if (b.size() % 2) b.push_back(0);
    return b;
}

// A small image file; `big` writes the dataset Explicit VR Big Endian.
Bytes image_file(bool big, const Bytes& extra_after_pixels = {}) {
    // Builds a preamble, magic and a two-element meta group, then a small 2 × 2, 16-bit image. The
    // dataset holds a SOP Instance UID, an empty sequence, a name, an SL of -2, the pixel sizes,
    // and four samples 1, 258, 1000 and 65535. When big is set every dataset number is written big
    // endian, so both variants carry the same values.
    Bytes b(128, 0);
    for (char c : std::string("DICM")) b.push_back(std::uint8_t(c));
    Bytes meta;
    el(meta, 0x0002, 0x0010, "UI", ui(big ? "1.2.840.10008.1.2.2" : "1.2.840.10008.1.2.1"));
    el(meta, 0x0002, 0x0012, "UI", ui("1.2.3.4"));
    Bytes gl;
    put32(gl, std::uint32_t(meta.size()), false);
    el(b, 0x0002, 0x0000, "UL", gl);
    b.insert(b.end(), meta.begin(), meta.end());
    // Writes a 16-bit value in the dataset's byte order.
    auto us = [&](std::uint16_t v) { Bytes x; put16(x, v, big); return x; };
    el(b, 0x0008, 0x0018, "UI", ui("1.2.3.4.5"), big);
    Bytes seq_item;  // an empty defined-length sequence
    el(b, 0x0008, 0x1115, "SQ", seq_item, big);
    el(b, 0x0010, 0x0010, "PN", text("Doe^John"), big);
    // The lambda is called on the spot, giving the 4-byte encoding of -2 (0xFFFFFFFE) in the
    // dataset's order.
    el(b, 0x0018, 0x9219, "SL", [&] { Bytes x; put32(x, 0xFFFFFFFE, big); return x; }(), big);
    el(b, 0x0028, 0x0010, "US", us(2), big);
    el(b, 0x0028, 0x0011, "US", us(2), big);
    el(b, 0x0028, 0x0100, "US", us(16), big);
    Bytes px;
    for (std::uint16_t v : {1, 258, 1000, 65535}) put16(px, v, big);
    el(b, 0x7FE0, 0x0010, "OW", px, big);
    b.insert(b.end(), extra_after_pixels.begin(), extra_after_pixels.end());
    return b;
}

// Parses the whole output, pixel data included, keeping raw bytes for every element and going up
// to 8 levels deep, so tests can compare both values and bytes.
DcmParsedFile reread(const std::string& path) {
    DcmParseOptions o;
    o.stop_at_pixel_data = false;
    o.max_depth = 8;
    o.keep_all_raw = true;
    return parse_dicom_file(path, o);
}

// Looks only at depth 0 and returns the first match, so nested copies and later duplicates are
// never picked.
const DcmElementRecord* record_of(const DcmParsedFile& f, std::uint16_t g, std::uint16_t e) {
    for (const auto& r : f.elements)
        if (r.depth == 0 && r.group == g && r.element == e) return &r;
    return nullptr;
}

}  // namespace

// The little-endian and big-endian inputs must give identical files. The reread shows the numbers
// turned into little-endian values: 258 = 0x0102 becomes 02 01, 1000 = 0x03E8 becomes E8 03, and
// the SL reads back as -2.
TEST(Modify, BigEndianInputGivesTheSameNumbers) {
    const std::string in_le = temp_path("le_in.dcm"), in_be = temp_path("be_in.dcm");
    const std::string out_le = temp_path("le_out.dcm"), out_be = temp_path("be_out.dcm");
    write_raw(in_le, image_file(false));
    write_raw(in_be, image_file(true));
    ASSERT_TRUE(modify_dicom(in_le, out_le, {}, {}, {}, false, false));
    ASSERT_TRUE(modify_dicom(in_be, out_be, {}, {}, {}, false, false));
    // Both inputs hold the same content, so the outputs match byte for byte.
    EXPECT_EQ(read_file(out_le), read_file(out_be));

    const DcmParsedFile f = reread(out_be);
    EXPECT_EQ(f.transfer_syntax, "1.2.840.10008.1.2.1");
    EXPECT_EQ(record_of(f, 0x0028, 0x0010)->value, "2");
    EXPECT_EQ(record_of(f, 0x0018, 0x9219)->value, "-2");
    EXPECT_EQ(f.pixel_data, (Bytes{1, 0, 2, 1, 0xE8, 3, 0xFF, 0xFF}));
    EXPECT_EQ(record_of(f, 0x0008, 0x1115), nullptr);  // sequences are not kept
}

TEST(Modify, SetsRemovesAndKeepsLongValues) {
    const std::string in = temp_path("mod_in.dcm"), out = temp_path("mod_out.dcm");
    // Puts a private creator, a 200000-byte private OB and (FFFC,FFFC) padding after the pixel
    // data.
    Bytes extra;  // after the pixel data: a long private value and trailing padding
    el(extra, 0x7FE1, 0x0010, "LO", ui("PRIVATE CREATOR"));
    el(extra, 0x7FE1, 0x1001, "OB", Bytes(200000, 0x42));
    el(extra, 0xFFFC, 0xFFFC, "OB", Bytes(4, 0));
    write_raw(in, image_file(false, extra));

    // Three tags, given as a keyword, as (gggg,eeee) and as bare hex, are paired with the first
    // three values; the fourth value has no tag and is not used. The AT value "(0028,0010)" is
    // stored as 28 00 10 00. An unknown keyword in the removal list is passed over, while an
    // unknown one among the tags throws, as the error test below shows.
    ASSERT_TRUE(modify_dicom(in, out, {"PatientName", "(0028,0009)", "00100020"}, {"Anon", "(0028,0010)", "ID9", "extra"},
                             {"(0008,0018)", "NotAKeyword"}, false, false));
    const DcmParsedFile f = reread(out);
    EXPECT_EQ(record_of(f, 0x0010, 0x0010)->value, "Anon");
    EXPECT_EQ(record_of(f, 0x0010, 0x0020)->value, "ID9");
    EXPECT_EQ(record_of(f, 0x0028, 0x0009)->vr, "AT");
    EXPECT_EQ(record_of(f, 0x0028, 0x0009)->raw_value, (Bytes{0x28, 0, 0x10, 0}));
    EXPECT_EQ(record_of(f, 0x0008, 0x0018), nullptr);
    const DcmElementRecord* big = record_of(f, 0x7FE1, 0x1001);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->raw_value, Bytes(200000, 0x42));
    // Elements after the pixel data stay after it.
    std::vector<std::uint32_t> order;
    // Each key is group << 16 | element, so a sorted list means ascending tag order, with the
    // padding element last.
    for (const auto& r : f.elements) order.push_back(std::uint32_t(r.group) << 16 | r.element);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(f.elements.back().group, 0xFFFC);

    // With the fifth argument true, every group in the output is even, so no private element
    // remains.
    ASSERT_TRUE(modify_dicom(in, out, {}, {}, {}, true, false));
    for (const auto& r : reread(out).elements) EXPECT_EQ(r.group % 2, 0) << r.group;
}

TEST(Modify, ErrorsLeaveTheOutputUntouched) {
    const std::string in = temp_path("err_in.dcm"), out = temp_path("err_out.dcm");
    write_raw(in, image_file(false));
    write_raw(out, text("old"));
    // Both an unknown keyword and a missing input are refused, and the planted output is still
    // there afterwards.
    EXPECT_EQ(error_of([&] { modify_dicom(in, out, {"NoSuchKeyword"}, {"x"}, {}, false, false); }),
              "Unknown DICOM tag or keyword in dicom_modify: NoSuchKeyword");
    EXPECT_EQ(read_file(out), text("old"));
    EXPECT_EQ(error_of([&] { modify_dicom(temp_path("absent.dcm"), out, {}, {}, {}, false, false); }),
              "Cannot open DICOM file: " + temp_path("absent.dcm"));
    EXPECT_EQ(read_file(out), text("old"));
}

namespace {

// A file whose pixel data is large enough to be copied from the input file
// rather than from memory: native, or encapsulated with one big fragment.
// A private element follows the pixel data, so what is written after the
// copy must land after it.
Bytes large_pixel_file(const Bytes& pixels, bool encapsulated) {
    // Names the RLE syntax when encapsulated and Explicit VR Little Endian otherwise. Encapsulated
    // pixel data is written by hand: an undefined-length OB header, then items for an empty offset
    // table, the pixels and a two-byte fragment, then the sequence delimiter.
    Bytes b(128, 0);
    for (char c : std::string("DICM")) b.push_back(std::uint8_t(c));
    Bytes meta;
    el(meta, 0x0002, 0x0010, "UI", ui(encapsulated ? "1.2.840.10008.1.2.5" : "1.2.840.10008.1.2.1"));
    Bytes gl;
    put32(gl, std::uint32_t(meta.size()), false);
    el(b, 0x0002, 0x0000, "UL", gl);
    b.insert(b.end(), meta.begin(), meta.end());
    el(b, 0x0010, 0x0010, "PN", text("Doe^John"));
    if (encapsulated) {
        put16(b, 0x7FE0); put16(b, 0x0010); b.push_back('O'); b.push_back('B'); put16(b, 0);
        put32(b, 0xFFFFFFFFu);
        for (const Bytes& item : {Bytes{}, pixels, Bytes{1, 2}}) {
            put16(b, 0xFFFE); put16(b, 0xE000); put32(b, std::uint32_t(item.size()));
            b.insert(b.end(), item.begin(), item.end());
        }
        put16(b, 0xFFFE); put16(b, 0xE0DD); put32(b, 0);
    } else {
        el(b, 0x7FE0, 0x0010, "OW", pixels);
    }
    el(b, 0x7FE1, 0x0010, "LO", ui("AFTER PIXELS"));
    return b;
}

// Bytes from a multiplicative hash of the index, so a copy taken from the wrong offset does not
// match by chance.
Bytes pattern(std::size_t n) {
    Bytes p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = std::uint8_t((i * 2654435761u) >> 13);
    return p;
}

}  // namespace

TEST(Modify, LargePixelDataComesOutUnchangedAndInPlace) {
    // 3 MiB of pixels, so the pixel data is copied from the input file, in both native and
    // encapsulated layout. The empty offset table does not count as a fragment, leaving two. The
    // output must also match, byte for byte, what write_dicom_file produces from the reread
    // record.
    const Bytes px = pattern(3u << 20);
    for (bool encapsulated : {false, true}) {
        SCOPED_TRACE(encapsulated ? "encapsulated" : "native");
        const std::string in = temp_path("large_in.dcm"), out = temp_path("large_out.dcm");
        write_raw(in, large_pixel_file(px, encapsulated));
        write_raw(out, text("old"));
        ASSERT_TRUE(modify_dicom(in, out, {"PatientName"}, {"Anon"}, {}, false, false));
        const DcmParsedFile f = reread(out);
        EXPECT_TRUE(f.complete);
        EXPECT_EQ(record_of(f, 0x0010, 0x0010)->value, "Anon");
        ASSERT_NE(record_of(f, 0x7FE1, 0x0010), nullptr);
        EXPECT_EQ(record_of(f, 0x7FE1, 0x0010)->value, "AFTER PIXELS");
        if (encapsulated) {
            ASSERT_EQ(f.fragments.size(), 2u);
            EXPECT_EQ(f.fragments[0], px);
            EXPECT_EQ(f.fragments[1], (Bytes{1, 2}));
        } else {
            EXPECT_EQ(f.pixel_data, px);
        }
        // Byte for byte what the in-memory path writes for the same content.
        const std::string expected = temp_path("large_expected.dcm");
        ASSERT_TRUE(write_dicom_file(f, expected));
        EXPECT_EQ(read_file(out), read_file(expected));
    }
}

TEST(Modify, ALargeFileRewrittenInPlace) {
    // The mapping of the input is the replaced file's last reference: it is
    // let go in the background, after the output is complete.
    const Bytes px = pattern(std::size_t{65} << 20);
    const std::string path = temp_path("large_in_place.dcm");
    write_raw(path, large_pixel_file(px, false));
    ASSERT_TRUE(modify_dicom(path, path, {"PatientName"}, {"Anon"}, {}, false, false));
    finish_background_releases();
    const DcmParsedFile f = reread(path);
    EXPECT_EQ(record_of(f, 0x0010, 0x0010)->value, "Anon");
    EXPECT_EQ(f.pixel_data, px);
    EXPECT_EQ(record_of(f, 0x7FE1, 0x0010)->value, "AFTER PIXELS");
}

TEST(Modify, InputChangedWhileBeingRewritten) {
    // 2 MiB pixels. Each case opens its own rewrite input inside a block, so that case's handles
    // end before the path is set up again for the next.
    const Bytes px = pattern(2u << 20);
    const std::string in = temp_path("moving_in.dcm"), out = temp_path("moving_out.dcm");
    // The path is given another file after the input was opened: the output
    // still holds the pixel data that was read, never the newcomer's.
    write_raw(in, large_pixel_file(px, false));
    {
        const DcmRewriteInput rewrite = open_for_rewrite(in, false);
        const std::string other = temp_path("moving_other.dcm");
        write_raw(other, large_pixel_file(Bytes(px.size(), 0x55), false));
        // Renaming over the path swaps in a file with 0x55 pixels; the output still carries the
        // pixels of the file that was opened.
        ASSERT_EQ(std::rename(other.c_str(), in.c_str()), 0);
        ASSERT_TRUE(write_dicom_file(rewrite.input.file, out, rewrite.pixel_output()));
        EXPECT_EQ(reread(out).pixel_data, px);
    }
    // The input is cut after it was opened: the copy comes up short, which is
    // the truncation error, and the old output stays.
    write_raw(in, large_pixel_file(px, false));
    write_raw(out, text("old"));
    const std::set<std::string> before = dir_entries();
    {
        const DcmRewriteInput rewrite = open_for_rewrite(in, false);
        // The input is cut to 4096 bytes after opening, so the pixel copy comes up short and the
        // write is refused.
        ASSERT_EQ(truncate(in.c_str(), 4096), 0);
        EXPECT_EQ(error_of([&] { write_dicom_file(rewrite.input.file, out, rewrite.pixel_output()); }),
                  "Failed reading DICOM file (truncated while being read): " + in);
    }
    EXPECT_EQ(read_file(out), text("old"));
    EXPECT_EQ(dir_entries(), before);
}

TEST(Modify, RegeneratedUidsAgreeAndInputCanBeTheOutput) {
    // With the sixth argument true, the SOP Instance UID is renewed even though "1.2.3" was set,
    // and the meta group follows the new value. A Study and a Series Instance UID are created,
    // since the input has neither, and all three values differ.
    const std::string path = temp_path("inplace.dcm");
    write_raw(path, image_file(false));
    ASSERT_TRUE(modify_dicom(path, path, {"SOPInstanceUID"}, {"1.2.3"}, {}, false, true));
    const DcmParsedFile f = reread(path);
    const std::string sop = record_of(f, 0x0008, 0x0018)->value;
    EXPECT_EQ(sop.compare(0, 5, "2.25."), 0);
    EXPECT_EQ(record_of(f, 0x0002, 0x0003)->value, sop);
    EXPECT_NE(record_of(f, 0x0020, 0x000D)->value, sop);
    EXPECT_NE(record_of(f, 0x0020, 0x000E)->value, record_of(f, 0x0020, 0x000D)->value);
    EXPECT_EQ(f.pixel_data, (Bytes{1, 0, 2, 1, 0xE8, 3, 0xFF, 0xFF}));
}

TEST(Modify, RegeneratedUidsNameTheFirstInstanceInTheMetaGroup) {
    // A repeated SOP Instance UID: the first is the instance (and is renewed);
    // the meta group must name it, not the later copy.
    Bytes extra;
    el(extra, 0x0008, 0x0018, "UI", ui("9.9.9"));
    const std::string in = temp_path("twice_in.dcm"), out = temp_path("twice_out.dcm");
    write_raw(in, image_file(false, extra));
    ASSERT_TRUE(modify_dicom(in, out, {}, {}, {}, false, true));
    const DcmParsedFile f = reread(out);
    const std::string sop = record_of(f, 0x0008, 0x0018)->value;
    EXPECT_EQ(sop.compare(0, 5, "2.25."), 0);
    EXPECT_EQ(record_of(f, 0x0002, 0x0003)->value, sop);
}

TEST(Modify, BareDatasetGetsACompleteMetaGroup) {
    // A dataset with no preamble and no meta group gets a full meta group: version bytes 00 01,
    // the class and instance copied from (0008,0016) and (0008,0018), and the implementation
    // identity. The 11-character version name is padded with a space to 12 bytes.
    Bytes b;  // no preamble, no meta group
    el(b, 0x0008, 0x0016, "UI", ui("1.2.840.10008.5.1.4.1.1.7"));
    el(b, 0x0008, 0x0018, "UI", ui("1.2.3.4.5"));
    el(b, 0x0010, 0x0010, "PN", text("Doe^John"));
    const std::string in = temp_path("bare.dcm"), out = temp_path("bare_out.dcm");
    write_raw(in, b);
    ASSERT_TRUE(modify_dicom(in, out, {}, {}, {}, false, false));
    const auto ws = walk(read_file(out));
    ASSERT_NE(find(ws, 0x0002, 0x0001), nullptr);
    EXPECT_EQ(find(ws, 0x0002, 0x0001)->value, (Bytes{0x00, 0x01}));
    EXPECT_EQ(find(ws, 0x0002, 0x0002)->value, ui("1.2.840.10008.5.1.4.1.1.7"));
    EXPECT_EQ(find(ws, 0x0002, 0x0003)->value, ui("1.2.3.4.5"));
    EXPECT_EQ(find(ws, 0x0002, 0x0012)->value, ui(kImplementationClassUid));
    EXPECT_EQ(find(ws, 0x0002, 0x0013)->value, text("QUANDOR_371 "));

    // A meta group that is there is written as it was read.
    const std::string in2 = temp_path("meta_in.dcm");
    write_raw(in2, image_file(false));
    ASSERT_TRUE(modify_dicom(in2, out, {}, {}, {}, false, false));
    const auto ws2 = walk(read_file(out));
    // An existing meta group keeps its own implementation class, and no version name is added.
    EXPECT_EQ(find(ws2, 0x0002, 0x0012)->value, ui("1.2.3.4"));
    EXPECT_EQ(find(ws2, 0x0002, 0x0013), nullptr);

    // Meta elements read as sequences are never written, so they are completed
    // as if missing (a second write would otherwise add them).
    Bytes seq_meta(128, 0);
    for (char c : std::string("DICM")) seq_meta.push_back(std::uint8_t(c));
    el(seq_meta, 0x0002, 0x0001, "SQ", {});
    el(seq_meta, 0x0002, 0x0003, "SQ", {});
    el(seq_meta, 0x0002, 0x0010, "UI", ui("1.2.840.10008.1.2.1"));
    el(seq_meta, 0x0008, 0x0018, "UI", ui("1.2.3.4.5"));
    const std::string in3 = temp_path("seq_meta.dcm"), again = temp_path("seq_meta_again.dcm");
    write_raw(in3, seq_meta);
    ASSERT_TRUE(modify_dicom(in3, out, {}, {}, {}, false, false));
    const auto ws3 = walk(read_file(out));
    ASSERT_NE(find(ws3, 0x0002, 0x0001), nullptr);
    EXPECT_EQ(find(ws3, 0x0002, 0x0001)->value, (Bytes{0x00, 0x01}));
    ASSERT_NE(find(ws3, 0x0002, 0x0003), nullptr);
    EXPECT_EQ(find(ws3, 0x0002, 0x0003)->value, ui("1.2.3.4.5"));
    ASSERT_TRUE(modify_dicom(out, again, {}, {}, {}, false, false));
    // Modifying the output again gives identical bytes, so the completed meta group stays the same
    // on every later write.
    EXPECT_EQ(read_file(again), read_file(out));
}

// The input is column-major: a 2 × 3 matrix stores element (r, c) at r + 2c. Written row by row,
// row 0 reads 0, 2, 4 and row 1 reads 1, 3, 5. With only two dimensions there is no Number of
// Frames, and the meta group is filled in.
TEST(Matrix, PixelsLayoutAndSignedness) {
    const std::string path = temp_path("matrix.dcm");
    const double m[] = {0, 1, 2, 3, 4, 5};  // 2 x 3, column-major
    ASSERT_TRUE(write_dicom_matrix(m, 6, {2, 3}, path, {}, {}));
    DcmParsedFile f = reread(path);
    EXPECT_EQ(f.pixel_data, (Bytes{0, 0, 2, 0, 4, 0, 1, 0, 3, 0, 5, 0}));
    EXPECT_EQ(record_of(f, 0x0028, 0x0010)->value, "2");
    EXPECT_EQ(record_of(f, 0x0028, 0x0011)->value, "3");
    EXPECT_EQ(record_of(f, 0x0028, 0x0103)->value, "0");
    EXPECT_EQ(record_of(f, 0x0028, 0x0008), nullptr);
    EXPECT_EQ(record_of(f, 0x0002, 0x0012)->value, kImplementationClassUid);
    EXPECT_EQ(record_of(f, 0x0002, 0x0013)->value, kImplementationVersionName);
    EXPECT_EQ(record_of(f, 0x0002, 0x0001)->raw_value, (Bytes{0x00, 0x01}));
    EXPECT_EQ(record_of(f, 0x0002, 0x0003)->value, record_of(f, 0x0008, 0x0018)->value);

    const double inf = HUGE_VAL;
    // Unsigned values round half away from zero (1.5 becomes 2, 2.5 becomes 3), clamp at the top
    // (70000 becomes 65535), and NaN and infinity become 0. A single row keeps the input order.
    const double u[] = {1.5, 2.5, 70000, NAN, inf, 0.49};
    ASSERT_TRUE(write_dicom_matrix(u, 6, {1, 6}, path, {}, {}));
    EXPECT_EQ(reread(path).pixel_data, (Bytes{2, 0, 3, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}));

    // Any negative value makes the image signed: -2.5 becomes -3 (FD FF), 40000 clamps to 32767
    // (FF 7F), -40000 clamps to -32768 (00 80), and -inf becomes 0. Dimensions {3, 1, 2} mean 3
    // rows, 1 column and 2 frames.
    const double s[] = {-1, -2.5, 40000, -40000, -inf, 7};
    ASSERT_TRUE(write_dicom_matrix(s, 6, {3, 1, 2}, path, {}, {}));
    f = reread(path);
    EXPECT_EQ(record_of(f, 0x0028, 0x0103)->value, "1");
    EXPECT_EQ(record_of(f, 0x0028, 0x0008)->value, "2");
    EXPECT_EQ(f.pixel_data, (Bytes{0xFF, 0xFF, 0xFD, 0xFF, 0xFF, 0x7F, 0x00, 0x80, 0, 0, 7, 0}));
}

TEST(Matrix, LayoutOfLargerFramesIsRowMajor) {
    // More rows than one block of the transposing loop, and two frames.
    const int rows = 70, cols = 9, frames = 2;
    std::vector<double> x(static_cast<std::size_t>(rows) * cols * frames);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i);
    const std::string path = temp_path("matrix_big.dcm");
    ASSERT_TRUE(write_dicom_matrix(x.data(), x.size(), {rows, cols, frames}, path, {}, {}));
    const Bytes px = reread(path).pixel_data;
    ASSERT_EQ(px.size(), x.size() * 2);
    for (int f = 0; f < frames; ++f)
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                // The byte offset in row-major output, and the value the column-major input held
                // there. For example, frame 1, row 0, column 1 holds 70 + 630 = 700.
                const std::size_t at = ((static_cast<std::size_t>(f) * rows + r) * cols + c) * 2;
                const int expected = r + c * rows + f * rows * cols;
                ASSERT_EQ(px[at] | px[at + 1] << 8, expected) << f << " " << r << " " << c;
            }
}

TEST(Matrix, ShapeErrorsAndCallerTags) {
    const std::string path = temp_path("matrix2.dcm");
    const double m[] = {1, 2, 3, 4};
    // Fewer than two dimensions are refused; 70000 rows cannot fit the 16-bit Rows, so that call
    // must throw as well.
    EXPECT_EQ(error_of([&] { write_dicom_matrix(m, 4, {4}, path, {}, {}); }),
              "pixels must be at least a 2D matrix [rows, cols]");
    EXPECT_EQ(error_of([&] { write_dicom_matrix(m, 4, {}, path, {}, {}); }),
              "pixels must be at least a 2D matrix [rows, cols]");
    EXPECT_NE(error_of([&] { write_dicom_matrix(m, 4, {70000, 1}, path, {}, {}); }), "(no error)");

    // Four tags with three values: the fourth tag, Rows, has no value and is skipped. A tag in
    // (gggg,eeee) form works like a keyword, and the unknown keyword paired with "x" does not stop
    // the write.
    ASSERT_TRUE(write_dicom_matrix(m, 4, {2, 2}, path, {"(0010,0010)", "Modality", "NoSuchThing", "Rows"},
                                   {"Doe^Jane", "MR", "x"}));
    const DcmParsedFile f = reread(path);
    EXPECT_EQ(record_of(f, 0x0010, 0x0010)->vr, "PN");
    EXPECT_EQ(record_of(f, 0x0010, 0x0010)->value, "Doe^Jane");
    EXPECT_EQ(record_of(f, 0x0008, 0x0060)->value, "MR");
    EXPECT_EQ(record_of(f, 0x0028, 0x0010)->value, "2");  // unpaired tag ignored

    // An image needs at least one value.
    for (const std::vector<int>& dims : {std::vector<int>{0, 5}, std::vector<int>{2, 2, 0}}) {
        EXPECT_EQ(error_of([&] { write_dicom_matrix(m, 0, dims, path, {}, {}); }),
                  "pixels has no values: rows, columns and frames must each be at least 1");
    }
}

TEST(Matrix, CallerTagsCannotDescribeOtherPixelsAndMustFitTheirVr) {
    const std::string path = temp_path("matrix_tags.dcm");
    std::remove(path.c_str());
    const double m[] = {1, 2, 3, 4};
    // Elements that describe the pixels written are refused whether given by keyword, as
    // (gggg,eeee), or as "gggg,eeee". The message names the tag and keyword and quotes the
    // caller's text.
    const std::pair<const char*, const char*> refused[] = {
        {"Rows", "(0028,0010) Rows"},
        {"(0028,0100)", "(0028,0100) BitsAllocated"},
        {"PlanarConfiguration", "(0028,0006) PlanarConfiguration"},
        {"0002,0010", "(0002,0010) TransferSyntaxUID"},
        {"PixelData", "(7FE0,0010) PixelData"},
    };
    for (const auto& [tag, name] : refused) {
        EXPECT_EQ(error_of([&] { write_dicom_matrix(m, 4, {2, 2}, path, {"PatientName", tag}, {"A", "1"}); }),
                  std::string("Element ") + name + " describes the pixel data written and cannot be given in tags: " +
                      tag);
    }
    EXPECT_EQ(error_of([&] { write_dicom_matrix(m, 4, {2, 2}, path, {"StudyInstanceUID"}, {"1.2.03"}); }),
              "Value of (0020,000D) StudyInstanceUID does not fit its VR UI (digits and dots, no leading zeros in a "
              "component, at most 64 characters): 1.2.03");
    // The path was removed before the calls, so its absence now shows that no refused call wrote a
    // file.
    EXPECT_EQ(access(path.c_str(), F_OK), -1);

    // A SOP Class UID given reaches the meta group; the counts say nothing changed.
    SampleChanges changes;
    changes.rounded = 99;
    ASSERT_TRUE(write_dicom_matrix(m, 4, {2, 2}, path, {"SOPClassUID"}, {"1.2.840.10008.5.1.4.1.1.7.2"}, &changes));
    const DcmParsedFile f = reread(path);
    EXPECT_EQ(record_of(f, 0x0002, 0x0002)->value, "1.2.840.10008.5.1.4.1.1.7.2");
    EXPECT_EQ(changes.total(), 0u);
}

TEST(Matrix, CountsTheValuesChangedToFitOnlyAmongThoseWritten) {
    const std::string path = temp_path("matrix_changes.dcm");
    const double nan = std::nan("");
    struct Case {
        std::vector<double> x;
        std::uint64_t rounded, clamped, not_finite;
    };
    // A value that rounds out of range counts only as clamped: 65535.6 rounds to 65536, so it is
    // clamped and not counted as rounded. In the signed case, -32768.2 rounds into range and 1.25
    // rounds down, giving two rounded values, while 32767.5 is clamped. Only the first rows ×
    // columns values are counted, so the fifth value, 0.5, is never looked at.
    const Case cases[] = {
        {{0, 1, 65535, 7}, 0, 0, 0},
        {{0.5, 1, 65535.4, 7}, 2, 0, 0},          // 65535.4 rounds into range: rounded, not clamped
        {{1, 65535.6, 1e9, nan}, 0, 2, 1},
        {{-1, 32767.5, -32768.2, 1.25}, 2, 1, 0},  // signed: 32767.5 rounds to 32768, out of range
        {{-HUGE_VAL, 2, 3, 4, 0.5}, 0, 0, 1},      // the fifth value lies beyond the 2 x 2 image
    };
    for (const Case& c : cases) {
        SampleChanges changes;
        ASSERT_TRUE(write_dicom_matrix(c.x.data(), c.x.size(), {2, 2}, path, {}, {}, &changes));
        EXPECT_EQ(changes.rounded, c.rounded) << c.x[0];
        EXPECT_EQ(changes.clamped, c.clamped) << c.x[0];
        EXPECT_EQ(changes.not_finite, c.not_finite) << c.x[0];
    }
}

// ---------------------------------------------------------------- values checked against their VR

TEST(ValueCheck, RefusesWhatCannotBeStoredAndNamesElementAndValue) {
    // Values are split on backslashes, and each must fit the VR: an empty value between two
    // backslashes fails for US but is accepted for DS, while a trailing backslash adds nothing. LT
    // is checked as one value. Messages name the tag, the keyword when the dictionary knows it,
    // and the rule, then quote the offending piece; a long piece is cut to 80 characters followed
    // by "...". A lone "0" component is a valid UI, and OB is not checked.
    struct Case {
        std::uint16_t group, element;
        const char* vr;
        std::string value;
        std::string error;  // empty: fits
    };
    const Case cases[] = {
        {0x0028, 0x0010, "US", "65535", ""},
        {0x0028, 0x0010, "US", "70000", "Value of (0028,0010) Rows does not fit its VR US (whole numbers from 0 to 65535): 70000"},
        {0x0028, 0x0010, "US", "", ""},  // an empty value is stored as empty
        {0x0018, 0x1310, "US", "1\\\\2", "Value of (0018,1310) AcquisitionMatrix does not fit its VR US (whole numbers from 0 to 65535): "},
        {0x0018, 0x1310, "US", "1\\2\\", ""},  // a trailing backslash adds no value
        {0x0009, 0x1000, "SS", "-32768\\32767", ""},
        {0x0009, 0x1000, "SS", "32768", "Value of (0009,1000) does not fit its VR SS (whole numbers from -32768 to 32767): 32768"},
        {0x0009, 0x1000, "SL", "-2147483649", "Value of (0009,1000) does not fit its VR SL (whole numbers from -2147483648 to 2147483647): -2147483649"},
        {0x0009, 0x1000, "UL", "99999999999999999999999", "Value of (0009,1000) does not fit its VR UL (whole numbers from 0 to 4294967295): 99999999999999999999999"},
        {0x0009, 0x1000, "FL", "3.4e38", ""},
        {0x0009, 0x1000, "FL", "3.5e38", "Value of (0009,1000) does not fit its VR FL (finite numbers within single precision): 3.5e38"},
        {0x0009, 0x1000, "FL", "1e-50", "Value of (0009,1000) does not fit its VR FL (finite numbers within single precision): 1e-50"},
        {0x0009, 0x1000, "FD", "-.5e-3", ""},
        {0x0009, 0x1000, "FD", "1.5.2", "Value of (0009,1000) does not fit its VR FD (finite numbers): 1.5.2"},
        {0x0009, 0x1000, "FD", "Inf", "Value of (0009,1000) does not fit its VR FD (finite numbers): Inf"},
        {0x0009, 0x1000, "DS", " -1.5E+02 \\\\3", ""},
        {0x0009, 0x1000, "DS", "1,5", "Value of (0009,1000) does not fit its VR DS (decimal numbers of at most 16 characters): 1,5"},
        {0x0009, 0x1000, "DS", "12345678901234567", "Value of (0009,1000) does not fit its VR DS (at most 16 characters): 12345678901234567"},
        {0x0009, 0x1000, "IS", "+12", ""},
        {0x0009, 0x1000, "IS", "1e3", "Value of (0009,1000) does not fit its VR IS (whole numbers from -2147483648 to 2147483647): 1e3"},
        {0x0009, 0x1000, "UI", "0.1.2", ""},
        {0x0009, 0x1000, "UI", "1.2.3 ", "Value of (0009,1000) does not fit its VR UI (digits and dots, no leading zeros in a component, at most 64 characters): 1.2.3 "},
        {0x0009, 0x1000, "LO", std::string(64, 'x'), ""},
        {0x0009, 0x1000, "LO", "\\" + std::string(65, 'x'), "Value of (0009,1000) does not fit its VR LO (at most 64 characters): " + std::string(65, 'x')},
        {0x0009, 0x1000, "LT", std::string(5000, 'x') + "\\" + std::string(5000, 'x'), ""},  // one value
        {0x0009, 0x1000, "ST", std::string(1025, 'x'), "Value of (0009,1000) does not fit its VR ST (at most 1024 characters): " + std::string(80, 'x') + "..."},
        {0x0009, 0x1000, "CS", std::string(17, 'X'), "Value of (0009,1000) does not fit its VR CS (at most 16 characters): " + std::string(17, 'X')},
        {0x0009, 0x1000, "UT", std::string(100000, 'x'), ""},
        {0x0009, 0x1000, "OB", "anything at all", ""},
    };
    for (const Case& c : cases) {
        const std::string got = error_of([&] { check_value_fits_vr(c.group, c.element, c.vr, c.value); });
        EXPECT_EQ(got, c.error.empty() ? std::string("(no error)") : c.error) << c.vr << " " << c.value.substr(0, 40);
    }
}

TEST(ValueCheck, ModifyRefusesBeforeWritingAndByTheVrWrittenForPseudoCodes) {
    // Values are checked before anything is written, and "keep" survives both refusals. The VR
    // used for Smallest Image Pixel Value follows the Pixel Representation the output will carry,
    // so the same call that sets it to 1 makes -3 a valid SS.
    const std::string in = temp_path("check_in.dcm"), out = temp_path("check_out.dcm");
    write_raw(in, image_file(false));
    write_raw(out, text("keep"));
    EXPECT_EQ(error_of([&] { modify_dicom(in, out, {"PatientName", "Rows"}, {"A", "abc"}, {}, false, false); }),
              "Value of (0028,0010) Rows does not fit its VR US (whole numbers from 0 to 65535): abc");
    // Smallest Image Pixel Value is US or SS: by the Pixel Representation written.
    EXPECT_EQ(error_of([&] { modify_dicom(in, out, {"SmallestImagePixelValue"}, {"-3"}, {}, false, false); }),
              "Value of (0028,0106) SmallestImagePixelValue does not fit its VR US (whole numbers from 0 to 65535): -3");
    EXPECT_EQ(read_file(out), text("keep"));
    ASSERT_TRUE(modify_dicom(in, out, {"SmallestImagePixelValue", "PixelRepresentation"}, {"-3", "1"}, {}, false, false));
    EXPECT_EQ(record_of(reread(out), 0x0028, 0x0106)->value, "-3");
}


// ---------------------------------------------------------------- modification: encodings and damage

namespace {

// A Part 10 file: meta group naming `ts`, then `dataset` as given.
Bytes file_with(const std::string& ts, const Bytes& dataset) {
    // Writes a meta group with version, class, instance and the given syntax, then appends the
    // dataset bytes unchanged, so implicit, big-endian or compressed datasets can be planted.
    Bytes b(128, 0);
    for (char c : std::string("DICM")) b.push_back(std::uint8_t(c));
    Bytes meta;
    el(meta, 0x0002, 0x0001, "OB", Bytes{0, 1});
    el(meta, 0x0002, 0x0002, "UI", ui("1.2.840.10008.5.1.4.1.1.7"));
    el(meta, 0x0002, 0x0003, "UI", ui("1.2.3.4.5"));
    el(meta, 0x0002, 0x0010, "UI", ui(ts));
    Bytes gl;
    put32(gl, std::uint32_t(meta.size()), false);
    el(b, 0x0002, 0x0000, "UL", gl);
    b.insert(b.end(), meta.begin(), meta.end());
    b.insert(b.end(), dataset.begin(), dataset.end());
    return b;
}

// Implicit VR little endian element.
void iel(Bytes& b, std::uint16_t g, std::uint16_t e, const Bytes& v, std::uint32_t len) {
    // The length is passed separately from the value, so an undefined length (0xFFFFFFFF) can be
    // written with an empty value.
    test_bytes::implicit_element(b, g, e, v, len);
}

// Encapsulated pixel data: empty offset table, then one item per fragment.
void fragments_el(Bytes& b, const std::vector<Bytes>& fragments, bool implicit = false) {
    // The implicit header has no VR; the explicit one uses OB with two reserved zero bytes.
    // Fragment lengths are written exactly as given, odd ones included, so the writer has to pad
    // them itself.
    if (implicit) {
        iel(b, 0x7FE0, 0x0010, {}, 0xFFFFFFFFu);
    } else {
        put16(b, 0x7FE0, false);
        put16(b, 0x0010, false);
        b.insert(b.end(), {'O', 'B', 0, 0});
        put32(b, 0xFFFFFFFFu, false);
    }
    b.insert(b.end(), {0xFE, 0xFF, 0x00, 0xE0, 0, 0, 0, 0});
    for (const Bytes& f : fragments) {
        b.insert(b.end(), {0xFE, 0xFF, 0x00, 0xE0});
        put32(b, std::uint32_t(f.size()), false);
        b.insert(b.end(), f.begin(), f.end());
    }
    b.insert(b.end(), {0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0, 0});
}

// Checks a written file as an independent reader would: preamble, magic,
// meta group length, every element whole and in ascending tag order, only
// standard VRs, even lengths, encapsulated pixel data properly delimited,
// nothing left over. Returns the first problem found, or "".
std::string part10_problem(const Bytes& b) {
    // Checks that the element at byte 132 is (0002,0000) UL of length 4, whose value at byte 140
    // sets the end of the meta group (144 + value). Every element before that point must be group
    // 2, and none after it. Tags may repeat but never decrease. An undefined length is allowed
    // only for (7FE0,0010) OB, whose items must have even lengths that fit the file.
    static const std::set<std::string> vrs = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FL", "FD", "IS", "LO",
                                              "LT", "OB", "OD", "OF", "OL", "OV", "OW", "PN", "SH", "SL", "SS",
                                              "ST", "SV", "TM", "UC", "UI", "UL", "UN", "UR", "US", "UT", "UV"};
    // 144 bytes is the smallest possible start: 128 preamble, 4 magic and the 12-byte group length
    // element.
    if (b.size() < 144) return "too short";
    if (std::any_of(b.begin(), b.begin() + 128, [](std::uint8_t x) { return x != 0; })) return "preamble";
    if (std::string(b.begin() + 128, b.begin() + 132) != "DICM") return "magic";
    auto u16 = [&](std::size_t at) { return std::uint16_t(b[at] | (b[at + 1] << 8)); };
    auto u32 = [&](std::size_t at) { return std::uint32_t(u16(at) | (std::uint32_t(u16(at + 2)) << 16)); };
    const Bytes gl_head = {0x02, 0x00, 0x00, 0x00, 'U', 'L', 4, 0};
    if (!std::equal(gl_head.begin(), gl_head.end(), b.begin() + 132)) return "group length header";
    const std::size_t meta_end = 144 + std::size_t(u32(140));
    if (meta_end > b.size()) return "group length past the end";
    std::size_t p = 144;
    std::uint32_t previous = 0x00020000u;
    bool seen_syntax = false;
    while (p < b.size()) {
        if (b.size() - p < 8) return "partial header at " + std::to_string(p);
        const std::uint16_t g = u16(p), e = u16(p + 2);
        const std::uint32_t key = std::uint32_t(g) << 16 | e;
        if (key < previous) return "tag order at " + std::to_string(p);
        previous = key;
        if ((p < meta_end) != (g == 0x0002)) return "meta group boundary at " + std::to_string(p);
        if (key == 0x00020010u) seen_syntax = true;
        const std::string vr(b.begin() + p + 4, b.begin() + p + 6);
        if (!vrs.count(vr)) return "VR '" + vr + "' at " + std::to_string(p);
        std::size_t length;
        if (long_vr(vr)) {
            if (b.size() - p < 12) return "partial long header";
            if (u16(p + 6) != 0) return "reserved bytes";
            length = u32(p + 8);
            p += 12;
        } else {
            length = u16(p + 6);
            p += 8;
        }
        if (length == 0xFFFFFFFFu) {
            if (key != 0x7FE00010u || vr != "OB") return "undefined length outside pixel data";
            for (;;) {
                if (b.size() - p < 8) return "unterminated fragments";
                // The item key is group << 16 | element, so the item tag is 0xFFFEE000 and the
                // delimiter 0xFFFEE0DD.
                const std::uint32_t item = std::uint32_t(u16(p)) << 16 | u16(p + 2);
                const std::uint32_t item_length = u32(p + 4);
                p += 8;
                if (item == 0xFFFEE0DDu) break;
                if (item != 0xFFFEE000u) return "not an item in pixel data";
                if (item_length % 2 || item_length > b.size() - p) return "bad item length";
                p += item_length;
            }
            continue;
        }
        if (length % 2) return "odd length at " + std::to_string(p);
        if (length > b.size() - p) return "value past the end at " + std::to_string(p);
        p += length;
    }
    if (!seen_syntax) return "no transfer syntax";
    return "";
}

// Reads the transfer syntax from the meta group, or "(none)" when it is missing.
std::string syntax_of(const DcmParsedFile& f) {
    const DcmElementRecord* r = record_of(f, 0x0002, 0x0010);
    return r ? r->value : "(none)";
}

}  // namespace

namespace {
// `bytes` as one zlib stream, as a deflated dataset may be stored.
Bytes zlib_stream(const Bytes& bytes) {
    // compressBound gives a buffer big enough for any input, and compress2 sets size to the bytes
    // actually produced, which the resize keeps. A compression failure returns an empty vector.
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    Bytes out(size);
    if (compress2(out.data(), &size, bytes.data(), static_cast<uLong>(bytes.size()), 6) != Z_OK) return {};
    out.resize(size);
    return out;
}
}  // namespace

// Checks the output's label, fragments and pixels for each kind of input. Implicit native pixels
// come out as plain native. Implicit fragments keep their single fragment but are labelled with
// the uncompressed syntax that was actually written. An empty stated syntax is handled the same
// way. An offset table with no fragments gives no pixel data at all. Every output must pass the
// independent Part 10 check.
TEST(Modify, TransferSyntaxOfTheOutput) {
    // Native input of any encoding becomes Explicit VR Little Endian; fragments
    // keep their compressed syntax, and one that named no compression (a
    // damaged file) is labelled with the encoding actually written.
    Bytes implicit_native, implicit_fragments, rle;
    iel(implicit_native, 0x0010, 0x0010, text("Doe^John"), 8);
    iel(implicit_native, 0x7FE0, 0x0010, Bytes{1, 2, 3, 4}, 4);
    iel(implicit_fragments, 0x0010, 0x0010, text("Doe^John"), 8);
    fragments_el(implicit_fragments, {Bytes{1, 2, 3, 4}}, true);
    el(rle, 0x0010, 0x0010, "PN", text("Doe^John"));
    fragments_el(rle, {Bytes{1, 2, 3}, Bytes{5, 6}});
    Bytes rle_without_fragments;
    el(rle_without_fragments, 0x0010, 0x0010, "PN", text("Doe^John"));
    fragments_el(rle_without_fragments, {});
    struct Case {
        const char* name;
        Bytes bytes;
        const char* syntax;
        std::size_t fragments;
    };
    const Case cases[] = {
        {"implicit_native", file_with("1.2.840.10008.1.2", implicit_native), "1.2.840.10008.1.2.1", 0},
        {"implicit_fragments", file_with("1.2.840.10008.1.2", implicit_fragments), "1.2.840.10008.1.2.1", 1},
        {"rle", file_with("1.2.840.10008.1.2.5", rle), "1.2.840.10008.1.2.5", 2},
        {"fragments_empty_ts", file_with("", rle), "1.2.840.10008.1.2.1", 2},
        // No fragment at all: nothing encapsulated is written, nor promised.
        {"rle_offset_table_only", file_with("1.2.840.10008.1.2.5", rle_without_fragments), "1.2.840.10008.1.2.1", 0},
        // A deflated dataset is written plain: its label must say so, fragments or not.
        {"deflated_fragments", file_with("1.2.840.10008.1.2.1.99", zlib_stream(rle)), "1.2.840.10008.1.2.1", 2},
    };
    for (const Case& c : cases) {
        const std::string in = temp_path(std::string("ts_") + c.name + ".dcm"), out = temp_path("ts_out.dcm");
        write_raw(in, c.bytes);
        ASSERT_TRUE(modify_dicom(in, out, {}, {}, {}, false, false)) << c.name;
        const Bytes written = read_file(out);
        EXPECT_EQ(part10_problem(written), "") << c.name;
        const DcmParsedFile f = reread(out);
        EXPECT_EQ(syntax_of(f), c.syntax) << c.name;
        EXPECT_EQ(record_of(f, 0x0010, 0x0010)->value, "Doe^John") << c.name;
        EXPECT_EQ(f.fragments.size(), c.fragments) << c.name;
        // The name is compared as a std::string, so the characters are compared rather than
        // pointers; the offset-table-only case has no pixel bytes to check.
        if (c.fragments == 0 && c.name != std::string("rle_offset_table_only")) {
            EXPECT_EQ(f.pixel_data, (Bytes{1, 2, 3, 4})) << c.name;
        }
    }
}

TEST(Modify, DeflatedInputIsRefusedAndNothingWritten) {
    Bytes deflated = {0x0B, 0x49, 0x2C, 0x4E, 0x01, 0x00};  // compressed bytes, not elements
    // JPIP-referenced syntaxes deflate their dataset too but keep the pixels
    // elsewhere: no syntax of ours can stand for them.
    for (const char* ts : {"1.2.840.10008.1.2.4.95", "1.2.840.10008.1.2.4.205"}) {
        // The same refusal applies with a separate output and in place, and neither the output nor
        // the input file changes.
        const std::string in = temp_path("deflated.dcm"), out = temp_path("deflated_out.dcm");
        write_raw(in, file_with(ts, deflated));
        write_raw(out, text("old"));
        EXPECT_EQ(error_of([&] { modify_dicom(in, out, {}, {}, {}, false, false); }),
                  "Cannot modify a DICOM file with a deflated dataset: " + in);
        EXPECT_EQ(read_file(out), text("old"));
        // In place too: the input is left as it was.
        const Bytes before = read_file(in);
        EXPECT_NE(error_of([&] { modify_dicom(in, in, {}, {}, {}, false, false); }), "(no error)");
        EXPECT_EQ(read_file(in), before);
    }
}

// 12-bit samples sit in 2 bytes and are swapped in pairs, 32-bit samples are reversed in 4-byte
// units, and 8-bit samples are left as they are. The output is always labelled with the
// little-endian syntax.
TEST(Modify, BigEndianSamplesOfEveryWidthKeepTheirValues) {
    // Bits Allocated 12 and 32 store samples in 2 and 4 bytes; 8 has no byte order.
    struct Case {
        std::uint16_t bits;
        Bytes big;
        Bytes little;
    };
    const Case cases[] = {
        {8, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {12, {0x01, 0x02, 0x0F, 0xFF}, {0x02, 0x01, 0xFF, 0x0F}},
        {16, {0x01, 0x02, 0x03, 0x04}, {0x02, 0x01, 0x04, 0x03}},
        {32, {0x01, 0x02, 0x03, 0x04}, {0x04, 0x03, 0x02, 0x01}},
    };
    for (const Case& c : cases) {
        Bytes ds;
        Bytes bits;
        put16(bits, c.bits, true);
        el(ds, 0x0028, 0x0100, "US", bits, true);
        el(ds, 0x7FE0, 0x0010, c.bits == 8 ? "OB" : "OW", c.big, true);
        const std::string in = temp_path("be_bits.dcm"), out = temp_path("be_bits_out.dcm");
        write_raw(in, file_with("1.2.840.10008.1.2.2", ds));
        ASSERT_TRUE(modify_dicom(in, out, {}, {}, {}, false, false));
        const DcmParsedFile f = reread(out);
        EXPECT_EQ(f.pixel_data, c.little) << c.bits;
        EXPECT_EQ(record_of(f, 0x0028, 0x0100)->value, std::to_string(c.bits));
        EXPECT_EQ(syntax_of(f), "1.2.840.10008.1.2.1");
    }
}

// With nothing set, the meta group is written as read. Setting the SOP class or instance in the
// dataset carries over into (0002,0002) and (0002,0003). A meta value the caller sets directly
// takes precedence over the dataset's.
TEST(Modify, MetaGroupNamesTheInstanceSetInTheDataset) {
    const std::string in = temp_path("sop_in.dcm"), out = temp_path("sop_out.dcm");
    Bytes ds;
    el(ds, 0x0008, 0x0016, "UI", ui("1.2.840.10008.5.1.4.1.1.7"));
    el(ds, 0x0008, 0x0018, "UI", ui("1.2.3.4.5"));
    write_raw(in, file_with("1.2.840.10008.1.2.1", ds));
    struct Case {
        std::vector<std::string> tags, values;
        const char *sop_class, *media_class, *sop_instance, *media_instance;
    };
    const Case cases[] = {
        // Nothing set: the meta group is written as read.
        {{}, {}, "1.2.840.10008.5.1.4.1.1.7", "1.2.840.10008.5.1.4.1.1.7", "1.2.3.4.5", "1.2.3.4.5"},
        {{"SOPInstanceUID"}, {"1.2.9"}, "1.2.840.10008.5.1.4.1.1.7", "1.2.840.10008.5.1.4.1.1.7", "1.2.9", "1.2.9"},
        {{"SOPClassUID", "(0008,0018)"}, {"1.2.840.10008.5.1.4.1.1.2", "1.2.8"}, "1.2.840.10008.5.1.4.1.1.2",
         "1.2.840.10008.5.1.4.1.1.2", "1.2.8", "1.2.8"},
        // The caller's own meta value wins.
        {{"SOPInstanceUID", "MediaStorageSOPInstanceUID"}, {"1.2.9", "1.2.10"}, "1.2.840.10008.5.1.4.1.1.7",
         "1.2.840.10008.5.1.4.1.1.7", "1.2.9", "1.2.10"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(modify_dicom(in, out, c.tags, c.values, {}, false, false));
        const DcmParsedFile f = reread(out);
        EXPECT_EQ(record_of(f, 0x0008, 0x0016)->value, c.sop_class);
        EXPECT_EQ(record_of(f, 0x0002, 0x0002)->value, c.media_class);
        EXPECT_EQ(record_of(f, 0x0008, 0x0018)->value, c.sop_instance);
        EXPECT_EQ(record_of(f, 0x0002, 0x0003)->value, c.media_instance);
    }
}

// Five base files are each damaged in 120 rounds, 600 inputs in all. Each damage overwrites 1 to 6
// bytes with random bytes, 0xFF, 0x00 or a flipped bit, and one input in five is then cut short.
// Every write that succeeds must pass the independent Part 10 check.
TEST(Modify, RandomlyDamagedInputsGiveValidFilesOrOpeningErrors) {
    // Inputs of every shape the modifier handles, each damaged many times
    // over: overwritten bytes (lengths, VRs, tags, delimiters), cut short.
    Bytes seq_file;
    {
        Bytes item_content;
        el(item_content, 0x0008, 0x1150, "UI", ui("1.2.3"));
        Bytes items = {0xFE, 0xFF, 0x00, 0xE0};
        put32(items, std::uint32_t(item_content.size()), false);
        items.insert(items.end(), item_content.begin(), item_content.end());
        Bytes ds;
        el(ds, 0x0008, 0x0018, "UI", ui("1.2.3.4.5"));
        el(ds, 0x0008, 0x1140, "SQ", items);
        put16(ds, 0x0008, false);  // an undefined-length sequence with an undefined-length item
        put16(ds, 0x1115, false);
        ds.insert(ds.end(), {'S', 'Q', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0xE0, 0xFF, 0xFF, 0xFF, 0xFF});
        ds.insert(ds.end(), item_content.begin(), item_content.end());
        ds.insert(ds.end(), {0xFE, 0xFF, 0x0D, 0xE0, 0, 0, 0, 0, 0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0, 0});
        el(ds, 0x0009, 0x0010, "LO", text("ACME"));
        el(ds, 0x0028, 0x0009, "AT", Bytes{0x28, 0, 0x08, 0});
        el(ds, 0x0028, 0x0100, "US", Bytes{16, 0});
        el(ds, 0x7FE0, 0x0010, "OW", Bytes(64, 0x5A));
        el(ds, 0xFFFC, 0xFFFC, "OB", Bytes(6, 0));
        seq_file = file_with("1.2.840.10008.1.2.1", ds);
    }
    Bytes rle_file;
    {
        Bytes ds;
        el(ds, 0x0028, 0x0100, "US", Bytes{8, 0});
        fragments_el(ds, {Bytes(30, 1), Bytes(17, 2)});
        rle_file = file_with("1.2.840.10008.1.2.5", ds);
    }
    Bytes implicit_file;
    {
        Bytes ds;
        iel(ds, 0x0008, 0x0018, ui("1.2.3.4.5"), 10);
        iel(ds, 0x0009, 0x1001, Bytes(10, 7), 10);
        iel(ds, 0x0028, 0x0106, Bytes{3, 0}, 2);
        iel(ds, 0x0028, 0x3006, Bytes{1, 2, 3, 4}, 4);
        iel(ds, 0x7FE0, 0x0010, Bytes(32, 9), 32);
        implicit_file = file_with("1.2.840.10008.1.2", ds);
    }
    const Bytes bases[] = {image_file(false), image_file(true), seq_file, rle_file, implicit_file};

    // A fixed seed makes every run damage the same bytes, so a failing round can be found again by
    // its number.
    std::mt19937 rng(20240601u);
    const std::string in = temp_path("damaged.dcm"), out = temp_path("damaged_out.dcm");
    int written = 0;
    for (int round = 0; round < 120; ++round) {
        for (const Bytes& base : bases) {
            Bytes b = base;
            const int hits = 1 + static_cast<int>(rng() % 6);
            for (int h = 0; h < hits; ++h) {
                // Mostly after the magic, where the elements are.
                const std::size_t at = 128 + rng() % (b.size() - 128);
                switch (rng() % 4) {
                    case 0: b[at] = static_cast<std::uint8_t>(rng()); break;
                    case 1: b[at] = 0xFF; break;
                    case 2: b[at] = 0x00; break;
                    default: b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
                }
            }
            // Keeps at least the preamble and magic (132 bytes), and always removes at least one
            // byte.
            if (rng() % 5 == 0) b.resize(132 + rng() % (b.size() - 132));
            write_raw(in, b);
            bool ok = false;
            try {
                // Also removes (0009,0010), and picks each of the two flags at random, so both
                // paths are exercised.
                ok = modify_dicom(in, out, {"PatientName"}, {"Anon"}, {"(0009,0010)"}, rng() % 2 == 0,
                                  rng() % 2 == 0);
            } catch (const DcmError& e) {
                // Only the opening errors of a file that no longer looks like
                // DICOM, or the refusal of a walk the damage cut short.
                const std::string what = e.what();
                // Damage can also change the VR the file states for Patient's Name.
                EXPECT_TRUE(what.rfind("File does not appear to be a valid DICOM file", 0) == 0 ||
                            what.rfind("Cannot modify a DICOM file with a deflated dataset", 0) == 0 ||
                            what.rfind("DICOM file could not be read completely: " + in + " (reading stopped at byte ", 0) == 0 ||
                            what.rfind("Value of (0010,0010) PatientName does not fit its VR", 0) == 0)
                    << what;
                continue;
            }
            ASSERT_TRUE(ok);
            ++written;
            const Bytes result = read_file(out);
            const std::string problem = part10_problem(result);
            ASSERT_EQ(problem, "") << "round " << round;
            const DcmParsedFile f = reread(out);
            // The value set is there, unless damage made the element a sequence.
            const DcmParsedFile input = reread(in);
            const DcmElementRecord* name = record_of(input, 0x0010, 0x0010);
            if (name == nullptr || name->vr != "SQ") {
                ASSERT_NE(record_of(f, 0x0010, 0x0010), nullptr);
                EXPECT_EQ(record_of(f, 0x0010, 0x0010)->value, "Anon");
            }
        }
    }
    // Damage that leaves the walk whole still gives a valid file; the rest is refused.
    EXPECT_GT(written, 100);
}

// Big-endian samples are swapped in chunks of a few MB: units must never be
// cut at a chunk boundary, whatever their width, and a trailing partial unit
// stays as it is.
TEST(WriteFile, SwappedNativeBytesMatchAWholeSwapAcrossChunks) {
    // Collects every native chunk in order; a call to fragment() fails the test, since swapped
    // output is always native.
    struct Collect final : DcmPixelSink {
        Bytes bytes;
        void native(const std::uint8_t* d, std::size_t n) override { bytes.insert(bytes.end(), d, d + n); }
        void fragment(const std::uint8_t*, std::size_t) override { ADD_FAILURE(); }
    };
    // 9 MiB plus 5 bytes spans several chunks and leaves a partial unit for every width: the
    // remainder is 1 for width 2, 2 for width 3, 1 for width 4 and 5 for width 8.
    Bytes data((9u << 20) + 5);
    // Mixes the index with its higher bits, so neighbouring units and different chunks hold
    // different bytes and a misplaced swap is noticed.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 11));
    for (const std::size_t width : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4}, std::size_t{8}}) {
        // The expected result reverses every whole unit of the full buffer in one pass; the
        // partial tail and the width-1 case stay as they are.
        Bytes want = data;
        if (width > 1) {
            const std::size_t whole = want.size() - want.size() % width;
            for (std::size_t i = 0; i < whole; i += width) std::reverse(want.begin() + i, want.begin() + i + width);
        }
        Collect sink;
        write_native_swapped(sink, data.data(), data.size(), width);
        EXPECT_TRUE(sink.bytes == want) << "width " << width;
    }
}

// An output that cannot be written is a write failure, whatever the caller's
// own kind (R shows it as quandor_error_write).
TEST(SafeWrite, UnwritableOutputIsAWriteError) {
    // The parent folder does not exist, so opening fails; the error must be of kind Write, and its
    // message must start with the usual opening-failure text.
    const std::uint8_t byte = 1;
    try {
        write_spans_safely({ByteSpan{&byte, 1}}, "/nonexistent-dir-for-quandor/out.dcm");
        ADD_FAILURE() << "no error";
    } catch (const DcmError& e) {
        EXPECT_EQ(e.kind, ErrorKind::Write);
        EXPECT_EQ(std::string(e.what()).rfind("Cannot open output path for writing DICOM: ", 0), 0u) << e.what();
    }
}
