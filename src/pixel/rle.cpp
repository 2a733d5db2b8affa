// RLE Lossless codec. The encoder's byte stream is fixed exactly (run and
// literal cut points, pad bytes, header), so other toolkits and our own tests
// can compare fragments byte for byte; the speed comes from scanning eight
// bytes at a time and from splitting/merging 16-bit planes with SSE2.
#include "pixel/rle.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "common/error.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define QUANDOR_RLE_WORDS 1
#else
#define QUANDOR_RLE_WORDS 0
#endif

namespace quandor {
namespace {

const char* const kShortHeader = "Invalid DICOM RLE fragment: header shorter than 64 bytes";
const char* const kBadSegmentCount = "Unexpected number of RLE segments in DICOM frame";
constexpr std::uint64_t kHeaderBytes = 64;

inline std::uint32_t read_u32le(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline void write_u32le(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

#if QUANDOR_RLE_WORDS
inline std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;
#endif

// Number of bytes equal to p[0] from p on, at most `limit` (>= 1).
inline std::size_t run_length(const std::uint8_t* p, std::size_t limit) {
    const std::uint8_t b = p[0];
    std::size_t n = 1;
#if QUANDOR_RLE_WORDS
    const std::uint64_t pattern = kOnes * b;
    while (limit - n >= 8) {
        const std::uint64_t diff = load64(p + n) ^ pattern;
        if (diff != 0) return n + (static_cast<std::size_t>(__builtin_ctzll(diff)) >> 3);
        n += 8;
    }
#endif
    while (n < limit && p[n] == b) ++n;
    return n;
}

// Length of the literal that starts at plane[i] (i + 1 < size): it ends before
// the first j > i where three equal bytes start, at 128 bytes, or at the end.
inline std::size_t literal_length(const std::uint8_t* plane, std::size_t i, std::size_t size) {
    const std::size_t limit = std::min<std::size_t>(128, size - i);
    // Candidates j in [i + 1, i + limit) with j + 2 < size.
    std::size_t j = i + 1;
    const std::size_t j_end = std::min(i + limit, size - 2);
#if QUANDOR_RLE_WORDS
    // Bytes j..j+7 tested at once; a zero byte of d marks a triple. The lowest
    // flagged byte of the zero-byte test is always exact.
    while (j_end - j >= 8 && size - j >= 10) {
        const std::uint64_t a = load64(plane + j);
        const std::uint64_t b = load64(plane + j + 1);
        const std::uint64_t c = load64(plane + j + 2);
        const std::uint64_t d = (a ^ b) | (b ^ c);
        const std::uint64_t zero = (d - kOnes) & ~d & kHighs;
        if (zero != 0) return j + (static_cast<std::size_t>(__builtin_ctzll(zero)) >> 3) - i;
        j += 8;
    }
#endif
    for (; j < j_end; ++j) {
        if (plane[j] == plane[j + 1] && plane[j + 1] == plane[j + 2]) return j - i;
    }
    return limit;
}

// PackBits of one byte plane into out (room for the worst case); returns the
// bytes written, pad byte included.
std::size_t encode_plane(const std::uint8_t* plane, std::size_t size, std::uint8_t* out) {
    std::uint8_t* o = out;
    std::size_t i = 0;
    while (i < size) {
        if (i + 1 == size) {
            *o++ = 0x00;
            *o++ = plane[i];
            break;
        }
        const std::size_t r = run_length(plane + i, std::min<std::size_t>(128, size - i));
        if (r >= 3) {
            *o++ = static_cast<std::uint8_t>(257 - r);
            *o++ = plane[i];
            i += r;
            continue;
        }
        const std::size_t c = literal_length(plane, i, size);
        *o++ = static_cast<std::uint8_t>(c - 1);
        std::memcpy(o, plane + i, c);
        o += c;
        i += c;
    }
    std::size_t written = static_cast<std::size_t>(o - out);
    if (written % 2 != 0) {
        *o = 0x00;
        ++written;
    }
    return written;
}

// Worst case of encode_plane: a literal control byte per 128 bytes, plus the
// one-byte tail literal and the pad byte.
inline std::uint64_t plane_worst_case(std::uint64_t size) { return size + size / 128 + 3; }

// Splits 2-byte units into their even (low) and odd (high) bytes.
void split_pairs(const std::uint8_t* src, std::size_t count, std::uint8_t* even, std::uint8_t* odd) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i low_mask = _mm_set1_epi16(0x00FF);
    for (; count - i >= 16; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(even + i),
                         _mm_packus_epi16(_mm_and_si128(a, low_mask), _mm_and_si128(b, low_mask)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(odd + i),
                         _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
    }
#endif
    for (; i < count; ++i) {
        even[i] = src[2 * i];
        odd[i] = src[2 * i + 1];
    }
}

// The inverse: out[2i] = even[i], out[2i + 1] = odd[i].
void merge_pairs(const std::uint8_t* even, const std::uint8_t* odd, std::size_t count, std::uint8_t* out) {
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; count - i >= 16; i += 16) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(even + i));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(odd + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(lo, hi));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), _mm_unpackhi_epi8(lo, hi));
    }
#endif
    for (; i < count; ++i) {
        out[2 * i] = even[i];
        out[2 * i + 1] = odd[i];
    }
}

// Splits `count` units of `width` bytes into `width` planes of `count` bytes.
void split_units(const std::uint8_t* src, std::size_t count, std::size_t width, std::uint8_t* planes) {
    if (width == 2) {
        split_pairs(src, count, planes, planes + count);
    } else if (width == 3) {
        std::uint8_t* a = planes;
        std::uint8_t* b = planes + count;
        std::uint8_t* c = planes + 2 * count;
        for (std::size_t i = 0; i < count; ++i) {
            a[i] = src[3 * i];
            b[i] = src[3 * i + 1];
            c[i] = src[3 * i + 2];
        }
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            for (std::size_t k = 0; k < width; ++k) planes[k * count + i] = src[i * width + k];
        }
    }
}

void scatter(const std::uint8_t* src, std::size_t count, std::size_t stride, std::uint8_t* dst) {
    for (std::size_t i = 0; i < count; ++i) dst[i * stride] = src[i];
}

}  // namespace

std::vector<std::uint8_t> encode_rle_frame(const std::uint8_t* frame, std::uint64_t pixel_count,
                                           int bytes_per_sample, int samples_per_pixel) {
    std::vector<std::uint8_t> scratch;
    return encode_rle_frame(frame, pixel_count, bytes_per_sample, samples_per_pixel, false, scratch);
}

std::vector<std::uint8_t> encode_rle_frame(const std::uint8_t* frame, std::uint64_t pixel_count,
                                           int bytes_per_sample, int samples_per_pixel, bool planar) {
    std::vector<std::uint8_t> scratch;
    return encode_rle_frame(frame, pixel_count, bytes_per_sample, samples_per_pixel, planar, scratch);
}

std::vector<std::uint8_t> encode_rle_frame(const std::uint8_t* frame, std::uint64_t pixel_count,
                                           int bytes_per_sample, int samples_per_pixel, bool planar,
                                           std::vector<std::uint8_t>& scratch) {
    const int B = bytes_per_sample;
    const int S = samples_per_pixel;
    if (B < 1 || S < 1 || B > kRleMaxSegments || S > kRleMaxSegments || B * S > kRleMaxSegments) {
        throw DcmError("Cannot RLE-compress more than 15 byte planes per frame (bytes per sample x samples per pixel)");
    }
    const int segments = B * S;
    const std::size_t P = static_cast<std::size_t>(pixel_count);
    const std::size_t worst = static_cast<std::size_t>(plane_worst_case(P));
    const std::size_t stride = planar ? static_cast<std::size_t>(B) : static_cast<std::size_t>(B) * S;
    // Scratch: the byte planes of one group of units (all pixels when
    // interleaved, one colour plane when planar), then the fragment as it is
    // built, which never needs more than a fragment may hold plus one plane.
    const std::size_t planes = stride == 1 ? 0 : stride * P;
    const std::size_t staging = static_cast<std::size_t>(std::min<std::uint64_t>(
        kHeaderBytes + static_cast<std::uint64_t>(segments) * worst, kRleMaxFragmentBytes + worst));
    if (scratch.size() < planes + staging) scratch.resize(planes + staging);
    std::uint8_t* split = scratch.data();
    std::uint8_t* out = scratch.data() + planes;
    std::memset(out, 0, kHeaderBytes);
    write_u32le(out, static_cast<std::uint32_t>(segments));
    std::uint64_t size = kHeaderBytes;

    for (int k = 0; k < segments; ++k) {
        const int s = k / B;
        const int p = k % B;
        const std::uint8_t* units = planar ? frame + static_cast<std::size_t>(s) * P * B : frame;
        const std::size_t byte_in_unit = planar ? static_cast<std::size_t>(B - 1 - p)
                                                : static_cast<std::size_t>(s) * B + (B - 1 - p);
        const std::uint8_t* bytes = units;
        if (stride != 1) {
            // Each unit's bytes are split into planes in one pass over the
            // frame, at the first segment of its group.
            if (k == 0 || (planar && p == 0)) split_units(units, P, stride, split);
            bytes = split + byte_in_unit * P;
        }
        if (size >= kRleMaxFragmentBytes) {
            throw DcmError("Cannot RLE-compress a frame whose fragment would reach 4 GiB");
        }
        write_u32le(out + 4 + 4 * k, static_cast<std::uint32_t>(size));
        size += encode_plane(bytes, P, out + size);
    }
    if (size >= kRleMaxFragmentBytes) {
        throw DcmError("Cannot RLE-compress a frame whose fragment would reach 4 GiB");
    }
    return std::vector<std::uint8_t>(out, out + size);
}

void decode_rle_segment_into(const std::uint8_t* data, std::uint64_t length, std::uint8_t* out,
                             std::uint64_t expected_size) {
    std::uint64_t o = 0;
    std::uint64_t i = 0;
    while (o < expected_size && i < length) {
        const int n = static_cast<std::int8_t>(data[i]);
        if (n >= 0) {
            if (length - i <= 1) break;
            const std::uint64_t available = length - i - 1;
            const std::uint64_t room = expected_size - o;
            const std::uint64_t count = std::min<std::uint64_t>({static_cast<std::uint64_t>(n) + 1, available, room});
            const std::uint8_t* from = data + i + 1;
            if (available >= 128 && room >= 128) {
                // Fixed-size copies are a few vector moves; bytes past `count`
                // land inside the output and are overwritten by what follows.
                std::uint64_t done = 0;
                do {
                    std::memcpy(out + o + done, from + done, 16);
                    done += 16;
                } while (done < count);
            } else {
                std::memcpy(out + o, from, static_cast<std::size_t>(count));
            }
            o += count;
            i += 1 + count;
        } else if (n == -128) {
            i += 1;
        } else {
            if (length - i <= 1) break;
            const std::uint64_t room = expected_size - o;
            const std::uint64_t count = std::min<std::uint64_t>(static_cast<std::uint64_t>(1 - n), room);
            const std::uint8_t value = data[i + 1];
            if (room >= 128) {
#if defined(__SSE2__)
                const __m128i v = _mm_set1_epi8(static_cast<char>(value));
                std::uint64_t done = 0;
                do {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o + done), v);
                    done += 16;
                } while (done < count);
#else
                std::memset(out + o, value, 128);
#endif
            } else {
                std::memset(out + o, value, static_cast<std::size_t>(count));
            }
            o += count;
            i += 2;
        }
    }
    if (o < expected_size) std::memset(out + o, 0, static_cast<std::size_t>(expected_size - o));
}

std::vector<std::uint8_t> decode_rle_segment(const std::uint8_t* data, std::uint64_t length,
                                             std::uint64_t expected_size) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(expected_size));
    decode_rle_segment_into(data, length, out.data(), expected_size);
    return out;
}

void check_rle_header(const std::uint8_t* fragment, std::uint64_t fragment_size, int bytes_per_sample,
                      int samples_per_pixel) {
    if (fragment_size < kHeaderBytes) throw DcmError(kShortHeader);
    // No header can describe a frame without byte planes.
    if (bytes_per_sample < 1 || samples_per_pixel < 1) throw DcmError(kBadSegmentCount);
    const std::uint32_t n = read_u32le(fragment);
    const std::int64_t needed = static_cast<std::int64_t>(bytes_per_sample) * samples_per_pixel;
    if (static_cast<std::int64_t>(static_cast<std::int32_t>(n)) < needed || n > static_cast<std::uint32_t>(kRleMaxSegments)) {
        throw DcmError(kBadSegmentCount);
    }
}

namespace {

// Byte range of segment k, or false when it is to be skipped.
inline bool segment_range(const std::uint8_t* fragment, std::uint64_t fragment_size, std::uint32_t count,
                          std::uint32_t k, std::uint64_t& start, std::uint64_t& end) {
    start = read_u32le(fragment + 4 + 4 * k);
    end = (k + 1 < count) ? read_u32le(fragment + 4 + 4 * (k + 1)) : fragment_size;
    return start < end && end <= fragment_size;
}

}  // namespace

std::uint64_t rle_fragment_capacity(const std::uint8_t* fragment, std::uint64_t fragment_size,
                                    std::uint64_t pixel_count, int planes) {
    if (fragment_size < kHeaderBytes || planes < 1) return 0;
    const std::uint32_t count = std::min<std::uint32_t>(read_u32le(fragment), kRleMaxSegments);
    // Surplus segments are never decoded, so they describe nothing.
    const std::uint32_t used = std::min<std::uint32_t>(count, static_cast<std::uint32_t>(planes));
    std::uint64_t total = 0;
    for (std::uint32_t k = 0; k < used; ++k) {
        std::uint64_t start, end;
        if (!segment_range(fragment, fragment_size, count, k, start, end)) continue;
        total += std::min<std::uint64_t>(pixel_count, (end - start) * 64);
    }
    return total;
}

void decode_rle_frame_into(const std::uint8_t* fragment, std::uint64_t fragment_size, std::uint64_t pixel_count,
                           int bytes_per_sample, int samples_per_pixel, std::uint8_t* out) {
    std::vector<std::uint8_t> scratch;
    decode_rle_frame_into(fragment, fragment_size, pixel_count, bytes_per_sample, samples_per_pixel, out, scratch);
}

void decode_rle_frame_into(const std::uint8_t* fragment, std::uint64_t fragment_size, std::uint64_t pixel_count,
                           int bytes_per_sample, int samples_per_pixel, std::uint8_t* out,
                           std::vector<std::uint8_t>& scratch) {
    check_rle_header(fragment, fragment_size, bytes_per_sample, samples_per_pixel);
    const std::uint32_t count = read_u32le(fragment);
    const int B = bytes_per_sample;
    const int S = samples_per_pixel;
    const std::size_t P = static_cast<std::size_t>(pixel_count);
    const std::size_t stride = static_cast<std::size_t>(B) * S;
    // Only the B x S planes the image has are placed. A surplus segment would
    // land on the bytes of the next pixel and overwrite real samples.
    const std::uint32_t used = static_cast<std::uint32_t>(B * S);
    if (P == 0) return;

    auto decode = [&](std::uint32_t k, std::uint8_t* dst) {
        std::uint64_t start, end;
        if (segment_range(fragment, fragment_size, count, k, start, end)) {
            decode_rle_segment_into(fragment + start, end - start, dst, pixel_count);
        } else {
            std::memset(dst, 0, P);
        }
    };

    if (stride == 1) {
        decode(0, out);
        return;
    }
    const bool pairs = B == 2 && S == 1;
    if (scratch.size() < (pairs ? 2 * P : P)) scratch.resize(pairs ? 2 * P : P);
    std::uint8_t* plane = scratch.data();
    if (pairs) {
        std::uint8_t* low = plane + P;
        decode(0, plane);
        decode(1, low);
        merge_pairs(low, plane, P, out);
        return;
    }
    for (std::uint32_t k = 0; k < used; ++k) {
        const std::size_t s = k / B;
        const std::size_t p = k % B;
        decode(k, plane);
        scatter(plane, P, stride, out + s * B + (B - 1 - p));
    }
}

std::vector<std::uint8_t> decode_rle_frame(const std::vector<std::uint8_t>& fragment, std::uint64_t pixel_count,
                                           int bytes_per_sample, int samples_per_pixel) {
    check_rle_header(fragment.data(), fragment.size(), bytes_per_sample, samples_per_pixel);
    // B x S is at most 15 here; P x B x S must not wrap around.
    const std::uint64_t stride = static_cast<std::uint64_t>(bytes_per_sample) * samples_per_pixel;
    if (pixel_count > std::numeric_limits<std::size_t>::max() / stride) {
        throw std::length_error("RLE frame too large for memory");
    }
    const std::uint64_t frame_bytes = pixel_count * stride;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(frame_bytes));
    decode_rle_frame_into(fragment.data(), fragment.size(), pixel_count, bytes_per_sample, samples_per_pixel,
                          out.data());
    return out;
}

}  // namespace quandor
