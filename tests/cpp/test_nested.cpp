// Item structure kept by the parser on request, and sequences re-encoded by
// the writer from it: markers balanced whatever the bytes say, and written
// files that read back as the same records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "dataset/dataset.h"
#include "dicom_bytes.h"
#include "record_structure.h"
#include "writer/writer.h"

using namespace quandor;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::uint32_t kUndef = 0xFFFFFFFFu;

using test_bytes::concat;
using test_bytes::put16;
using test_bytes::put32;

// Explicit VR little endian element with the text as its value.
Bytes el(std::uint16_t g, std::uint16_t e, const char* vr, const std::string& value) {
    Bytes b;
    test_bytes::explicit_element(b, g, e, vr, test_bytes::text(value));
    return b;
}
Bytes item(const Bytes& content, bool undefined) {
    Bytes b;
    put16(b, 0xFFFE);
    put16(b, 0xE000);
    put32(b, undefined ? kUndef : static_cast<std::uint32_t>(content.size()));
    b.insert(b.end(), content.begin(), content.end());
    if (undefined) {
        put16(b, 0xFFFE);
        put16(b, 0xE00D);
        put32(b, 0);
    }
    return b;
}
Bytes sq(std::uint16_t g, std::uint16_t e, const Bytes& items, bool undefined) {
    Bytes b;
    put16(b, g);
    put16(b, e);
    b.push_back('S');
    b.push_back('Q');
    put16(b, 0);
    put32(b, undefined ? kUndef : static_cast<std::uint32_t>(items.size()));
    b.insert(b.end(), items.begin(), items.end());
    if (undefined) {
        put16(b, 0xFFFE);
        put16(b, 0xE0DD);
        put32(b, 0);
    }
    return b;
}

// A bare dataset (values of even length, so nothing is padded): an undefined-length sequence with a defined and an
// undefined item, items within items, an empty sequence.
Bytes nested() {
    return concat({el(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.77"), el(0x0008, 0x0018, "UI", "1.2.3.44"),
                sq(0x0008, 0x1115,
                   concat({item(concat({sq(0x0008, 0x1140, item(el(0x0008, 0x1155, "UI", "1.2.3.55"), false), false),
                                  el(0x0020, 0x000E, "UI", "1.2.3.66")}),
                             false),
                        item(el(0x0010, 0x0010, "PN", "A^B "), true)}),
                   true),
                el(0x0010, 0x0010, "PN", "Doe^John"), sq(0x0040, 0xA730, {}, false)});
}

DcmParseOptions rewrite_options(bool items) {
    DcmParseOptions o;
    o.stop_at_pixel_data = false;
    o.max_depth = kMaxSequenceNesting;
    o.keep_all_raw = true;
    o.keep_items = items;
    return o;
}

bool is_marker(const DcmElementRecord& r) { return r.group == 0xFFFE && r.vr == "na"; }

void write_bytes(const std::string& path, const Bytes& b) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
}

std::string temp_file(const char* name) {
    static int n = 0;
    return std::string("/tmp/quandor_nested_") + std::to_string(::getpid()) + "_" + std::to_string(n++) + name;
}

}  // namespace

TEST(KeepItems, MarkersFollowTheLevelsAndLeaveOtherRecordsAlone) {
    const Bytes b = nested();
    const DcmParsedFile with = parse_dicom_buffer(b.data(), b.size(), "nested", rewrite_options(true));
    const DcmParsedFile without = parse_dicom_buffer(b.data(), b.size(), "nested", rewrite_options(false));
    ASSERT_TRUE(with.complete);
    EXPECT_TRUE(with.items_kept);
    EXPECT_FALSE(without.items_kept);
    std::string shape;
    std::vector<const DcmElementRecord*> plain;
    for (const DcmElementRecord& r : with.elements) {
        if (is_marker(r)) {
            shape += r.element == 0xE000 ? (r.length == kUndef ? "[u" : "[d") : r.element == 0xE00D ? "]" : "}";
            if (r.element == 0xE0DD) shape += r.length == kUndef ? "u" : std::to_string(r.length);
        } else {
            shape += r.vr == "SQ" ? "{" : ".";
            plain.push_back(&r);
        }
    }
    // Sequences close once each with their declared length; items are closed
    // whether or not the bytes held a delimiter.
    EXPECT_EQ(shape, "..{[d{[d.]}24.][u.]}u.{}0");
    ASSERT_EQ(plain.size(), without.elements.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(plain[i]->group, without.elements[i].group);
        EXPECT_EQ(plain[i]->element, without.elements[i].element);
        EXPECT_EQ(plain[i]->depth, without.elements[i].depth);
        EXPECT_EQ(plain[i]->value, without.elements[i].value);
        EXPECT_EQ(with.sequence_path(*plain[i]), without.sequence_path(without.elements[i]));
    }
}

TEST(KeepItems, WrittenSequencesKeepTheirBytesAndLengthForms) {
    const Bytes b = nested();
    const std::string in = temp_file("in.dcm");
    const std::string out = temp_file("out.dcm");
    {
        write_bytes(in, b);
    }
    ASSERT_TRUE(modify_dicom(in, out, {}, {}, {}, false, false, true));
    const DcmFileBytes written = load_dicom_file(out);
    // The dataset after the meta group is the input, byte for byte: lengths
    // recomputed equal the defined ones, undefined ones stay undefined.
    ASSERT_GE(written.size, b.size());
    EXPECT_EQ(Bytes(written.data + written.size - b.size(), written.data + written.size), b);
    std::remove(in.c_str());
    std::remove(out.c_str());
}

TEST(KeepItems, EncapsulatedDataInASequenceIsRefusedNotDropped) {
    // An icon whose pixel data are JPEG fragments: written back as items of
    // elements, the fragments would be lost, so a rewrite keeping sequences
    // refuses the file (and writes nothing); readers still list it.
    Bytes pixels;
    put16(pixels, 0x7FE0);
    put16(pixels, 0x0010);
    pixels.push_back('O');
    pixels.push_back('B');
    put16(pixels, 0);
    put32(pixels, kUndef);
    const Bytes encapsulated = concat({pixels, item({}, false), item(Bytes{0xFF, 0xD8, 0xFF, 0xD9}, false)});
    Bytes end;
    put16(end, 0xFFFE);
    put16(end, 0xE0DD);
    put32(end, 0);
    const Bytes body = concat({el(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.77"), el(0x0008, 0x0018, "UI", "1.2.3.44"),
                            sq(0x0088, 0x0200, item(concat({encapsulated, end}), false), true),
                            el(0x0010, 0x0010, "PN", "Doe^John")});
    const std::string in = temp_file("icon.dcm"), out = temp_file("icon_out.dcm");
    {
        std::ofstream f(in, std::ios::binary);
        f.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
    }
    EXPECT_TRUE(parse_dicom_file(in, rewrite_options(false)).complete);
    try {
        modify_dicom(in, out, {}, {}, {}, false, false, true, nullptr);
        ADD_FAILURE() << "the icon's fragments were rewritten as elements";
    } catch (const DcmError& e) {
        EXPECT_NE(std::string(e.what()).find("encapsulated data other than the top-level pixel data"), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(std::ifstream(out).good());
    std::remove(in.c_str());
}

TEST(KeepItems, DamagedInputsThatReadCompletelyWriteFilesThatReadTheSame) {
    const Bytes base = nested();
    std::mt19937 rng(18);
    const std::string in = temp_file("in.dcm");
    const std::string out = temp_file("out.dcm");
    int written = 0;
    for (int round = 0; round < 400; ++round) {
        Bytes b = base;
        for (int k = 0; k < 3; ++k) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
        DcmParsedFile parsed;
        try {
            parsed = parse_dicom_buffer(b.data(), b.size(), "damaged", rewrite_options(true));
        } catch (const DcmError&) {
            continue;  // no longer looks like DICOM
        }
        if (!parsed.complete) continue;
        write_bytes(in, b);
        bool ok = false;
        try {
            ok = modify_dicom(in, out, {}, {}, {}, false, false, true);
        } catch (const DcmError&) {
            continue;  // refused before writing (e.g. not DICOM enough to open)
        }
        ASSERT_TRUE(ok);
        ++written;
        const DcmParsedFile back = parse_dicom_file(out, rewrite_options(true));
        ASSERT_TRUE(back.complete) << "round " << round << ": " << back.stop_reason;
        // Structure: the same records (meta group and group lengths aside), at
        // the same depths under the same sequences, closed at the same places.
        // (Items may differ: an element that stood in a sequence outside any
        // item is written inside one.)
        // The top level is written in tag order, each element with all it holds.
        EXPECT_EQ(test_structure::structure_keys(back), test_structure::structure_keys(parsed)) << "round " << round;
    }
    EXPECT_GT(written, 20);
    std::remove(in.c_str());
    std::remove(out.c_str());
}

// An item header straight inside an item (no sequence between) opens no new
// level for the reader: what it holds belongs to the enclosing sequence. The
// writer writes it as the next item, and the end of the item around it must
// then close nothing more.
TEST(KeepItems, AnItemInsideAnItemClosesNoLevelAboveIt) {
    const Bytes a = el(0x0008, 0x0100, "SH", "AA");
    const Bytes b = el(0x0008, 0x0102, "SH", "BB");
    const Bytes c = el(0x0008, 0x0104, "LO", "CC");
    struct Case {
        const char* name;
        Bytes sequence_items;
    };
    const std::vector<Case> cases = {
        {"inner item last, both defined", item(concat({a, item(b, false)}), false)},
        {"inner item last, both undefined", item(concat({a, item(b, true)}), true)},
        {"element after the inner item", item(concat({a, item(b, true), c}), false)},
        {"two levels of items in items", item(concat({a, item(concat({item(b, true), c}), false)}), true)},
    };
    const std::string in = temp_file("in.dcm");
    const std::string out = temp_file("out.dcm");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The stray item sits two sequences deep, with an element after the
        // outer sequence, so a level closed too early moves what follows.
        const Bytes body =
            concat({el(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.77"),
                    sq(0x0040, 0xA730, item(concat({sq(0x0040, 0xA730, k.sequence_items, false), c}), false), true),
                    el(0x0040, 0xA731, "LO", "after ")});
        write_bytes(in, body);
        const DcmParsedFile parsed = parse_dicom_file(in, rewrite_options(true));
        ASSERT_TRUE(parsed.complete) << parsed.stop_reason;
        ASSERT_TRUE(modify_dicom(in, out, {}, {}, {}, false, false, true));
        const DcmParsedFile back = parse_dicom_file(out, rewrite_options(true));
        ASSERT_TRUE(back.complete) << back.stop_reason;
        EXPECT_EQ(test_structure::structure_keys(back), test_structure::structure_keys(parsed));
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
}
