// Codecs: lossless round trips through each library and our lossless JPEG,
// lossy JPEG within a tight bound, hostile streams, frames over several
// fragments and offset tables, deflated datasets and transcoding.
#include <gtest/gtest.h>

#include <charls/charls.h>
#include <jpeglib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/frames.h"
#include "codec/inflate.h"
#include "dataset/dataset.h"
#include "common/error.h"
#include "pixel/pixels.h"
#include "pixel/transcode.h"
#include "writer/writer.h"

using namespace quandor;
using Bytes = std::vector<std::uint8_t>;

namespace {

DcmFrameLayout spec_of(std::uint32_t rows, std::uint32_t cols, int samples, int bits, std::string photometric = "") {
    DcmFrameLayout s;
    s.rows = rows;
    s.columns = cols;
    s.samples = samples;
    s.bytes = bits <= 8 ? 1 : 2;
    s.bits_stored = bits;
    s.photometric = photometric.empty() ? (samples == 3 ? "RGB" : "MONOCHROME2") : photometric;
    return s;
}

// A smooth picture with noise of `noise` bits on top, so that predictors,
// long Huffman codes and colour all get exercised.
Bytes picture(const DcmFrameLayout& s, unsigned seed, int noise) {
    // The fixed seed gives the same noise on every run, so a failing case can be reproduced with
    // the very same pixels.
    std::mt19937 rng(seed);
    // The largest stored value: for 12 bits stored this is 4095, and every sample is masked to it
    // so that nothing spills above Bits Stored.
    const std::uint32_t max = (1u << s.bits_stored) - 1;
    Bytes out(s.frame_bytes());
    for (std::uint32_t y = 0; y < s.rows; ++y)
        for (std::uint32_t x = 0; x < s.columns; ++x)
            for (int c = 0; c < s.samples; ++c) {
                // A ramp whose step grows with precision: for 12 bits the factor is 4095/256+1 =
                // 16, so x=1, y=0, c=0 gives 37*16 = 592. The mask wraps large values, which adds
                // sharp edges. The c*1000 term keeps the colour components apart.
                std::uint32_t v = static_cast<std::uint32_t>((x * 37 + y * 11 + c * 1000) * (max / 256 + 1)) & max;
                // XOR with the low `noise` bits of a random number. Zero leaves the ramp smooth,
                // and a noise equal to Bits Stored makes every bit random.
                if (noise > 0) v = (v ^ (rng() & ((1u << noise) - 1))) & max;
                // Samples are interleaved: all components of a pixel lie together, rows follow one
                // another, and each sample takes s.bytes bytes.
                const std::size_t at = ((static_cast<std::size_t>(y) * s.columns + x) * s.samples + c) * s.bytes;
                out[at] = static_cast<std::uint8_t>(v);
                // With two bytes per sample the low byte comes first, then the high byte.
                if (s.bytes == 2) out[at + 1] = static_cast<std::uint8_t>(v >> 8);
            }
    return out;
}

Bytes decode(DcmCodec codec, const Bytes& stream, const DcmFrameLayout& s) {
    // The buffer is prefilled with 0xAB instead of zeros, so any byte the decoder fails to write
    // makes the comparison fail rather than match by chance.
    Bytes out(s.frame_bytes(), 0xAB);
    decode_frame(codec, stream.data(), stream.size(), s, out.data());
    return out;
}

// Returns the message of a DcmCodecError, or "(no error)" when f returns normally. Exceptions of
// other types pass through and fail the test.
std::string codec_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const DcmCodecError& e) {
        return e.what();
    }
    return "(no error)";
}

// 8-bit JPEG made with libjpeg-turbo itself, as other toolkits make them.
Bytes libjpeg_encode(const Bytes& pixels, const DcmFrameLayout& s, bool ycbcr, bool subsample) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    // The error manager has to be set before jpeg_create_compress. libjpeg's standard manager ends
    // the process on a fatal error instead of throwing.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // libjpeg allocates the output buffer itself and sets buffer and size when compression
    // finishes. The buffer is released with std::free below.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = s.columns;
    cinfo.image_height = s.rows;
    cinfo.input_components = s.samples;
    // in_color_space must be set before jpeg_set_defaults, which reads it to pick the stored
    // colour space (YCbCr for RGB input).
    cinfo.in_color_space = s.samples == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    // Keeps the three components as RGB with no colour transform, for the case whose Photometric
    // Interpretation is RGB.
    if (s.samples == 3 && !ycbcr) jpeg_set_colorspace(&cinfo, JCS_RGB);
    // The defaults sample luma at a higher factor than chroma. Setting every factor to 1 stores
    // each component at full resolution.
    if (s.samples == 3 && !subsample) {
        for (int c = 0; c < 3; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    }
    // Quality 100 keeps the loss small. The TRUE keeps the quantisation tables within baseline
    // limits.
    jpeg_set_quality(&cinfo, 100, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        // Each row holds columns*samples bytes, since the input has one byte per sample. The
        // const_cast is needed only because libjpeg's row type is non-const.
        JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + cinfo.next_scanline * s.columns * s.samples);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    // The bytes are copied into a vector before the library buffer is freed.
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    jpeg_destroy_compress(&cinfo);
    return out;
}

// Walks the length of `a`, so `b` must be at least as long. The result is the largest difference
// between any two matching bytes.
int max_abs_diff(const Bytes& a, const Bytes& b) {
    int worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

}  // namespace

TEST(JpegLossless, EveryPredictorPrecisionAndComponentCountRoundTrips) {
    // Two bits is the lowest precision tried. The frame size of 13x17 is odd in both directions,
    // so no row or column count is a multiple of anything.
    for (int bits : {2, 8, 12, 16}) {
        for (int samples : {1, 3}) {
            const DcmFrameLayout s = spec_of(13, 17, samples, bits);
            // Noise is capped at 9 bits: with 2 or 8 bits stored every bit is random, while at 12
            // and 16 bits the ramp still shows through.
            const Bytes pixels = picture(s, bits * 10 + samples, std::min(bits, 9));
            for (int predictor = 1; predictor <= 7; ++predictor) {
                const Bytes stream = encode_jpeg_lossless(pixels.data(), s, predictor);
                // 0xC3 is the start-of-frame marker of lossless Huffman JPEG, so the stream must
                // be declared lossless.
                EXPECT_EQ(jpeg_sof_marker(stream.data(), stream.size()), 0xC3);
                EXPECT_EQ(decode(DcmCodec::JpegLossless, stream, s), pixels)
                    << bits << " bits, " << samples << " samples, predictor " << predictor;
            }
        }
    }
    // Full-range noise makes differences of every size, codes up to 16 bits.
    const DcmFrameLayout s = spec_of(32, 32, 1, 16);
    // Noise of all 16 bits makes differences of every size, so every Huffman code length gets
    // used.
    const Bytes noise = picture(s, 7, 16);
    EXPECT_EQ(decode(DcmCodec::JpegLossless, encode_jpeg_lossless(noise.data(), s, 1), s), noise);
}

TEST(JpegLossless, RestartIntervalsAndPointTransform) {
    const DcmFrameLayout s = spec_of(20, 9, 3, 12);
    const Bytes pixels = picture(s, 3, 6);
    for (int rows : {1, 3, 7}) {
        // The arguments after the predictor are the point transform (0 here) and the restart
        // interval in rows. An interval of 7 does not divide the 20 rows, so the last interval is
        // short.
        EXPECT_EQ(decode(DcmCodec::JpegLossless, encode_jpeg_lossless(pixels.data(), s, 6, 0, rows), s), pixels)
            << "restart every " << rows << " rows";
    }
    // A point transform drops low bits: what comes back is the value with
    // them cleared, shifted back into place.
    Bytes expected = pixels;
    // Even indices are the low bytes of 2-byte samples, and point transform 2 clears their two
    // lowest bits: 0x0123 comes back as 0x0120.
    for (std::size_t i = 0; i < expected.size(); i += 2) expected[i] &= 0xFC;
    // Predictor 4 with point transform 2 and a restart every 5 rows.
    EXPECT_EQ(decode(DcmCodec::JpegLossless, encode_jpeg_lossless(pixels.data(), s, 4, 2, 5), s), expected);
}

TEST(JpegLossless, DamagedStreamsFailCleanly) {
    const DcmFrameLayout s = spec_of(16, 16, 1, 12);
    const Bytes pixels = picture(s, 5, 8);
    const Bytes stream = encode_jpeg_lossless(pixels.data(), s, 1, 0, 4);
    // Every cut: an error or a frame, never a read or write out of bounds.
    for (std::size_t cut = 0; cut < stream.size(); ++cut) {
        // Cuts start at zero length, so the empty stream is tried too.
        const Bytes part(stream.begin(), stream.begin() + static_cast<long>(cut));
        // The output is sized to exactly one frame, so any write past the frame leaves this
        // buffer. These loops check nothing themselves: they pass unless decoding crashes or
        // throws something other than DcmCodecError.
        Bytes out(s.frame_bytes());
        try {
            decode_frame(DcmCodec::JpegLossless, part.data(), part.size(), s, out.data());
        } catch (const DcmCodecError&) {
        }
    }
    // Flipped bytes likewise.
    std::mt19937 rng(11);
    // Each of the 300 rounds overwrites one random byte with a random value. That value may equal
    // the original, in which case the stream is left unchanged.
    for (int round = 0; round < 300; ++round) {
        Bytes bad = stream;
        bad[rng() % bad.size()] = static_cast<std::uint8_t>(rng());
        Bytes out(s.frame_bytes());
        try {
            decode_frame(DcmCodec::JpegLossless, bad.data(), bad.size(), s, out.data());
        } catch (const DcmCodecError&) {
        }
    }
    // The layout has 15 columns instead of 16, so the stream header no longer matches.
    EXPECT_EQ(codec_error([&] { decode(DcmCodec::JpegLossless, stream, spec_of(16, 15, 1, 12)); }),
              "JPEG stream does not match Rows, Columns, Samples per Pixel and Bits Allocated");
    // Eight bits instead of 12 changes Bits Allocated from 2 bytes to 1, which the check refuses
    // just the same.
    EXPECT_EQ(codec_error([&] { decode(DcmCodec::JpegLossless, stream, spec_of(16, 16, 1, 8)); }),
              "JPEG stream does not match Rows, Columns, Samples per Pixel and Bits Allocated");
}

// For each case, `bound` is the largest byte difference allowed between the decoded frame and the
// input. The subsampled YBR_FULL_422 case gets the widest bound.
TEST(JpegLossy, BaselineDecodesCloseToTheImageAndColourBecomesRgb) {
    struct Case {
        int samples;
        bool ycbcr, subsample;
        std::string photometric;
        int bound;
    } cases[] = {
        {1, false, false, "MONOCHROME2", 1},
        {3, true, false, "YBR_FULL", 2},
        {3, true, true, "YBR_FULL_422", 4},
        {3, false, false, "RGB", 1},  // RGB stored without a colour transform
    };
    for (const Case& c : cases) {
        // All frames are 24 rows by 40 columns of 8-bit samples. The photometric value is taken
        // from the case, not from the default.
        const DcmFrameLayout s = spec_of(24, 40, c.samples, 8, c.photometric);
        // Smooth, so that chroma subsampling loses little.
        Bytes pixels(s.frame_bytes());
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            // p is the pixel index, with x and y read from a 40-wide row. The largest value is
            // 39*3 + 23*2 + 2*20 = 203, so no sample wraps past 255.
            const std::size_t p = i / c.samples, x = p % 40, y = p / 40;
            pixels[i] = static_cast<std::uint8_t>(x * 3 + y * 2 + (i % c.samples) * 20);
        }
        const Bytes stream = libjpeg_encode(pixels, s, c.ycbcr, c.subsample);
        const Bytes decoded = decode(DcmCodec::JpegBaseline, stream, s);
        // Decoding as baseline must come back within the case's bound, whether or not the stream
        // carries a colour transform or subsampling.
        EXPECT_LE(max_abs_diff(decoded, pixels), c.bound) << c.photometric;
        // Colour always comes back as RGB, whether it was declared YBR or RGB; a single sample
        // stays MONOCHROME2.
        EXPECT_EQ(decoded_photometric(DcmCodec::JpegBaseline, c.photometric, c.samples),
                  c.samples == 3 ? "RGB" : "MONOCHROME2");
    }
    // Extended 12-bit streams need a 12-bit library: refused by name.
    const Bytes twelve = {0xFF, 0xD8, 0xFF, 0xC1, 0x00, 0x0B, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x01, 0x01, 0x11, 0x00};
    // The stream header is decoded as extended JPEG into a 1x1, 12-bit layout, and it must be
    // refused with this message.
    EXPECT_EQ(codec_error([&] { decode(DcmCodec::JpegExtended, twelve, spec_of(1, 1, 1, 12)); }),
              "12-bit lossy JPEG is not supported (the JPEG library here decodes 8-bit samples only)");
    const DcmFrameLayout s = spec_of(24, 40, 1, 8);
    // Noise 0 gives a smooth greyscale picture, which the grid of cuts below is then taken from.
    const Bytes stream = libjpeg_encode(picture(s, 1, 0), s, false, false);
    // 41 columns against a 40-column stream triggers the mismatch error.
    EXPECT_EQ(codec_error([&] { decode(DcmCodec::JpegBaseline, stream, spec_of(24, 41, 1, 8)); }),
              "JPEG stream does not match Rows, Columns, Samples per Pixel and Bits Allocated");
    // Prefixes at every seventh length, starting with the empty one; each must either throw a
    // DcmCodecError or decode.
    for (std::size_t cut = 0; cut < stream.size(); cut += 7) {
        const Bytes part(stream.begin(), stream.begin() + static_cast<long>(cut));
        Bytes out(s.frame_bytes());
        try {
            decode_frame(DcmCodec::JpegBaseline, part.data(), part.size(), s, out.data());
        } catch (const DcmCodecError&) {
        }
    }
}

TEST(JpegLs, LosslessRoundTripsNearLosslessStaysWithinItsBound) {
    for (int bits : {8, 12, 16}) {
        for (int samples : {1, 3}) {
            const DcmFrameLayout s = spec_of(21, 19, samples, bits);
            const Bytes pixels = picture(s, bits + samples, 5);
            // Each precision and component count round-trips through our JPEG-LS encoder and
            // decoder exactly.
            EXPECT_EQ(decode(DcmCodec::JpegLs, encode_frame(DcmCodec::JpegLs, pixels.data(), s), s), pixels)
                << bits << " bits, " << samples << " samples";
        }
    }
    // Made by the library with other options: planar colour, near-lossless.
    const DcmFrameLayout s = spec_of(30, 20, 3, 8);
    const Bytes pixels = picture(s, 9, 4);
    // Planar layout: plane c holds all n = 600 values of component c, built from the interleaved
    // pixels.
    Bytes planar(pixels.size());
    const std::size_t n = 30 * 20;
    for (std::size_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) planar[c * n + i] = pixels[i * 3 + c];
    for (int near : {0, 3}) {
        charls::jpegls_encoder enc;
        // frame_info is width 20, height 30, 8 bits, 3 components. Interleave mode none matches
        // the planar buffer, and near 0 is lossless, while near 3 allows an error of up to 3 per
        // sample.
        enc.frame_info({20, 30, 8, 3}).interleave_mode(charls::interleave_mode::none).near_lossless(near);
        // The destination is sized from the library's estimate, then cut down to the byte count
        // that encode returns.
        Bytes stream(enc.estimated_destination_size());
        enc.destination(stream);
        stream.resize(enc.encode(planar));
        const Bytes decoded = decode(DcmCodec::JpegLs, stream, s);
        // The error bound equals `near`, so near 0 demands an exact match even though the stream
        // is planar while the layout is interleaved.
        EXPECT_LE(max_abs_diff(decoded, pixels), near) << "near " << near;
    }
    const Bytes stream = encode_frame(DcmCodec::JpegLs, pixels.data(), s);
    // A layout of 1 sample against a 3-component stream triggers the mismatch error.
    EXPECT_EQ(codec_error([&] { decode(DcmCodec::JpegLs, stream, spec_of(30, 20, 1, 8)); }),
              "JPEG-LS stream does not match Rows, Columns, Samples per Pixel and Bits Allocated");
    for (std::size_t cut = 0; cut < stream.size(); cut += 5) {
        const Bytes part(stream.begin(), stream.begin() + static_cast<long>(cut));
        Bytes out(s.frame_bytes());
        try {
            decode_frame(DcmCodec::JpegLs, part.data(), part.size(), s, out.data());
        } catch (const DcmCodecError&) {
        }
    }
}

TEST(Jpeg2000, LosslessRoundTripsAndMismatchesAreRefused) {
    struct Case {
        std::uint32_t rows, cols;
        int samples, bits;
    } cases[] = {{1, 1, 1, 8}, {5, 3, 1, 12}, {33, 64, 1, 16}, {17, 9, 3, 8}, {8, 8, 3, 16}};
    for (const Case& c : cases) {
        const DcmFrameLayout s = spec_of(c.rows, c.cols, c.samples, c.bits);
        const Bytes pixels = picture(s, c.rows, 6);
        const Bytes stream = encode_frame(DcmCodec::Jpeg2000, pixels.data(), s);
        EXPECT_EQ(decode(DcmCodec::Jpeg2000, stream, s), pixels) << c.rows << "x" << c.cols << "x" << c.samples;
    }
    // Colour declared YBR_RCT goes through the reversible colour transform
    // (the COD marker's transform byte) and decodes back to the same RGB.
    auto cod_transform = [](const Bytes& stream) {
        // Finds the COD marker (0xFF52). The transform byte sits 8 bytes after the marker start:
        // marker 2, length 2, style 1, progression order 1, layers 2. Bounding the loop by i+10
        // keeps i+8 inside the stream, and -1 means no COD was found.
        for (std::size_t i = 0; i + 10 < stream.size(); ++i) {
            if (stream[i] == 0xFF && stream[i + 1] == 0x52) return int(stream[i + 8]);
        }
        return -1;
    };
    // For JPEG 2000, RGB is stored as YBR_RCT, but JPEG-LS keeps RGB, and YBR_RCT decodes back to
    // RGB.
    EXPECT_EQ(encoded_photometric(DcmCodec::Jpeg2000, "RGB", 3), "YBR_RCT");
    EXPECT_EQ(encoded_photometric(DcmCodec::Jpeg2000, "MONOCHROME2", 1), "MONOCHROME2");
    EXPECT_EQ(encoded_photometric(DcmCodec::JpegLs, "RGB", 3), "RGB");
    EXPECT_EQ(decoded_photometric(DcmCodec::Jpeg2000, "YBR_RCT", 3), "RGB");
    for (int bits : {8, 16}) {
        const DcmFrameLayout rgb = spec_of(19, 23, 3, bits);
        const DcmFrameLayout rct = spec_of(19, 23, 3, bits, "YBR_RCT");
        const Bytes pixels = picture(rgb, 7, 5);
        const Bytes plain = encode_frame(DcmCodec::Jpeg2000, pixels.data(), rgb);
        // Both calls use the same pixels. Only the photometric value of the layout decides whether
        // the colour transform is applied.
        const Bytes transformed = encode_frame(DcmCodec::Jpeg2000, pixels.data(), rct);
        EXPECT_EQ(cod_transform(plain), 0) << bits;
        EXPECT_EQ(cod_transform(transformed), 1) << bits;
        // Decoding with the YBR_RCT layout must give back the original RGB bytes.
        EXPECT_EQ(decode(DcmCodec::Jpeg2000, transformed, rct), pixels) << bits;
    }

    const DcmFrameLayout s = spec_of(16, 16, 1, 12);
    const Bytes stream = encode_frame(DcmCodec::Jpeg2000, picture(s, 2, 4).data(), s);
    // 17 columns against a 16-column stream is refused. The message names only Rows, Columns and
    // Samples per Pixel.
    EXPECT_EQ(codec_error([&] { decode(DcmCodec::Jpeg2000, stream, spec_of(16, 17, 1, 12)); }),
              "stream header does not match Rows, Columns and Samples per Pixel");
    // A tile grid starting far before the image would make the library set
    // up a million tiles from these few bytes: refused before it sees them.
    Bytes grid = {0xFF, 0x4F, 0xFF, 0x51, 0x00, 0x29, 0x00, 0x00};
    // Appends v in big-endian order, most significant byte first.
    auto be32 = [&](std::uint32_t v) {
        for (int k = 3; k >= 0; --k) grid.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    };
    be32(1000016);  // x1
    be32(16);       // y1
    be32(1000000);  // x0
    be32(0);        // y0
    be32(1);        // tile width
    be32(1);        // tile height
    be32(0);        // tile grid origin x
    be32(0);        // tile grid origin y
    grid.insert(grid.end(), {0x00, 0x01, 0x0B, 0x01, 0x01});
    // With tile grid origin 0 and 1x1 tiles, the grid spans from 0 to x1 = 1000016 across, even
    // though the image itself is only 16 wide.
    EXPECT_EQ(codec_error([&] { decode(DcmCodec::Jpeg2000, grid, spec_of(16, 16, 1, 12)); }),
              "JPEG 2000 tile grid does not fit the image");
    // The stream's 12-bit precision does not fit the 1 byte that an 8-bit layout allocates.
    EXPECT_EQ(codec_error([&] { decode(DcmCodec::Jpeg2000, stream, spec_of(16, 16, 1, 8)); }),
              "JPEG 2000 precision exceeds Bits Allocated");
    // Prefixes at every ninth length, starting with the empty one.
    for (std::size_t cut = 0; cut < stream.size(); cut += 9) {
        const Bytes part(stream.begin(), stream.begin() + static_cast<long>(cut));
        Bytes out(s.frame_bytes());
        try {
            decode_frame(DcmCodec::Jpeg2000, part.data(), part.size(), s, out.data());
        } catch (const DcmCodecError&) {
        }
    }
}

TEST(Frames, OffsetTablesMarkersAndCounts) {
    // Fragment offsets count from the first fragment item: 0, then 0+8+4 = 12, then 12+8+4 = 24,
    // then 24+8+6 = 38. Only the first two fragments begin with a start-of-image marker.
    const Bytes soi = {0xFF, 0xD8, 0, 0}, tail = {1, 2, 3, 4, 5, 6};
    // Frame 1 in one fragment, frame 2 in three; items are 8 bytes of header
    // plus their data.
    std::vector<DcmFragmentRef> f = {{soi.data(), 4, 0}, {soi.data(), 4, 12}, {tail.data(), 6, 24}, {tail.data(), 6, 38}};
    // Reduces each located frame to its fragment range, with the end excluded: {0,1} is fragment 0
    // alone.
    auto ranges = [&](const std::vector<std::uint64_t>& offsets, std::uint64_t frames, DcmCodec codec) {
        std::vector<std::pair<std::size_t, std::size_t>> out;
        for (const auto& r : locate_frames(f, offsets, frames, codec)) out.emplace_back(r.first, r.last);
        return out;
    };
    using R = std::vector<std::pair<std::size_t, std::size_t>>;
    // Table entries 0 and 12 start frame 1 at fragment 0 and frame 2 at fragment 1, and frame 2
    // then runs to the end.
    EXPECT_EQ(ranges({0, 12}, 2, DcmCodec::JpegLs), (R{{0, 1}, {1, 4}}));
    // Entry 24 starts frame 2 at a fragment with no marker. The table is followed anyway, so frame
    // 1 takes fragments 0 and 1.
    EXPECT_EQ(ranges({0, 24}, 2, DcmCodec::JpegLs), (R{{0, 2}, {2, 4}}));
    // No table: each start of image opens a frame.
    EXPECT_EQ(ranges({}, 2, DcmCodec::JpegLs), (R{{0, 1}, {1, 4}}));
    // A table that does not fit the fragments is not trusted.
    EXPECT_EQ(ranges({0, 999}, 2, DcmCodec::JpegLs), (R{{0, 1}, {1, 4}}));
    // With one frame, that frame takes all four fragments.
    EXPECT_EQ(ranges({}, 1, DcmCodec::JpegLs), (R{{0, 4}}));
    // With four frames and four fragments, each fragment is a frame, even the two that do not
    // begin with a marker.
    EXPECT_EQ(ranges({}, 4, DcmCodec::JpegLs), (R{{0, 1}, {1, 2}, {2, 3}, {3, 4}}));
    // RLE keeps one fragment per frame.
    EXPECT_EQ(ranges({0, 24}, 2, DcmCodec::Rle), (R{{0, 1}, {1, 2}}));
    // Entries are little-endian, 4 bytes wide here. The 9 bytes hold two whole entries, and the
    // trailing byte is ignored.
    EXPECT_EQ(read_offsets(Bytes{1, 0, 0, 0, 2, 0, 0, 0, 9}.data(), 9, 4), (std::vector<std::uint64_t>{1, 2}));
    // With 8-byte entries, a 1 in the fifth byte gives 1<<32, so the reader keeps the full 64-bit
    // value.
    EXPECT_EQ(read_offsets(Bytes{0, 0, 0, 0, 1, 0, 0, 0}.data(), 8, 8), (std::vector<std::uint64_t>{1ull << 32}));
}

namespace {

// File bytes built here: preamble, meta group, then dataset elements in
// explicit VR little endian.
struct FileBuilder {
    // The file bytes as built so far. meta() resets them, so it must be called before anything
    // else is added.
    Bytes out;
    // Writes 16 bits, low byte first.
    void u16(unsigned v) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    void u32(std::uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    }
    // Writes tag, VR, length and value in explicit VR little endian.
    void element(unsigned g, unsigned e, const char* vr, const Bytes& value) {
        u16(g);
        u16(e);
        out.push_back(static_cast<std::uint8_t>(vr[0]));
        out.push_back(static_cast<std::uint8_t>(vr[1]));
        const std::string v(vr);
        // These VRs take two reserved bytes and a 32-bit length; all others take a 16-bit length.
        if (v == "OB" || v == "OW" || v == "UN" || v == "SQ" || v == "OV" || v == "UT") {
            u16(0);
            u32(static_cast<std::uint32_t>(value.size()));
        } else {
            u16(static_cast<unsigned>(value.size()));
        }
        out.insert(out.end(), value.begin(), value.end());
    }
    void text(unsigned g, unsigned e, const char* vr, std::string s) {
        // Odd-length text is padded to even length: UI with a NUL, other VRs with a space.
        if (s.size() % 2) s.push_back(std::string(vr) == "UI" ? '\0' : ' ');
        element(g, e, vr, Bytes(s.begin(), s.end()));
    }
    void us(unsigned g, unsigned e, unsigned v) { element(g, e, "US", {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}); }
    void meta(const std::string& syntax) {
        // A preamble of 128 zeros, then "DICM". Only the Transfer Syntax UID follows; no group
        // length is written.
        out.assign(128, 0);
        out.insert(out.end(), {'D', 'I', 'C', 'M'});
        text(0x0002, 0x0010, "UI", syntax);
    }
    // Writes the image pixel attributes in ascending tag order. Bits Allocated is 8 up to 8 bits
    // and 16 above, High Bit is bits-1, and Pixel Representation is 0.
    void image(unsigned rows, unsigned cols, unsigned samples, unsigned bits, unsigned frames) {
        text(0x0010, 0x0010, "PN", "Doe^Jane");
        us(0x0028, 0x0002, samples);
        text(0x0028, 0x0004, "CS", samples == 3 ? "RGB" : "MONOCHROME2");
        text(0x0028, 0x0008, "IS", std::to_string(frames));
        us(0x0028, 0x0010, rows);
        us(0x0028, 0x0011, cols);
        us(0x0028, 0x0100, bits <= 8 ? 8 : 16);
        us(0x0028, 0x0101, bits);
        us(0x0028, 0x0102, bits - 1);
        us(0x0028, 0x0103, 0);
    }
    // Encapsulated pixel data: the offset table, then the fragments.
    void fragments(const std::vector<std::uint32_t>& table, const std::vector<Bytes>& items) {
        // Pixel data as OB with the undefined length 0xFFFFFFFF, which marks it as encapsulated.
        u16(0x7FE0);
        u16(0x0010);
        out.insert(out.end(), {'O', 'B', 0, 0});
        u32(0xFFFFFFFF);
        // The first item is the offset table, 4 bytes per entry. An empty table gives an item of
        // zero length.
        u16(0xFFFE);
        u16(0xE000);
        u32(static_cast<std::uint32_t>(4 * table.size()));
        for (auto v : table) u32(v);
        // Fragments are written as they are, with no padding added; callers make them even.
        for (const Bytes& item : items) {
            u16(0xFFFE);
            u16(0xE000);
            u32(static_cast<std::uint32_t>(item.size()));
            out.insert(out.end(), item.begin(), item.end());
        }
        // The sequence delimitation item closes the fragments.
        u16(0xFFFE);
        u16(0xE0DD);
        u32(0);
    }
};

std::string temp_file(const std::string& name, const Bytes& bytes) {
    // Files go into the gtest temp directory with a "codec_" prefix. Reusing a name overwrites the
    // earlier file.
    const std::string path = ::testing::TempDir() + "codec_" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    return path;
}

std::vector<double> read_all(const std::string& path, int frame, DcmPixelAttributes* attrs = nullptr) {
    std::vector<double> values;
    // Frame 0 reads every frame. The callback sizes `values` to the count asked for and hands back
    // its storage, and the last argument caps that count at 1<<40.
    const DcmPixelAttributes a = read_pixel_array(
        path, frame, false,
        [&](std::uint64_t n) {
            values.resize(n);
            return values.data();
        },
        1ull << 40);
    if (attrs) *attrs = a;
    return values;
}

// Same pattern as codec_error, but it catches DcmError, the type the file-level readers throw.
std::string error_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const DcmError& e) {
        return e.what();
    }
    return "(no error)";
}

// Frame f of a rows x cols 16-bit picture as the reader returns it.
std::vector<double> as_values(const Bytes& pixels, const DcmFrameLayout& s) {
    // Reads 2 bytes per sample from a single-component frame and stores them column by column.
    // With 12 rows, pixel (r=0, c=1) goes to index 12.
    std::vector<double> v(static_cast<std::size_t>(s.rows) * s.columns);
    for (std::uint32_t r = 0; r < s.rows; ++r)
        for (std::uint32_t c = 0; c < s.columns; ++c) {
            const std::size_t at = (static_cast<std::size_t>(r) * s.columns + c) * 2;
            v[static_cast<std::size_t>(c) * s.rows + r] = pixels[at] | (pixels[at + 1] << 8);
        }
    return v;
}

}  // namespace

TEST(CompressedFiles, FramesOverSeveralFragmentsAndOneFrameDecodesAlone) {
    // A 12x10 frame gives 120 values per frame.
    const DcmFrameLayout s = spec_of(12, 10, 1, 12);
    std::vector<Bytes> frames, streams;
    for (int f = 0; f < 3; ++f) {
        frames.push_back(picture(s, 100 + f, 8));
        streams.push_back(encode_frame(DcmCodec::JpegLs, frames.back().data(), s));
    }
    // Frame 2 is split over three fragments; the table points at each frame.
    const Bytes& two = streams[1];
    // The third fragment takes whatever the two equal thirds leave over.
    const std::size_t third = two.size() / 3;
    std::vector<Bytes> items = {streams[0], Bytes(two.begin(), two.begin() + third),
                                Bytes(two.begin() + third, two.begin() + 2 * third), Bytes(two.begin() + 2 * third, two.end()),
                                streams[2]};
    // Odd fragments get a trailing zero, so the decoder must accept padding after a stream ends.
    for (auto& item : items)
        if (item.size() % 2) item.push_back(0);
    std::vector<std::uint32_t> table;
    std::uint32_t at = 0;
    // Items 0, 1 and 4 begin frames 1, 2 and 3. Each item advances the offset by its 8-byte header
    // plus its data.
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i == 0 || i == 1 || i == 4) table.push_back(at);
        at += 8 + static_cast<std::uint32_t>(items[i].size());
    }
    // The same file is read once with the table and once without it, where frames are found by
    // their start markers.
    for (bool with_table : {true, false}) {
        FileBuilder b;
        b.meta(kJpegLsLosslessUid);
        b.image(12, 10, 1, 12, 3);
        b.fragments(with_table ? table : std::vector<std::uint32_t>{}, items);
        const std::string path = temp_file("multi.dcm", b.out);
        const std::vector<double> all = read_all(path, 0);
        // All frames come back in one buffer, 3 × 120 values.
        ASSERT_EQ(all.size(), 3u * 120u);
        for (int f = 0; f < 3; ++f) {
            const std::vector<double> expected = as_values(frames[f], s);
            // Frame f takes values f*120 through f*120+119 of the combined read, and frames read
            // alone are numbered from 1.
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), all.begin() + f * 120)) << "frame " << f + 1;
            EXPECT_EQ(read_all(path, f + 1), expected) << "frame " << f + 1 << (with_table ? " by table" : " by markers");
        }
    }
    // An Extended Offset Table wins over a Basic Offset Table that groups
    // the fragments wrongly (frame 2 would start at its second fragment).
    {
        // The second entry is moved past item 1, so it points at the second fragment of frame 2.
        const std::vector<std::uint32_t> wrong = {table[0], table[1] + 8 + static_cast<std::uint32_t>(items[1].size()),
                                                  table[2]};
        Bytes extended;
        for (std::uint32_t v : table)
            for (int k = 0; k < 8; ++k) extended.push_back(k < 4 ? static_cast<std::uint8_t>(v >> (8 * k)) : 0);
        FileBuilder b;
        b.meta(kJpegLsLosslessUid);
        b.image(12, 10, 1, 12, 3);
        // The Extended Offset Table (7FE0,0001) is written ahead of the pixel data.
        b.element(0x7FE0, 0x0001, "OV", extended);
        b.fragments(wrong, items);
        const std::string path = temp_file("extended.dcm", b.out);
        // Frames 2 and 3 decode correctly, so the reader follows the extended table, not the wrong
        // basic one.
        EXPECT_EQ(read_all(path, 2), as_values(frames[1], s));
        EXPECT_EQ(read_all(path, 3), as_values(frames[2], s));
    }
    // A damaged first frame does not stop frame 2 from being read alone,
    // and reading all frames names it.
    items[0] = Bytes(items[0].size(), 0x11);
    FileBuilder b;
    b.meta(kJpegLsLosslessUid);
    b.image(12, 10, 1, 12, 3);
    b.fragments(table, items);
    const std::string path = temp_file("damaged.dcm", b.out);
    // With the table, frame 2 is found and decoded without touching the damaged frame 1.
    EXPECT_EQ(read_all(path, 2), as_values(frames[1], s));
    // The error names the frame number, the file path and the transfer syntax, followed by the
    // codec's message.
    EXPECT_EQ(error_text([&] { read_all(path, 0); }),
              "Cannot decode frame 1 of DICOM file " + path +
                  " (1.2.840.10008.1.2.4.80 (JPEG-LS Lossless Image Compression)): no JPEG start of image marker");
}

TEST(CompressedFiles, ManyFramesDecodedTogetherEqualFramesReadOneByOne) {
    // A 40x24 frame gives 960 values per frame.
    const DcmFrameLayout s = spec_of(40, 24, 1, 16);
    std::vector<Bytes> items;
    std::vector<std::vector<double>> expected;
    for (int f = 0; f < 9; ++f) {
        const Bytes frame = picture(s, 500 + f, 10);
        expected.push_back(as_values(frame, s));
        items.push_back(encode_frame(DcmCodec::Jpeg2000, frame.data(), s));
        if (items.back().size() % 2) items.back().push_back(0);
    }
    FileBuilder b;
    b.meta(kJpeg2000LosslessUid);
    b.image(40, 24, 1, 16, 9);
    // There is no offset table. The nine single-fragment frames are matched to the nine fragments.
    b.fragments({}, items);
    const std::string path = temp_file("nine.dcm", b.out);
    const std::vector<double> all = read_all(path, 0);
    for (int f = 0; f < 9; ++f) {
        EXPECT_TRUE(std::equal(expected[f].begin(), expected[f].end(), all.begin() + f * 960)) << f;
        EXPECT_EQ(read_all(path, f + 1), expected[f]);
    }
}

TEST(CompressedFiles, StreamHeadersAreCheckedBeforeTheOutputIsAllocated) {
    // A few bytes that declare a huge image are refused before any
    // allocation of its size.
    FileBuilder b;
    b.meta(kJpegLsLosslessUid);
    // The header declares 60000x60000 16-bit samples in 100 frames, far more than these few bytes
    // could hold.
    b.image(60000, 60000, 1, 16, 100);
    b.fragments({}, {Bytes{0xFF, 0xD8, 0xFF, 0xF7, 0x00, 0x0B, 0x10, 0x00, 0x10, 0x00, 0x10, 0x01, 0x01, 0x11, 0x00, 0x00}});
    const std::string path = temp_file("huge.dcm", b.out);
    bool allocated = false;
    const std::string error = error_text([&] {
        // The callback only records that it was called. The 1<<62 cap is far above the declared
        // size, so the refusal must come from the stream header check, not from the cap.
        read_pixel_array(path, 0, false, [&](std::uint64_t) -> double* { allocated = true; return nullptr; }, 1ull << 62);
    });
    EXPECT_FALSE(allocated);
    EXPECT_EQ(error, "Cannot decode frame 1 of DICOM file " + path +
                         " (1.2.840.10008.1.2.4.80 (JPEG-LS Lossless Image Compression)): stream header does not "
                         "match Rows, Columns and Samples per Pixel");
}

namespace {

// Window bits of -15 give raw deflate with no zlib header or checksum. deflateBound sizes the
// output so that a single Z_FINISH call completes, and total_out trims it.
Bytes raw_deflate(const Bytes& in) {
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&zs, in.size()));
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

}  // namespace

TEST(Deflated, DatasetIsInflatedForEveryReaderAndBounded) {
    FileBuilder data;
    // No meta group here: only the dataset that gets deflated.
    data.image(2, 3, 1, 16, 1);
    // Six 16-bit values, 1 to 6, in a frame of 2 rows by 3 columns.
    data.element(0x7FE0, 0x0010, "OW", Bytes{1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0});
    FileBuilder b;
    b.meta(kDeflatedExplicitLittleUid);
    // The deflated dataset follows the meta group directly.
    const Bytes packed = raw_deflate(data.out);
    b.out.insert(b.out.end(), packed.begin(), packed.end());
    const std::string path = temp_file("deflated.dcm", b.out);

    const DcmParsedFile file = parse_dicom_file(path, true, 0);
    bool name_found = false;
    // The name element is searched for in group 0x0010, which shows the dataset was inflated
    // before it was parsed.
    for (const auto& r : file.elements) name_found |= r.group == 0x0010 && r.value == "Doe^Jane";
    EXPECT_TRUE(name_found);
    // Rows [1 2 3] and [4 5 6], read column by column, give 1,4,2,5,3,6.
    EXPECT_EQ(read_all(path, 0), (std::vector<double>{1, 4, 2, 5, 3, 6}));
    // Rewritten inflated, as Explicit VR Little Endian, by both writers.
    const std::string out = ::testing::TempDir() + "codec_inflated.dcm";
    // An empty target rewrites the file inflated.
    ASSERT_TRUE(transcode_file(path, out, ""));
    EXPECT_EQ(read_all(out, 0), (std::vector<double>{1, 4, 2, 5, 3, 6}));
    ASSERT_TRUE(modify_dicom(path, out, {"PatientID"}, {"X1"}, {}, false, false));
    const DcmParsedFile modified = parse_dicom_file(out, false, 0);
    // The modified file is stored as Explicit VR Little Endian, not deflated.
    EXPECT_EQ(modified.transfer_syntax, "1.2.840.10008.1.2.1");
    EXPECT_EQ(read_all(out, 0), (std::vector<double>{1, 4, 2, 5, 3, 6}));

    // 80 MB of zeros deflate to a tiny file: refused, not inflated.
    FileBuilder bomb;
    bomb.meta(kDeflatedExplicitLittleUid);
    // 80u<<20 zeros. The file stays small, so the limit is about 64 MB, which these zeros exceed.
    const Bytes zeros = raw_deflate(Bytes(80u << 20, 0));
    bomb.out.insert(bomb.out.end(), zeros.begin(), zeros.end());
    const std::string bomb_path = temp_file("bomb.dcm", bomb.out);
    EXPECT_EQ(error_text([&] { parse_dicom_file(bomb_path, true, 0); }),
              "Inflated dataset would exceed 16 times the file size plus 64 MB: " + bomb_path);
    // A cut stream keeps the elements that inflated whole.
    Bytes cut = b.out;
    // Removes half the deflated length from the end of the file.
    cut.resize(b.out.size() - packed.size() / 2);
    const std::string cut_path = temp_file("cut.dcm", cut);
    EXPECT_NO_THROW(parse_dicom_file(cut_path, true, 0));
}

TEST(Transcode, EveryLosslessSyntaxRoundTripsThroughFiles) {
    const DcmFrameLayout s = spec_of(7, 9, 3, 8);
    // Planar colour input: the codecs take pixels, so it is interleaved.
    const Bytes pixels = picture(s, 77, 8);
    // 7x9 gives 63 pixels, and plane c holds component c of all 63.
    Bytes planar(pixels.size());
    for (std::size_t i = 0; i < 63; ++i)
        for (int c = 0; c < 3; ++c) planar[c * 63 + i] = pixels[i * 3 + c];
    FileBuilder b;
    b.meta("1.2.840.10008.1.2.1");
    // Two frames, with Planar Configuration set to 1 just below.
    b.image(7, 9, 3, 8, 2);
    b.us(0x0028, 0x0006, 1);
    Bytes two = planar;
    // The second frame is the first reversed, so the two frames differ.
    two.insert(two.end(), planar.rbegin(), planar.rend());
    b.element(0x7FE0, 0x0010, "OB", two);
    const std::string in = temp_file("native_rgb.dcm", b.out);
    // Values read from the native file are the reference for every target.
    const std::vector<double> original = read_all(in, 0);
    for (const char* target : {"1.2.840.10008.1.2.5", kJpegLsLosslessUid, kJpeg2000LosslessUid, kJpegLosslessSv1Uid}) {
        const std::string packed = ::testing::TempDir() + "codec_packed.dcm";
        const std::string back = ::testing::TempDir() + "codec_back.dcm";
        ASSERT_TRUE(transcode_file(in, packed, target)) << target;
        const DcmParsedFile f = parse_dicom_file(packed, false, 0);
        EXPECT_EQ(f.transfer_syntax, target);
        // Each compressed target stores one fragment per frame.
        EXPECT_EQ(f.fragments.size(), 2u) << target;
        EXPECT_EQ(read_all(packed, 0), original) << target;
        // An empty target turns the compressed file back into a native one.
        ASSERT_TRUE(transcode_file(packed, back, "")) << target;
        EXPECT_EQ(read_all(back, 0), original) << target;
        // From one compressed syntax straight to another.
        ASSERT_TRUE(transcode_file(packed, back, kJpegLsLosslessUid)) << target;
        EXPECT_EQ(read_all(back, 0), original) << target;
    }
}
