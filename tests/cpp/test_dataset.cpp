// Reader units on crafted buffers: bounds, lengths near 2^32, nesting limits,
// encapsulated fragments and the transfer-syntax switch.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dataset/dataset.h"

using namespace quandor;
using Bytes = std::vector<std::uint8_t>;

namespace {

void put16(Bytes& b, std::uint16_t v, bool big = false) {
    if (big) b.insert(b.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
    else b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
}
void put32(Bytes& b, std::uint32_t v, bool big = false) {
    if (big) { put16(b, std::uint16_t(v >> 16), true); put16(b, std::uint16_t(v), true); }
    else { put16(b, std::uint16_t(v)); put16(b, std::uint16_t(v >> 16)); }
}
void explicit_el(Bytes& b, std::uint16_t g, std::uint16_t e, const char* vr, const Bytes& value,
                 std::uint32_t length_override = 0, bool use_override = false) {
    put16(b, g);
    put16(b, e);
    b.push_back(std::uint8_t(vr[0]));
    b.push_back(std::uint8_t(vr[1]));
    std::uint32_t len = use_override ? length_override : std::uint32_t(value.size());
    if (vr_has_long_length(vr)) { put16(b, 0); put32(b, len); }
    else put16(b, std::uint16_t(len));
    b.insert(b.end(), value.begin(), value.end());
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes preamble() {
    Bytes b(128, 0);
    for (char c : std::string("DICM")) b.push_back(std::uint8_t(c));
    return b;
}
DcmParsedFile parse(const Bytes& b, bool stop = true, int max_depth = 8) {
    DcmParseOptions o;
    o.stop_at_pixel_data = stop;
    o.max_depth = max_depth;
    return parse_dicom_buffer(b.data(), b.size(), "mem.dcm", o);
}

}  // namespace

TEST(Reader, OpeningErrorsNameThePath) {
    Bytes tiny = {8, 0, 5, 0, 0, 0, 0};
    EXPECT_THROW(
        {
            try { parse(tiny); } catch (const DcmError& e) {
                EXPECT_STREQ(e.what(), "File is too small to be a valid DICOM file: mem.dcm");
                throw;
            }
        },
        DcmError);
    Bytes eight = {8, 0, 5, 0, 0, 0, 0, 0};
    EXPECT_NO_THROW(parse(eight));
    Bytes not_dicom = {0x10, 0, 0x10, 0, 'P', 'N', 0, 0};
    try {
        parse(not_dicom);
        FAIL();
    } catch (const DcmError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "File does not appear to be a valid DICOM file (missing DICM magic or valid initial tag): mem.dcm");
    }
    try {
        parse_dicom_file("/nonexistent/x.dcm", true, 0);
        FAIL();
    } catch (const DcmError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open DICOM file: /nonexistent/x.dcm");
    }
}

TEST(Reader, TransferSyntaxSwitchesToBigEndian) {
    Bytes b = preamble();
    explicit_el(b, 0x0002, 0x0010, "UI", text("1.2.840.10008.1.2.2"));
    b.push_back(0);  // odd UID padded with NUL
    // Re-encode the length: element above has 19 bytes + pad = 20.
    b[128 + 4 + 6] = 20;
    // (0028,0010) US 0x0102 big endian.
    put16(b, 0x0028, true);
    put16(b, 0x0010, true);
    b.push_back('U');
    b.push_back('S');
    put16(b, 2, true);
    b.insert(b.end(), {0x01, 0x02});
    DcmParsedFile f = parse(b);
    ASSERT_EQ(f.elements.size(), 2u);
    EXPECT_EQ(f.transfer_syntax, "1.2.840.10008.1.2.2");
    EXPECT_TRUE(f.big_endian);
    EXPECT_EQ(f.elements[1].group, 0x0028);
    EXPECT_EQ(f.elements[1].value, "258");
    EXPECT_EQ(f.elements[1].raw_value, (Bytes{0x01, 0x02}));
}

TEST(Reader, HugeLengthsNeverOverflow) {
    // Lengths near 2^32 in every kind of header: value, sequence, item, pixel data.
    for (std::uint32_t len : {0xFFFFFFFEu, 0xFFFFFFF8u, 0x80000000u}) {
        Bytes b = preamble();
        explicit_el(b, 0x0008, 0x0005, "CS", text("ISO_IR 100"));
        explicit_el(b, 0x0009, 0x1000, "OB", Bytes{1, 2, 3, 4}, len, true);
        DcmParsedFile f = parse(b);
        EXPECT_EQ(f.elements.size(), 1u);

        Bytes s = preamble();
        explicit_el(s, 0x0008, 0x1115, "SQ", Bytes{}, len, true);
        put16(s, 0xFFFE); put16(s, 0xE000); put32(s, len);
        explicit_el(s, 0x0010, 0x0010, "PN", text("A^B "));
        DcmParsedFile fs = parse(s);
        ASSERT_GE(fs.elements.size(), 1u);
        EXPECT_EQ(fs.elements[0].vr, "SQ");

        Bytes p = preamble();
        explicit_el(p, 0x7FE0, 0x0010, "OW", Bytes{1, 2, 3, 4}, len, true);
        DcmParsedFile fp = parse(p, false);
        ASSERT_EQ(fp.elements.size(), 1u);
        EXPECT_EQ(fp.elements[0].length, 4u);
        EXPECT_EQ(fp.pixel_data.size(), 4u);
    }
}

TEST(Reader, EncapsulatedFragmentsSkipOffsetTableAndEmptyItems) {
    Bytes b = preamble();
    explicit_el(b, 0x7FE0, 0x0010, "OB", Bytes{}, 0xFFFFFFFFu, true);
    auto add_item = [&](std::size_t n) {
        put16(b, 0xFFFE); put16(b, 0xE000); put32(b, std::uint32_t(n));
        for (std::size_t i = 0; i < n; ++i) b.push_back(std::uint8_t(i));
    };
    add_item(0);
    add_item(100);
    add_item(0);
    add_item(50);
    put16(b, 0xFFFE); put16(b, 0xE0DD); put32(b, 0);
    explicit_el(b, 0xFFFC, 0xFFFC, "OB", Bytes{0, 0});
    DcmParsedFile f = parse(b, false);
    EXPECT_TRUE(f.encapsulated);
    ASSERT_EQ(f.fragments.size(), 2u);
    EXPECT_EQ(f.fragments[0].size(), 100u);
    EXPECT_EQ(f.fragments[1].size(), 50u);
    ASSERT_EQ(f.elements.size(), 2u);
    EXPECT_EQ(f.elements[0].length, 2u);
    EXPECT_EQ(f.elements[0].value, "[Encapsulated Pixel Data]");
    EXPECT_EQ(f.elements[1].group, 0xFFFC);

    // A last fragment longer than the bytes left is cut to them.
    Bytes cut = preamble();
    explicit_el(cut, 0x7FE0, 0x0010, "OB", Bytes{}, 0xFFFFFFFFu, true);
    put16(cut, 0xFFFE); put16(cut, 0xE000); put32(cut, 0);
    put16(cut, 0xFFFE); put16(cut, 0xE000); put32(cut, 0xFFFFFFF0u);
    cut.insert(cut.end(), {9, 9, 9});
    DcmParsedFile fc = parse(cut, false);
    ASSERT_EQ(fc.fragments.size(), 1u);
    EXPECT_EQ(fc.fragments[0], (Bytes{9, 9, 9}));
}

TEST(Reader, RawValueLimitAndEncapsulatedDocument) {
    Bytes b = preamble();
    explicit_el(b, 0x0009, 0x1001, "OB", Bytes(65536, 7));
    explicit_el(b, 0x0009, 0x1002, "OB", Bytes(65538, 7));
    explicit_el(b, 0x0042, 0x0011, "OB", Bytes(100000, 5));
    DcmParsedFile f = parse(b);
    ASSERT_EQ(f.elements.size(), 3u);
    EXPECT_EQ(f.elements[0].raw_value.size(), 65536u);
    EXPECT_TRUE(f.elements[1].raw_value.empty());
    EXPECT_EQ(f.elements[1].value, "07\\07\\07\\07\\07\\07\\07\\07\\07\\07\\07\\07\\07\\07\\07\\07...");
    EXPECT_EQ(f.elements[2].raw_value.size(), 100000u);

    DcmParseOptions keep;
    keep.keep_all_raw = true;
    DcmParsedFile k = parse_dicom_buffer(b.data(), b.size(), "mem.dcm", keep);
    EXPECT_EQ(k.elements[1].raw_value.size(), 65538u);
}

TEST(Reader, DefinedLengthSequencesRespectMaxDepth) {
    // (0008,1115) { item { (0008,1140) { item { (0010,0010) } } } }
    Bytes leaf;
    explicit_el(leaf, 0x0010, 0x0010, "PN", text("A^B "));
    Bytes item2;
    put16(item2, 0xFFFE); put16(item2, 0xE000); put32(item2, std::uint32_t(leaf.size()));
    item2.insert(item2.end(), leaf.begin(), leaf.end());
    Bytes inner;
    explicit_el(inner, 0x0008, 0x1140, "SQ", item2);
    Bytes item1;
    put16(item1, 0xFFFE); put16(item1, 0xE000); put32(item1, std::uint32_t(inner.size()));
    item1.insert(item1.end(), inner.begin(), inner.end());
    Bytes b = preamble();
    explicit_el(b, 0x0008, 0x1115, "SQ", item1);
    explicit_el(b, 0x0010, 0x0020, "LO", text("ID"));

    struct Case { int max_depth; std::size_t records; };
    for (Case c : {Case{0, 2}, Case{1, 3}, Case{2, 4}}) {
        DcmParsedFile f = parse(b, true, c.max_depth);
        EXPECT_EQ(f.elements.size(), c.records) << "max_depth " << c.max_depth;
        EXPECT_EQ(f.elements.back().group, 0x0010);
        EXPECT_EQ(f.elements.back().element, 0x0020);
    }
    DcmParsedFile f = parse(b, true, 8);
    EXPECT_EQ(f.elements[2].sequence_path, "(0008,1115)/(0008,1140)");
    EXPECT_EQ(f.elements[2].depth, 2);
}

TEST(Reader, NestingLimitStopsTheWalk) {
    // Thousands of nested undefined-length items must not exhaust the stack.
    Bytes b = preamble();
    explicit_el(b, 0x0008, 0x0005, "CS", text("ISO_IR 100"));
    for (int i = 0; i < 100000; ++i) {
        put16(b, 0xFFFE); put16(b, 0xE000); put32(b, 0xFFFFFFFFu);
    }
    DcmParsedFile f = parse(b);
    EXPECT_EQ(f.elements.size(), 1u);

    Bytes s = preamble();
    for (int i = 0; i < 5000; ++i) {
        explicit_el(s, 0x0008, 0x1115, "SQ", Bytes{}, 0xFFFFFFFFu, true);
        put16(s, 0xFFFE); put16(s, 0xE000); put32(s, 0xFFFFFFFFu);
    }
    DcmParsedFile fs = parse(s);
    EXPECT_GT(fs.elements.size(), 10u);
    EXPECT_LE(fs.elements.size(), static_cast<std::size_t>(kMaxNestingCalls));
}

TEST(Reader, OtherGroupFFFEElementsUseTheCurrentEncoding) {
    Bytes b = preamble();
    explicit_el(b, 0xFFFE, 0x0001, "OB", Bytes{1, 2});
    explicit_el(b, 0x0010, 0x0010, "PN", text("A^B "));
    DcmParsedFile f = parse(b);
    ASSERT_EQ(f.elements.size(), 2u);
    EXPECT_EQ(f.elements[0].vr, "OB");
    EXPECT_EQ(f.elements[0].name, "Unknown Tag & Data");
    EXPECT_EQ(f.elements[1].value, "A^B");
}

TEST(Render, NumbersTextAndDumps) {
    struct Case { const char* vr; Bytes bytes; bool big; std::string expected; };
    const Case cases[] = {
        {"US", {0, 1, 0, 2, 0, 3}, true, "1\\2\\3"},
        {"FL", {0, 0, 0x80, 0x3F}, false, "1"},
        {"FD", {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, false, "1"},
        {"OB", {0x41, 0, 0x42}, false, std::string("A\0B", 3)},
        {"PN", {'D', 'o', 'e', '^', 'J', 'o', 'h', 'n', ' '}, false, "Doe^John"},
        {"ST", {' ', 'a', 0, 'b', '\t'}, false, " a b\t"},
        {"AT", {0x10, 0, 0x10, 0}, false, "(0010,0010)"},
        {"xs", {0, 1, 0xAB, 0xFF}, false, "00\\01\\AB\\FF"},
    };
    for (const Case& c : cases) {
        std::string got = render_value(c.vr, c.bytes.data(), std::uint32_t(c.bytes.size()), c.big);
        EXPECT_EQ(got, c.expected) << c.vr;
    }
}

TEST(Reader, NestedContentsNeverRunPastTheirSequence) {
    // Defined-length sequences whose only item claims almost 4 GiB: the item
    // is cut at its sequence's end, so each sequence is walked once and the
    // element after them is read once, at the top level. (Overlapping ends
    // used to make the walk revisit the same bytes exponentially often.)
    Bytes b = preamble();
    for (int i = 0; i < 40; ++i) {
        explicit_el(b, 0x0008, 0x1115, "SQ", Bytes{}, 8, true);
        put16(b, 0xFFFE); put16(b, 0xE000); put32(b, 0xFFFFFFF0u);
    }
    explicit_el(b, 0x0010, 0x0010, "PN", text("A^B "));
    DcmParsedFile f = parse(b, true, 8);
    ASSERT_EQ(f.elements.size(), 41u);
    for (std::size_t i = 0; i < 40; ++i) {
        EXPECT_EQ(f.elements[i].value, "[Sequence]");
        EXPECT_EQ(f.elements[i].depth, 0);
    }
    EXPECT_EQ(f.elements[40].value, "A^B");
    EXPECT_EQ(f.elements[40].depth, 0);

    // An item longer than its sequence: its contents stop at the sequence's
    // end and what follows the sequence is read at the top level, once.
    Bytes inner;
    explicit_el(inner, 0x0008, 0x1150, "UI", text("1.2"));
    Bytes seq_body;
    put16(seq_body, 0xFFFE); put16(seq_body, 0xE000); put32(seq_body, 1000);
    seq_body.insert(seq_body.end(), inner.begin(), inner.end());
    Bytes c = preamble();
    explicit_el(c, 0x0008, 0x1115, "SQ", seq_body);
    explicit_el(c, 0x0010, 0x0020, "LO", text("ID"));
    DcmParsedFile fc = parse(c, true, 8);
    ASSERT_EQ(fc.elements.size(), 3u);
    EXPECT_EQ(fc.elements[1].element, 0x1150);
    EXPECT_EQ(fc.elements[1].depth, 1);
    EXPECT_EQ(fc.elements[2].element, 0x0020);
    EXPECT_EQ(fc.elements[2].depth, 0);
}

TEST(Reader, ValuesRunningPastTheirSequenceAreNotRecorded) {
    // Each sequence holds a UT whose length reaches the end of the file. Such
    // a value gets no record and the walk resumes after its sequence, so no
    // byte is copied twice: a small file cannot grow gigabytes of values.
    const int count = 2000;
    const std::size_t tail = 20000;
    Bytes b = preamble();
    const std::size_t total = b.size() + std::size_t(count) * 32 + 10 + tail;
    for (int i = 0; i < count; ++i) {
        explicit_el(b, 0x0008, 0x1115, "SQ", Bytes{}, 20, true);
        put16(b, 0xFFFE); put16(b, 0xE000); put32(b, 12);
        put16(b, 0x0010); put16(b, 0x4000); b.push_back('U'); b.push_back('T'); put16(b, 0);
        put32(b, std::uint32_t(total - (b.size() + 4)));
    }
    explicit_el(b, 0x0010, 0x0010, "PN", text("A^B "));
    b.resize(total, 'x');
    DcmParsedFile f = parse(b, true, 8);
    std::size_t copied = 0;
    for (const DcmElementRecord& r : f.elements) copied += r.value.size() + r.raw_value.size();
    EXPECT_LE(copied, b.size());
    // The sequences, then the name; the filler reads as a value too long to keep.
    ASSERT_EQ(f.elements.size(), std::size_t(count) + 1);
    EXPECT_EQ(f.elements[count].value, "A^B");
    EXPECT_EQ(f.elements[count].depth, 0);
}

TEST(Reader, UndefinedLengthSequencesAreWalkedWhateverTheMaxDepth) {
    // (0008,1115) undefined { item undefined { (0010,0010), (0008,1140) defined { item { (0008,1155) } } } }
    Bytes leaf;
    explicit_el(leaf, 0x0008, 0x1155, "UI", text("1.2"));
    Bytes defined_item;
    put16(defined_item, 0xFFFE); put16(defined_item, 0xE000); put32(defined_item, std::uint32_t(leaf.size()));
    defined_item.insert(defined_item.end(), leaf.begin(), leaf.end());
    Bytes b = preamble();
    explicit_el(b, 0x0002, 0x0001, "OB", Bytes{0, 1});  // a meta group without (0002,0010)
    explicit_el(b, 0x0008, 0x1115, "SQ", Bytes{}, 0xFFFFFFFFu, true);
    put16(b, 0xFFFE); put16(b, 0xE000); put32(b, 0xFFFFFFFFu);
    explicit_el(b, 0x0010, 0x0010, "PN", text("A^B "));
    explicit_el(b, 0x0008, 0x1140, "SQ", defined_item);
    put16(b, 0xFFFE); put16(b, 0xE00D); put32(b, 0);
    put16(b, 0xFFFE); put16(b, 0xE0DD); put32(b, 0);
    explicit_el(b, 0x0010, 0x0020, "LO", text("ID"));

    // With max_depth 0 the undefined-length sequence is still walked (its
    // level may descend one step), but the defined-length one inside it is not.
    DcmParsedFile f = parse(b, true, 0);
    EXPECT_EQ(f.transfer_syntax, "1.2.840.10008.1.2.1");
    EXPECT_TRUE(f.explicit_vr);
    EXPECT_FALSE(f.big_endian);
    ASSERT_EQ(f.elements.size(), 5u);
    EXPECT_EQ(f.elements[1].length, 0u);
    EXPECT_EQ(f.elements[2].depth, 1);
    EXPECT_EQ(f.elements[2].sequence_path, "(0008,1115)");
    EXPECT_EQ(f.elements[3].element, 0x1140);
    EXPECT_EQ(f.elements[3].length, std::uint32_t(defined_item.size()));
    EXPECT_EQ(f.elements[4].element, 0x0020);
    EXPECT_EQ(f.elements[4].depth, 0);

    DcmParsedFile deep = parse(b, true, 2);
    ASSERT_EQ(deep.elements.size(), 6u);
    EXPECT_EQ(deep.elements[4].element, 0x1155);
    EXPECT_EQ(deep.elements[4].depth, 2);
    EXPECT_EQ(deep.elements[4].sequence_path, "(0008,1115)/(0008,1140)");
}

TEST(Reader, NestedTransferSyntaxDoesNotChangeTheEncoding) {
    // (0009,1010) SQ { item { (0002,0010) UI "1.2.840.10008.1.2" } } then an
    // explicit-VR element that must still read as explicit VR.
    Bytes inner;
    explicit_el(inner, 0x0002, 0x0010, "UI", text("1.2.840.10008.1.2"));
    inner.push_back(0);
    inner[6] = 18;  // 17 characters + NUL pad
    Bytes item;
    put16(item, 0xFFFE); put16(item, 0xE000); put32(item, std::uint32_t(inner.size()));
    item.insert(item.end(), inner.begin(), inner.end());
    Bytes b = preamble();
    explicit_el(b, 0x0009, 0x1010, "SQ", item);
    explicit_el(b, 0x0010, 0x0010, "PN", text("A^B "));
    DcmParsedFile f = parse(b);
    ASSERT_EQ(f.elements.size(), 3u);
    EXPECT_EQ(f.elements[1].value, "1.2.840.10008.1.2");
    EXPECT_EQ(f.elements[1].depth, 1);
    EXPECT_TRUE(f.explicit_vr);
    EXPECT_EQ(f.transfer_syntax, "1.2.840.10008.1.2.1");
    EXPECT_EQ(f.elements[2].value, "A^B");
}
