// libFuzzer target: the RLE frame decoder on arbitrary fragments, checked
// against a byte-at-a-time decoder written straight from the PackBits and
// fragment rules; and the encoder on arbitrary frames, checked against a
// byte-at-a-time encoder and decoded back.
//
// Input: byte 0 picks bytes per sample (1..4), byte 1 samples per pixel
// (1..4), bytes 2-3 the pixel count (0..4095); the rest is the fragment
// (and, read as pixels, the frame to encode).
//   clang++-14 -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc \
//     tests/cpp/fuzz_rle.cpp src/pixel/rle.cpp -o /tmp/fuzz_rle
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/error.h"
#include "pixel/rle.h"
#include "rle_reference.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void check(bool ok) {
    if (!ok) std::abort();
}

std::uint32_t u32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// One segment, expanded into exactly `expected` bytes; `produced` counts the
// bytes the segment itself gave (before the zero fill).
Bytes reference_segment(const std::uint8_t* data, std::size_t length, std::size_t expected, std::size_t& produced) {
    Bytes out;
    std::size_t i = 0;
    while (out.size() < expected && i < length) {
        const int n = static_cast<std::int8_t>(data[i]);
        if (n >= 0) {
            if (i + 1 >= length) break;
            ++i;
            for (int k = 0; k < n + 1 && i < length && out.size() < expected; ++k) out.push_back(data[i++]);
        } else if (n == -128) {
            ++i;
        } else {
            if (i + 1 >= length) break;
            for (int k = 0; k < 1 - n && out.size() < expected; ++k) out.push_back(data[i + 1]);
            i += 2;
        }
    }
    produced = out.size();
    out.resize(expected, 0);
    return out;
}

// The frame decoder by the rules, surplus segments left out (they would land
// on the next pixel's bytes). Returns false where the header is refused.
bool reference_frame(const Bytes& f, std::size_t P, int B, int S, Bytes& out, std::size_t& produced) {
    if (f.size() < 64) return false;
    const std::uint32_t n = u32(f.data());
    if (static_cast<std::int32_t>(n) < B * S || n > 15) return false;
    out.assign(P * B * S, 0);
    produced = 0;
    for (std::uint32_t k = 0; k < static_cast<std::uint32_t>(B * S); ++k) {
        const std::uint64_t start = u32(f.data() + 4 + 4 * k);
        const std::uint64_t end = k + 1 < n ? u32(f.data() + 8 + 4 * k) : f.size();
        if (!(start < end && end <= f.size())) continue;
        std::size_t got = 0;
        const Bytes plane = reference_segment(f.data() + start, end - start, P, got);
        produced += got;
        const std::size_t s = k / B, p = k % B;
        for (std::size_t i = 0; i < P; ++i) out[i * B * S + s * B + (B - 1 - p)] = plane[i];
    }
    return true;
}

using rle_reference::reference_plane;

Bytes reference_encode(const std::uint8_t* frame, std::size_t P, int B, int S) {
    Bytes out(64, 0);
    const int n = B * S;
    out[0] = static_cast<std::uint8_t>(n);
    for (int k = 0; k < n; ++k) {
        const std::size_t at = out.size();
        for (int b = 0; b < 4; ++b) out[4 + 4 * k + b] = static_cast<std::uint8_t>(at >> (8 * b));
        Bytes plane(P);
        const int s = k / B, p = k % B;
        for (std::size_t i = 0; i < P; ++i) plane[i] = frame[i * B * S + s * B + (B - 1 - p)];
        const Bytes seg = reference_plane(plane);
        out.insert(out.end(), seg.begin(), seg.end());
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const int B = 1 + data[0] % 4;
    const int S = 1 + data[1] % 4;
    const std::size_t P = (data[2] | (data[3] << 8)) % 4096;
    const Bytes fragment(data + 4, data + size);

    // Decoding: same frame as the reference, or one of the two header errors.
    Bytes want;
    std::size_t produced = 0;
    const bool accepted = reference_frame(fragment, P, B, S, want, produced);
    try {
        const Bytes got = quandor::decode_rle_frame(fragment, P, B, S);
        check(accepted);
        check(got == want);
        // What the segments gave never exceeds the capacity callers rely on.
        check(produced <= quandor::rle_fragment_capacity(fragment.data(), fragment.size(), P, B * S));
        // The in-place decoder, into a buffer with guard bytes after the frame.
        Bytes into(P * B * S + 32, 0xA5);
        std::vector<std::uint8_t> scratch;
        quandor::decode_rle_frame_into(fragment.data(), fragment.size(), P, B, S, into.data(), scratch);
        check(std::equal(want.begin(), want.end(), into.begin()));
        for (std::size_t i = want.size(); i < into.size(); ++i) check(into[i] == 0xA5);
    } catch (const quandor::DcmError& e) {
        const std::string m = e.what();
        check(!accepted);
        check(m == (fragment.size() < 64 ? "Invalid DICOM RLE fragment: header shorter than 64 bytes"
                                         : "Unexpected number of RLE segments in DICOM frame"));
    }

    // Segment expansion on the raw bytes, for every expected size up to a bound.
    {
        const std::size_t expected = P;
        std::size_t got_bytes = 0;
        const Bytes seg_want = reference_segment(fragment.data(), fragment.size(), expected, got_bytes);
        check(quandor::decode_rle_segment(fragment.data(), fragment.size(), expected) == seg_want);
    }

    // Encoding: the fragment bytes read as a frame of as many whole pixels as
    // they hold, byte for byte as the reference, and decoded back unchanged.
    if (B * S <= 15) {
        const std::size_t pixels = fragment.size() / (B * S);
        const Bytes encoded = quandor::encode_rle_frame(fragment.data(), pixels, B, S);
        check(encoded == reference_encode(fragment.data(), pixels, B, S));
        const Bytes back = quandor::decode_rle_frame(encoded, pixels, B, S);
        check(std::equal(back.begin(), back.end(), fragment.begin()) && back.size() == pixels * B * S);
    }
    return 0;
}
