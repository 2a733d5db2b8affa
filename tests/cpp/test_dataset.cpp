// Reader units on crafted buffers: bounds, lengths near 2^32, nesting limits,
// encapsulated fragments and the transfer-syntax switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include <cstdio>

#include "dataset/dataset.h"
#include "dicom_bytes.h"

using namespace quandor;
using Bytes = std::vector<std::uint8_t>;

namespace {

using test_bytes::preamble;
using test_bytes::put16;
using test_bytes::put32;
using test_bytes::text;
// Appends one explicit-VR element through test_bytes::explicit_element_length. The header length
// is the value's size unless use_override is set; then length_override is written instead. The
// separate flag lets a test ask for any header length, including 0 or one that disagrees with the
// bytes given.
void explicit_el(Bytes& b, std::uint16_t g, std::uint16_t e, const char* vr, const Bytes& value,
                 std::uint32_t length_override = 0, bool use_override = false) {
    test_bytes::explicit_element_length(b, g, e, vr, value,
                                        use_override ? length_override : std::uint32_t(value.size()));
}
// Parses an in-memory buffer named "mem.dcm", which is the name the expected error messages end
// with. By default it stops at pixel data and records elements down to depth 8; tests override
// either setting to reach pixel data or to probe the depth limit.
DcmParsedFile parse(const Bytes& b, bool stop = true, int max_depth = 8) {
    DcmParseOptions o;
    o.stop_at_pixel_data = stop;
    o.max_depth = max_depth;
    return parse_dicom_buffer(b.data(), b.size(), "mem.dcm", o);
}

}  // namespace

TEST(Reader, OpeningErrorsNameThePath) {
    // Seven bytes, one less than the eight-byte buffer below that is accepted, so the size check
    // is pinned at its edge. The inner catch checks the message and rethrows, so EXPECT_THROW
    // still sees the DcmError.
    Bytes tiny = {8, 0, 5, 0, 0, 0, 0};
    EXPECT_THROW(
        {
            try { parse(tiny); } catch (const DcmError& e) {
                EXPECT_STREQ(e.what(), "File is too small to be a valid DICOM file: mem.dcm");
                throw;
            }
        },
        DcmError);
    // Eight bytes that begin with tag (0008,0005) parse without throwing, even with no preamble or
    // DICM.
    Bytes eight = {8, 0, 5, 0, 0, 0, 0, 0};
    EXPECT_NO_THROW(parse(eight));
    // Begins with tag (0010,0010) and VR PN but has no DICM magic. The reader does not accept this
    // tag as a first tag, so it rejects the buffer with the format message.
    Bytes not_dicom = {0x10, 0, 0x10, 0, 'P', 'N', 0, 0};
    try {
        parse(not_dicom);
        FAIL();
    } catch (const DcmError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "File does not appear to be a valid DICOM file (missing DICM magic or valid initial tag): mem.dcm");
    }
    try {
        // A path that cannot be opened throws before any parsing, and the message names the path.
        parse_dicom_file("/nonexistent/x.dcm", true, 0);
        FAIL();
    } catch (const DcmError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open DICOM file: /nonexistent/x.dcm");
    }
}

TEST(Reader, TransferSyntaxSwitchesToBigEndian) {
    Bytes b = preamble();
    // The UID has 19 characters, so the header says 19. The NUL pad makes the value 20 bytes, and
    // the line below patches the low byte of the 16-bit length at 128 + 4 + 6 (preamble, DICM,
    // tag, VR) to match.
    explicit_el(b, 0x0002, 0x0010, "UI", text("1.2.840.10008.1.2.2"));
    b.push_back(0);  // odd UID padded with NUL
    // Re-encode the length: element above has 19 bytes + pad = 20.
    b[128 + 4 + 6] = 20;
    // (0028,0010) US 0x0102 big endian.
    put16(b, 0x0028, true);
    put16(b, 0x0010, true);
    b.push_back('U');
    b.push_back('S');
    // Short explicit header: tag, VR and a 16-bit length, with each word written big endian
    // because true is passed to put16.
    put16(b, 2, true);
    b.insert(b.end(), {0x01, 0x02});
    DcmParsedFile f = parse(b);
    ASSERT_EQ(f.elements.size(), 2u);
    EXPECT_EQ(f.transfer_syntax, "1.2.840.10008.1.2.2");
    EXPECT_TRUE(f.big_endian);
    EXPECT_EQ(f.elements[1].group, 0x0028);
    // Bytes 0x01 0x02 read big endian give 1 * 256 + 2 = 258; read little endian they would give
    // 513, so this value proves the switch happened.
    EXPECT_EQ(f.elements[1].value, "258");
    // The raw value keeps the bytes in file order, not swapped.
    EXPECT_EQ(f.elements[1].raw_value, (Bytes{0x01, 0x02}));
}

TEST(Reader, HugeLengthsNeverOverflow) {
    // Lengths near 2^32 in every kind of header: value, sequence, item, pixel data.
    for (std::uint32_t len : {0xFFFFFFFEu, 0xFFFFFFF8u, 0x80000000u}) {
        Bytes b = preamble();
        explicit_el(b, 0x0008, 0x0005, "CS", text("ISO_IR 100"));
        explicit_el(b, 0x0009, 0x1000, "OB", Bytes{1, 2, 3, 4}, len, true);
        DcmParsedFile f = parse(b);
        // The OB value claims far more bytes than follow, so it gets no record and only the CS
        // before it is kept.
        EXPECT_EQ(f.elements.size(), 1u);

        Bytes s = preamble();
        explicit_el(s, 0x0008, 0x1115, "SQ", Bytes{}, len, true);
        put16(s, 0xFFFE); put16(s, 0xE000); put32(s, len);
        explicit_el(s, 0x0010, 0x0010, "PN", text("A^B "));
        DcmParsedFile fs = parse(s);
        ASSERT_GE(fs.elements.size(), 1u);
        // The sequence header and its item both claim lengths near 2^32, yet the sequence's own
        // record is still created.
        EXPECT_EQ(fs.elements[0].vr, "SQ");

        Bytes p = preamble();
        explicit_el(p, 0x7FE0, 0x0010, "OW", Bytes{1, 2, 3, 4}, len, true);
        DcmParsedFile fp = parse(p, false);
        ASSERT_EQ(fp.elements.size(), 1u);
        // With stopping disabled, the claimed pixel length is cut to the four bytes actually
        // present, both in the record's length and in the pixel_data copy.
        EXPECT_EQ(fp.elements[0].length, 4u);
        EXPECT_EQ(fp.pixel_data.size(), 4u);
    }
}

TEST(Reader, EncapsulatedFragmentsSkipOffsetTableAndEmptyItems) {
    Bytes b = preamble();
    // Undefined length on OB pixel data makes it encapsulated: a run of (FFFE,E000) items follows,
    // ended by the delimiter (FFFE,E0DD).
    explicit_el(b, 0x7FE0, 0x0010, "OB", Bytes{}, 0xFFFFFFFFu, true);
    auto add_item = [&](std::size_t n) {
        put16(b, 0xFFFE); put16(b, 0xE000); put32(b, std::uint32_t(n));
        for (std::size_t i = 0; i < n; ++i) b.push_back(std::uint8_t(i));
    };
    // The first, empty item is the offset table and is skipped. The later empty item is dropped
    // too, so only the 100- and 50-byte items become fragments.
    add_item(0);
    add_item(100);
    add_item(0);
    add_item(50);
    put16(b, 0xFFFE); put16(b, 0xE0DD); put32(b, 0);
    // An element after the delimiter shows the walk returns to the top level once the fragments
    // end.
    explicit_el(b, 0xFFFC, 0xFFFC, "OB", Bytes{0, 0});
    DcmParsedFile f = parse(b, false);
    EXPECT_TRUE(f.encapsulated);
    ASSERT_EQ(f.fragments.size(), 2u);
    EXPECT_EQ(f.fragments[0].size(), 100u);
    EXPECT_EQ(f.fragments[1].size(), 50u);
    ASSERT_EQ(f.elements.size(), 2u);
    // The pixel data record's length reads 2 here, not the 0xFFFFFFFF from its header, and its
    // value is a placeholder text instead of the fragment bytes.
    EXPECT_EQ(f.elements[0].length, 2u);
    EXPECT_EQ(f.elements[0].value, "[Encapsulated Pixel Data]");
    EXPECT_EQ(f.elements[1].group, 0xFFFC);

    // A last fragment longer than the bytes left is cut to them.
    Bytes cut = preamble();
    explicit_el(cut, 0x7FE0, 0x0010, "OB", Bytes{}, 0xFFFFFFFFu, true);
    put16(cut, 0xFFFE); put16(cut, 0xE000); put32(cut, 0);
    // The second item claims 0xFFFFFFF0 bytes with only three left; its fragment is cut to those
    // three bytes.
    put16(cut, 0xFFFE); put16(cut, 0xE000); put32(cut, 0xFFFFFFF0u);
    cut.insert(cut.end(), {9, 9, 9});
    DcmParsedFile fc = parse(cut, false);
    ASSERT_EQ(fc.fragments.size(), 1u);
    EXPECT_EQ(fc.fragments[0], (Bytes{9, 9, 9}));
}

TEST(Reader, RawValueLimitAndEncapsulatedDocument) {
    Bytes b = preamble();
    // 65536 bytes: raw_value is kept whole.
    explicit_el(b, 0x0009, 0x1001, "OB", Bytes(65536, 7));
    // 65538 bytes: raw_value stays empty and value shows only the first sixteen bytes as hex,
    // followed by "...". The raw-value limit therefore lies between these two sizes.
    explicit_el(b, 0x0009, 0x1002, "OB", Bytes(65538, 7));
    // (0042,0011) keeps all 100000 raw bytes although it is larger than the limit.
    explicit_el(b, 0x0042, 0x0011, "OB", Bytes(100000, 5));
    DcmParsedFile f = parse(b);
    ASSERT_EQ(f.elements.size(), 3u);
    EXPECT_EQ(f.elements[0].raw_value.size(), 65536u);
    EXPECT_TRUE(f.elements[1].raw_value.empty());
    EXPECT_EQ(f.elements[1].value, "07\\07\\07\\07\\07\\07\\07\\07\\07\\07\\07\\07\\07\\07\\07\\07...");
    EXPECT_EQ(f.elements[2].raw_value.size(), 100000u);

    DcmParseOptions keep;
    // keep_all_raw lifts the limit, so the 65538-byte value is kept raw as well.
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

    // max_depth 0 records only the outer sequence and the top-level LO. Depth 1 adds (0008,1140),
    // and depth 2 adds the name at the bottom. Items never get records of their own. In every case
    // the last record is (0010,0020), so skipping deeper contents loses nothing after them.
    struct Case { int max_depth; std::size_t records; };
    for (Case c : {Case{0, 2}, Case{1, 3}, Case{2, 4}}) {
        DcmParsedFile f = parse(b, true, c.max_depth);
        EXPECT_EQ(f.elements.size(), c.records) << "max_depth " << c.max_depth;
        EXPECT_EQ(f.elements.back().group, 0x0010);
        EXPECT_EQ(f.elements.back().element, 0x0020);
    }
    DcmParsedFile f = parse(b, true, 8);
    // sequence_path joins the tags of the enclosing sequences with '/', outermost first.
    EXPECT_EQ(f.sequence_path(f.elements[2]), "(0008,1115)/(0008,1140)");
    EXPECT_EQ(f.elements[2].depth, 2);
}

// `levels` undefined-length sequences, each holding one undefined-length
// item, with a name at the bottom; every level closed properly.
Bytes nested_sequences(int levels) {
    Bytes b = preamble();
    for (int i = 0; i < levels; ++i) {
        // Each level is a 12-byte explicit SQ header (tag, VR, two reserved bytes, 32-bit length)
        // plus an 8-byte item header, 20 bytes in all.
        explicit_el(b, 0x0008, 0x1115, "SQ", Bytes{}, 0xFFFFFFFFu, true);
        put16(b, 0xFFFE); put16(b, 0xE000); put32(b, 0xFFFFFFFFu);
    }
    explicit_el(b, 0x0010, 0x0010, "PN", text("A^B "));
    for (int i = 0; i < levels; ++i) {
        // Levels close innermost first, each with a zero-length item delimiter (FFFE,E00D) and
        // then a sequence delimiter (FFFE,E0DD).
        put16(b, 0xFFFE); put16(b, 0xE00D); put32(b, 0);
        put16(b, 0xFFFE); put16(b, 0xE0DD); put32(b, 0);
    }
    // A top-level element after every level has closed; reading it shows the walk came back to
    // depth 0.
    explicit_el(b, 0x0010, 0x0020, "LO", text("ID"));
    return b;
}

TEST(Reader, NestingLimitCountsSequences) {
    // 128 levels of sequences with their items read completely, the element
    // after them included; one more level ends the walk and says where.
    DcmParsedFile ok = parse(nested_sequences(128), true, 1000);
    // max_depth is 1000 here, so the stop at 129 levels below comes from a nesting limit of 128
    // that is separate from max_depth.
    EXPECT_TRUE(ok.complete) << ok.stop_reason;
    // 130 records: the 128 sequences, the name at depth 128, and the LO after them.
    ASSERT_EQ(ok.elements.size(), 130u);
    EXPECT_EQ(ok.elements[128].depth, 128);
    EXPECT_EQ(ok.elements[128].value, "A^B");
    EXPECT_EQ(ok.elements[129].value, "ID");
    // Each tag prints as "(gggg,eeee)", 11 characters, and 127 slashes join 128 of them: 128 * 11
    // + 127 = 1535 = 128 * 12 - 1.
    EXPECT_EQ(ok.sequence_path(ok.elements[128]).size(), 128u * 12u - 1u);

    const Bytes deeper = nested_sequences(129);
    DcmParsedFile stopped = parse(deeper, true, 1000);
    EXPECT_FALSE(stopped.complete);
    EXPECT_EQ(stopped.elements.size(), 129u);
    // Preamble and DICM take 132 bytes and each level takes 20, so the 129th header starts at 132
    // + 2560 = 2692.
    EXPECT_EQ(stopped.stop_offset, 132u + 128u * 20u);  // the 129th sequence's header
    EXPECT_NE(stopped.stop_reason.find("128"), std::string::npos);

    // Thousands of bare nested items, or sequences, end the walk without
    // exhausting anything, as an incomplete walk.
    Bytes b = preamble();
    explicit_el(b, 0x0008, 0x0005, "CS", text("ISO_IR 100"));
    // 100000 undefined-length item headers with no sequence around them and nothing closing them.
    // The walk ends incomplete and keeps only the CS record.
    for (int i = 0; i < 100000; ++i) {
        put16(b, 0xFFFE); put16(b, 0xE000); put32(b, 0xFFFFFFFFu);
    }
    DcmParsedFile f = parse(b);
    EXPECT_EQ(f.elements.size(), 1u);
    EXPECT_FALSE(f.complete);
    // Unlike the 100 levels in the next test, which finish complete, 5000 levels end the walk
    // incomplete. Records still stop at depth 8: one sequence for each depth from 0 to 8.
    DcmParsedFile fs = parse(nested_sequences(5000), true, 8);
    EXPECT_FALSE(fs.complete);
    EXPECT_EQ(fs.elements.size(), 9u);  // the sequences down to depth 8
}

TEST(Reader, RecordsBeyondMaxDepthAreNotCreated) {
    // Undefined-length sequences are walked to find their end but create no
    // records (nor path entries) below max_depth; the top level goes on after them.
    DcmParsedFile f = parse(nested_sequences(100), true, 2);
    // With 100 levels the walk still completes, although only depths 0 to 2 are recorded.
    EXPECT_TRUE(f.complete);
    ASSERT_EQ(f.elements.size(), 4u);
    // The three recorded sequences are the outermost three, at depths 0, 1 and 2; the name at
    // depth 100 gets no record.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(f.elements[i].depth, static_cast<std::int32_t>(i));
    EXPECT_EQ(f.elements[3].value, "ID");
    EXPECT_EQ(f.elements[3].depth, 0);
    // There are three sequence records but only two sequence nodes. The depth-2 record's path
    // names only the two sequences above it.
    EXPECT_EQ(f.sequence_nodes.size(), 2u);
    EXPECT_EQ(f.sequence_path(f.elements[2]), "(0008,1115)/(0008,1115)");
    EXPECT_EQ(f.sequence_path(f.elements[3]), "");
}

TEST(Reader, IncompleteWalksSayWhereAndWhy) {
    Bytes head = preamble();
    explicit_el(head, 0x0008, 0x0060, "CS", text("CT"));
    // Expected stop offsets below are counted from here, where the tail under test begins.
    const std::size_t after_head = head.size();
    auto with = [&](const Bytes& tail) {
        Bytes b = head;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    Bytes name;
    explicit_el(name, 0x0010, 0x0010, "PN", text("A^B "));
    Bytes cut_value = name;
    // The name with its last two value bytes removed: the header is whole, but the value runs past
    // the end.
    cut_value.resize(cut_value.size() - 2);
    Bytes cut_long_header;
    // OB takes the long explicit header; this one stops after the two reserved bytes, four bytes
    // short of its 32-bit length.
    put16(cut_long_header, 0x0009); put16(cut_long_header, 0x1010);
    cut_long_header.push_back('O'); cut_long_header.push_back('B'); put16(cut_long_header, 0);
    Bytes stray_delimiter;
    // A sequence delimiter at the top level, followed by a valid name that the walk never reaches.
    put16(stray_delimiter, 0xFFFE); put16(stray_delimiter, 0xE0DD); put32(stray_delimiter, 0);
    stray_delimiter.insert(stray_delimiter.end(), name.begin(), name.end());
    Bytes open_sequence;
    // An undefined-length sequence and item that are never closed; the walk stops at the end of
    // the buffer.
    explicit_el(open_sequence, 0x0008, 0x1115, "SQ", Bytes{}, 0xFFFFFFFFu, true);
    put16(open_sequence, 0xFFFE); put16(open_sequence, 0xE000); put32(open_sequence, 0xFFFFFFFFu);
    open_sequence.insert(open_sequence.end(), name.begin(), name.end());
    Bytes long_sequence;
    // A sequence claiming 400 bytes with none present; the stop offset lies just after its 12-byte
    // header.
    explicit_el(long_sequence, 0x0008, 0x1115, "SQ", Bytes{}, 400, true);
    Bytes pixels;
    // OW claiming 100 bytes with 8 present. Both pixel cases use it: the length is checked even
    // when pixel data would end the walk.
    explicit_el(pixels, 0x7FE0, 0x0010, "OW", Bytes(8, 1), 100, true);
    Bytes fragments;
    // Header 12 bytes, empty offset table item 8, then an item claiming 50 bytes with 10 present.
    // The stop offset 12 + 8 + 8 = 28 is where that fragment's bytes begin.
    explicit_el(fragments, 0x7FE0, 0x0010, "OB", Bytes{}, 0xFFFFFFFFu, true);
    put16(fragments, 0xFFFE); put16(fragments, 0xE000); put32(fragments, 0);
    put16(fragments, 0xFFFE); put16(fragments, 0xE000); put32(fragments, 50);
    fragments.insert(fragments.end(), 10, 7);
    // A value longer than its defined-length item: the walk resumes after
    // the sequence, so nothing at the top level is lost.
    Bytes bad_item;
    // An item of length 10 holding a UI whose header claims 200 bytes, more than the item or its
    // sequence holds.
    put16(bad_item, 0xFFFE); put16(bad_item, 0xE000); put32(bad_item, 10);
    explicit_el(bad_item, 0x0008, 0x1150, "UI", text("1.2"), 200, true);
    Bytes recovered;
    explicit_el(recovered, 0x0008, 0x1115, "SQ", bad_item);
    recovered.insert(recovered.end(), name.begin(), name.end());
    Bytes padding = name;
    // Three zero bytes after the last element count as padding, and the walk stays complete.
    padding.insert(padding.end(), 3, 0);
    Bytes garbage = name;
    // Three nonzero bytes are too few for a header, so unlike the zero padding they stop the walk
    // with "header cut short".
    garbage.insert(garbage.end(), {1, 2, 3});

    // Each case gives the input, whether to stop at pixel data, the expected completeness and, for
    // incomplete walks, the stop offset and a substring of the reason.
    struct Case {
        const char* name;
        Bytes bytes;
        bool stop_at_pixels;
        bool complete;
        std::size_t offset;
        const char* reason;
    };
    const Case cases[] = {
        {"whole", with(name), true, true, 0, ""},
        {"zero padding at the end", with(padding), true, true, 0, ""},
        {"malformed inside a defined-length item", with(recovered), true, true, 0, ""},
        {"value cut", with(cut_value), true, false, after_head, "value runs past the end"},
        {"long header cut", with(cut_long_header), true, false, after_head, "header cut short"},
        {"garbage at the end", with(garbage), true, false, after_head + name.size(), "header cut short"},
        {"stray delimiter", with(stray_delimiter), true, false, after_head, "delimiter outside"},
        {"open sequence", with(open_sequence), true, false, after_head + open_sequence.size(), "inside a sequence"},
        {"sequence past the end", with(long_sequence), true, false, after_head + 12, "sequence length"},
        {"native pixels cut, stopping there", with(pixels), true, false, after_head + 12, "pixel data runs past"},
        {"native pixels cut, read", with(pixels), false, false, after_head + 12, "pixel data runs past"},
        {"fragment cut", with(fragments), false, false, after_head + 28, "fragment runs past"},
    };
    for (const Case& c : cases) {
        DcmParsedFile f = parse(c.bytes, c.stop_at_pixels, 8);
        EXPECT_EQ(f.complete, c.complete) << c.name << ": " << f.stop_reason;
        if (c.complete) {
            // require_complete throws only for an incomplete walk.
            EXPECT_NO_THROW(require_complete(f)) << c.name;
            continue;
        }
        EXPECT_EQ(f.stop_offset, c.offset) << c.name;
        EXPECT_NE(f.stop_reason.find(c.reason), std::string::npos) << c.name << ": " << f.stop_reason;
        // What was read before the stop is kept.
        ASSERT_FALSE(f.elements.empty()) << c.name;
        // The CT element from head comes before every tail, so it must survive each stop.
        EXPECT_EQ(f.elements[0].value, "CT") << c.name;
        try {
            require_complete(f);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const DcmError& e) {
            // The message joins the buffer's name, the stop offset and stop_reason verbatim.
            EXPECT_EQ(std::string(e.what()), "DICOM file could not be read completely: mem.dcm (reading stopped at byte " +
                                                 std::to_string(c.offset) + ": " + f.stop_reason + ")")
                << c.name;
        }
    }
}

TEST(Reader, PseudoAndUnknownVrValuesAreRenderedByWhatTheyStandFor) {
    // Implicit VR: Pixel Padding Value (xs) follows Pixel Representation;
    // explicit UN of a known tag is rendered by the dictionary's VR.
    auto implicit_el = [](Bytes& b, std::uint16_t g, std::uint16_t e, const Bytes& v) {
        put16(b, g); put16(b, e); put32(b, std::uint32_t(v.size()));
        b.insert(b.end(), v.begin(), v.end());
    };
    struct Case { const char* name; int representation; const char* expected; };
    // Padding bytes 0x30 0xF8 read little endian give 0xF830 = 63536. With Pixel Representation 1
    // the same bits are signed: 63536 - 65536 = -2000. Without (0028,0103), the value is read as
    // unsigned.
    const Case cases[] = {{"signed", 1, "-2000"}, {"unsigned", 0, "63536"}, {"no representation", -1, "63536"}};
    for (const Case& c : cases) {
        Bytes b;
        // No preamble or DICM: the buffer begins with implicit-VR elements, each a tag followed by
        // a 32-bit length.
        implicit_el(b, 0x0008, 0x0060, text("CT"));
        implicit_el(b, 0x0028, 0x0100, Bytes{16, 0});
        if (c.representation >= 0) implicit_el(b, 0x0028, 0x0103, Bytes{std::uint8_t(c.representation), 0});
        implicit_el(b, 0x0028, 0x0120, Bytes{0x30, 0xF8});
        // Bytes 1 0 1 0 read as UL give 0x00010001 = 65537.
        implicit_el(b, 0x0004, 0x1200, Bytes{1, 0, 1, 0});  // up
        DcmParsedFile f = parse(b);
        ASSERT_EQ(f.elements.size(), c.representation >= 0 ? 5u : 4u) << c.name;
        // Padding is second to last because (0028,0103) is absent in one case.
        const DcmElementRecord& padding = f.elements[f.elements.size() - 2];
        EXPECT_EQ(padding.vr, "xs") << c.name;  // the dictionary's token stays
        EXPECT_EQ(padding.value, c.expected) << c.name;
        // value_vr resolves the xs token from the Pixel Representation read earlier in the same
        // file.
        EXPECT_EQ(value_vr(padding, f), c.representation == 1 ? "SS" : "US") << c.name;
        EXPECT_EQ(f.elements.back().value, "65537") << c.name;
        EXPECT_EQ(value_vr(f.elements.back(), f), "UL") << c.name;
    }

    Bytes b = preamble();
    // A UN value of a known tag is decoded by the dictionary's VR, while the record's vr stays UN.
    explicit_el(b, 0x0028, 0x0100, "UN", Bytes{8, 0});
    // Rendered as DS, so the trailing space pad is trimmed.
    explicit_el(b, 0x3004, 0x000C, "UN", text("0\\-2.5\\5 "));
    explicit_el(b, 0x0009, 0x1010, "UN", Bytes{1, 2});
    explicit_el(b, 0x0028, 0x0120, "xs", Bytes{0x30, 0xF8});
    explicit_el(b, 0x0014, 0x3050, "UN", Bytes{0xFF, 0});
    DcmParsedFile f = parse(b);
    ASSERT_EQ(f.elements.size(), 5u);
    EXPECT_EQ(f.elements[0].value, "8");
    EXPECT_EQ(f.elements[0].vr, "UN");
    EXPECT_EQ(f.elements[1].value, "0\\-2.5\\5");
    EXPECT_EQ(value_vr(f.elements[1], f), "DS");
    EXPECT_EQ(f.elements[2].value, "01\\02");  // private: the dictionary does not know it
    // This buffer has no Pixel Representation, so the explicit xs value is unsigned.
    EXPECT_EQ(f.elements[3].value, "63536");
    // bits_allocated is taken from (0028,0100) even though that element was written as UN.
    EXPECT_EQ(f.bits_allocated, 8);
    EXPECT_EQ(value_vr(f.elements[4], f), "OB");
}

TEST(Render, RealsAreWrittenShortestAndExact) {
    struct Case { double value; bool single; const char* expected; };
    // Single-precision cases go through the float overload, so the largest float prints with float
    // digits. 123456789012345680000 is below 1e21 and printed in full, while 1e21 switches to
    // exponent form. 0.000001 stays fixed, but 1e-7 does not and gets a two-digit exponent.
    const Case cases[] = {
        {862399761.111079, false, "862399761.111079"},
        {1234.56789012, false, "1234.56789012"},
        {0.1, true, "0.1"},
        {1e10, false, "10000000000"},
        {1e10, true, "10000000000"},
        {123456789012345680000.0, false, "123456789012345680000"},
        {1e21, false, "1e+21"},
        {0.000001, false, "0.000001"},
        {1e-7, false, "1e-07"},
        {-2.5, false, "-2.5"},
        {-0.0, false, "-0"},
        {5e-324, false, "5e-324"},
        {3.4028234663852886e38, true, "3.4028235e+38"},
        {1.0 / 3.0, false, "0.3333333333333333"},
    };
    for (const Case& c : cases) {
        std::string out;
        if (c.single) append_shortest(out, static_cast<float>(c.value));
        else append_shortest(out, c.value);
        EXPECT_EQ(out, c.expected) << c.expected;
    }
    std::string nonfinite;
    // NaN and negative infinity are written as "NaN" and "-Inf".
    append_shortest(nonfinite, std::nan(""));
    nonfinite += ' ';
    append_shortest(nonfinite, -HUGE_VAL);
    EXPECT_EQ(nonfinite, "NaN -Inf");

    // Every text reads back to the very same value, for doubles and floats
    // spread over the whole range of bit patterns.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    // Xorshift steps from a fixed seed give a repeatable spread of 64-bit patterns. Each pattern
    // is taken whole as a double and its low 32 bits as a float; non-finite results are skipped.
    for (int i = 0; i < 20000; ++i) {
        state ^= state << 13; state ^= state >> 7; state ^= state << 17;
        double d;
        std::memcpy(&d, &state, 8);
        float fl;
        const std::uint32_t low = static_cast<std::uint32_t>(state);
        std::memcpy(&fl, &low, 4);
        if (std::isfinite(d)) {
            std::string text;
            append_shortest(text, d);
            double back = 0;
            ASSERT_TRUE(parse_real(text, back)) << text;
            ASSERT_EQ(back, d) << text;
            // Exponent form appears exactly when |d| >= 1e21 or |d| < 1e-6, the bounds the fixed
            // cases probe.
            ASSERT_EQ(text.find('e') != std::string::npos, std::fabs(d) >= 1e21 || std::fabs(d) < 1e-6) << text;
        }
        if (std::isfinite(fl)) {
            std::string text;
            append_shortest(text, fl);
            double back = 0;
            ASSERT_TRUE(parse_real(text, back)) << text;
            // The float's text is read back as a double and narrowed, and it must land on the same
            // float.
            ASSERT_EQ(static_cast<float>(back), fl) << text;
        }
    }
}

TEST(Render, BinaryRealsInTheRecordKeepEveryDigit) {
    Bytes fd(8), fl(4);
    const double d = 862399761.111079;
    // 1234.5678f is stored slightly below 1234.5678. The record writes the eight-digit text nearer
    // that stored value, 1234.5677, which reads back to the same float.
    const float f = 1234.5678f;
    std::memcpy(fd.data(), &d, 8);
    std::memcpy(fl.data(), &f, 4);
    Bytes b = preamble();
    explicit_el(b, 0x0018, 0x9087, "FD", fd);
    explicit_el(b, 0x0018, 0x9089, "FL", fl);
    DcmParsedFile parsed = parse(b);
    ASSERT_EQ(parsed.elements.size(), 2u);
    EXPECT_EQ(parsed.elements[0].value, "862399761.111079");
    EXPECT_EQ(parsed.elements[1].value, "1234.5677");
}

TEST(Reader, OtherGroupFFFEElementsUseTheCurrentEncoding) {
    Bytes b = preamble();
    // (FFFE,0001) is in the item group but is neither an item nor a delimiter. It is read as an
    // ordinary explicit OB element, and the name after it is still found.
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
    // render_value sees only the VR, bytes, length and byte order. US reads big-endian pairs 1, 2
    // and 3. FL 0x3F800000 and FD 0x3FF0000000000000 are both 1.0. OB bytes come back as text with
    // the NUL kept, hence the explicit length 3.
    const Case cases[] = {
        {"US", {0, 1, 0, 2, 0, 3}, true, "1\\2\\3"},
        {"FL", {0, 0, 0x80, 0x3F}, false, "1"},
        {"FD", {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, false, "1"},
        {"OB", {0x41, 0, 0x42}, false, std::string("A\0B", 3)},
        {"PN", {'D', 'o', 'e', '^', 'J', 'o', 'h', 'n', ' '}, false, "Doe^John"},
        {"ST", {' ', 'a', 0, 'b', '\t'}, false, " a b\t"},
        // Leading NULs go with leading spaces: the shown value reads back the same.
        {"UI", {' ', 0, 3, 0, '1', '.', '2'}, false, "\3 1.2"},
        {"UI", {3, ' ', '1', '.', '2'}, false, "\3 1.2"},
        {"AT", {0x10, 0, 0x10, 0}, false, "(0010,0010)"},
        {"xs", {0, 1, 0xAB, 0xFF}, false, "00\\01\\AB\\FF"},
    };
    // ST keeps its leading space and trailing tab and turns the inner NUL into a space, while PN
    // drops its trailing pad. xs has no file context here and falls back to a hex dump.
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
    // Each sequence is 8 bytes, exactly one item header. The item claims 0xFFFFFFF0 bytes but is
    // cut to the zero bytes its sequence has left, so the next sequence is read at depth 0 rather
    // than nested.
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
    // The item claims 1000 bytes, but its sequence ends right after the UI inside it. The UI is
    // read at depth 1 and the LO after the sequence at depth 0.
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
    // Each iteration writes 32 bytes: the SQ header (12), the item header (8) and the UT header
    // (12).
    const std::size_t total = b.size() + std::size_t(count) * 32 + 10 + tail;
    for (int i = 0; i < count; ++i) {
        // The sequence's 20 bytes are the item header plus the item's 12 bytes, which hold only
        // the UT header, never its value.
        explicit_el(b, 0x0008, 0x1115, "SQ", Bytes{}, 20, true);
        put16(b, 0xFFFE); put16(b, 0xE000); put32(b, 12);
        put16(b, 0x0010); put16(b, 0x4000); b.push_back('U'); b.push_back('T'); put16(b, 0);
        // The UT length counts from just past this length field to total, so every UT claims the
        // rest of the file.
        put32(b, std::uint32_t(total - (b.size() + 4)));
    }
    explicit_el(b, 0x0010, 0x0010, "PN", text("A^B "));
    // Fills with 'x' up to total, so each UT length ends exactly at the last byte.
    b.resize(total, 'x');
    DcmParsedFile f = parse(b, true, 8);
    std::size_t copied = 0;
    // Sum of text and raw bytes over all records; it must not exceed the file size.
    for (const DcmElementRecord& r : f.elements) copied += r.value.size() + r.raw_value.size();
    EXPECT_LE(copied, b.size());
    // The sequences, then the name; the filler reads as a value too long to keep.
    ASSERT_EQ(f.elements.size(), std::size_t(count) + 1);
    EXPECT_EQ(f.elements[count].value, "A^B");
    EXPECT_EQ(f.elements[count].depth, 0);
}

TEST(Reader, UndefinedLengthSequencesAreWalkedButRecordedOnlyToMaxDepth) {
    // (0008,1115) undefined { item undefined { (0010,0010), (0008,1140) defined { item { (0008,1155) } } } }
    Bytes leaf;
    explicit_el(leaf, 0x0008, 0x1155, "UI", text("1.2"));
    Bytes defined_item;
    put16(defined_item, 0xFFFE); put16(defined_item, 0xE000); put32(defined_item, std::uint32_t(leaf.size()));
    defined_item.insert(defined_item.end(), leaf.begin(), leaf.end());
    Bytes b = preamble();
    // The meta group has no (0002,0010), and the transfer syntax is reported as explicit VR little
    // endian.
    explicit_el(b, 0x0002, 0x0001, "OB", Bytes{0, 1});  // a meta group without (0002,0010)
    explicit_el(b, 0x0008, 0x1115, "SQ", Bytes{}, 0xFFFFFFFFu, true);
    put16(b, 0xFFFE); put16(b, 0xE000); put32(b, 0xFFFFFFFFu);
    explicit_el(b, 0x0010, 0x0010, "PN", text("A^B "));
    explicit_el(b, 0x0008, 0x1140, "SQ", defined_item);
    put16(b, 0xFFFE); put16(b, 0xE00D); put32(b, 0);
    put16(b, 0xFFFE); put16(b, 0xE0DD); put32(b, 0);
    explicit_el(b, 0x0010, 0x0020, "LO", text("ID"));

    // With max_depth 0 the undefined-length sequence is walked to its end
    // but its contents create no records.
    DcmParsedFile f = parse(b, true, 0);
    EXPECT_EQ(f.transfer_syntax, "1.2.840.10008.1.2.1");
    EXPECT_TRUE(f.explicit_vr);
    EXPECT_FALSE(f.big_endian);
    EXPECT_TRUE(f.complete);
    ASSERT_EQ(f.elements.size(), 3u);
    // The undefined-length sequence's record has length 0.
    EXPECT_EQ(f.elements[1].length, 0u);
    EXPECT_EQ(f.elements[2].element, 0x0020);
    EXPECT_EQ(f.elements[2].depth, 0);

    // With max_depth 1, the name and (0008,1140) are recorded at depth 1, the latter with its
    // header length; the UI inside its item is not.
    DcmParsedFile one = parse(b, true, 1);
    ASSERT_EQ(one.elements.size(), 5u);
    EXPECT_EQ(one.elements[2].depth, 1);
    EXPECT_EQ(one.sequence_path(one.elements[2]), "(0008,1115)");
    EXPECT_EQ(one.elements[3].element, 0x1140);
    EXPECT_EQ(one.elements[3].length, std::uint32_t(defined_item.size()));

    // max_depth 2 adds (0008,1155) at depth 2.
    DcmParsedFile deep = parse(b, true, 2);
    ASSERT_EQ(deep.elements.size(), 6u);
    EXPECT_EQ(deep.elements[4].element, 0x1155);
    EXPECT_EQ(deep.elements[4].depth, 2);
    EXPECT_EQ(deep.sequence_path(deep.elements[4]), "(0008,1115)/(0008,1140)");
}

TEST(Reader, NestedTransferSyntaxDoesNotChangeTheEncoding) {
    // (0009,1010) SQ { item { (0002,0010) UI "1.2.840.10008.1.2" } } then an
    // explicit-VR element that must still read as explicit VR.
    Bytes inner;
    explicit_el(inner, 0x0002, 0x0010, "UI", text("1.2.840.10008.1.2"));
    inner.push_back(0);
    // Offset 6 is the 16-bit length after the 4-byte tag and 2-byte VR: 17 characters plus the NUL
    // pad give 18.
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
    // The nested UID is recorded, but transfer_syntax keeps its default, and the name after the
    // sequence still decodes as explicit VR.
    EXPECT_EQ(f.transfer_syntax, "1.2.840.10008.1.2.1");
    EXPECT_EQ(f.elements[2].value, "A^B");
}

TEST(Reader, FileTruncatedWhileMappedGivesAnErrorNotACrash) {
    // Large enough to be mapped: a big value, then a name past it.
    Bytes b = preamble();
    explicit_el(b, 0x0002, 0x0010, "UI", text("1.2.840.10008.1.2.1"));
    // A 400000-byte value makes the file large enough to be mapped, with a name placed after it.
    explicit_el(b, 0x0009, 0x1010, "OB", Bytes(400000, 7));
    explicit_el(b, 0x0010, 0x0010, "PN", text("A^B "));
    char name[] = "/tmp/quandor_truncated_XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    close(fd);
    const std::string path = name;
    {
        // A first load, parsed before any truncation, reads all three elements. Its block ends
        // before the file is cut.
        const DcmFileBytes whole = load_dicom_file(path);
        DcmParseOptions o;
        DcmParsedFile f = parse_file_bytes(whole, path, o);
        EXPECT_TRUE(f.complete);
        ASSERT_EQ(f.elements.size(), 3u);
        EXPECT_EQ(f.elements[2].value, "A^B");
    }
    const DcmFileBytes bytes = load_dicom_file(path);
    // A non-null lost marks the load as a mapping, which the rest of the test needs.
    ASSERT_NE(bytes.lost, nullptr) << "expected a mapping";
    // Another process cuts the file while it is mapped.
    ASSERT_EQ(truncate(path.c_str(), 1000), 0);
    DcmParseOptions o;
    try {
        parse_file_bytes(bytes, path, o);
        ADD_FAILURE() << "no error";
    } catch (const DcmError& e) {
        EXPECT_EQ(std::string(e.what()), "Failed reading DICOM file (truncated while being read): " + path);
    }
    // intact() then reports false on the same loaded bytes.
    EXPECT_FALSE(bytes.intact());
    std::remove(path.c_str());
}

TEST(Reader, ATagFilterAndNoNamesKeepTheRecordsAskedForUnchanged) {
    // Big endian after the meta group, so the Transfer Syntax UID must still
    // switch the encoding when it is not asked for.
    Bytes b = preamble();
    explicit_el(b, 0x0002, 0x0010, "UI", text("1.2.840.10008.1.2.2"));
    b.push_back(0);
    b[128 + 4 + 6] = 20;
    // Writes a short explicit header with tag, VR and 16-bit length all big endian, then the
    // value.
    auto be_el = [&](std::uint16_t g, std::uint16_t e, const char* vr, const Bytes& value) {
        put16(b, g, true);
        put16(b, e, true);
        b.push_back(std::uint8_t(vr[0]));
        b.push_back(std::uint8_t(vr[1]));
        put16(b, std::uint16_t(value.size()), true);
        b.insert(b.end(), value.begin(), value.end());
    };
    be_el(0x0008, 0x0060, "CS", text("CT"));
    // (0008,1115) SQ, undefined length, one undefined-length item holding (0010,0010).
    put16(b, 0x0008, true); put16(b, 0x1115, true); b.push_back('S'); b.push_back('Q'); put16(b, 0, true);
    // An undefined-length big-endian sequence whose single item holds a name and closes with item
    // and sequence delimiters.
    put32(b, 0xFFFFFFFFu, true);
    put16(b, 0xFFFE, true); put16(b, 0xE000, true); put32(b, 0xFFFFFFFFu, true);
    be_el(0x0010, 0x0010, "PN", text("IN^SIDE "));
    put16(b, 0xFFFE, true); put16(b, 0xE00D, true); put32(b, 0, true);
    put16(b, 0xFFFE, true); put16(b, 0xE0DD, true); put32(b, 0, true);
    be_el(0x0010, 0x0010, "PN", text("TOP^LEVEL "));
    be_el(0x0010, 0x0020, "LO", text("ID"));
    be_el(0x0028, 0x0010, "US", Bytes{0x01, 0x02});
    put16(b, 0x7FE0, true); put16(b, 0x0010, true); b.push_back('O'); b.push_back('W'); put16(b, 0, true);
    put32(b, 4, true);
    b.insert(b.end(), {1, 2, 3, 4});

    const DcmParsedFile full = parse(b, true, 8);
    // The requested tags are packed as group << 16 | element: (0010,0010) and (0028,0010).
    const std::vector<std::uint32_t> wanted{0x00100010u, 0x00280010u};
    DcmParseOptions o;
    o.max_depth = 8;
    o.only_tags = &wanted;
    // names = false leaves name, keyword and vm empty on each record.
    o.names = false;
    const DcmParsedFile some = parse_dicom_buffer(b.data(), b.size(), "mem.dcm", o);
    EXPECT_TRUE(some.big_endian);
    EXPECT_TRUE(some.complete);

    std::vector<const DcmElementRecord*> expected;
    for (const DcmElementRecord& r : full.elements) {
        const std::uint32_t key = (std::uint32_t(r.group) << 16) | r.element;
        // The expected set, taken from the full parse: every record inside a sequence, the
        // Transfer Syntax UID, pixel data and the requested tags. The CS and the sequence itself
        // are dropped.
        if (r.depth > 0 || key == 0x00020010u || key == 0x7FE00010u ||
            std::find(wanted.begin(), wanted.end(), key) != wanted.end()) {
            expected.push_back(&r);
        }
    }
    // The nested name keeps depth 1, although its sequence gets no record.
    ASSERT_EQ(expected.size(), 5u);  // TS, the nested name, the top-level name, Rows, Pixel Data
    ASSERT_EQ(some.elements.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        const DcmElementRecord& got = some.elements[k];
        EXPECT_EQ(got.group, expected[k]->group);
        EXPECT_EQ(got.element, expected[k]->element);
        EXPECT_EQ(got.depth, expected[k]->depth);
        EXPECT_EQ(got.value, expected[k]->value);
        EXPECT_EQ(got.raw_value, expected[k]->raw_value);
        EXPECT_EQ(got.vr, expected[k]->vr);
        EXPECT_TRUE(got.name.empty() && got.keyword.empty() && got.vm.empty());
        EXPECT_FALSE(expected[k]->name.empty());
    }
    // Rows still decodes big endian as 258, so the unrequested transfer syntax element did switch
    // the encoding.
    EXPECT_EQ(some.elements[3].value, "258");
}

// The kind each failure reports is what R's error class is made of: a file
// that cannot be opened apart from bytes that are not (complete) DICOM.
TEST(Reader, ErrorsCarryTheirKind) {
    // Returns the kind of the DcmError that f throws, or Unspecified when it throws none.
    auto kind_of = [](auto&& f) {
        try {
            f();
        } catch (const DcmError& e) {
            return e.kind;
        }
        return quandor::ErrorKind::Unspecified;
    };
    char name[] = "/tmp/quandor_kinds_XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    const std::string path = name;
    const Bytes junk(64, 'A');
    // Only five bytes are written, below the eight-byte minimum.
    ASSERT_EQ(write(fd, junk.data(), 5), 5);
    close(fd);
    EXPECT_EQ(kind_of([&] { parse_dicom_file(path, true, 0); }), quandor::ErrorKind::Format);  // too small
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    // Rewrites the file with 64 'A' bytes: long enough, but with no DICM and no accepted first
    // tag.
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(junk.data(), 1, junk.size(), out), junk.size());
    std::fclose(out);
    EXPECT_EQ(kind_of([&] { parse_dicom_file(path, true, 0); }), quandor::ErrorKind::Format);  // no DICM
    std::remove(path.c_str());
    // After the file is removed, opening fails, and that is reported as Open rather than Format.
    EXPECT_EQ(kind_of([&] { parse_dicom_file(path, true, 0); }), quandor::ErrorKind::Open);

    DcmParsedFile cut;
    cut.complete = false;
    cut.stop_reason = "value runs past the end";
    // A hand-made incomplete result, which require_complete reports as Format.
    EXPECT_EQ(kind_of([&] { quandor::require_complete(cut); }), quandor::ErrorKind::Format);
    // A DcmError built from a message alone carries Unspecified.
    EXPECT_EQ(DcmError("any").kind, quandor::ErrorKind::Unspecified);
}
