// Pixel reader and RLE transcoding on file records built in memory: sample
// decoding, layouts, frame selection, declared-size checks and the colour
// and byte-order rules of transcoding.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dataset/dataset.h"
#include "common/error.h"
#include "common/numbers.h"
#include "pixel/pixel_file.h"
#include "pixel/pixels.h"
#include "pixel/rle.h"
#include "pixel/transcode.h"
#include "writer/writer.h"

using quandor::DcmElementRecord;
using quandor::DcmError;
using quandor::DcmParsedFile;
using quandor::DcmPixelAttributes;
using Bytes = std::vector<std::uint8_t>;

namespace {

// One element record for building an in-memory file. A nonzero depth marks the record as nested,
// and the tests below expect nested records to be ignored as image attributes.
struct Tag {
    std::uint16_t group, element;
    std::string value;
    std::int32_t depth = 0;
};

// Builds a parsed file whose path is "mem.dcm", the name the expected error messages quote. Pixel
// bytes go into pixel_data rather than into a record.
DcmParsedFile image(const std::vector<Tag>& tags, Bytes pixels) {
    DcmParsedFile f;
    f.path = "mem.dcm";
    for (const Tag& t : tags) {
        DcmElementRecord r;
        r.group = t.group;
        r.element = t.element;
        // Group 0028 elements below 0x0200 get US, except (0028,0004) and (0028,0008). So Rows
        // (0028,0010) is US, while Number of Frames, window, rescale and every other group get DS.
        // The value stays text either way.
        r.vr = t.group == 0x0028 && t.element < 0x0200 && t.element != 0x0004 && t.element != 0x0008 ? "US" : "DS";
        r.value = t.value;
        r.depth = t.depth;
        f.elements.push_back(r);
    }
    f.pixel_data = std::move(pixels);
    return f;
}

// Rows, Columns and Bits Allocated come first and the extras after them. Since the first top-level
// occurrence of a tag wins, an extra that repeats one of these three does not override it.
std::vector<Tag> mono(int rows, int cols, int bits, std::vector<Tag> extra = {}) {
    std::vector<Tag> t = {{0x0028, 0x0010, std::to_string(rows)},
                          {0x0028, 0x0011, std::to_string(cols)},
                          {0x0028, 0x0100, std::to_string(bits)}};
    t.insert(t.end(), extra.begin(), extra.end());
    return t;
}

// Writes each value low byte first, so 1000 (0x03E8) becomes E8 03.
Bytes le16(std::initializer_list<unsigned> values) {
    Bytes out;
    for (unsigned v : values) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    return out;
}

// Collects the attributes, the values and how many times the reader asked for storage.
struct Result {
    DcmPixelAttributes attrs;
    std::vector<double> values;
    int allocations = 0;
};

// Reads through read_pixel_array, handing it an allocator that fills the buffer with -12345. A
// value the reader forgets to write then shows up in the comparisons. max_values caps the count
// the reader may request.
Result read(const DcmParsedFile& f, int frame = 0, bool rescale = false,
            std::uint64_t max_values = std::uint64_t{1} << 52) {
    Result r;
    r.attrs = quandor::read_pixel_array(
        f, frame, rescale,
        [&](std::uint64_t n) {
            ++r.allocations;
            r.values.assign(n, -12345.0);  // sentinel: every value must be written
            return r.values.data();
        },
        max_values);
    return r;
}

// Returns the message of a DcmError, or an empty string when the call succeeds. Any other
// exception type passes through to the test. The expected texts "stod" and "stoi" below are
// messages these tests require of a DcmError.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const DcmError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(PixelRead, SixteenBitSampleDecoding) {
    // Each case adds Bits Stored (0101), High Bit (0102) and Pixel Representation (0103). Expected
    // values follow a shift of High Bit + 1 - Bits Stored and a mask of Bits Stored bits. For 12
    // bits at High Bit 15 the shift is 4, so 0xABC0 gives 0xABC. For 8 bits at High Bit 23 the
    // shift is 16, giving 0. In the signed 12-bit cases, 0xF800 masks to 0x800, whose sign bit
    // gives -2048.
    struct Case {
        const char* name;
        std::vector<Tag> extra;
        unsigned stored;
        double expected;
    } cases[] = {
        {"signed 12 bits, all ones is -1", {{0x0028, 0x0101, "12"}, {0x0028, 0x0102, "11"}, {0x0028, 0x0103, "1"}}, 0x0FFF, -1},
        {"signed 12 bits, largest positive", {{0x0028, 0x0101, "12"}, {0x0028, 0x0102, "11"}, {0x0028, 0x0103, "1"}}, 0x07FF, 2047},
        {"signed 12 bits, junk above bit 11 masked", {{0x0028, 0x0101, "12"}, {0x0028, 0x0102, "11"}, {0x0028, 0x0103, "1"}}, 0xF800, -2048},
        {"signed 16 bits", {{0x0028, 0x0101, "16"}, {0x0028, 0x0103, "1"}}, 0xFFFF, -1},
        {"signed 16 bits ignores High Bit", {{0x0028, 0x0101, "16"}, {0x0028, 0x0102, "20"}, {0x0028, 0x0103, "1"}}, 0x8000, -32768},
        {"unsigned 12 bits at High Bit 15 shifted by 4", {{0x0028, 0x0101, "12"}, {0x0028, 0x0102, "15"}}, 0xABC0, 0xABC},
        {"unsigned 12 bits masks the top", {{0x0028, 0x0101, "12"}, {0x0028, 0x0102, "11"}}, 0xFABC, 0xABC},
        {"shift of 16 gives 0", {{0x0028, 0x0101, "8"}, {0x0028, 0x0102, "23"}}, 0xFFFF, 0},
        {"huge High Bit gives 0", {{0x0028, 0x0101, "12"}, {0x0028, 0x0102, "2147483647"}, {0x0028, 0x0103, "1"}}, 0xFFFF, 0},
        {"Bits Stored above 16 uses all bits, unsigned", {{0x0028, 0x0101, "20"}, {0x0028, 0x0102, "19"}, {0x0028, 0x0103, "1"}}, 0xFFFF, 65535},
        {"Bits Stored 0 masks everything", {{0x0028, 0x0101, "0"}, {0x0028, 0x0102, "15"}}, 0xFFFF, 0},
    };
    for (const auto& c : cases) {
        // 1 x 1 takes the per-sample path, 17 x 9 the 8 x 8 block path and its rim.
        for (auto rc : {std::pair<int, int>{1, 1}, {17, 9}}) {
            // Both byte orders; for big endian the high byte of each stored word is written first.
            for (bool big : {false, true}) {
                Bytes px;
                for (int i = 0; i < rc.first * rc.second; ++i) {
                    px.push_back(static_cast<std::uint8_t>(big ? c.stored >> 8 : c.stored));
                    px.push_back(static_cast<std::uint8_t>(big ? c.stored : c.stored >> 8));
                }
                DcmParsedFile f = image(mono(rc.first, rc.second, 16, c.extra), px);
                f.big_endian = big;
                // The files carry no rescale tags, so a rescaled read must give the same values,
                // which means a slope of 1 and an intercept of 0 by default.
                for (bool rescale : {false, true}) {
                    Result r = read(f, 0, rescale);
                    // One sample per pixel and one frame, so exactly rows x columns values.
                    ASSERT_EQ(r.values.size(), static_cast<std::size_t>(rc.first * rc.second)) << c.name;
                    for (double v : r.values) ASSERT_EQ(v, c.expected) << c.name << " big=" << big << " " << rc.first;
                }
            }
        }
    }
}

TEST(PixelRead, OtherSampleWidths) {
    // 8-bit signed and unsigned.
    Result r = read(image(mono(1, 2, 8, {{0x0028, 0x0103, "1"}}), {0xFF, 0x7F}));
    EXPECT_EQ(r.values, (std::vector<double>{-1, 127}));
    r = read(image(mono(1, 2, 8), {0xFF, 0x7F}));
    EXPECT_EQ(r.values, (std::vector<double>{255, 127}));
    // 32-bit, little and big endian, signed and unsigned.
    Bytes le32 = {0xFE, 0xFF, 0xFF, 0xFF, 0x01, 0x02, 0x03, 0x04};
    // FE FF FF FF read little endian is 0xFFFFFFFE, which is 4294967294 unsigned, and the next
    // four bytes give 0x04030201.
    r = read(image(mono(1, 2, 32), le32));
    EXPECT_EQ(r.values, (std::vector<double>{4294967294.0, 0x04030201}));
    // Signed, 0xFFFFFFFE is -2.
    r = read(image(mono(1, 2, 32, {{0x0028, 0x0103, "1"}}), le32));
    EXPECT_EQ(r.values, (std::vector<double>{-2, 0x04030201}));
    // The same two values with each sample's bytes written most significant first.
    DcmParsedFile big = image(mono(1, 2, 32, {{0x0028, 0x0103, "1"}}), {0xFF, 0xFF, 0xFF, 0xFE, 0x04, 0x03, 0x02, 0x01});
    big.big_endian = true;
    EXPECT_EQ(read(big).values, (std::vector<double>{-2, 0x04030201}));
    DcmParsedFile big16 = image(mono(1, 2, 16), {0x01, 0x02, 0xFF, 0xFE});
    big16.big_endian = true;
    // In big endian, 01 02 reads as 0x0102 and FF FE as 0xFFFE.
    EXPECT_EQ(read(big16).values, (std::vector<double>{0x0102, 0xFFFE}));
    // 24-bit samples are not read: 0, or the intercept when rescaled.
    r = read(image(mono(1, 2, 24, {{0x0028, 0x1052, "-5"}}), Bytes(6, 0x11)));
    EXPECT_EQ(r.values, (std::vector<double>{0, 0}));
    r = read(image(mono(1, 2, 24, {{0x0028, 0x1052, "-5"}}), Bytes(6, 0x11)), 0, true);
    EXPECT_EQ(r.values, (std::vector<double>{-5, -5}));
}

TEST(PixelRead, OneBitSamplesAreUnpackedAcrossRowsAndFrames) {
    // 3 x 3 frames of 9 bits each: rows and the second frame begin in the
    // middle of a byte. The bits are packed least significant first.
    const std::vector<int> bits = {1, 0, 0, 1, 1, 0, 1, 0, 1,   // frame 1
                                   0, 1, 1, 0, 0, 1, 1, 1, 0};  // frame 2
    Bytes packed(3, 0);
    // Bit i goes into byte i / 8 at position i % 8, so frame 2's first bit, bit 9, sits at bit 1
    // of byte 1.
    for (std::size_t i = 0; i < bits.size(); ++i) packed[i / 8] |= static_cast<std::uint8_t>(bits[i] << (i % 8));
    // Column-major: value (r, c) of frame f is bit f*9 + r*3 + c.
    auto expected = [&](int first, int frames) {
        std::vector<double> out;
        for (int f = first; f < first + frames; ++f)
            for (int c = 0; c < 3; ++c)
                for (int r = 0; r < 3; ++r) out.push_back(bits[static_cast<std::size_t>(f * 9 + r * 3 + c)]);
        return out;
    };
    const auto tags = mono(3, 3, 1, {{0x0028, 0x0008, "2"}});
    // Frame 0 asks for every frame, giving dimensions rows, columns, frames = 3, 3, 2.
    Result all = read(image(tags, packed));
    EXPECT_EQ(all.values, expected(0, 2));
    EXPECT_EQ(all.attrs.dim, (std::vector<int>{3, 3, 2}));
    EXPECT_EQ(all.attrs.bits_allocated, 1);
    // Frames are numbered from 1 here, so 2 selects the second frame alone.
    EXPECT_EQ(read(image(tags, packed), 2).values, expected(1, 1));

    // Missing bits read as 0 (the intercept when rescaled), like other widths.
    Result cut = read(image(mono(3, 3, 1, {{0x0028, 0x0008, "2"}, {0x0028, 0x1052, "10"}}), Bytes(packed.begin(), packed.begin() + 2)), 2, true);
    std::vector<double> cut_expected = expected(1, 1);
    for (double& v : cut_expected) v += 10;
    cut_expected[2 * 3 + 2] = 10;  // bit 17 (r 2, c 2)
    cut_expected[1 * 3 + 2] = 10;  // bit 16 (r 2, c 1)
    EXPECT_EQ(cut.values, cut_expected);

    // Big-endian OW holds the bytes swapped in pairs; OB does not.
    Bytes swapped = packed;
    swapped.push_back(0);
    std::swap(swapped[0], swapped[1]);
    std::swap(swapped[2], swapped[3]);
    for (const char* vr : {"OW", "OB"}) {
        DcmParsedFile big = image(tags, std::string(vr) == "OW" ? swapped : packed);
        big.big_endian = true;
        // Adds a pixel data record carrying only its VR, which is how the reader learns OW or OB,
        // since image() adds no such record.
        big.elements.push_back({});
        big.elements.back().group = 0x7FE0;
        big.elements.back().element = 0x0010;
        big.elements.back().vr = vr;
        EXPECT_EQ(read(big).values, expected(0, 2)) << vr;
    }

    // 1-bit data inside an encapsulated syntax is refused, not misread.
    DcmParsedFile rle = image(mono(8, 1, 1), {});
    rle.encapsulated = true;
    rle.transfer_syntax = quandor::kRleLosslessUid;
    rle.fragments.push_back(quandor::encode_rle_frame(Bytes{0x55}.data(), 1, 1, 1));
    EXPECT_EQ(error_of([&] { read(rle); }),
              "Cannot read 1-bit pixel data of an encapsulated transfer syntax (1.2.840.10008.1.2.5): mem.dcm");
}

// Dose Grid Scaling (3004,000E) acts as the slope when Rescale Slope is absent. With slope 2 and
// intercept -1, 1000 gives 1999 and 3 gives 5. Rescale Slope 3 takes precedence over 0.5, giving
// 3000 and 9. A nested scaling record is ignored.
TEST(PixelRead, RescaleUsesDoseGridScalingWithoutRescaleSlope) {
    const Bytes pixels = le16({1000, 3});
    struct Case {
        const char* name;
        std::vector<Tag> extra;
        std::vector<double> expected;
    } cases[] = {
        {"dose grid scaling alone", {{0x3004, 0x000E, "0.0025"}}, {1000 * 0.0025, 3 * 0.0025}},
        {"with an intercept", {{0x3004, 0x000E, "2"}, {0x0028, 0x1052, "-1"}}, {1999, 5}},
        {"Rescale Slope wins", {{0x3004, 0x000E, "0.5"}, {0x0028, 0x1053, "3"}}, {3000, 9}},
        {"nested dose scaling is not the image's", {{0x3004, 0x000E, "7", 1}}, {1000, 3}},
    };
    for (const Case& c : cases) {
        Result r = read(image(mono(1, 2, 16, c.extra), pixels), 0, true);
        EXPECT_EQ(r.values, c.expected) << c.name;
        // Without rescaling the raw values come back whatever scaling tags are present.
        EXPECT_EQ(read(image(mono(1, 2, 16, c.extra), pixels)).values, (std::vector<double>{1000, 3})) << c.name;
    }
    Result r = read(image(mono(1, 2, 16, {{0x3004, 0x000E, "0.0025"}}), pixels), 0, true);
    // The scaling factor is still reported as an attribute.
    ASSERT_TRUE(r.attrs.dose_grid_scaling.has_value());
    EXPECT_EQ(*r.attrs.dose_grid_scaling, 0.0025);
    EXPECT_EQ(r.attrs.rescale_slope, 1.0);  // as read: the file has none
    // A malformed value fails only the reads that would apply it.
    const auto bad = mono(1, 2, 16, {{0x3004, 0x000E, "n/a"}});
    EXPECT_EQ(read(image(bad, pixels)).values, (std::vector<double>{1000, 3}));
    EXPECT_EQ(error_of([&] { read(image(bad, pixels), 0, true); }), "stod");
}

TEST(PixelRead, NumbersAreReadTheSameUnderADecimalCommaLocale) {
    // The current numeric locale is saved so it can be restored whatever happens below.
    const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    const char* comma = nullptr;
    // Looks for an installed locale whose decimal separator is a comma, trying a few common names.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "nl_NL.UTF-8"}) {
        if (std::setlocale(LC_NUMERIC, name) != nullptr && std::localeconv()->decimal_point[0] == ',') {
            comma = name;
            break;
        }
    }
    if (comma == nullptr) {
        // Restored before skipping, because GTEST_SKIP returns from the test.
        std::setlocale(LC_NUMERIC, saved.c_str());
        GTEST_SKIP() << "no locale with a decimal comma installed";
    }
    // 10 x 0.5 + (-12.5) = -7.5, so slope, exponent-form intercept, a leading space and a plus
    // sign must all parse with '.' as the separator under a comma locale.
    Result r = read(image(mono(1, 1, 16, {{0x0028, 0x1053, "0.5"}, {0x0028, 0x1052, "-1.25e1"}, {0x0028, 0x0030, " 0.75\\+2.5"}}), le16({10})), 0, true);
    // ",5" must still fail, even though comma is this locale's decimal separator.
    const std::string error = error_of([&] { read(image(mono(1, 1, 16, {{0x0028, 0x1053, ",5"}}), le16({1}))); });
    // Restored before any check, so later tests run under the saved locale.
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(r.values, (std::vector<double>{-7.5})) << comma;
    EXPECT_EQ(r.attrs.pixel_spacing, (std::vector<double>{0.75, 2.5})) << comma;
    EXPECT_EQ(error, "stod") << comma;
}

// read_leading_int reads a leading integer after spaces and an optional sign, and stops at a
// backslash or a decimal point. 2147483648 does not fit an int and is refused. The value is seeded
// with -99 and checked only when the call succeeds.
TEST(PixelRead, LeadingNumberTexts) {
    struct IntCase {
        const char* text;
        bool ok;
        int value;
    } ints[] = {{"12", true, 12}, {" +7", true, 7}, {"-3\\4", true, -3}, {"12.9", true, 12},
                {"2147483647", true, 2147483647}, {"2147483648", false, 0}, {"", false, 0}, {"+-1", false, 0}, {"x1", false, 0}};
    for (const IntCase& c : ints) {
        int v = -99;
        EXPECT_EQ(quandor::read_leading_int(c.text, v), c.ok) << c.text;
        if (c.ok) EXPECT_EQ(v, c.value) << c.text;
    }
    struct RealCase {
        const char* text;
        bool ok;
        double value;
    } reals[] = {{"0.5", true, 0.5}, {"  -1.5e2 ", true, -150}, {"+.25", true, 0.25}, {"3,5", true, 3},
                 {"1e999", true, HUGE_VAL}, {"", false, 0}, {".", false, 0}, {"abc", false, 0}};
    for (const RealCase& c : reals) {
        double v = -99;
        EXPECT_EQ(quandor::read_leading_real(c.text, v), c.ok) << c.text;
        if (c.ok) EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(PixelRead, ColumnMajorLayoutsAndPlanarConfiguration) {
    // 2 x 3 RGB image, value = 100*sample + 10*row + col.
    const int R = 2, C = 3, S = 3;
    Bytes interleaved, planar(R * C * S);
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c)
            for (int s = 0; s < S; ++s) {
                // Sample 2 at row 1, column 2 holds 212, so each value names its own position.
                const auto v = static_cast<std::uint8_t>(100 * s + 10 * r + c);
                interleaved.push_back(v);
                // Planar layout stores all of sample 0, then sample 1, then sample 2, each plane
                // row-major.
                planar[s * R * C + r * C + c] = v;
            }
    std::vector<Tag> rgb = mono(R, C, 8, {{0x0028, 0x0002, "3"}});
    Result a = read(image(rgb, interleaved));
    auto planar_tags = rgb;
    // Planar Configuration 1 marks the planar bytes; both layouts must yield identical output.
    planar_tags.push_back({0x0028, 0x0006, "1"});
    Result b = read(image(planar_tags, planar));
    EXPECT_EQ(a.values, b.values);
    // Dimensions are rows, columns, samples.
    EXPECT_EQ(a.attrs.dim, (std::vector<int>{2, 3, 3}));
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c)
            for (int s = 0; s < S; ++s) EXPECT_EQ(a.values[r + c * R + s * R * C], 100 * s + 10 * r + c);

    // Rescale leaves colour alone.
    rgb.push_back({0x0028, 0x1053, "2"});
    EXPECT_EQ(read(image(rgb, interleaved), 0, true).values, a.values);
}

TEST(PixelRead, LargeImagesTileCorrectly) {
    // Sizes that are not multiples of the tile, single rows and columns.
    for (auto rc : {std::pair<int, int>{1, 70}, {70, 1}, {33, 65}, {100, 37}, {8, 8}, {16, 24}}) {
        const int R = rc.first, C = rc.second;
        Bytes px;
        // Pixel i holds i as a little-endian 16-bit value; the largest, 100 x 37 = 3700 pixels,
        // still fits.
        for (int i = 0; i < R * C; ++i) {
            px.push_back(static_cast<std::uint8_t>(i));
            px.push_back(static_cast<std::uint8_t>(i >> 8));
        }
        Result r = read(image(mono(R, C, 16, {{0x0028, 0x1053, "2"}, {0x0028, 0x1052, "-3"}}), px));
        Result scaled = read(image(mono(R, C, 16, {{0x0028, 0x1053, "2"}, {0x0028, 0x1052, "-3"}}), px), 0, true);
        for (int row = 0; row < R; ++row)
            for (int col = 0; col < C; ++col) {
                // Row-major input value row * C + col must land at column-major index row + col *
                // R.
                ASSERT_EQ(r.values[row + col * R], row * C + col) << R << "x" << C;
                // Slope 2 and intercept -3 give 2v - 3.
                ASSERT_EQ(scaled.values[row + col * R], 2.0 * (row * C + col) - 3) << R << "x" << C;
            }
        // Planar colour planes go through the same block path, plane by plane.
        Bytes planes;
        // Three identical planes under Planar Configuration 1; each plane must match the
        // monochrome result.
        for (int s = 0; s < 3; ++s) planes.insert(planes.end(), px.begin(), px.end());
        Result colour = read(image(mono(R, C, 16, {{0x0028, 0x0002, "3"}, {0x0028, 0x0006, "1"}}), planes));
        for (int s = 0; s < 3; ++s)
            for (int i = 0; i < R * C; ++i) ASSERT_EQ(colour.values[s * R * C + i], r.values[i]);
    }
}

TEST(PixelRead, FramesSelectionAndTruncation) {
    Bytes px;
    // Frame f pixel i stores f * 10 + i, so frame 2 holds 10 to 13.
    for (int f = 0; f < 3; ++f)
        for (int i = 0; i < 4; ++i) px.push_back(static_cast<std::uint8_t>(f * 10 + i));
    auto tags = mono(2, 2, 8, {{0x0028, 0x0008, "3"}});
    Result all = read(image(tags, px));
    EXPECT_EQ(all.attrs.dim, (std::vector<int>{2, 2, 3}));
    EXPECT_EQ(all.attrs.frames, 3);
    // Each 2 x 2 frame stored row-major as a, b, c, d comes back column-major as a, c, b, d.
    EXPECT_EQ(all.values, (std::vector<double>{0, 2, 1, 3, 10, 12, 11, 13, 20, 22, 21, 23}));
    // A single frame drops the frame dimension and reports 1 frame.
    Result second = read(image(tags, px), 2);
    EXPECT_EQ(second.attrs.dim, (std::vector<int>{2, 2}));
    EXPECT_EQ(second.attrs.frames, 1);
    EXPECT_EQ(second.values, (std::vector<double>{10, 12, 11, 13}));
    // A negative frame number gives all 12 values, like frame 0.
    EXPECT_EQ(read(image(tags, px), -4).values.size(), 12u);
    EXPECT_EQ(error_of([&] { read(image(tags, px), 4); }), "Requested frame 4 exceeds NumberOfFrames (3)");

    // One byte short: the last pixel is 0, or the intercept when rescaled.
    px.pop_back();
    tags.push_back({0x0028, 0x1052, "-7"});
    EXPECT_EQ(read(image(tags, px)).values.back(), 0);
    // With intercept -7 and slope 1, frame 3's 20, 22, 21 become 13, 15, 14, and the missing pixel
    // becomes -7.
    EXPECT_EQ(read(image(tags, px), 3, true).values, (std::vector<double>{13, 15, 14, -7}));
    // A frame wholly missing reads as zeros.
    px.resize(4);
    EXPECT_EQ(read(image(tags, px), 3).values, (std::vector<double>{0, 0, 0, 0}));
}

TEST(PixelRead, ParametersAndAttributes) {
    // Window Center "40\400" takes its first value. Leading spaces before 350 are accepted. A
    // trailing backslash in Pixel Spacing adds no third value. "3e1" reads as 30.
    auto tags = mono(1, 1, 16,
                     {{0x0028, 0x1050, "40\\400"},
                      {0x0028, 0x1051, "  350"},
                      {0x0028, 0x0030, "0.5\\0.25\\"},
                      {0x0020, 0x0032, "-10\\2.5\\3e1"},
                      {0x0020, 0x0013, "7"},
                      {0x0028, 0x1052, "-1024"},
                      {0x0028, 0x1053, "2"},
                      {0x0008, 0x0060, "CT"},
                      {0x0028, 0x0004, ""},
                      {0x0028, 0x0100, "8", 1}});  // nested: does not count
    // 1000 x 2 - 1024 = 976. Bits Allocated stays 16 despite the nested 8, and Bits Stored
    // defaults to it.
    Result r = read(image(tags, le16({1000})), 0, true);
    EXPECT_EQ(r.values, (std::vector<double>{976}));
    EXPECT_EQ(*r.attrs.window_center, 40);
    EXPECT_EQ(*r.attrs.window_width, 350);
    EXPECT_EQ(r.attrs.pixel_spacing, (std::vector<double>{0.5, 0.25}));
    EXPECT_EQ(r.attrs.image_position, (std::vector<double>{-10, 2.5, 30}));
    EXPECT_EQ(*r.attrs.instance_number, 7);
    EXPECT_FALSE(r.attrs.slice_thickness.has_value());
    // An empty Photometric Interpretation is kept as empty, not replaced by the default.
    EXPECT_EQ(r.attrs.photometric, "");
    EXPECT_EQ(r.attrs.modality, "CT");
    EXPECT_EQ(r.attrs.bits_allocated, 16);
    EXPECT_EQ(r.attrs.bits_stored, 16);

    // Defaults, and the first top-level occurrence wins.
    r = read(image({{0x0028, 0x0010, "1"}, {0x0028, 0x0011, "1"}, {0x0028, 0x0011, "5"}}, le16({3})));
    EXPECT_EQ(r.attrs.columns, 1);
    EXPECT_EQ(r.attrs.photometric, "MONOCHROME2");
    EXPECT_EQ(r.attrs.modality, "OT");
    EXPECT_FALSE(r.attrs.window_center.has_value());
    EXPECT_FALSE(r.attrs.instance_number.has_value());
    EXPECT_TRUE(r.attrs.pixel_spacing.empty());

    // The C++ literal is 1\\2, an empty value between two backslashes, which is refused, unlike
    // the trailing empty value above.
    EXPECT_EQ(error_of([&] { read(image(mono(1, 1, 16, {{0x0028, 0x0030, "1\\\\2"}}), le16({1}))); }), "stod");
    EXPECT_EQ(error_of([&] { read(image(mono(1, 1, 16, {{0x0028, 0x1050, "abc"}}), le16({1}))); }), "stod");
    // A non-numeric Rows and a Rows too large for an int are both refused.
    EXPECT_EQ(error_of([&] { read(image({{0x0028, 0x0010, "x"}}, le16({1}))); }), "stoi");
    EXPECT_EQ(error_of([&] { read(image({{0x0028, 0x0010, "99999999999"}}, le16({1}))); }), "stoi");
}

TEST(PixelRead, RefusalsAndTheirOrder) {
    // Rows is missing, and the dimension check fails before pixel data is considered.
    EXPECT_EQ(error_of([&] { read(image({{0x0028, 0x0011, "2"}}, le16({1}))); }),
              "DICOM file does not contain valid image dimensions (Rows/Columns): mem.dcm");
    // Empty pixel bytes in a native file are reported as no pixel data.
    EXPECT_EQ(error_of([&] { read(image(mono(1, 1, 16), {})); }), "No pixel data (7FE0,0010) found in DICOM file: mem.dcm");
    DcmParsedFile jpeg = image(mono(1, 1, 8), {});
    jpeg.encapsulated = true;
    jpeg.transfer_syntax = "1.2.840.10008.1.2.4.50";
    jpeg.fragments.push_back(Bytes(100, 1));
    // A syntax without a decoder is named; a decodable one with a bad
    // fragment names the frame.
    DcmParsedFile mpeg = jpeg;
    mpeg.transfer_syntax = "1.2.840.10008.1.2.4.100";
    EXPECT_EQ(error_of([&] { read(mpeg); }),
              "Cannot decode pixel data in transfer syntax 1.2.840.10008.1.2.4.100 (MPEG2 Main Profile / Main Level): "
              "mem.dcm");
    EXPECT_EQ(error_of([&] { read(jpeg); }),
              "Cannot decode frame 1 of DICOM file mem.dcm (1.2.840.10008.1.2.4.50 (JPEG Baseline (Process 1))): "
              "no JPEG start of image marker");
    // RLE with no fragments at all reads as having no pixel data.
    DcmParsedFile rle = jpeg;
    rle.transfer_syntax = quandor::kRleLosslessUid;
    rle.fragments.clear();
    EXPECT_EQ(error_of([&] { read(rle); }), "No pixel data (7FE0,0010) found in DICOM file: mem.dcm");
    // A damaged fragment of a frame not asked for is still refused.
    rle.fragments = {quandor::encode_rle_frame(Bytes{5}.data(), 1, 1, 1), Bytes(10, 0)};
    rle.elements.push_back({});
    rle.elements.back().group = 0x0028;
    rle.elements.back().element = 0x0008;
    rle.elements.back().value = "2";
    EXPECT_EQ(error_of([&] { read(rle, 1); }), "Invalid DICOM RLE fragment: header shorter than 64 bytes");
}

// Each case must be refused before the allocator is called, so allocations stays 0.
TEST(PixelRead, DeclaredSizesAreCheckedBeforeAllocating) {
    const std::string too_big = "Image dimensions declare more values than can be returned "
                                "(Rows x Columns x Samples per Pixel x Frames): mem.dcm";
    const std::string sparse = "Image dimensions declare far more pixel data than the file holds: mem.dcm";
    struct Case {
        const char* name;
        std::vector<Tag> tags;
        std::string error;
    } cases[] = {
        {"overflow", mono(2147483647, 2147483647, 16, {{0x0028, 0x0002, "2147483647"}, {0x0028, 0x0008, "2147483647"}}), too_big},
        {"beyond the output limit", mono(65535, 65535, 16, {{0x0028, 0x0008, "2000"}}), too_big},
        {"terabytes from a few bytes", mono(65535, 65535, 16, {{0x0028, 0x0008, "100"}}), sparse},
        {"one large frame from a few bytes", mono(8000, 8000, 16), sparse},
        {"huge Bits Allocated", mono(8000, 8000, 2147483647), sparse},
    };
    for (const auto& c : cases) {
        Result r;
        std::string err = error_of([&] { r = read(image(c.tags, le16({1, 2, 3})), 0, false, std::uint64_t{1} << 40); });
        EXPECT_EQ(err, c.error) << c.name;
        EXPECT_EQ(r.allocations, 0) << c.name;
    }
    // Truncated images of ordinary size still read, missing samples 0.
    Result r = read(image(mono(1000, 1000, 16), le16({1, 2, 3})));
    EXPECT_EQ(r.allocations, 1);
    EXPECT_EQ(r.values.size(), 1000000u);
    EXPECT_EQ(r.values[0], 1);
    EXPECT_EQ(r.values[1000], 2);
    EXPECT_EQ(r.values[1], 0);
    // Half the data present is enough for a large output.
    r = read(image(mono(3000, 4000, 8), Bytes(6000000, 9)));
    EXPECT_EQ(r.values.size(), 12000000u);
}

TEST(PixelRead, RleFramesAreDecodedAsPixelInterleaved) {
    // 16-bit RGB 1 x 2: whatever Planar Configuration says, segments are planes.
    Bytes frame = le16({0x0102, 0x0304, 0x0506, 0x0708, 0x090A, 0x0B0C});
    // Planar Configuration 1 is declared, but the expected output treats the decoded frame as
    // interleaved.
    DcmParsedFile f = image(mono(1, 2, 16, {{0x0028, 0x0002, "3"}, {0x0028, 0x0006, "1"}, {0x0028, 0x0008, "3"}}), {});
    f.encapsulated = true;
    f.transfer_syntax = quandor::kRleLosslessUid;
    Bytes frame2 = frame;
    // Flipping bit 7 of every byte makes frame 2 distinct; its first sample becomes 0x8182.
    for (auto& b : frame2) b ^= 0x80;
    // Four fragments for three frames; the fourth is never returned.
    f.fragments = {quandor::encode_rle_frame(frame.data(), 2, 2, 3), quandor::encode_rle_frame(frame2.data(), 2, 2, 3),
                   quandor::encode_rle_frame(frame.data(), 2, 2, 3), quandor::encode_rle_frame(frame.data(), 2, 2, 3)};
    // Dimensions are rows, columns, samples, frames.
    Result r = read(f);
    EXPECT_EQ(r.attrs.dim, (std::vector<int>{1, 2, 3, 3}));
    // Column-major per sample: both pixels' first samples, then both second samples, then both
    // third.
    EXPECT_EQ(std::vector<double>(r.values.begin(), r.values.begin() + 6),
              (std::vector<double>{0x0102, 0x0708, 0x0304, 0x090A, 0x0506, 0x0B0C}));
    Result second = read(f, 2);
    EXPECT_EQ(second.values[0], 0x8182);
    // Fewer fragments than frames: the missing frames read as zeros.
    f.fragments.resize(1);
    // With one fragment left, frame 3 has no fragment and reads as zeros.
    EXPECT_EQ(read(f, 3).values, std::vector<double>(6, 0));
    // A tiny fragment cannot stand for a huge frame.
    f.elements[0].value = "20000";
    f.elements[1].value = "20000";
    EXPECT_EQ(error_of([&] { read(f, 1); }), "Image dimensions declare far more pixel data than the file holds: mem.dcm");
}

// ---- transcoding -----------------------------------------------------------

TEST(Transcode, CompressFramesAndPartialFrames) {
    // Three 2 x 2 8-bit frames holding 0, 3, 6 and so on up to 33.
    auto tags = mono(2, 2, 8, {{0x0028, 0x0008, "3"}});
    Bytes px(12);
    for (int i = 0; i < 12; ++i) px[i] = static_cast<std::uint8_t>(i * 3);
    DcmParsedFile f = image(tags, px);
    // Compressing empties pixel_data, switches to RLE Lossless and writes one fragment per frame.
    // The third fragment decodes back to bytes 8 to 11.
    quandor::transcode_rle_in_place(f, true, "in.dcm");
    EXPECT_TRUE(f.encapsulated);
    EXPECT_TRUE(f.pixel_data.empty());
    EXPECT_EQ(f.transfer_syntax, quandor::kRleLosslessUid);
    ASSERT_EQ(f.fragments.size(), 3u);
    EXPECT_EQ(quandor::decode_rle_frame(f.fragments[2], 4, 1, 1), Bytes(px.begin() + 8, px.end()));

    // Two whole frames of three: two fragments. Extra bytes past the frames
    // the image declares are not pixels.
    f = image(tags, Bytes(px.begin(), px.begin() + 8));
    quandor::transcode_rle_in_place(f, true, "in.dcm");
    EXPECT_EQ(f.fragments.size(), 2u);
    // Without Number of Frames the image is one frame, so the remaining 8 bytes are dropped.
    f = image(mono(2, 2, 8), px);
    quandor::transcode_rle_in_place(f, true, "in.dcm");
    EXPECT_EQ(f.fragments.size(), 1u);

    // A partial frame keeps its stored pixels, zero padded.
    f = image(tags, Bytes(px.begin(), px.begin() + 6));
    quandor::transcode_rle_in_place(f, true, "in.dcm");
    ASSERT_EQ(f.fragments.size(), 2u);
    EXPECT_EQ(quandor::decode_rle_frame(f.fragments[1], 4, 1, 1), (Bytes{12, 15, 0, 0}));

    // A 16-bit sample cut short is no pixel: it stays 0, as the reader shows it.
    f = image(mono(2, 2, 16), Bytes{1, 0, 2, 0, 0x86});
    const std::vector<double> before = read(f).values;
    EXPECT_EQ(before, (std::vector<double>{1, 0, 2, 0}));
    quandor::transcode_rle_in_place(f, true, "in.dcm");
    EXPECT_EQ(read(f).values, before);
}

TEST(Transcode, Refusals) {
    DcmParsedFile jpeg = image(mono(1, 1, 8), {});
    jpeg.encapsulated = true;
    jpeg.transfer_syntax = "1.2.840.10008.1.2.4.50";
    jpeg.fragments.push_back(Bytes(10, 1));
    DcmParsedFile copy = jpeg;
    const std::string bad_frame =
        "Cannot decode frame 1 of DICOM file j.dcm (1.2.840.10008.1.2.4.50 (JPEG Baseline (Process 1))): "
        "no JPEG start of image marker";
    // Compressing another compressed syntax goes through its decoder.
    EXPECT_EQ(error_of([&] { quandor::transcode_rle_in_place(copy, true, "j.dcm"); }), bad_frame);
    copy = jpeg;
    EXPECT_EQ(error_of([&] { quandor::transcode_rle_in_place(copy, false, "j.dcm"); }), bad_frame);
    copy = jpeg;
    // MPEG2 has no decoder, so both directions refuse by syntax name.
    copy.transfer_syntax = "1.2.840.10008.1.2.4.100";
    for (bool compress : {true, false}) {
        DcmParsedFile mpeg = copy;
        EXPECT_EQ(error_of([&] { quandor::transcode_rle_in_place(mpeg, compress, "j.dcm"); }),
                  "Cannot decode pixel data in transfer syntax 1.2.840.10008.1.2.4.100 (MPEG2 Main Profile / Main "
                  "Level): j.dcm");
    }
    copy = image(mono(1, 1, 8), Bytes(1, 7));
    // JPEG Baseline is refused as a target syntax.
    EXPECT_EQ(error_of([&] { quandor::transcode_in_place(copy, "1.2.840.10008.1.2.4.50", "j.dcm"); }),
              "Cannot compress to transfer syntax 1.2.840.10008.1.2.4.50 (JPEG Baseline (Process 1)): j.dcm");

    // 4 bytes per sample x 4 samples = 16 byte planes, one more than the limit. The file is left
    // native.
    DcmParsedFile rgba32 = image(mono(1, 1, 32, {{0x0028, 0x0002, "4"}}), Bytes(16, 1));
    EXPECT_EQ(error_of([&] { quandor::transcode_rle_in_place(rgba32, true, "wide.dcm"); }),
              "Cannot RLE-compress more than 15 byte planes per frame (bytes per sample x samples per pixel): wide.dcm");
    EXPECT_FALSE(rgba32.encapsulated);

    // 1-bit images: eight samples share a byte, which RLE's byte planes
    // cannot keep; both directions refuse, naming the file.
    for (bool compress : {true, false}) {
        // Both directions refuse and leave pixel_data unchanged.
        DcmParsedFile bits = image(mono(4, 4, 1), Bytes(2, 0xA5));
        EXPECT_EQ(error_of([&] { quandor::transcode_rle_in_place(bits, compress, "seg.dcm"); }),
                  std::string(compress ? "Cannot RLE-compress" : "Cannot decompress") +
                      " an image of 1-bit pixel data (Bits Allocated 1): seg.dcm");
        EXPECT_EQ(bits.pixel_data, Bytes(2, 0xA5));
    }

    // An empty Rows value cannot be converted.
    DcmParsedFile empty_rows = image({{0x0028, 0x0010, ""}}, Bytes(4, 1));
    EXPECT_EQ(error_of([&] { quandor::transcode_rle_in_place(empty_rows, true, "e.dcm"); }), "stoi");

    // A partial frame cannot make us reserve gigabytes.
    DcmParsedFile huge = image(mono(60000, 60000, 16), Bytes(100, 1));
    EXPECT_EQ(error_of([&] { quandor::transcode_rle_in_place(huge, true, "h.dcm"); }),
              "Image dimensions declare far more pixel data than the file holds: h.dcm");

    // Nor can a tiny RLE fragment when decompressing.
    DcmParsedFile rle = image(mono(60000, 60000, 16), {});
    rle.path = "r.dcm";
    rle.encapsulated = true;
    rle.transfer_syntax = quandor::kRleLosslessUid;
    rle.fragments.push_back(quandor::encode_rle_frame(Bytes(4, 0).data(), 2, 2, 1));
    EXPECT_EQ(error_of([&] { quandor::transcode_rle_in_place(rle, false, "r.dcm"); }),
              "Image dimensions declare far more pixel data than the file holds: r.dcm");
}

TEST(Transcode, ColourPlanesAndPlanarConfiguration) {
    const int P = 6;
    Bytes interleaved, planar(P * 3);
    for (int i = 0; i < P; ++i)
        for (int s = 0; s < 3; ++s) {
            // Pixel i sample s holds 40 * s + i, written interleaved into one buffer and planar
            // into the other.
            interleaved.push_back(static_cast<std::uint8_t>(40 * s + i));
            planar[s * P + i] = static_cast<std::uint8_t>(40 * s + i);
        }
    auto tags = mono(2, 3, 8, {{0x0028, 0x0002, "3"}});
    DcmParsedFile a = image(tags, interleaved);
    tags.push_back({0x0028, 0x0006, "1"});
    DcmParsedFile b = image(tags, planar);
    quandor::transcode_rle_in_place(a, true, "a");
    quandor::transcode_rle_in_place(b, true, "b");
    // Both layouts compress to identical fragments.
    EXPECT_EQ(a.fragments, b.fragments);
    // After compressing, each file must hold exactly one Planar Configuration record set to 1,
    // including a, whose tags had none.
    for (const DcmParsedFile* f : {&a, &b}) {
        int planar_records = 0;
        for (const auto& r : f->elements) {
            if (r.group == 0x0028 && r.element == 0x0006) {
                ++planar_records;
                EXPECT_EQ(r.value, "1");
            }
        }
        EXPECT_EQ(planar_records, 1);
    }
    // Decompressing gives pixel-interleaved data marked 0, read the same way.
    quandor::transcode_rle_in_place(b, false, "b");
    EXPECT_EQ(b.pixel_data, interleaved);
    EXPECT_EQ(b.transfer_syntax, quandor::kExplicitLittleUid);
    for (const auto& r : b.elements)
        if (r.group == 0x0028 && r.element == 0x0006) EXPECT_EQ(r.value, "0");
    EXPECT_EQ(read(b).values, read(image(mono(2, 3, 8, {{0x0028, 0x0002, "3"}}), interleaved)).values);
}

TEST(Transcode, BigEndianSamplesKeepTheirValues) {
    // Big-endian bytes 01 02 FF 00 are the samples 0x0102 and 0xFF00.
    DcmParsedFile f = image(mono(1, 2, 16), {0x01, 0x02, 0xFF, 0x00});
    f.big_endian = true;
    f.transfer_syntax = "1.2.840.10008.1.2.2";
    const std::vector<double> before = read(f).values;
    DcmParsedFile native = f;
    quandor::transcode_rle_in_place(native, false, "be");
    EXPECT_FALSE(native.big_endian);
    // Decompressing writes the same samples little endian and clears big_endian.
    EXPECT_EQ(native.pixel_data, (Bytes{0x02, 0x01, 0x00, 0xFF}));
    EXPECT_EQ(read(native).values, before);
    quandor::transcode_rle_in_place(f, true, "be");
    EXPECT_EQ(read(f).values, before);

    // Every sample wider than a byte is swapped by its own width: 12 bits in
    // 2 bytes, 24 bits in 3 bytes; 8-bit samples stay as they are.
    struct Width {
        int bits;
        Bytes in, out;
    } widths[] = {{12, {0x0A, 0xBC, 0x01, 0x02}, {0xBC, 0x0A, 0x02, 0x01}},
                  {24, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, {0x03, 0x02, 0x01, 0x06, 0x05, 0x04}},
                  {32, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, {0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05}},
                  {8, {0x01, 0x02}, {0x01, 0x02}}};
    for (const auto& w : widths) {
        for (bool compress : {false, true}) {
            DcmParsedFile be = image(mono(1, 2, w.bits), w.in);
            be.big_endian = true;
            be.transfer_syntax = "1.2.840.10008.1.2.2";
            quandor::transcode_rle_in_place(be, compress, "be");
            // When compressed, the single fragment is decoded as 2 pixels of in.size() / 2 bytes
            // each to compare native order.
            const Bytes native = compress ? quandor::decode_rle_frame(be.fragments.at(0), 2, w.in.size() / 2, 1)
                                          : be.pixel_data;
            EXPECT_EQ(native, w.out) << w.bits << " compress=" << compress;
        }
    }

    // Two Bits Allocated records that disagree: the samples are swapped once,
    // by the width the transcoder encodes with, never twice.
    DcmParsedFile twice = image(mono(1, 1, 16, {{0x0028, 0x0100, "12"}}), {0x0A, 0xBC});
    twice.big_endian = true;
    quandor::transcode_rle_in_place(twice, false, "be");
    EXPECT_EQ(twice.pixel_data, (Bytes{0xBC, 0x0A}));
}

TEST(Transcode, RleWithoutDimensionsIsRefusedNotEmptied) {
    // Decoding with no Rows/Columns would give frames of nothing, and the
    // output would lose the image while reporting success.
    for (const auto& tags : {std::vector<Tag>{{0x0028, 0x0011, "2"}, {0x0028, 0x0100, "8"}},
                             std::vector<Tag>{{0x0028, 0x0010, "0"}, {0x0028, 0x0011, "2"}, {0x0028, 0x0100, "8"}}}) {
        DcmParsedFile rle = image(tags, {});
        rle.encapsulated = true;
        rle.transfer_syntax = quandor::kRleLosslessUid;
        rle.fragments.push_back(quandor::encode_rle_frame(Bytes{1, 2}.data(), 2, 1, 1));
        EXPECT_EQ(error_of([&] { quandor::transcode_rle_in_place(rle, false, "nodims.dcm"); }),
                  "DICOM file does not contain valid image dimensions (Rows/Columns): nodims.dcm");
        // The refusal leaves the file encapsulated.
        EXPECT_TRUE(rle.encapsulated);
    }
    // With no fragment there is nothing to decompress: refused, as a file
    // without pixel data is (a copy would only drop its sequences).
    DcmParsedFile empty = image({{0x0028, 0x0011, "2"}}, {});
    empty.encapsulated = true;
    empty.transfer_syntax = quandor::kRleLosslessUid;
    EXPECT_EQ(error_of([&] { quandor::transcode_rle_in_place(empty, false, "empty.dcm"); }),
              "Cannot decompress DICOM without pixel data: empty.dcm");
    EXPECT_TRUE(empty.encapsulated);
}

TEST(Transcode, PlanarConfigurationIsReadOnlyForColour) {
    // A monochrome image's Planar Configuration means nothing; a text that is
    // not a number does not stop it. For colour it decides the layout.
    DcmParsedFile mono8 = image(mono(1, 2, 8, {{0x0028, 0x0006, "junk"}}), {3, 4});
    // Monochrome ignores the unreadable Planar Configuration, and both bytes survive compression.
    quandor::transcode_rle_in_place(mono8, true, "m");
    EXPECT_EQ(quandor::decode_rle_frame(mono8.fragments.at(0), 2, 1, 1), (Bytes{3, 4}));
    DcmParsedFile rgb = image(mono(1, 1, 8, {{0x0028, 0x0002, "3"}, {0x0028, 0x0006, "junk"}}), {1, 2, 3});
    // With three samples the same text must be converted and fails.
    EXPECT_EQ(error_of([&] { quandor::transcode_rle_in_place(rgb, true, "c"); }), "stoi");
}

TEST(Transcode, AlreadyRleIsLeftAsItIs) {
    DcmParsedFile f = image(mono(1, 1, 8), {});
    f.encapsulated = true;
    f.transfer_syntax = quandor::kRleLosslessUid;
    // Compressing a file already in RLE Lossless keeps its fragments untouched and it stays
    // encapsulated.
    f.fragments = {Bytes(70, 3)};  // not even valid: it is not looked at
    DcmParsedFile before = f;
    quandor::transcode_rle_in_place(f, true, "x");
    EXPECT_EQ(f.fragments, before.fragments);
    EXPECT_TRUE(f.encapsulated);
}

TEST(Transcode, FileRoundTripThroughTheWriter) {
    // A 16-bit 3-frame image written, compressed, decompressed: same values.
    const int R = 5, C = 7, F = 3;
    Bytes px;
    for (int i = 0; i < R * C * F; ++i) {
        // (i * 97) % 4096 keeps every value within the 12 stored bits.
        const unsigned v = (i * 97) % 4096;
        px.push_back(static_cast<std::uint8_t>(v));
        px.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    DcmParsedFile f = image(mono(R, C, 16, {{0x0028, 0x0008, "3"}, {0x0028, 0x0101, "12"}}), px);
    // Every element here is group 0028, so Number of Frames gets IS and the rest get US for the
    // writer.
    for (auto& r : f.elements) r.vr = (r.element == 0x0008) ? "IS" : "US";
    const std::string in = testing::TempDir() + "quandor_pixels_in.dcm";
    const std::string rle = testing::TempDir() + "quandor_pixels_rle.dcm";
    const std::string out = testing::TempDir() + "quandor_pixels_out.dcm";
    // Written, compressed into a second file, then decompressed into a third.
    ASSERT_TRUE(quandor::write_dicom_file(f, in));
    ASSERT_TRUE(quandor::transcode_rle(in, rle, true));
    ASSERT_TRUE(quandor::transcode_rle(rle, out, false));

    auto values = [](const std::string& path, int frame) {
        std::vector<double> v;
        quandor::read_pixel_array(path, frame, false, [&](std::uint64_t n) { v.resize(n); return v.data(); },
                                  std::uint64_t{1} << 40);
        return v;
    };
    const std::vector<double> original = values(in, 0);
    ASSERT_EQ(original.size(), static_cast<std::size_t>(R * C * F));
    EXPECT_EQ(values(rle, 0), original);
    EXPECT_EQ(values(out, 0), original);
    // Frame 2 alone matches the second R x C block of the original values.
    EXPECT_EQ(values(rle, 2), std::vector<double>(original.begin() + R * C, original.begin() + 2 * R * C));
    const DcmParsedFile compressed = quandor::parse_dicom_file(rle, false, 0);
    EXPECT_EQ(compressed.transfer_syntax, quandor::kRleLosslessUid);
    EXPECT_EQ(compressed.fragments.size(), 3u);
    const DcmParsedFile native = quandor::parse_dicom_file(out, false, 0);
    EXPECT_EQ(native.transfer_syntax, quandor::kExplicitLittleUid);
    // The decompressed file's pixel bytes equal the little-endian input exactly.
    EXPECT_EQ(native.pixel_data, px);
    for (const auto& p : {in, rle, out}) std::remove(p.c_str());
}

// ---- opening files for pixel reading ---------------------------------------

namespace {

void put16(Bytes& b, unsigned v, bool big = false) {
    // big puts the high byte first.
    if (big) {
        b.push_back(static_cast<std::uint8_t>(v >> 8));
        b.push_back(static_cast<std::uint8_t>(v));
    } else {
        b.push_back(static_cast<std::uint8_t>(v));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
    }
}
void put32(Bytes& b, std::uint32_t v, bool big = false) {
    // big writes the high half first, each half by put16.
    if (big) {
        put16(b, v >> 16, true);
        put16(b, v & 0xFFFF, true);
    } else {
        put16(b, v & 0xFFFF);
        put16(b, v >> 16);
    }
}
// One element: "explicit", "implicit" or "big" (explicit big endian).
Bytes elem(unsigned group, unsigned element, const std::string& vr, const Bytes& value, const std::string& enc,
           std::uint32_t length = 0xFFFFFFFE) {
    // Group 0002 is always written little endian, even in a big-endian body.
    const bool big = enc == "big" && group != 2;
    // The default 0xFFFFFFFE means the value's own size. Callers pass 0xFFFFFFFF for an undefined
    // length, or a larger length than the value, as in the truncated case.
    const std::uint32_t len = length == 0xFFFFFFFE ? static_cast<std::uint32_t>(value.size()) : length;
    Bytes b;
    put16(b, group, big);
    put16(b, element, big);
    // Implicit VR: tag, then a 4-byte length, no VR.
    if (enc == "implicit" && group != 2) {
        put32(b, len, big);
    } else if (vr == "OB" || vr == "OW" || vr == "SQ") {
        b.insert(b.end(), vr.begin(), vr.end());
        put16(b, 0);
        put32(b, len, big);
    } else {
        // Other VRs: VR, then a 2-byte length.
        b.insert(b.end(), vr.begin(), vr.end());
        put16(b, len, big);
    }
    b.insert(b.end(), value.begin(), value.end());
    return b;
}
Bytes text(std::string s) {
    // Odd-length text is padded with a NUL to an even length.
    if (s.size() % 2) s.push_back('\0');
    return Bytes(s.begin(), s.end());
}
Bytes file_bytes(const std::string& ts, const std::string& enc, const Bytes& body, bool preamble = true) {
    Bytes meta = elem(2, 0x10, "UI", text(ts), "explicit");
    Bytes out;
    // A 128-byte zero preamble followed by DICM.
    if (preamble) {
        out.assign(128, 0);
        out.insert(out.end(), {'D', 'I', 'C', 'M'});
    }
    Bytes gl;
    // The group length value is the byte count of the transfer syntax element that follows it.
    put32(gl, static_cast<std::uint32_t>(meta.size()));
    Bytes g = elem(2, 0, "UL", gl, "explicit");
    out.insert(out.end(), g.begin(), g.end());
    out.insert(out.end(), meta.begin(), meta.end());
    out.insert(out.end(), body.begin(), body.end());
    (void)enc;
    return out;
}
std::string write_temp(const Bytes& b, const std::string& name) {
    const std::string path = testing::TempDir() + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    // Empty data leaves an empty file.
    if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
    return path;
}
Bytes us(unsigned v, bool big = false) {
    Bytes b;
    put16(b, v, big);
    return b;
}
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

namespace {

// (0088,0200) Icon Image Sequence with one item holding a 2 x 2 8-bit icon.
Bytes icon_sequence(bool undefined) {
    // Rows 2, Columns 2 and 4 bytes of OB pixel data inside the item.
    Bytes content = concat({elem(0x0028, 0x0010, "US", us(2), "explicit"), elem(0x0028, 0x0011, "US", us(2), "explicit"),
                            elem(0x7FE0, 0x0010, "OB", Bytes{9, 9, 9, 9}, "explicit")});
    Bytes item;
    put16(item, 0xFFFE);
    put16(item, 0xE000);
    // A defined item length, or 0xFFFFFFFF closed by an item delimiter (FFFE,E00D).
    put32(item, undefined ? 0xFFFFFFFFu : static_cast<std::uint32_t>(content.size()));
    item.insert(item.end(), content.begin(), content.end());
    if (undefined) {
        put16(item, 0xFFFE);
        put16(item, 0xE00D);
        put32(item, 0);
    }
    // The sequence is undefined length and closed by (FFFE,E0DD), or its length defaults to the
    // item's size.
    Bytes out = elem(0x0088, 0x0200, "SQ", item, "explicit", undefined ? 0xFFFFFFFFu : 0xFFFFFFFEu);
    if (undefined) {
        put16(out, 0xFFFE);
        put16(out, 0xE0DD);
        put32(out, 0);
    }
    return out;
}

}  // namespace

TEST(PixelFile, SameRecordsAndPixelsAsAFullParse) {
    // 8 x 8 16-bit pixels need 128 bytes, each holding i * 7.
    Bytes px(64 * 2);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 7);
    Bytes px2(px.rbegin(), px.rend());
    // Rows 8, Columns 8, Bits Allocated 16 in the requested encoding.
    auto head = [](const std::string& enc) {
        const bool big = enc == "big";
        return concat({elem(0x0028, 0x0010, "US", us(8, big), enc), elem(0x0028, 0x0011, "US", us(8, big), enc),
                       elem(0x0028, 0x0100, "US", us(16, big), enc)});
    };
    Bytes fragment_items;
    // An empty item followed by items of 10 and 6 bytes.
    for (const Bytes& item : {Bytes{}, Bytes(10, 1), Bytes(6, 2)}) {
        Bytes it;
        put16(it, 0xFFFE);
        put16(it, 0xE000);
        put32(it, static_cast<std::uint32_t>(item.size()));
        it.insert(it.end(), item.begin(), item.end());
        fragment_items.insert(fragment_items.end(), it.begin(), it.end());
    }
    // Sequence delimitation item closing the encapsulated pixel data.
    Bytes delimiter;
    put16(delimiter, 0xFFFE);
    put16(delimiter, 0xE0DD);
    put32(delimiter, 0);
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"explicit little endian", file_bytes("1.2.840.10008.1.2.1", "explicit",
                                              concat({head("explicit"), elem(0x7FE0, 0x0010, "OW", px, "explicit")}))},
        {"implicit", file_bytes("1.2.840.10008.1.2", "implicit",
                                concat({head("implicit"), elem(0x7FE0, 0x0010, "OW", px, "implicit")}))},
        {"big endian", file_bytes("1.2.840.10008.1.2.2", "big",
                                  concat({head("big"), elem(0x7FE0, 0x0010, "OW", px, "big")}))},
        {"trailing elements", file_bytes("1.2.840.10008.1.2.1", "explicit",
                                         concat({head("explicit"), elem(0x7FE0, 0x0010, "OW", px, "explicit"),
                                                 elem(0x0028, 0x1052, "DS", text("-5"), "explicit"),
                                                 elem(0xFFFC, 0xFFFC, "OB", Bytes(8, 0), "explicit")}))},
        // An icon image inside a sequence is an ordinary nested element; the
        // image's own pixel data is the top-level one, before or after it.
        {"icon image sequence", file_bytes("1.2.840.10008.1.2.1", "explicit",
                                           concat({head("explicit"), icon_sequence(false),
                                                   elem(0x7FE0, 0x0010, "OW", px, "explicit"), icon_sequence(true)}))},
        {"second pixel data wins", file_bytes("1.2.840.10008.1.2.1", "explicit",
                                              concat({head("explicit"), elem(0x7FE0, 0x0010, "OW", px, "explicit"),
                                                      elem(0x7FE0, 0x0010, "OW", px2, "explicit")}))},
        {"truncated", file_bytes("1.2.840.10008.1.2.1", "explicit",
                                 concat({head("explicit"), elem(0x7FE0, 0x0010, "OW", Bytes(px.begin(), px.begin() + 33),
                                                                "explicit", 128)}))},
        {"encapsulated", file_bytes("1.2.840.10008.1.2.5", "explicit",
                                    concat({head("explicit"), elem(0x7FE0, 0x0010, "OB", {}, "explicit", 0xFFFFFFFF),
                                            fragment_items, delimiter}))},
        {"encapsulated, then more elements",
         file_bytes("1.2.840.10008.1.2.5", "explicit",
                    concat({head("explicit"), elem(0x7FE0, 0x0010, "OB", {}, "explicit", 0xFFFFFFFF), fragment_items,
                            delimiter, elem(0x0028, 0x1052, "DS", text("-5"), "explicit"),
                            elem(0x7FE0, 0x0010, "OB", {}, "explicit", 0xFFFFFFFF), fragment_items, delimiter}))},
        {"encapsulated, cut short", file_bytes("1.2.840.10008.1.2.5", "explicit",
                                               concat({head("explicit"),
                                                       elem(0x7FE0, 0x0010, "OB", {}, "explicit", 0xFFFFFFFF),
                                                       Bytes(fragment_items.begin(), fragment_items.end() - 3)}))},
        {"no pixel data", file_bytes("1.2.840.10008.1.2.1", "explicit", head("explicit"))},
        {"bare implicit dataset", concat({elem(0x0008, 0x0060, "CS", text("OT"), "implicit"), head("implicit"),
                                          elem(0x7FE0, 0x0010, "OW", px, "implicit")})},
    };
    // Numbers each case's temporary file.
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = write_temp(c.bytes, "quandor_pixel_file_" + std::to_string(n++) + ".dcm");
        // The full parse is the reference; every record field, fragment and native pixel byte of
        // the opened file must match it.
        const DcmParsedFile full = quandor::parse_dicom_file(path, false, 1);
        const quandor::DcmPixelFile opened = quandor::open_pixel_file(path);
        ASSERT_EQ(opened.file.elements.size(), full.elements.size()) << c.name;
        for (std::size_t i = 0; i < full.elements.size(); ++i) {
            const auto& a = opened.file.elements[i];
            const auto& b = full.elements[i];
            EXPECT_EQ(a.group, b.group) << c.name;
            EXPECT_EQ(a.element, b.element) << c.name;
            EXPECT_EQ(a.value, b.value) << c.name;
            EXPECT_EQ(a.length, b.length) << c.name << " " << i;
            EXPECT_EQ(a.depth, b.depth) << c.name;
            EXPECT_EQ(a.vr, b.vr) << c.name << " " << i;
            EXPECT_EQ(a.name, b.name) << c.name << " " << i;
            EXPECT_EQ(a.keyword, b.keyword) << c.name << " " << i;
            EXPECT_EQ(a.vm, b.vm) << c.name << " " << i;
            EXPECT_EQ(a.raw_value, b.raw_value) << c.name << " " << i;
            // Each parse's sequence_path is asked about the other parse's record, so the records
            // must also be interchangeable between the two.
            EXPECT_EQ(full.sequence_path(a), opened.file.sequence_path(b)) << c.name << " " << i;
        }
        EXPECT_EQ(opened.file.transfer_syntax, full.transfer_syntax) << c.name;
        EXPECT_EQ(opened.file.big_endian, full.big_endian) << c.name;
        EXPECT_EQ(opened.file.encapsulated, full.encapsulated) << c.name;
        EXPECT_EQ(opened.file.has_preamble, full.has_preamble) << c.name;
        std::vector<Bytes> fragments;
        // Fragments are data pointer and size pairs and are copied into vectors to compare.
        for (const auto& v : opened.fragments) fragments.emplace_back(v.data, v.data + v.size);
        EXPECT_EQ(fragments, full.fragments) << c.name;
        EXPECT_EQ(Bytes(opened.native, opened.native + opened.native_size), full.pixel_data) << c.name;
        std::remove(path.c_str());
    }
}

TEST(PixelFile, OpeningErrorsMatchTheReader) {
    const std::string dir = testing::TempDir();
    const std::string missing = dir + "quandor_no_such_file.dcm";
    const std::string small = write_temp(Bytes(7, 8), "quandor_small.dcm");
    const std::string other = write_temp(Bytes(200, 0x10), "quandor_other.dcm");
    // A missing path, 7 bytes, 200 bytes with no DICOM layout, and a directory.
    for (const std::string& path : {missing, small, other, dir}) {
        std::string expected, got;
        try {
            quandor::parse_dicom_file(path, false, 1);
        } catch (const DcmError& e) {
            expected = e.what();
        }
        got = error_of([&] { quandor::open_pixel_file(path); });
        // Guards against both calls succeeding, which would make the equality meaningless.
        EXPECT_FALSE(expected.empty()) << path;
        EXPECT_EQ(got, expected) << path;
    }
    // Only the two written files are removed; the missing path and the directory were never
    // created.
    std::remove(small.c_str());
    std::remove(other.c_str());
}

TEST(PixelRobustness, MutatedFilesNeverCrashOrOverreach) {
    // Valid native and RLE images, then random byte damage: every outcome is
    // a result or a DcmError, under the sanitizers.
    Bytes px(6 * 5 * 2);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 13);
    // One frame is 5 x 3 pixels of 2 bytes, 30 bytes, so px holds the 2 declared frames.
    auto head = concat({elem(0x0028, 0x0002, "US", us(1), "explicit"), elem(0x0028, 0x0008, "IS", text("2"), "explicit"),
                        elem(0x0028, 0x0010, "US", us(5), "explicit"), elem(0x0028, 0x0011, "US", us(3), "explicit"),
                        elem(0x0028, 0x0100, "US", us(16), "explicit"), elem(0x0028, 0x0101, "US", us(12), "explicit")});
    Bytes fragments;
    for (int f = 0; f < 3; ++f) {
        // An empty first item, then one RLE fragment per 30-byte frame.
        Bytes frag = f == 0 ? Bytes{} : quandor::encode_rle_frame(px.data() + (f - 1) * 30, 15, 2, 1);
        Bytes it;
        put16(it, 0xFFFE);
        put16(it, 0xE000);
        put32(it, static_cast<std::uint32_t>(frag.size()));
        it.insert(it.end(), frag.begin(), frag.end());
        fragments.insert(fragments.end(), it.begin(), it.end());
    }
    const Bytes seeds[] = {
        file_bytes("1.2.840.10008.1.2.1", "explicit", concat({head, elem(0x7FE0, 0x0010, "OW", px, "explicit")})),
        file_bytes("1.2.840.10008.1.2.5", "explicit",
                   concat({head, elem(0x7FE0, 0x0010, "OB", {}, "explicit", 0xFFFFFFFF), fragments})),
    };
    // A fixed seed makes the same damage every run.
    std::mt19937 rng(11);
    int results = 0;
    for (int round = 0; round < 4000; ++round) {
        Bytes b = seeds[round % 2];
        const int hits = 1 + rng() % 6;
        // Offsets start at 132, past the 128-byte preamble and DICM, and each round damages 1 to 6
        // bytes.
        for (int h = 0; h < hits; ++h) b[132 + rng() % (b.size() - 132)] = static_cast<std::uint8_t>(rng());
        DcmParsedFile parsed;
        try {
            quandor::DcmParseOptions opt;
            opt.stop_at_pixel_data = false;
            opt.max_depth = 1;
            // Files the parser refuses are skipped; only parseable damage reaches the reader and
            // transcoder.
            parsed = quandor::parse_dicom_buffer(b.data(), b.size(), "fuzz.dcm", opt);
        } catch (const DcmError&) {
            continue;
        }
        for (int frame : {0, 1, 2}) {
            try {
                // Frames 0, 1 and 2, rescaled only for frame 1, capped at 2^22 values.
                read(parsed, frame, frame == 1, std::uint64_t{1} << 22);
                ++results;
            } catch (const DcmError&) {
            }
        }
        try {
            DcmParsedFile copy = parsed;
            // Rounds 0 and 1 of every four compress, one per seed; rounds 2 and 3 decompress.
            quandor::transcode_rle_in_place(copy, round % 4 < 2, "fuzz.dcm");
        } catch (const DcmError&) {
        }
    }
    // Up to 12,000 reads can run, and more than 1000 must produce a result.
    EXPECT_GT(results, 1000);  // most damage still leaves a readable image
}
