// RLE Lossless codec (PS3.5 Annex G): one frame <-> one fragment.
//
// Frames are pixel-interleaved unless said otherwise: all S samples of pixel
// 0, then pixel 1, ...; each sample B bytes, least significant byte first.
// A fragment is a 64-byte header (segment count, 15 offsets) followed by one
// PackBits segment per byte plane, most significant byte of each sample first.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quandor {

// The header has room for this many segment offsets.
constexpr int kRleMaxSegments = 15;
// Offsets are 32-bit, so a whole fragment must stay below this size.
constexpr std::uint64_t kRleMaxFragmentBytes = 0xFFFFFFFFull;

// Encodes P pixels of B-byte samples, S per pixel. When `planar` is true the
// frame is colour-by-plane (all samples 0, then all samples 1, ...).
// Throws DcmError when B x S is outside 1..15 or the fragment would reach 4 GiB.
std::vector<std::uint8_t> encode_rle_frame(const std::uint8_t* frame, std::uint64_t pixel_count,
                                           int bytes_per_sample, int samples_per_pixel);
std::vector<std::uint8_t> encode_rle_frame(const std::uint8_t* frame, std::uint64_t pixel_count,
                                           int bytes_per_sample, int samples_per_pixel, bool planar);
// Same, reusing `scratch` for byte planes and staging across frames, so a
// file of many frames touches fresh memory only for the fragments it keeps.
std::vector<std::uint8_t> encode_rle_frame(const std::uint8_t* frame, std::uint64_t pixel_count,
                                           int bytes_per_sample, int samples_per_pixel, bool planar,
                                           std::vector<std::uint8_t>& scratch);

// Expands one PackBits segment into exactly `expected_size` bytes (zero
// filled where the segment ends early). Never fails.
std::vector<std::uint8_t> decode_rle_segment(const std::uint8_t* data, std::uint64_t length,
                                             std::uint64_t expected_size);
// Same, into `out` (which has room for `expected_size` bytes).
void decode_rle_segment_into(const std::uint8_t* data, std::uint64_t length, std::uint8_t* out,
                             std::uint64_t expected_size);

// Decodes one fragment into a pixel-interleaved frame of P x B x S bytes.
// Throws DcmError with the two header messages only (B or S below 1 count as
// a segment count the header cannot match), and std::length_error when
// P x B x S does not fit in memory at all.
std::vector<std::uint8_t> decode_rle_frame(const std::vector<std::uint8_t>& fragment,
                                           std::uint64_t pixel_count, int bytes_per_sample,
                                           int samples_per_pixel);
// Same, into `out`, which must hold P x B x S bytes; every byte is written.
void decode_rle_frame_into(const std::uint8_t* fragment, std::uint64_t fragment_size,
                           std::uint64_t pixel_count, int bytes_per_sample, int samples_per_pixel,
                           std::uint8_t* out);
// Same, reusing `scratch` for the byte planes across calls.
void decode_rle_frame_into(const std::uint8_t* fragment, std::uint64_t fragment_size,
                           std::uint64_t pixel_count, int bytes_per_sample, int samples_per_pixel,
                           std::uint8_t* out, std::vector<std::uint8_t>& scratch);

// Throws the decoder's header errors without decoding anything, so callers
// can refuse a damaged file before they allocate or write.
void check_rle_header(const std::uint8_t* fragment, std::uint64_t fragment_size,
                      int bytes_per_sample, int samples_per_pixel);

// Upper bound on the frame bytes a fragment can actually describe: each of
// the first `planes` (B x S) segments, the only ones decoded, yields at most
// 64 bytes per byte it holds (a 2-byte replicate run gives 128), capped at
// one plane. Lets callers tell a real image from a tiny file that declares a
// huge one. Assumes a valid header.
std::uint64_t rle_fragment_capacity(const std::uint8_t* fragment, std::uint64_t fragment_size,
                                    std::uint64_t pixel_count, int planes);

}  // namespace quandor
