// RLE Lossless codec: exact encoder output, tolerant decoding, round trips
// and hostile fragments (run under ASan/UBSan, so any stray write shows).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error.h"
#include "pixel/rle.h"
#include "rle_reference.h"

using quandor::DcmError;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes repeat(std::uint8_t b, std::size_t n) { return Bytes(n, b); }
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
std::uint32_t u32_at(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// A fragment header followed by the given segments, offsets computed.
Bytes fragment(const std::vector<Bytes>& segments) {
    Bytes out(64, 0);
    put_u32(out, 0, static_cast<std::uint32_t>(segments.size()));
    for (std::size_t k = 0; k < segments.size(); ++k) {
        put_u32(out, 4 + 4 * k, static_cast<std::uint32_t>(out.size()));
        out.insert(out.end(), segments[k].begin(), segments[k].end());
    }
    return out;
}
// The one segment of an 8-bit single-sample frame.
Bytes encoded_plane(const Bytes& plane) {
    Bytes f = quandor::encode_rle_frame(plane.data(), plane.size(), 1, 1);
    EXPECT_EQ(u32_at(f, 0), 1u);
    EXPECT_EQ(u32_at(f, 4), 64u);
    return Bytes(f.begin() + 64, f.end());
}

using rle_reference::reference_plane;

// Planes in segment order for an interleaved or planar frame.
std::vector<Bytes> reference_planes(const Bytes& frame, std::size_t P, int B, int S, bool planar) {
    std::vector<Bytes> planes;
    for (int k = 0; k < B * S; ++k) {
        int s = k / B, p = k % B;
        Bytes plane(P);
        for (std::size_t i = 0; i < P; ++i) {
            plane[i] = planar ? frame[s * P * B + i * B + (B - 1 - p)] : frame[i * B * S + s * B + (B - 1 - p)];
        }
        planes.push_back(plane);
    }
    return planes;
}

// Test images: noise with runs and near-runs of every length, the hard
// cases for run and literal cut points.
Bytes structured_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(n);
    while (out.size() < n) {
        const int kind = rng() % 4;
        const std::size_t len = 1 + rng() % (kind == 0 ? 300 : 5);
        const std::uint8_t b = static_cast<std::uint8_t>(rng() % (kind == 3 ? 3 : 256));
        for (std::size_t k = 0; k < len && out.size() < n; ++k) {
            out.push_back(kind == 1 ? static_cast<std::uint8_t>(rng()) : b);
        }
    }
    return out;
}

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const DcmError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(RleEncode, PlaneCasesAreByteExact) {
    const std::uint8_t A = 0x41, Bc = 0x42, C = 0x43;
    struct Case {
        const char* name;
        Bytes plane;
        Bytes segment;
    } cases[] = {
        {"one byte", {A}, {0x00, A}},
        {"300 equal", repeat(A, 300), {0x81, A, 0x81, A, 0xD5, A}},
        {"257 equal", repeat(A, 257), {0x81, A, 0x81, A, 0x00, A}},
        {"258 equal", repeat(A, 258), {0x81, A, 0x81, A, 0x01, A, A, 0x00}},
        {"128 equal", repeat(A, 128), {0x81, A}},
        {"129 equal", repeat(A, 129), {0x81, A, 0x00, A}},
        {"three equal", repeat(A, 3), {0xFE, A}},
        {"A BBB", {A, Bc, Bc, Bc}, {0x00, A, 0xFE, Bc}},
        {"A A B", {A, A, Bc}, {0x02, A, A, Bc}},
        {"pair stays literal", {A, Bc, Bc, C}, {0x03, A, Bc, Bc, C, 0x00}},
        {"triple at the end", {A, Bc, C, C, C}, {0x01, A, Bc, 0xFE, C, 0x00}},
        {"pair at the end", {A, Bc, C, C}, {0x03, A, Bc, C, C, 0x00}},
        {"pair then triple", {A, A, Bc, Bc, Bc}, {0x01, A, A, 0xFE, Bc, 0x00}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encoded_plane(c.plane), c.segment) << c.name;
    }
}

TEST(RleEncode, LiteralsCutAt128AndBeforeTriples) {
    Bytes distinct;
    for (int i = 0; i < 130; ++i) distinct.push_back(static_cast<std::uint8_t>(i));
    Bytes expect = cat({{0x7F}, Bytes(distinct.begin(), distinct.begin() + 128), {0x01, 128, 129}});
    EXPECT_EQ(encoded_plane(distinct), expect);

    // A triple starting at the 128th literal position ends the literal at 127.
    Bytes plane(distinct.begin(), distinct.begin() + 127);
    for (int i = 0; i < 3; ++i) plane.push_back(0xEE);
    expect = cat({{0x7E}, Bytes(plane.begin(), plane.begin() + 127), {0xFE, 0xEE}});
    EXPECT_EQ(encoded_plane(plane), expect);

    // ... one position later it belongs to the next literal's search.
    plane.assign(distinct.begin(), distinct.begin() + 128);
    for (int i = 0; i < 3; ++i) plane.push_back(0xEE);
    expect = cat({{0x7F}, Bytes(plane.begin(), plane.begin() + 128), {0xFE, 0xEE, 0x00}});
    EXPECT_EQ(encoded_plane(plane), expect);
}

TEST(RleEncode, HeaderOffsetsAndPadding) {
    // One 8-bit pixel: 64-byte header, N = 1, offset 64, literal of one.
    const std::uint8_t px = 0x7B;
    Bytes f = quandor::encode_rle_frame(&px, 1, 1, 1);
    ASSERT_EQ(f.size(), 66u);
    EXPECT_EQ(u32_at(f, 0), 1u);
    EXPECT_EQ(u32_at(f, 4), 64u);
    for (std::size_t at = 8; at < 64; ++at) EXPECT_EQ(f[at], 0) << at;
    EXPECT_EQ(f[64], 0x00);
    EXPECT_EQ(f[65], 0x7B);

    // 16-bit: high bytes first; both segments are 3 bytes, padded to 4.
    const Bytes frame16 = {0x02, 0x01, 0x04, 0x03};
    f = quandor::encode_rle_frame(frame16.data(), 2, 2, 1);
    EXPECT_EQ(f, cat({fragment({{0x01, 0x01, 0x03, 0x00}, {0x01, 0x02, 0x04, 0x00}})}));
    EXPECT_EQ(u32_at(f, 8), 68u);
    EXPECT_EQ(u32_at(f, 12), 0u);

    // 16-bit RGB: R high, R low, G high, G low, B high, B low.
    const Bytes rgb16 = {0x11, 0x10, 0x21, 0x20, 0x31, 0x30};
    f = quandor::encode_rle_frame(rgb16.data(), 1, 2, 3);
    EXPECT_EQ(f, fragment({{0x00, 0x10}, {0x00, 0x11}, {0x00, 0x20}, {0x00, 0x21}, {0x00, 0x30}, {0x00, 0x31}}));
}

TEST(RleEncode, MatchesReferenceOnManyShapes) {
    struct Shape {
        int B, S;
        bool planar;
    } shapes[] = {{1, 1, false}, {2, 1, false}, {4, 1, false}, {1, 3, false}, {2, 3, false},
                  {1, 3, true},  {2, 3, true},  {1, 2, false}, {3, 1, false}, {1, 15, false}};
    std::uint32_t seed = 1;
    for (const auto& sh : shapes) {
        for (std::size_t P : {0u, 1u, 2u, 3u, 17u, 128u, 129u, 1000u, 4099u}) {
            const std::size_t stride = sh.B * sh.S;
            Bytes frame = structured_bytes(P * stride, seed++);
            Bytes f = quandor::encode_rle_frame(frame.data(), P, sh.B, sh.S, sh.planar);
            std::vector<Bytes> segments;
            for (const auto& plane : reference_planes(frame, P, sh.B, sh.S, sh.planar)) {
                segments.push_back(reference_plane(plane));
            }
            ASSERT_EQ(f, fragment(segments)) << "B=" << sh.B << " S=" << sh.S << " planar=" << sh.planar << " P=" << P;
            if (!sh.planar) {
                EXPECT_EQ(quandor::decode_rle_frame(f, P, sh.B, sh.S), frame);
            }
        }
    }
}

TEST(RleEncode, PlanarInputGivesSameFragmentAsInterleaved) {
    const std::size_t P = 777;
    for (int B : {1, 2}) {
        Bytes interleaved = structured_bytes(P * 3 * B, 42 + B);
        Bytes planar(interleaved.size());
        for (std::size_t i = 0; i < P; ++i)
            for (int s = 0; s < 3; ++s)
                for (int b = 0; b < B; ++b) planar[(s * P + i) * B + b] = interleaved[(i * 3 + s) * B + b];
        Bytes a = quandor::encode_rle_frame(interleaved.data(), P, B, 3, false);
        Bytes b = quandor::encode_rle_frame(planar.data(), P, B, 3, true);
        EXPECT_EQ(a, b) << "B=" << B;
        EXPECT_EQ(quandor::decode_rle_frame(b, P, B, 3), interleaved);
    }
}

TEST(RleEncode, RefusesMoreThanFifteenPlanes) {
    Bytes frame(64, 1);
    for (auto bs : {std::pair<int, int>{4, 4}, {16, 1}, {1, 16}, {0, 1}, {1, 0}}) {
        EXPECT_NE(error_of([&] { quandor::encode_rle_frame(frame.data(), 1, bs.first, bs.second); }).find("15 byte planes"),
                  std::string::npos);
    }
}

TEST(RleDecodeSegment, ToleratesOddInput) {
    struct Case {
        const char* name;
        Bytes segment;
        std::size_t expected;
        Bytes out;
    } cases[] = {
        {"no-op control byte skipped", {0x80, 0x00, 0x05}, 1, {0x05}},
        {"replicate cut at the output size", {0x81, 0x07}, 3, {7, 7, 7}},
        {"literal cut at the output size", {0x03, 1, 2, 3, 4}, 2, {1, 2}},
        {"literal cut at the input end", {0x05, 1, 2}, 4, {1, 2, 0, 0}},
        {"control byte as the last byte", {0xFE, 9, 0x02}, 5, {9, 9, 9, 0, 0}},
        {"replicate without its byte", {0x00, 4, 0xFD}, 3, {4, 0, 0}},
        {"empty segment", {}, 3, {0, 0, 0}},
        {"surplus input ignored", {0x01, 1, 2, 0x81, 5}, 2, {1, 2}},
        {"zero expected", {0x81, 5}, 0, {}},
        {"several runs", {0xFF, 3, 0x01, 4, 5, 0x80, 0xFE, 6}, 7, {3, 3, 4, 5, 6, 6, 6}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quandor::decode_rle_segment(c.segment.data(), c.segment.size(), c.expected), c.out) << c.name;
    }
}

TEST(RleDecodeSegment, LongRunsUseTheFastPathsCorrectly) {
    // Literals and replicate runs of every length, with the output ending
    // inside a run, so the over-long fixed-size copies must be overwritten.
    for (std::size_t n = 1; n <= 128; ++n) {
        Bytes plane;
        for (std::size_t i = 0; i < n; ++i) plane.push_back(static_cast<std::uint8_t>(i * 7 + 1));
        Bytes tail = repeat(0x55, n);
        Bytes all = cat({plane, tail, plane});
        Bytes segment = reference_plane(all);
        EXPECT_EQ(quandor::decode_rle_segment(segment.data(), segment.size(), all.size()), all) << n;
        // Output stops short: 1..n bytes of the last literal.
        Bytes cut = quandor::decode_rle_segment(segment.data(), segment.size(), 2 * n + n / 2);
        EXPECT_EQ(cut, Bytes(all.begin(), all.begin() + 2 * n + n / 2)) << n;
        // Output longer than the segment: zeros after it.
        Bytes longer = quandor::decode_rle_segment(segment.data(), segment.size(), all.size() + 300);
        EXPECT_EQ(Bytes(longer.begin(), longer.begin() + all.size()), all);
        EXPECT_EQ(Bytes(longer.begin() + all.size(), longer.end()), Bytes(300, 0));
    }
}

TEST(RleDecodeFrame, HeaderErrors) {
    EXPECT_EQ(error_of([] { quandor::decode_rle_frame(Bytes(63, 0), 1, 1, 1); }),
              "Invalid DICOM RLE fragment: header shorter than 64 bytes");
    EXPECT_EQ(error_of([] { quandor::decode_rle_frame(Bytes(), 1, 1, 1); }),
              "Invalid DICOM RLE fragment: header shorter than 64 bytes");
    const std::string bad = "Unexpected number of RLE segments in DICOM frame";
    struct Case {
        std::uint32_t n;
        int B, S;
        bool fails;
    } cases[] = {{0, 1, 1, true},  {16, 1, 1, true}, {1, 2, 1, true},  {2, 1, 3, true},
                 {0xFFFFFFFF, 1, 1, true}, {0x80000001, 1, 1, true}, {3, 1, 3, false}, {15, 1, 1, false},
                 {15, 4, 4, true}, {15, 5, 3, false}};
    for (const auto& c : cases) {
        Bytes f(64, 0);
        put_u32(f, 0, c.n);
        std::string err = error_of([&] { quandor::decode_rle_frame(f, 2, c.B, c.S); });
        EXPECT_EQ(err, c.fails ? bad : "") << c.n << " " << c.B << "x" << c.S;
    }
}

TEST(RleDecodeFrame, DamagedSegmentsLeaveTheirPlaneZero) {
    const Bytes hi = {0x81, 0x0A};       // 128 x 0x0A
    const Bytes lo = {0x01, 0x01, 0x02}; // 1, 2
    // A header declaring one segment at 64 with nothing after it.
    Bytes f = fragment({{}});
    EXPECT_EQ(quandor::decode_rle_frame(f, 4, 1, 1), Bytes(4, 0));

    // Offsets out of order: segment 0 ends before it starts, so it is skipped.
    f = fragment({hi, lo});
    put_u32(f, 8, 60);
    Bytes out = quandor::decode_rle_frame(f, 2, 2, 1);
    EXPECT_EQ(out, (Bytes{0, 0, 0, 0}));  // segment 1 starts at 60 < its end: decoded from header bytes

    // Offset past the end of the fragment: that plane stays zero.
    f = fragment({hi, lo});
    put_u32(f, 8, 0xFFFFFFF0u);
    out = quandor::decode_rle_frame(f, 2, 2, 1);
    EXPECT_EQ(out, (Bytes{0, 0, 0, 0}));  // segment 0 now runs to an offset past the end too

    f = fragment({hi, lo});
    put_u32(f, 4, 0xFFFFFFF0u);
    out = quandor::decode_rle_frame(f, 2, 2, 1);
    EXPECT_EQ(out, (Bytes{1, 0, 2, 0}));  // high plane lost, low plane intact

    // A segment holding more than one plane is cut at P bytes.
    f = fragment({hi, lo});
    out = quandor::decode_rle_frame(f, 2, 2, 1);
    EXPECT_EQ(out, (Bytes{1, 0x0A, 2, 0x0A}));
}

TEST(RleDecodeFrame, SurplusSegmentsDoNotOverwriteSamples) {
    Bytes f = fragment({{0x01, 0x10, 0x20}, {0x81, 0x99}, {0x81, 0x77}});
    EXPECT_EQ(quandor::decode_rle_frame(f, 2, 1, 1), (Bytes{0x10, 0x20}));
}

TEST(RleDecodeFrame, HostileFragmentsNeverReachOutsideTheFrame) {
    std::mt19937 rng(7);
    std::vector<std::uint8_t> scratch;
    for (int round = 0; round < 3000; ++round) {
        const int B = 1 + rng() % 4;
        const int S = (rng() % 2) ? 1 : 3;
        if (B * S > 15) continue;
        const std::size_t P = rng() % 300;
        Bytes f(64 + rng() % 400);
        for (auto& b : f) b = static_cast<std::uint8_t>(rng());
        put_u32(f, 0, static_cast<std::uint32_t>(B * S + rng() % (16 - B * S)));
        for (int k = 0; k < 15; ++k) {
            if (rng() % 3) put_u32(f, 4 + 4 * k, static_cast<std::uint32_t>(rng() % (f.size() + 20)));
        }
        Bytes out(P * B * S + 16, 0xCD);  // guard bytes after the frame
        quandor::decode_rle_frame_into(f.data(), f.size(), P, B, S, out.data(), scratch);
        for (std::size_t i = P * B * S; i < out.size(); ++i) ASSERT_EQ(out[i], 0xCD);
        EXPECT_LE(quandor::rle_fragment_capacity(f.data(), f.size(), P, B * S), static_cast<std::uint64_t>(B * S) * P);
    }
}

TEST(RleCapacity, BoundsWhatAFragmentCanDescribe) {
    // Two segments of 2 bytes each can describe at most 128 bytes per plane.
    Bytes f = fragment({{0x81, 1}, {0x81, 2}});
    EXPECT_EQ(quandor::rle_fragment_capacity(f.data(), f.size(), 1000000, 2), 256u);
    EXPECT_EQ(quandor::rle_fragment_capacity(f.data(), f.size(), 100, 2), 200u);
    EXPECT_EQ(quandor::rle_fragment_capacity(f.data(), 10, 100, 2), 0u);
    // Surplus segments are never decoded, so they add nothing: a file cannot
    // inflate what it seems to hold by declaring fifteen segments.
    EXPECT_EQ(quandor::rle_fragment_capacity(f.data(), f.size(), 1000000, 1), 128u);
    Bytes many = fragment(std::vector<Bytes>(15, Bytes(64, 0x81)));
    EXPECT_EQ(quandor::rle_fragment_capacity(many.data(), many.size(), 1u << 30, 1), 64u * 64u);
    // Every byte a decoded segment yields is within the bound.
    for (std::size_t P : {1u, 100u, 5000u}) {
        Bytes plane = structured_bytes(P, static_cast<std::uint32_t>(P));
        Bytes enc = quandor::encode_rle_frame(plane.data(), P, 1, 1);
        EXPECT_GE(quandor::rle_fragment_capacity(enc.data(), enc.size(), P, 1), P);
    }
}

TEST(RleDecodeFrame, FrameShapesWithoutPlanesAreRefused) {
    // Callers pass B, S >= 1; anything else is a header the frame cannot match.
    Bytes f = fragment({{0x00, 7}});
    for (auto bs : {std::pair<int, int>{0, 1}, {1, 0}, {-1, 1}, {1, -3}}) {
        EXPECT_EQ(error_of([&] { quandor::decode_rle_frame(f, 1, bs.first, bs.second); }),
                  "Unexpected number of RLE segments in DICOM frame")
            << bs.first << "x" << bs.second;
    }
    EXPECT_EQ(error_of([] { quandor::decode_rle_frame(Bytes(10, 0), 1, 0, 1); }),
              "Invalid DICOM RLE fragment: header shorter than 64 bytes");
    // A pixel count whose frame cannot exist is refused, not wrapped around.
    const Bytes twelve = fragment(std::vector<Bytes>(12, Bytes{}));
    EXPECT_THROW(quandor::decode_rle_frame(twelve, std::uint64_t{1} << 62, 4, 3), std::length_error);
}

TEST(RleRoundTrip, EveryWidthAndSampleCount) {
    std::vector<std::uint8_t> scratch;
    for (int B : {1, 2, 4}) {
        for (int S : {1, 3}) {
            const std::size_t P = 64 * 61;
            // Smooth ramps plus noise, as in real images.
            Bytes frame(P * B * S);
            std::mt19937 rng(B * 10 + S);
            for (std::size_t i = 0; i < frame.size(); ++i) {
                frame[i] = static_cast<std::uint8_t>((i % (B * S)) == 0 ? (i / 97) : rng() % 4);
            }
            Bytes f = quandor::encode_rle_frame(frame.data(), P, B, S);
            EXPECT_EQ(f.size() % 2, 0u);
            EXPECT_EQ(quandor::decode_rle_frame(f, P, B, S), frame) << B << "x" << S;
            Bytes into(frame.size(), 0xEE);
            quandor::decode_rle_frame_into(f.data(), f.size(), P, B, S, into.data(), scratch);
            EXPECT_EQ(into, frame);
        }
    }
}
