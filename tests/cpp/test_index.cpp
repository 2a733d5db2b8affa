// Folder walk, index cells and text decoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <chrono>
#include <string>
#include <vector>

#include "charset/charset.h"
#include "index/index.h"
#include "common/parallel.h"
#include "index/walk.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace quandor;

// parse_da_days accepts an eight-digit date, alone, dotted as YYYY.MM.DD or padded with spaces,
// and yields whole days counted from 19700101. For example, 20000229 gives 30 years of 365 days
// plus 7 leap days (10957), plus 31 + 28 days into the year, which is 11016. Dates that do not
// exist are refused: 19000229 is not a leap day, and neither is 20240231. Earlier dates come out
// negative.
TEST(IndexCells, DatesParseOnlyWhenTheyExist) {
    struct Case {
        const char* text;
        bool ok;
        double days;
    } cases[] = {{"19700101", true, 0},   {"20000229", true, 11016}, {"19000229", false, 0},
                 {"1999.12.31", true, 10956}, {"20240231", false, 0}, {"2024013", false, 0},
                 {"2024O101", false, 0},  {" 19700102 ", true, 1},   {"", false, 0},
                 {"16001231", true, -134775}};
    for (const Case& c : cases) {
        // -1 differs from every expected value, so a parse that reported success but left the
        // output untouched would show.
        double days = -1;
        EXPECT_EQ(parse_da_days(c.text, days), c.ok) << c.text;
        if (c.ok) EXPECT_EQ(days, c.days) << c.text;
    }
}

// index_column_for resolves a keyword, a spaced name or a (gggg,eeee) tag into a column. It names
// the column by its keyword and picks the type from the dictionary. A tag missing from the
// dictionary keeps the tag itself as its name and is typed as text. An unknown keyword is refused.
TEST(IndexCells, ColumnsAreTypedFromTheDictionary) {
    IndexColumn c;
    ASSERT_TRUE(index_column_for("Rows", c));
    EXPECT_EQ(c.type, IndexType::Integer);
    ASSERT_TRUE(index_column_for("(0018,0050)", c));
    EXPECT_EQ(c.name, "SliceThickness");
    EXPECT_EQ(c.type, IndexType::Real);
    ASSERT_TRUE(index_column_for("Study Date", c));
    EXPECT_EQ(c.type, IndexType::Date);
    ASSERT_TRUE(index_column_for("ImagePositionPatient", c));  // three values: text
    EXPECT_EQ(c.type, IndexType::Text);
    ASSERT_TRUE(index_column_for("(0029,1010)", c));
    EXPECT_EQ(c.name, "(0029,1010)");
    EXPECT_EQ(c.type, IndexType::Text);
    EXPECT_FALSE(index_column_for("NoSuchKeyword", c));
}

#ifndef _WIN32
namespace {
// mkdtemp rewrites the XXXXXX in the writable array in place and returns null on failure. The
// empty string therefore means failure, and callers assert against it.
std::string scratch_dir() {
    char tmpl[] = "/tmp/quandor-walk-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    return dir ? dir : "";
}
// The temporary stream writes and closes at the end of the statement. The default single byte
// keeps each file non-empty.
void touch(const std::string& path, const std::string& bytes = "x") { std::ofstream(path) << bytes; }
}  // namespace

// b is made before a, so the listing order cannot come from creation order. The two links back to
// root must not loop or list any file twice. The dangling link and the fifo are counted, not
// listed. Naming root/z both on its own and inside root must still give it only once.
TEST(Walk, LoopsFifosAndOrder) {
    const std::string root = scratch_dir();
    ASSERT_FALSE(root.empty());
    ::mkdir((root + "/b").c_str(), 0755);
    ::mkdir((root + "/a").c_str(), 0755);
    touch(root + "/b/2");
    touch(root + "/a/1");
    touch(root + "/z");
    ASSERT_EQ(::symlink("..", (root + "/a/up").c_str()), 0);        // loop back to the root
    ASSERT_EQ(::symlink(root.c_str(), (root + "/b/again").c_str()), 0);
    ASSERT_EQ(::symlink("missing", (root + "/dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0644), 0);

    FileListing all;
    // The missing path is recorded in `missing` rather than failing the call.
    ASSERT_TRUE(list_files({root, root + "/z", root + "/nope"}, true, all));
    EXPECT_EQ(all.files, (std::vector<std::string>{root + "/a/1", root + "/b/2", root + "/z"}));
    EXPECT_EQ(all.missing, std::vector<std::string>{root + "/nope"});
    EXPECT_EQ(all.other, 2u);  // the fifo and the dangling link

    FileListing top;
    ASSERT_TRUE(list_files({root}, false, top));
    // With the second argument false, only regular files directly inside root are listed. Files in
    // subfolders, the fifo and the dangling link are all left out.
    EXPECT_EQ(top.files, std::vector<std::string>{root + "/z"});

    FileListing stopped;
    // A stop callback that returns false ends the walk, and list_files reports that by returning
    // false.
    EXPECT_FALSE(list_files({root}, true, stopped, [] { return false; }));

    // The single quotes keep the shell from splitting the path. Names made by mkdtemp contain no
    // quote.
    std::system(("rm -rf '" + root + "'").c_str());
}

// The expected order is plain byte order of whole paths. '-' sorts before '/', which sorts before
// '0', so a-x/1 < a/2 < a/b/3 < a0. A per-folder sort would give a different order. c/4 appears
// once, at its shallower location, even though deep/er/link also reaches it.
TEST(Walk, LevelsOnSeveralThreadsListAsOneThreadDoes) {
    const std::string root = scratch_dir();
    ASSERT_FALSE(root.empty());
    // A folder holding files and folders whose names sort apart from their
    // paths ("a-x" before "a/..." in byte order), and a deep link to a folder
    // that is also one level down: the folder is walked where it is nearer.
    for (const char* d : {"/a", "/a/b", "/a-x", "/c", "/deep", "/deep/er"}) ::mkdir((root + d).c_str(), 0755);
    for (const char* f : {"/a/2", "/a/b/3", "/a-x/1", "/a0", "/c/4", "/deep/er/5"}) touch(root + f);
    ASSERT_EQ(::symlink((root + "/c").c_str(), (root + "/deep/er/link").c_str()), 0);
    const std::vector<std::string> expected = {root + "/a-x/1", root + "/a/2",      root + "/a/b/3",
                                               root + "/a0",    root + "/c/4",      root + "/deep/er/5"};
    // The fifth argument is the worker count. Every count must produce the identical list, and
    // none may count the folder link under `other`.
    for (int workers : {1, 2, 4}) {
        SCOPED_TRACE(workers);
        FileListing listing;
        ASSERT_TRUE(list_files({root}, true, listing, nullptr, workers));
        EXPECT_EQ(listing.files, expected);
        EXPECT_EQ(listing.other, 0u);
    }
    std::system(("rm -rf '" + root + "'").c_str());
}

TEST(Index, CellsComeFromTopLevelElementsOnly) {
    const std::string root = scratch_dir();
    // Explicit VR little endian without meta: Modality, a sequence holding
    // another Modality, Rows, and a date.
    const unsigned char bytes[] = {
        0x08, 0x00, 0x20, 0x00, 'D', 'A', 8, 0, '2', '0', '2', '4', '0', '1', '3', '1',
        0x08, 0x00, 0x60, 0x00, 'C', 'S', 2, 0, 'C', 'T',
        0x08, 0x00, 0x40, 0x11, 'S', 'Q', 0, 0, 18, 0, 0, 0,
        0xFE, 0xFF, 0x00, 0xE0, 10, 0, 0, 0,
        0x08, 0x00, 0x60, 0x00, 'C', 'S', 2, 0, 'M', 'R',
        0x28, 0x00, 0x10, 0x00, 'U', 'S', 2, 0, 0x00, 0x02};
    {
        std::ofstream f(root + "/one", std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    }
    touch(root + "/text", "not a DICOM file at all");
    touch(root + "/tiny", "ab");
    std::vector<IndexColumn> columns = default_index_columns();
    IndexTable table({root + "/one", root + "/text", root + "/tiny", root + "/gone"}, columns, false);
    // index_file runs concurrently for different indices on two workers, so each file's slot must
    // be filled independently.
    run_parallel(table.size(), 2, [&](std::size_t i) { table.index_file(i); });
    EXPECT_EQ(table.status(0), IndexStatus::Indexed);
    EXPECT_EQ(table.status(1), IndexStatus::NotDicom);
    EXPECT_EQ(table.status(2), IndexStatus::NotDicom);
    EXPECT_EQ(table.status(3), IndexStatus::Failed);
    // A file that cannot be opened is Failed with this exact message. Files that open but are
    // short or lack DICOM structure are NotDicom instead.
    EXPECT_EQ(std::string(table.message(3)), "Cannot open DICOM file: " + root + "/gone");
    // Returns columns.size(), one past the last column, when no column has that name.
    auto col = [&](const char* name) {
        for (std::size_t c = 0; c < columns.size(); ++c) if (columns[c].name == name) return c;
        return columns.size();
    };
    std::string_view text;
    // The Modality found inside the sequence is ignored; only the top-level value becomes the
    // cell.
    ASSERT_TRUE(table.text(0, col("Modality"), text));
    EXPECT_EQ(text, "CT");
    EXPECT_FALSE(table.text(0, col("transfer_syntax"), text));
    double v = 0;
    ASSERT_TRUE(table.number(0, col("Rows"), v));
    EXPECT_EQ(v, 512);
    ASSERT_TRUE(table.number(0, col("StudyDate"), v));
    // Dates are stored as days since 19700101. 20240131 is 54 × 365 + 13 leap days = 19723, plus
    // 30, giving 19753.
    EXPECT_EQ(v, 19753);
    // A column whose element is absent from the file reads as missing, not as zero.
    EXPECT_FALSE(table.number(0, col("Columns"), v));
    EXPECT_EQ(table.file_size(0), static_cast<double>(sizeof bytes));
    std::system(("rm -rf '" + root + "'").c_str());
}

namespace {

// What a reader of packed parts sees, file by file, with cells equal to the
// one above resolved the way a host building columns resolves them.
struct ReadFile {
    std::string path;
    // Stays Pending unless one of the visitor callbacks sets it.
    IndexStatus status = IndexStatus::Pending;
    double size = 0;
    std::string message;
    ErrorKind kind = ErrorKind::Unspecified;
    // Empty when the file was read to its end. expect_same_files relies on that to check
    // complete().
    std::string stop_reason;
    double stop_offset = 0;
    // Sized to the column count by add, so every column index used by the callbacks is in range.
    std::vector<std::pair<bool, std::string>> texts;  // by column: present, value
    std::vector<std::pair<bool, double>> numbers;
};

// Records visitor callbacks as ReadFile entries. indexed() opens a new entry, and the text/number
// calls that follow fill that entry's cells. A PackedCell::Same cell copies the cell of the
// previously indexed entry. other() and failed() never move current_ or above_, so Same skips over
// files that were not indexed.
class ReadBack final : public PackedPartVisitor {
public:
    explicit ReadBack(std::size_t columns) : columns_(columns) {}
    std::vector<ReadFile> files;
    void other(std::string_view path, IndexStatus status, double size) override { add(path, status, size); }
    void failed(std::string_view path, double size, ErrorKind kind, std::string_view message) override {
        ReadFile& f = add(path, IndexStatus::Failed, size);
        f.kind = kind;
        f.message.assign(message);
    }
    void indexed(std::string_view path, double size, std::string_view stop_reason, double stop_offset) override {
        // The file indexed before this one becomes the reference for Same cells. On the first
        // indexed file current_ is still the none value, so above_ stays none too and a Same cell
        // would fail the ASSERT_LT.
        if (current_ < files.size()) above_ = current_;
        ReadFile& f = add(path, IndexStatus::Indexed, size);
        // An index is kept rather than a reference because later push_back calls may reallocate
        // `files`.
        current_ = files.size() - 1;
        f.stop_reason.assign(stop_reason);
        f.stop_offset = stop_offset;
    }
    // Only Value marks a cell present. Any other kind except Same leaves it absent.
    void text(std::size_t column, PackedCell cell, std::string_view value) override {
        auto& slot = files[current_].texts[column];
        if (cell == PackedCell::Same) {
            // ASSERT_* in a void function returns from it on failure, so the bad index is never
            // used.
            ASSERT_LT(above_, files.size());
            slot = files[above_].texts[column];
            // Same may only repeat a present cell. Copying an absent one means the packing was
            // wrong.
            ASSERT_TRUE(slot.first);
        } else {
            slot = {cell == PackedCell::Value, std::string(value)};
        }
    }
    void number(std::size_t column, PackedCell cell, double value) override {
        auto& slot = files[current_].numbers[column];
        if (cell == PackedCell::Same) {
            ASSERT_LT(above_, files.size());
            slot = files[above_].numbers[column];
            ASSERT_TRUE(slot.first);
        } else {
            slot = {cell == PackedCell::Value, value};
        }
    }

private:
    std::size_t columns_;
    // Both start at the largest size_t, meaning no indexed file yet.
    std::size_t current_ = static_cast<std::size_t>(-1), above_ = static_cast<std::size_t>(-1);
    // The returned reference is valid only until the next push_back, so callers use it at once.
    ReadFile& add(std::string_view path, IndexStatus status, double size) {
        ReadFile f;
        f.path.assign(path);
        f.status = status;
        f.size = size;
        f.texts.resize(columns_);
        f.numbers.resize(columns_);
        files.push_back(std::move(f));
        return files.back();
    }
};

// Every observable of a table against what its packed parts read back as,
// file by file and cell by cell.
void expect_same_files(const IndexTable& a, const std::vector<ReadFile>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(a.file(i));
        EXPECT_EQ(a.file(i), b[i].path);
        EXPECT_EQ(a.status(i), b[i].status);
        // Sizes are compared through isnan, since NaN never equals NaN.
        if (std::isnan(a.file_size(i))) {
            EXPECT_TRUE(std::isnan(b[i].size));
        } else {
            EXPECT_EQ(a.file_size(i), b[i].size);
        }
        // Messages and failure kinds are only meaningful for failed files.
        if (a.status(i) == IndexStatus::Failed) {
            EXPECT_EQ(a.message(i), b[i].message);
            EXPECT_EQ(a.failure_kind(i), b[i].kind);
        }
        // Only indexed files have completion, a stop point and cells.
        if (a.status(i) != IndexStatus::Indexed) continue;
        EXPECT_EQ(a.complete(i), b[i].stop_reason.empty());
        EXPECT_EQ(a.stop_reason(i), b[i].stop_reason);
        EXPECT_EQ(a.stop_offset(i), b[i].stop_offset);
        for (std::size_t c = 0; c < a.columns().size(); ++c) {
            std::string_view ta;
            double na = 0;
            // Text columns are read with text(); every other type is read through number().
            if (a.columns()[c].type == IndexType::Text) {
                const bool ha = a.text(i, c, ta);
                EXPECT_EQ(ha, b[i].texts[c].first) << a.columns()[c].name;
                if (ha) EXPECT_EQ(ta, b[i].texts[c].second) << a.columns()[c].name;
            } else {
                const bool ha = a.number(i, c, na);
                EXPECT_EQ(ha, b[i].numbers[c].first) << a.columns()[c].name;
                if (ha) {
                    EXPECT_EQ(na, b[i].numbers[c].second) << a.columns()[c].name;
                    // EXPECT_EQ treats -0 and 0 as equal, so the sign bit is compared separately.
                    EXPECT_EQ(std::signbit(na), std::signbit(b[i].numbers[c].second)) << a.columns()[c].name;
                }
            }
        }
    }
}

}  // namespace

TEST(IndexParts, ReleasedBlocksAreFreedAndBlocksWithFailuresKept) {
    // More files than two blocks hold, built from piece by piece as a host
    // does; a failure in the first block and a file that is not DICOM.
    const std::string root = scratch_dir();
    ASSERT_FALSE(root.empty());
    // Appends one explicit VR little-endian element: the group and element low byte first, the two
    // VR letters, a 16-bit length, then the value. There is no even-length padding.
    auto el = [](std::string& b, std::uint16_t g, std::uint16_t e, const char* vr, const std::string& v) {
        b += char(g & 0xFF); b += char(g >> 8); b += char(e & 0xFF); b += char(e >> 8);
        b += vr; b += char(v.size() & 0xFF); b += char(v.size() >> 8); b += v;
    };
    std::vector<std::string> paths;
    for (int k = 0; k < 2600; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "/f%05d", k);
        paths.push_back(root + name);
        std::string b;
        // Even k gets an extra "0" on the UID and a trailing space on the number. That makes
        // neighbouring cells differ, and the space must not stop InstanceNumber parsing as k.
        el(b, 0x0008, 0x0018, "UI", "1.2." + std::to_string(k) + (k % 2 ? "" : "0"));
        el(b, 0x0008, 0x0060, "CS", "CT");
        el(b, 0x0020, 0x0013, "IS", std::to_string(k) + (k % 2 ? "" : " "));
        std::ofstream(paths.back(), std::ios::binary) << (k == 2000 ? std::string("not DICOM at all") : b);
    }
    // Replacing one path makes index 100 fail to open while its neighbours still index.
    paths[100] = root + "/gone";
    const std::vector<IndexColumn> columns = default_index_columns();
    IndexTable whole(paths, columns, false), gradual(paths, columns, false);
    // Both tables index the same file in the same task, so the whole table and the gradual one
    // should hold equal contents.
    run_parallel(paths.size(), 2, [&](std::size_t i) {
        whole.index_file(i);
        gradual.index_file(i);
    });
    ReadBack pieces(columns.size());
    // above starts at size() to mean none. visit updates it to the file later Same cells compare
    // with.
    std::size_t above = gradual.size(), released = 0;
    // The pieces are [0,300), [300,600) and so on, with the last one clipped by min. After each
    // piece, files from `released` up to `above` are freed.
    for (std::size_t from = 0; from < gradual.size(); from += 300) {
        gradual.visit(pieces, from, std::min(gradual.size(), from + 300), above);
        gradual.release(released, above);
        released = above;
    }
    // Freeing between pieces must not change what later pieces deliver.
    expect_same_files(whole, pieces.files);
    auto column_named = [&](const char* name) {
        return static_cast<std::size_t>(
            std::find_if(columns.begin(), columns.end(), [&](const IndexColumn& c) { return c.name == name; }) -
            columns.begin());
    };
    const std::size_t number = column_named("InstanceNumber"), uid = column_named("SOPInstanceUID");
    double v = 0;
    std::string_view t;
    EXPECT_TRUE(gradual.number(5, number, v) && v == 5);    // block kept for its failure
    EXPECT_FALSE(gradual.text(5, uid, t));                  // but its texts are freed
    EXPECT_EQ(gradual.message(100), whole.message(100));
    EXPECT_FALSE(gradual.number(1500, number, v));          // a whole block freed
    EXPECT_TRUE(gradual.number(2100, number, v) && v == 2100);  // the last block is still needed
    EXPECT_TRUE(gradual.text(2599, uid, t) && t == "1.2.2599");
    // A freed file's path reads as empty.
    EXPECT_EQ(gradual.file(1500), "");
    std::system(("rm -rf '" + root + "'").c_str());
}

TEST(IndexParts, PackedPartsBindToTheSameTable) {
    const std::string root = scratch_dir();
    auto el = [](std::string& b, std::uint16_t g, std::uint16_t e, const char* vr, const std::string& v) {
        b += char(g & 0xFF); b += char(g >> 8); b += char(e & 0xFF); b += char(e >> 8);
        b += vr; b += char(v.size() & 0xFF); b += char(v.size() >> 8); b += v;
    };
    // Texts that share a beginning with the cell above (or are one), and
    // numbers whole, negative, fractional, -0 and beyond what a double
    // counts exactly.
    auto image = [&](const std::string& modality, const std::string& id, std::uint16_t rows, const std::string& tail,
                     const std::string& uid = "1.2.3.4", const std::string& slice = "-2.5") {
        std::string b;
        el(b, 0x0008, 0x0018, "UI", uid);
        el(b, 0x0008, 0x0020, "DA", "20240131");
        el(b, 0x0008, 0x0060, "CS", modality);
        el(b, 0x0010, 0x0020, "LO", id);
        el(b, 0x0020, 0x1041, "DS", slice);
        el(b, 0x0028, 0x0010, "US", std::string{char(rows & 0xFF), char(rows >> 8)});
        return b + tail;
    };
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a/1", image("CT", "P1", 512, "")},
        {"a/2", image("CT", "P1", 512, "")},   // every cell as above
        {"a/3", image("MR", "", 256, "", "1.2.3.40", "-7 ")},     // changed cells and an empty one
        {"a/4", image("MR", "", 256, std::string("\x10\x00\x10\x00PN\x40\x00Do", 10), "1.2 ", "-0")},  // cut short
        {"a/5", "not a DICOM file at all"},
        {"a/6", image("CT", "P1", 512, "", "1.2.3.40", "1e300 ")},
        {"a/7", image("CT", "P1", 512, "", "9", "9007199254740993")},
        {"b", image("CT", "P1", 512, "")},
    };
    ::mkdir((root + "/a").c_str(), 0755);
    std::vector<std::string> paths;
    for (const auto& f : files) {
        std::ofstream(root + "/" + f.first, std::ios::binary) << f.second;
        paths.push_back(root + "/" + f.first);
    }
    paths.push_back(root + "/gone");  // fails to open
    std::vector<IndexColumn> columns = default_index_columns();
    IndexColumn extra;
    // The extra column makes this column list differ from the defaults. That difference lets a
    // part be refused for having other columns.
    ASSERT_TRUE(index_column_for("(0010,0010)", extra));
    columns.push_back(extra);

    IndexTable whole(paths, columns, false);
    for (std::size_t i = 0; i < whole.size(); ++i) whole.index_file(i);
    double slice = 0;
    ASSERT_TRUE(whole.number(3, std::find_if(columns.begin(), columns.end(), [](const IndexColumn& c) {
                                     return c.name == "SliceLocation";
                                 }) - columns.begin(), slice));
    // The "-0" slice text must be kept as negative zero, which only signbit can tell from 0.
    ASSERT_TRUE(slice == 0 && std::signbit(slice));
    ASSERT_EQ(whole.status(3), IndexStatus::Indexed);
    // The cut-short file is still Indexed, but it is marked incomplete.
    ASSERT_FALSE(whole.complete(3));
    ASSERT_EQ(whole.status(4), IndexStatus::NotDicom);
    ASSERT_EQ(whole.status(8), IndexStatus::Failed);

    // The table shown directly, as a host builds its result from it.
    ReadBack shown(columns.size());
    // With no range, visit shows the whole table in one pass.
    whole.visit(shown);
    expect_same_files(whole, shown.files);

    // Shown in pieces while files are still being read, out of order (as a
    // host builds while its pool reads): each piece ends at the first file
    // not yet read, and the pieces show what the whole table shows.
    // Files built from are released as the host does (all before the one
    // later cells compare with), which must not change what later pieces show.
    IndexTable gradual(paths, columns, false);
    ReadBack pieces(columns.size());
    // built is the first file not yet shown.
    std::size_t built = 0, above = gradual.size(), released = 0;
    // Each pair is the file read, then the expected read_through(built): the first file at or
    // after built that is still unread. Reading 2 leaves 0 unread, so the result is 0. After 0 it
    // is 1. After 1, files 0 to 2 are read, so it is 3. Reading 5 keeps it at 3. The last step
    // reaches 9, the table size.
    const std::vector<std::pair<std::size_t, std::size_t>> read_then_through = {
        {2, 0}, {0, 1}, {1, 3}, {5, 3}, {3, 4}, {4, 6}, {8, 6}, {6, 7}, {7, 9}};
    ASSERT_EQ(read_then_through.size(), gradual.size());
    for (const auto& step : read_then_through) {
        gradual.index_file(step.first);
        const std::size_t upto = gradual.read_through(built);
        EXPECT_EQ(upto, step.second) << "after reading file " << step.first;
        // When upto equals built the range is empty and nothing is shown.
        gradual.visit(pieces, built, upto, above);
        built = upto;
        // Nothing is freed until some indexed file has been shown, since before then above is
        // still size().
        if (above != gradual.size()) {
            gradual.release(released, above);
            released = above;
        }
    }
    expect_same_files(whole, pieces.files);
    // Released: paths read as empty, text cells as missing; numbers,
    // statuses and failures stay.
    EXPECT_EQ(gradual.file(0), "");
    // The file later cells compare with is not released, so its path survives.
    EXPECT_EQ(gradual.file(above), whole.file(above));
    auto column_named = [&](const char* name) {
        return static_cast<std::size_t>(
            std::find_if(columns.begin(), columns.end(), [&](const IndexColumn& c) { return c.name == name; }) -
            columns.begin());
    };
    const std::size_t uid_column = column_named("SOPInstanceUID"), slice_column = column_named("SliceLocation");
    std::string_view text;
    ASSERT_TRUE(whole.text(0, uid_column, text));
    EXPECT_FALSE(gradual.text(0, uid_column, text));
    EXPECT_TRUE(gradual.text(above, uid_column, text));  // the last indexed file is kept for the next piece
    double kept = 1;
    ASSERT_TRUE(gradual.number(3, slice_column, kept));
    EXPECT_TRUE(kept == 0 && std::signbit(kept));
    EXPECT_EQ(gradual.status(8), IndexStatus::Failed);
    EXPECT_EQ(gradual.message(8), whole.message(8));

    // The same files in two parts, each packed as a worker would, bound in order.
    const std::vector<std::string> first(paths.begin(), paths.begin() + 3), second(paths.begin() + 3, paths.end());
    // pack_paths and unpack_paths must round-trip exactly.
    EXPECT_EQ(unpack_paths(pack_paths(first).data(), pack_paths(first).size()), first);
    std::vector<std::vector<std::uint8_t>> parts;
    // Each chunk goes through pack and unpack as a worker receives it, is indexed in a table of
    // its own and packed. Reading the parts in order into one visitor must reproduce the whole
    // table.
    for (const auto& chunk : {first, second}) {
        const std::vector<std::uint8_t> sent = pack_paths(chunk);
        IndexTable part(unpack_paths(sent.data(), sent.size()), columns, false);
        for (std::size_t i = 0; i < part.size(); ++i) part.index_file(i);
        parts.push_back(part.pack());
    }
    ReadBack bound(columns.size());
    for (const auto& part : parts) read_packed_part(part.data(), part.size(), columns, false, bound);
    expect_same_files(whole, bound.files);

    // A cut, a foreign block or other columns are refused.
    const std::vector<std::uint8_t>& part = parts[1];
    // Every proper prefix, from zero bytes up to one short of the full size, must be refused with
    // this exact message.
    for (std::size_t n = 0; n < part.size(); ++n) {
        ReadBack cut(columns.size());
        try {
            read_packed_part(part.data(), n, columns, false, cut);
            ADD_FAILURE() << "accepted a part cut at " << n;
        } catch (const DcmError& e) {
            EXPECT_EQ(std::string(e.what()), "Not an index part made by this version of quandor");
        }
    }
    ReadBack other(columns.size());
    // A part read against a different column list is refused.
    EXPECT_THROW(read_packed_part(part.data(), part.size(), default_index_columns(), false, other), DcmError);
    // A part read with the other value of the fourth argument is refused as well.
    EXPECT_THROW(read_packed_part(part.data(), part.size(), columns, true, other), DcmError);
    std::vector<std::uint8_t> damaged = part;
    // A fixed seed makes the single-bit flips repeat from run to run. Each damaged part must
    // either be accepted or throw DcmError; any other exception or a crash fails the test.
    std::uint32_t seed = 7;
    for (int round = 0; round < 2000; ++round) {
        damaged = part;
        seed = seed * 1103515245u + 12345u;
        damaged[seed % damaged.size()] ^= std::uint8_t(1u << ((seed >> 16) % 8));
        ReadBack t(columns.size());
        try {
            read_packed_part(damaged.data(), damaged.size(), columns, false, t);
        } catch (const DcmError&) {
        }
    }

    // Paths sharing nothing, sharing all, and a path that is a prefix of the one before.
    const std::vector<std::string> odd = {"", "/x/y", "/x/y", "/x", "/z/\xc3\xa9", ""};
    const std::vector<std::uint8_t> packed = pack_paths(odd);
    EXPECT_EQ(unpack_paths(packed.data(), packed.size()), odd);
    // Dropping even the last byte must be refused rather than read as shorter data.
    EXPECT_THROW(unpack_paths(packed.data(), packed.size() - 1), DcmError);
    std::system(("rm -rf '" + root + "'").c_str());
}
#endif

// Each charset value selects a decoder that turns stored bytes into UTF-8. Invalid or incomplete
// input becomes the replacement character, as the ISO_IR 192 and half-character cases show. Every
// result must be valid UTF-8.
TEST(TextDecoder, SetsAndEscapes) {
    struct Case {
        const char* charset;
        const char* vr;
        std::string bytes;
        std::string utf8;
    } cases[] = {
        {"ISO_IR 100", "PN", "M\xFCller", "M\xC3\xBCller"},
        {"ISO_IR 192", "LO", "A\xFF" "B", "A\xEF\xBF\xBD" "B"},
        {"ISO_IR 166", "LO", "\xA1", "\xE0\xB8\x81"},                       // U+0E01
        {"ISO_IR 13", "LO", "\\\xB1", "\xC2\xA5\xEF\xBD\xB1"},              // yen sign, katakana A
        {"\\ISO 2022 IR 87", "PN", "\x1B$B;3\x1B(B", "\xE5\xB1\xB1"},       // U+5C71
        {"\\ISO 2022 IR 149", "PN", "\x1B$)C\xC8\xAB", "\xED\x99\x8D"},     // U+D64D
        {"\\ISO 2022 IR 58", "PN", "\x1B$)A\xD5\xC5", "\xE5\xBC\xA0"},      // U+5F20
        {"GB18030", "PN", "\xD5\xC5", "\xE5\xBC\xA0"},
        {"", "LO", "Zo\xEB", "Zo\xC3\xAB"},                                 // undeclared: ISO 8859-1
        {"", "LO", "Zo\xC3\xAB", "Zo\xC3\xAB"},                             // undeclared: UTF-8 kept
        {"\\ISO 2022 IR 87", "PN", "\x1B$B;", "\xEF\xBF\xBD"},              // a half character
        {"\\ISO 2022 IR 87", "PN", "\x1B%G", "\x1B%G"},                     // an unknown escape is kept
    };
    for (const Case& c : cases) {
        const TextDecoder d = TextDecoder::from_specific_character_set(c.charset);
        const std::string got = d.to_utf8(c.vr, c.bytes);
        EXPECT_EQ(got, c.utf8) << c.charset << " " << c.bytes;
        EXPECT_TRUE(is_valid_utf8(got));
    }
    // An unrecognised set still yields a decoder rather than throwing; recognised() reports that
    // the set was not recognised.
    EXPECT_FALSE(TextDecoder::from_specific_character_set("ISO_IR 999").recognised());
}

TEST(TextDecoder, PersonNameDelimitersReturnToTheInitialSets) {
    const TextDecoder d = TextDecoder::from_specific_character_set("\\ISO 2022 IR 87");
    // "^" resets to the initial sets: the bytes after it are ASCII again
    // until the next escape.
    EXPECT_EQ(d.to_utf8("PN", "\x1B$B;3\x1B(B^;3"), "\xE5\xB1\xB1^;3");
}

// encode_in_set returns false when any character cannot be stored in the named sets, or when the
// input is not valid UTF-8. When it succeeds, decoding what it stored with the same set must give
// back the original text.
TEST(TextEncoder, RoundTripsThroughTheDecoderOrRefuses) {
    struct Case {
        const char* charset;
        const char* vr;
        std::string utf8;
        bool representable;
    } cases[] = {
        {"ISO_IR 100", "PN", "M\xC3\xBCller", true},
        {"ISO_IR 100", "PN", "\xD0\x98", false},                              // Cyrillic I
        {"ISO_IR 144", "LO", "\xD0\x98\xD0\xB2", true},
        {"ISO_IR 166", "LO", "\xE0\xB8\x81", true},
        {"GBK", "PN", "\xE5\xBC\xA0^\xE4\xB8\x89", true},
        {"\\ISO 2022 IR 87", "PN", "Yamada^Tarou=\xE5\xB1\xB1\xE7\x94\xB0^\xE5\xA4\xAA\xE9\x83\x8E", true},
        {"\\ISO 2022 IR 149", "PN", "Hong=\xED\x99\x8D^\xEA\xB8\xB8\xEB\x8F\x99", true},
        {"\\ISO 2022 IR 58", "PN", "\xE5\xBC\xA0", true},
        {"\\ISO 2022 IR 100\\ISO 2022 IR 144", "LO", "Zo\xC3\xAB\\\xD0\x98", true},
        {"\\ISO 2022 IR 87", "PN", "\xD0\x98\xE2\x82\xAC\xF0\x9F\x98\x80", false},  // no emoji in JIS
        {"ISO_IR 100", "LO", "bad \xFF utf-8", false},
    };
    for (const Case& c : cases) {
        std::string stored;
        // ASSERT stops at the first mismatch, because decoding `stored` after a wrong result would
        // mean nothing.
        ASSERT_EQ(encode_in_set(c.utf8, c.charset, c.vr, stored), c.representable) << c.charset << " " << c.utf8;
        // Refused inputs leave nothing to round-trip.
        if (!c.representable) continue;
        EXPECT_EQ(TextDecoder::from_specific_character_set(c.charset).to_utf8(c.vr, stored), c.utf8) << c.charset;
    }
}
