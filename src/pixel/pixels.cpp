// Pixel reader. Sizes declared by the file are checked in 64 bits before
// anything is allocated; the output is allocated once by the caller and
// filled in place, frame by frame, so selecting one frame converts (and for
// compressed data decodes) only that frame.
#include "pixel/pixels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/codec.h"
#include "codec/frames.h"
#include "common/error.h"
#include "common/numbers.h"
#include "pixel/pixel_file.h"
#include "pixel/rle.h"
#include "common/messages.h"

namespace quandor {

int parse_int_text(const std::string& text) {
    int v = 0;
    if (!read_leading_int(text, v)) throw DcmError("stoi");
    return v;
}

double parse_real_text(const std::string& text) {
    double v = 0;
    if (!read_leading_real(text, v)) throw DcmError("stod");
    return v;
}

// Counts in whole bytes: anything up to 8 bits takes one byte (including zero or negative values),
// and wider samples round up, so 12 bits gives 2, 24 gives 3 and 32 gives 4.
std::int64_t bytes_per_sample(std::int64_t bits_allocated) {
    return bits_allocated <= 8 ? 1 : (bits_allocated + 7) / 8;
}

namespace {

// Each entry indexes the per-attribute slot array in read_pixels; kParamCount sizes that array and
// must stay last.
enum Param {
    kRows,
    kColumns,
    kNumberOfFrames,
    kSamplesPerPixel,
    kBitsAllocated,
    kBitsStored,
    kHighBit,
    kPixelRepresentation,
    kPlanarConfiguration,
    kPhotometric,
    kModality,
    kRescaleIntercept,
    kRescaleSlope,
    kWindowCenter,
    kWindowWidth,
    kSliceThickness,
    kInstanceNumber,
    kPixelSpacing,
    kImagePosition,
    kDoseGridScaling,
    kParamCount
};

// Joins group (high 16 bits) and element (low 16 bits) into one 32-bit key, so group 0x0028
// element 0x0010 becomes 0x00280010 and maps to kRows; any tag not listed gives -1, which the
// caller skips.
int param_of(std::uint16_t group, std::uint16_t element) {
    switch ((static_cast<std::uint32_t>(group) << 16) | element) {
        case 0x00280010: return kRows;
        case 0x00280011: return kColumns;
        case 0x00280008: return kNumberOfFrames;
        case 0x00280002: return kSamplesPerPixel;
        case 0x00280100: return kBitsAllocated;
        case 0x00280101: return kBitsStored;
        case 0x00280102: return kHighBit;
        case 0x00280103: return kPixelRepresentation;
        case 0x00280006: return kPlanarConfiguration;
        case 0x00280004: return kPhotometric;
        case 0x00080060: return kModality;
        case 0x00281052: return kRescaleIntercept;
        case 0x00281053: return kRescaleSlope;
        case 0x00281050: return kWindowCenter;
        case 0x00281051: return kWindowWidth;
        case 0x00180050: return kSliceThickness;
        case 0x00200013: return kInstanceNumber;
        case 0x00280030: return kPixelSpacing;
        case 0x00200032: return kImagePosition;
        case 0x3004000E: return kDoseGridScaling;
        default: return -1;
    }
}

// Only the text before the first backslash is parsed, so "40\400" yields 40; with no backslash,
// find gives npos and substr takes the whole text.
double first_real(const std::string& text) { return parse_real_text(text.substr(0, text.find('\\'))); }

// Splits on backslashes and parses each piece in turn; an empty text gives an empty list, and a
// trailing backslash adds no entry because the loop stops once start reaches the end.
std::vector<double> real_list(const std::string& text) {
    std::vector<double> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t cut = text.find('\\', start);
        const std::size_t end = cut == std::string::npos ? text.size() : cut;
        out.push_back(parse_real_text(text.substr(start, end - start)));
        if (cut == std::string::npos) break;
        start = cut + 1;
    }
    return out;
}

// An overflowing product becomes UINT64_MAX, so later tests such as start >= size treat it as
// lying past all data instead of wrapping to a small offset.
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out;
    return checked_mul(a, b, out) ? out : UINT64_MAX;
}

// Sample decoders: bytes of one stored sample to its number.
struct Byte8 {
    // Unsigned 8-bit sample: 0 to 255.
    double operator()(const std::uint8_t* p) const { return p[0]; }
};
struct SignedByte8 {
    // Reinterpreting the byte as int8_t makes 0xFF read as -1 and 0x80 as -128.
    double operator()(const std::uint8_t* p) const { return static_cast<std::int8_t>(p[0]); }
};
// 16-bit: shift, mask, then sign extension by (v ^ sign) - sign, which is v
// for sign 0 (unsigned) and v - 2^bits for v >= sign.
template <bool Swap>
struct Word16 {
    // Bit position of the lowest stored bit; the value is shifted down by this before masking.
    std::uint32_t shift;
    // Keeps Bits Stored bits after the shift; 0 makes every sample 0.
    std::uint32_t mask;
    // Value of the stored sign bit, or 0 for unsigned samples.
    std::int32_t sign;
    double operator()(const std::uint8_t* p) const {
        // With Swap the first byte is the high one: bytes 0x12 0x34 give 0x1234 swapped and 0x3412
        // otherwise.
        const std::uint32_t raw = Swap ? (static_cast<std::uint32_t>(p[0]) << 8) | p[1]
                                       : p[0] | (static_cast<std::uint32_t>(p[1]) << 8);
        const std::int32_t v = static_cast<std::int32_t>((raw >> shift) & mask);
        // Example with 12 stored bits: sign is 0x800 and v = 0xFFF gives (0xFFF ^ 0x800) - 0x800 =
        // 0x7FF - 0x800 = -1.
        return (v ^ sign) - sign;
    }
};
template <bool Swap, bool Signed>
struct Word32 {
    double operator()(const std::uint8_t* p) const {
        const std::uint32_t raw =
            Swap ? (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
                       (static_cast<std::uint32_t>(p[2]) << 8) | p[3]
                 : p[0] | (static_cast<std::uint32_t>(p[1]) << 8) | (static_cast<std::uint32_t>(p[2]) << 16) |
                       (static_cast<std::uint32_t>(p[3]) << 24);
        // Signed reinterprets the 32 bits, so 0xFFFFFFFF gives -1; unsigned values up to
        // 4294967295 convert to double exactly.
        if (Signed) return static_cast<std::int32_t>(raw);
        return raw;
    }
};

// Shape of one frame as stored: planar means each sample forms its own plane of rows x columns
// (Planar Configuration 1); otherwise samples of a pixel sit next to each other.
struct Layout {
    std::size_t rows;
    std::size_t columns;
    std::size_t samples;
    std::size_t bytes;  // per sample
    bool planar;
};

// Converts one frame into column-major doubles. Works in tiles so that both
// the row-major source and the column-major output stay in cache. With
// Checked, samples past `available` bytes read as 0.
template <bool Rescale, bool Checked, class Decode, class T>
void convert_frame(const std::uint8_t* src, std::uint64_t available, const Layout& l, Decode decode,
                   double slope, double intercept, T* dst) {
    constexpr std::size_t kTile = 32;
    const std::size_t R = l.rows, C = l.columns, S = l.samples, B = l.bytes;
    // Output is column-major per sample: sample s starts at s * plane and each column holds R
    // consecutive values.
    const std::size_t plane = R * C;
    for (std::size_t s = 0; s < S; ++s) {
        // Interleaved example with S = 3: the second sample of pixel (r, c) sits at element (r * C
        // + c) * 3 + 1, so base is 1 and neighbouring columns are 3 elements apart; planar data
        // starts sample s at s * plane with columns 1 apart.
        const std::size_t base = l.planar ? s * plane : s;
        const std::size_t col_step = l.planar ? 1 : S;  // elements between neighbouring columns
        const std::size_t row_step = C * col_step;
        T* out = dst + s * plane;
        for (std::size_t r0 = 0; r0 < R; r0 += kTile) {
            const std::size_t r1 = std::min(R, r0 + kTile);
            for (std::size_t c0 = 0; c0 < C; c0 += kTile) {
                const std::size_t c1 = std::min(C, c0 + kTile);
                for (std::size_t c = c0; c < c1; ++c) {
                    T* column = out + c * R;
                    const std::size_t first = base + c * col_step;
                    for (std::size_t r = r0; r < r1; ++r) {
                        // Byte offset of the sample, formed in 64 bits before it is compared with
                        // available.
                        const std::uint64_t offset = static_cast<std::uint64_t>(first + r * row_step) * B;
                        double v;
                        if (Checked) {
                            // Testing available >= B first keeps available - B from wrapping; a
                            // sample that only partly fits before the end also reads 0.
                            v = (available >= B && offset <= available - B) ? decode(src + offset) : 0.0;
                        } else {
                            v = decode(src + offset);
                        }
                        column[r] = static_cast<T>(Rescale ? v * slope + intercept : v);
                    }
                }
            }
        }
    }
}

// Fast path for whole 16-bit frames whose samples of one plane are row-major
// (one sample per pixel, or planar colour): 8 x 8 blocks are transposed in
// SSE2 registers, decoded eight at a time and stored as whole cache lines of
// a column. Returns false where it does not apply.
template <bool Rescale, class Decode, class T>
bool convert_frame_simd(const std::uint8_t*, const Layout&, const Decode&, double, double, T*) {
    // Fallback for decoders other than Word16 (and for every decoder without SSE2): returning
    // false sends the caller to convert_frame; with SSE2 the Word16 overload below is the more
    // specialised one and is chosen instead.
    return false;
}

#if defined(__SSE2__)
// Four 32-bit values to the output type, rescaled (whole slope and intercept
// for integers, so the values stay exact).
template <bool Rescale>
inline void store4(double* o, __m128i v, __m128d vslope, __m128d vintercept) {
    // Converts lanes 0 and 1 directly and lanes 2 and 3 after a shift of 8 bytes brings them down,
    // then stores four doubles without requiring alignment.
    __m128d a = _mm_cvtepi32_pd(v), b = _mm_cvtepi32_pd(_mm_srli_si128(v, 8));
    if (Rescale) {
        a = _mm_add_pd(_mm_mul_pd(a, vslope), vintercept);
        b = _mm_add_pd(_mm_mul_pd(b, vslope), vintercept);
    }
    _mm_storeu_pd(o, a);
    _mm_storeu_pd(o + 2, b);
}
template <bool Rescale>
inline void store4(int* o, __m128i v, __m128d vslope, __m128d vintercept) {
    // Rescaling goes through doubles and truncates back toward zero; read_pixels picks integer
    // output only when slope and intercept are whole numbers and the result fits, so nothing is
    // lost. Without rescaling the four lanes are stored as they are.
    if (Rescale) {
        const __m128d a = _mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(v), vslope), vintercept);
        const __m128d b = _mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(_mm_srli_si128(v, 8)), vslope), vintercept);
        v = _mm_unpacklo_epi64(_mm_cvttpd_epi32(a), _mm_cvttpd_epi32(b));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
}

template <bool Rescale, bool Swap, class T>
bool convert_frame_simd(const std::uint8_t* src, const Layout& l, const Word16<Swap>& d, double slope,
                        double intercept, T* dst) {
    // Interleaved colour has samples of a plane spread S apart, which the 16-byte row loads cannot
    // gather, so it goes back to the scalar path.
    if (l.samples != 1 && !l.planar) return false;
    const std::size_t R = l.rows, C = l.columns, plane = R * C;
    // Rows and columns that fill whole 8 x 8 blocks: with R = 13, R8 is 8 and rows 8 to 12 are
    // left for the rim below.
    const std::size_t R8 = R - R % 8, C8 = C - C % 8;
    // _mm_srl_epi16 shifts every lane by the count held in the low 64 bits of this register.
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(d.shift));
    const __m128i mask = _mm_set1_epi16(static_cast<short>(d.mask));
    // A sign of 0x8000 becomes the short bit pattern of -32768, the same 16 bits, so the
    // xor-and-subtract works unchanged.
    const __m128i sign = _mm_set1_epi16(static_cast<short>(d.sign));
    const bool is_signed = d.sign != 0;
    const __m128d vslope = _mm_set1_pd(slope), vintercept = _mm_set1_pd(intercept);
    for (std::size_t s = 0; s < l.samples; ++s) {
        // Two bytes per sample, so plane s starts s * plane * 2 bytes in; with one sample per
        // pixel only plane 0 exists.
        const std::uint8_t* in = src + s * plane * 2;
        T* out = dst + s * plane;
        for (std::size_t r = 0; r < R8; r += 8) {
            for (std::size_t c = 0; c < C8; c += 8) {
                __m128i row[8];
                for (int i = 0; i < 8; ++i) {
                    // Eight consecutive samples (16 bytes) of row r + i from column c on; this
                    // reads without bounds checks, so the caller uses this path only for frames
                    // held in full.
                    row[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + ((r + i) * C + c) * 2));
                }
                // Three unpack stages at 16, 32 and 64 bits transpose the 8 x 8 block, leaving
                // column[j] holding rows r to r + 7 of column c + j.
                const __m128i t0 = _mm_unpacklo_epi16(row[0], row[1]), t1 = _mm_unpackhi_epi16(row[0], row[1]);
                const __m128i t2 = _mm_unpacklo_epi16(row[2], row[3]), t3 = _mm_unpackhi_epi16(row[2], row[3]);
                const __m128i t4 = _mm_unpacklo_epi16(row[4], row[5]), t5 = _mm_unpackhi_epi16(row[4], row[5]);
                const __m128i t6 = _mm_unpacklo_epi16(row[6], row[7]), t7 = _mm_unpackhi_epi16(row[6], row[7]);
                const __m128i u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);
                const __m128i u2 = _mm_unpacklo_epi32(t1, t3), u3 = _mm_unpackhi_epi32(t1, t3);
                const __m128i u4 = _mm_unpacklo_epi32(t4, t6), u5 = _mm_unpackhi_epi32(t4, t6);
                const __m128i u6 = _mm_unpacklo_epi32(t5, t7), u7 = _mm_unpackhi_epi32(t5, t7);
                __m128i column[8] = {_mm_unpacklo_epi64(u0, u4), _mm_unpackhi_epi64(u0, u4),
                                     _mm_unpacklo_epi64(u1, u5), _mm_unpackhi_epi64(u1, u5),
                                     _mm_unpacklo_epi64(u2, u6), _mm_unpackhi_epi64(u2, u6),
                                     _mm_unpacklo_epi64(u3, u7), _mm_unpackhi_epi64(u3, u7)};
                for (int j = 0; j < 8; ++j) {
                    __m128i v = column[j];
                    // Exchanges the two bytes inside every 16-bit lane, the vector form of
                    // Word16<true>'s byte order.
                    if (Swap) v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
                    // The same shift, mask and sign extension Word16 applies, eight samples at a
                    // time.
                    v = _mm_and_si128(_mm_srl_epi16(v, shift), mask);
                    v = _mm_sub_epi16(_mm_xor_si128(v, sign), sign);
                    __m128i lo, hi;
                    if (is_signed) {
                        // Unpacking v with itself puts each value in the high half of a 32-bit
                        // lane, and the arithmetic shift by 16 sign-extends it; unsigned values
                        // are zero-extended by interleaving with zero.
                        lo = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
                        hi = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
                    } else {
                        lo = _mm_unpacklo_epi16(v, _mm_setzero_si128());
                        hi = _mm_unpackhi_epi16(v, _mm_setzero_si128());
                    }
                    // Rows r to r + 7 of column c + j are consecutive in the column-major output,
                    // so each column writes eight neighbouring values.
                    T* o = out + (c + j) * R + r;
                    store4<Rescale>(o, lo, vslope, vintercept);
                    store4<Rescale>(o + 4, hi, vslope, vintercept);
                }
            }
        }
        // The rim the blocks leave: last columns of the block rows, then the last rows.
        auto scalar = [&](std::size_t r, std::size_t c) {
            const double v = d(in + (r * C + c) * 2);
            out[c * R + r] = static_cast<T>(Rescale ? v * slope + intercept : v);
        };
        // Together the two loops cover every sample outside the blocks once: with R = C = 10, the
        // first takes columns 8 and 9 of rows 0 to 7 and the second rows 8 and 9 of every column.
        for (std::size_t c = C8; c < C; ++c)
            for (std::size_t r = 0; r < R8; ++r) scalar(r, c);
        for (std::size_t c = 0; c < C; ++c)
            for (std::size_t r = R8; r < R; ++r) scalar(r, c);
    }
    // True tells the caller the whole frame has been written.
    return true;
}
#endif

// Where frames come from: native bytes for uncompressed data, one fragment per frame for RLE, and
// refs/ranges/frame_layout for other codecs. Every pointer borrows locals of read_pixels, so a
// FrameSource must not outlive that call.
struct FrameSource {
    const std::vector<DcmByteView>* fragments;
    const std::uint8_t* native;  // native pixel bytes, wherever they live
    std::uint64_t native_size;
    DcmCodec codec;
    // Size of one decoded frame in bytes, saturated at UINT64_MAX on overflow.
    std::uint64_t frame_bytes;
    // Rows x columns of one frame.
    std::uint64_t pixel_count;
    int bytes;
    int samples;
    // Compressed frames other than RLE: fragments of each frame.
    const std::vector<DcmFragmentRef>* refs = nullptr;
    const std::vector<DcmFrameRange>* ranges = nullptr;
    const DcmFrameLayout* frame_layout = nullptr;
    // path and syntax serve only error messages.
    const std::string* path = nullptr;
    const std::string* syntax = nullptr;
};

// Frames are numbered from 1 in the message, so index 0 reports frame 1.
std::string frame_error(const FrameSource& source, std::uint64_t index, const char* reason) {
    return "Cannot decode frame " + std::to_string(index + 1) + " of DICOM file " + *source.path + " (" +
           describe_transfer_syntax(*source.syntax) + "): " + reason;
}

template <class Decode, class T>
void convert_frames(const FrameSource& source, const Layout& layout, std::uint64_t first, std::uint64_t count,
                    Decode decode, bool rescale, double slope, double intercept, T* out) {
    // Number of output values per frame; out advances by this from one frame to the next.
    const std::uint64_t frame_samples = static_cast<std::uint64_t>(layout.rows) * layout.columns * layout.samples;
    // Value written for frames the data lacks: what a zero sample becomes, which is the intercept
    // when rescaling.
    const T missing = static_cast<T>(rescale ? 0.0 * slope + intercept : 0.0);
    auto run = [&](const std::uint8_t* src, std::uint64_t available, const Layout& l, T* dst) {
        // Frames held in full try the SIMD path and then the unchecked scalar path; a frame cut
        // short uses Checked so samples past available read as 0.
        const bool whole = available >= source.frame_bytes;
        if (whole && (rescale ? convert_frame_simd<true>(src, l, decode, slope, intercept, dst)
                              : convert_frame_simd<false>(src, l, decode, slope, intercept, dst))) {
            return;
        }
        if (rescale) {
            whole ? convert_frame<true, false>(src, available, l, decode, slope, intercept, dst)
                  : convert_frame<true, true>(src, available, l, decode, slope, intercept, dst);
        } else {
            whole ? convert_frame<false, false>(src, available, l, decode, slope, intercept, dst)
                  : convert_frame<false, true>(src, available, l, decode, slope, intercept, dst);
        }
    };
    // Decoded frames are pixel-interleaved: RLE segments are colour planes
    // whatever Planar Configuration says, and the codecs hand out pixels.
    Layout interleaved = layout;
    // Layout for decoded buffers, used in place of the file's planar flag.
    interleaved.planar = false;
    // One decoded frame plus working space for the RLE decoder or for joining fragments; each
    // worker keeps its own so frames decode independently.
    struct Buffers {
        std::vector<std::uint8_t> decoded;
        std::vector<std::uint8_t> scratch;
    };
    auto one_frame = [&](std::uint64_t f, Buffers& b) {
        // f counts within the request, index within the file: asking for frame 3 gives first = 2,
        // f = 0 and index = 2.
        const std::uint64_t index = first + f;
        T* dst = out + f * frame_samples;
        if (source.codec == DcmCodec::Native) {
            // Overflowing offsets saturate and so fall past native_size, giving a frame of missing
            // values.
            const std::uint64_t start = saturating_mul(index, source.frame_bytes);
            if (start >= source.native_size) {
                std::fill(dst, dst + frame_samples, missing);
                return;
            }
            // The last frame may be short: with native_size 1000 and frame_bytes 400, index 2
            // starts at 800 and only 200 bytes are read, the rest converting as 0.
            const std::uint64_t available = std::min<std::uint64_t>(source.frame_bytes, source.native_size - start);
            run(source.native + start, available, layout, dst);
            return;
        }
        // Sized once per Buffers on first use and reused for every frame that worker handles.
        if (b.decoded.empty()) b.decoded.resize(static_cast<std::size_t>(source.frame_bytes));
        if (source.codec == DcmCodec::Rle) {
            const auto& fragments = *source.fragments;
            // RLE frames map one to one onto fragments; a frame without a fragment is filled with
            // missing.
            if (index >= fragments.size()) {
                std::fill(dst, dst + frame_samples, missing);
                return;
            }
            const auto& fragment = fragments[static_cast<std::size_t>(index)];
            decode_rle_frame_into(fragment.data, fragment.size, source.pixel_count, source.bytes, source.samples,
                                  b.decoded.data(), b.scratch);
        } else {
            const auto& ranges = *source.ranges;
            // A range with last <= first holds no fragments, so the frame is filled with missing
            // instead of decoded.
            if (index >= ranges.size() || ranges[index].last <= ranges[index].first) {
                std::fill(dst, dst + frame_samples, missing);
                return;
            }
            // join_frame gathers the frame's fragments, using scratch as its buffer where needed.
            const DcmFrameBytes bytes = join_frame(*source.refs, ranges[index], b.scratch);
            try {
                decode_frame(source.codec, bytes.data, bytes.size, *source.frame_layout, b.decoded.data());
            } catch (const DcmCodecError& e) {
                // Codec errors are reported as DcmError naming the frame number and transfer
                // syntax.
                throw DcmError(frame_error(source, index, e.what()));
            }
        }
        // A decoded frame always holds frame_bytes, so run takes the whole-frame path.
        run(b.decoded.data(), source.frame_bytes, interleaved, dst);
    };

    // Native frames are only copied and converted, so they run in order on this thread with a
    // single Buffers that stays unused.
    if (source.codec == DcmCodec::Native) {
        Buffers b;
        for (std::uint64_t f = 0; f < count; ++f) one_frame(f, b);
        return;
    }
    // Compressed frames decode on one thread per core, each with its own
    // buffers; no R is touched there.
    std::vector<Buffers> buffers(worker_count(count));
    for_each_frame(count, [&](std::uint64_t f, unsigned worker) { one_frame(f, buffers[worker]); });
}

// 1-bit samples: packed eight to a byte, least significant bit first, with
// rows and frames running on across byte boundaries (a frame of 5 x 5 ends
// in the middle of its fourth byte, and the next frame starts there). Bits
// the data does not hold read as 0.
// Big-endian OW data holds the same bytes swapped in pairs (`swap_pairs`).
template <class T>
void unpack_bits(const std::uint8_t* bytes, std::uint64_t size, bool swap_pairs, const Layout& l,
                 std::uint64_t first, std::uint64_t count, bool rescale, double slope, double intercept,
                 T* out) {
    const std::uint64_t R = l.rows, C = l.columns, S = l.samples;
    const std::uint64_t plane = R * C;
    const std::uint64_t frame_samples = plane * S;
    // Swapped pairs: an odd last byte has no partner and is not read.
    const std::uint64_t whole = swap_pairs ? size & ~std::uint64_t{1} : size;
    // Bits the data holds, saturated so a huge size cannot wrap.
    const std::uint64_t held_bits = saturating_mul(whole, 8);
    // XOR with 1 exchanges byte 2k with byte 2k + 1, reading a pair-swapped byte at its original
    // place.
    const std::uint64_t flip = swap_pairs ? 1 : 0;
    for (std::uint64_t f = 0; f < count; ++f) {
        // First bit of frame first + f, since frames run on bit after bit: with 5 x 5 frames,
        // frame 1 starts at bit 25.
        const std::uint64_t base = saturating_mul(first + f, frame_samples);
        T* dst = out + f * frame_samples;
        for (std::uint64_t s = 0; s < S; ++s) {
            for (std::uint64_t c = 0; c < C; ++c) {
                T* column = dst + s * plane + c * R;
                for (std::uint64_t r = 0; r < R; ++r) {
                    // Position of the sample within its frame, planar or interleaved as in
                    // convert_frame.
                    const std::uint64_t index = l.planar ? s * plane + r * C + c : (r * C + c) * S + s;
                    double v = 0.0;
                    // Comparing index with held_bits - base, after checking base < held_bits,
                    // avoids overflowing base + index.
                    if (base < held_bits && index < held_bits - base) {
                        const std::uint64_t bit = base + index;
                        // Byte bit >> 3, bit bit & 7, least significant first: bit 25 is bit 1 of
                        // byte 3.
                        v = static_cast<double>((bytes[(bit >> 3) ^ flip] >> (bit & 7)) & 1u);
                    }
                    column[r] = static_cast<T>(rescale ? v * slope + intercept : v);
                }
            }
        }
    }
}

}  // namespace

namespace {

// Declared here so read_pixel_file and read_record_pixels can call it before its definition below.
DcmPixelAttributes read_pixels(const DcmParsedFile& file, const std::uint8_t* native, std::uint64_t native_size,
                               const std::vector<DcmByteView>& fragments,
                               const std::vector<std::uint64_t>& fragment_offsets, DcmByteView offset_table,
                               int frame, bool rescale, const DcmPixelAllocator* allocate,
                               const DcmIntPixelAllocator* allocate_int, std::uint64_t max_values);

}  // namespace

namespace {

// Exactly one allocator is non-null, chosen by the public caller; the views opened here point into
// opened's storage, which stays alive until read_pixels returns.
DcmPixelAttributes read_pixel_file(const std::string& path, int frame, bool rescale, const DcmPixelAllocator* allocate,
                                   const DcmIntPixelAllocator* allocate_int, std::uint64_t max_values) {
    // Native pixel bytes are read in place from the file, so one frame of a
    // large file costs one frame.
    const DcmPixelFile opened = open_pixel_file(path);
    DcmPixelAttributes a = read_pixels(opened.file, opened.native, opened.native_size, opened.fragments,
                                       opened.fragment_offsets, opened.offset_table, frame, rescale, allocate,
                                       allocate_int, max_values);
    // Pixels are copied from the mapping after the walk: a cut under it then
    // shows only here.
    if (opened.lost != nullptr && opened.lost->load(std::memory_order_acquire)) {
        throw DcmError(msg::kFileTruncatedWhileRead + path);
    }
    // Carries over whether the parse walked the whole file and where and why it stopped.
    a.complete = opened.file.complete;
    a.stop_offset = opened.file.stop_offset;
    a.stop_reason = opened.file.stop_reason;
    return a;
}

}  // namespace

// Reads doubles from a file on disk; frame 0 or below asks for every frame.
DcmPixelAttributes read_pixel_array(const std::string& path, int frame, bool rescale,
                                    const DcmPixelAllocator& allocate, std::uint64_t max_values) {
    return read_pixel_file(path, frame, rescale, &allocate, nullptr, max_values);
}

// Reads integers from a file on disk; may return with integer_declined set and nothing allocated.
DcmPixelAttributes read_pixel_array_int(const std::string& path, int frame, bool rescale,
                                        const DcmIntPixelAllocator& allocate, std::uint64_t max_values) {
    return read_pixel_file(path, frame, rescale, nullptr, &allocate, max_values);
}

namespace {

// A record's own pixel data into either allocator.
DcmPixelAttributes read_record_pixels(const DcmParsedFile& file, int frame, bool rescale,
                                      const DcmPixelAllocator* real, const DcmIntPixelAllocator* integer,
                                      std::uint64_t max_values) {
    // Wraps the record's own fragment vectors as views; they point into file, which must outlive
    // the call.
    std::vector<DcmByteView> fragments;
    fragments.reserve(file.fragments.size());
    for (const auto& f : file.fragments) fragments.push_back({f.data(), f.size()});
    // The record's copied pixel_data serves as the native bytes.
    DcmPixelAttributes a = read_pixels(file, file.pixel_data.data(), file.pixel_data.size(), fragments,
                                       file.fragment_offsets, {file.offset_table.data(), file.offset_table.size()},
                                       frame, rescale, real, integer, max_values);
    a.complete = file.complete;
    a.stop_offset = file.stop_offset;
    a.stop_reason = file.stop_reason;
    return a;
}

}  // namespace

// Reads doubles from an already parsed record.
DcmPixelAttributes read_pixel_array(const DcmParsedFile& file, int frame, bool rescale,
                                    const DcmPixelAllocator& allocate, std::uint64_t max_values) {
    return read_record_pixels(file, frame, rescale, &allocate, nullptr, max_values);
}

// Reads integers from an already parsed record.
DcmPixelAttributes read_pixel_array_int(const DcmParsedFile& file, int frame, bool rescale,
                                        const DcmIntPixelAllocator& allocate, std::uint64_t max_values) {
    return read_record_pixels(file, frame, rescale, nullptr, &allocate, max_values);
}

namespace {

DcmPixelAttributes read_pixels(const DcmParsedFile& file, const std::uint8_t* native, std::uint64_t native_size,
                               const std::vector<DcmByteView>& fragments,
                               const std::vector<std::uint64_t>& fragment_offsets, DcmByteView offset_table,
                               int frame, bool rescale, const DcmPixelAllocator* allocate,
                               const DcmIntPixelAllocator* allocate_int, std::uint64_t max_values) {
    const std::string& path = file.path;
    // One slot per Param, null until that tag is met.
    const std::string* values[kParamCount] = {};
    for (const DcmElementRecord& rec : file.elements) {
        // Only top-level elements count, so the same tags inside sequences are ignored.
        if (rec.depth != 0) continue;
        const int p = param_of(rec.group, rec.element);
        // keep_first decides which value a repeated tag leaves in its slot.
        if (p >= 0) keep_first(values[p], rec.value);
    }
    // present also requires a non-empty value, so an empty number falls back to its default;
    // text_param only requires the tag, so an empty Photometric stays empty.
    auto present = [&](int p) { return values[p] != nullptr && !values[p]->empty(); };
    auto int_param = [&](int p, int fallback) { return present(p) ? parse_int_text(*values[p]) : fallback; };
    auto text_param = [&](int p, const char* fallback) { return values[p] ? *values[p] : std::string(fallback); };

    DcmPixelAttributes a;
    a.rows = int_param(kRows, 0);
    a.columns = int_param(kColumns, 0);
    // Zero or negative counts become 1.
    a.number_of_frames = std::max(1, int_param(kNumberOfFrames, 1));
    a.samples_per_pixel = std::max(1, int_param(kSamplesPerPixel, 1));
    a.bits_allocated = int_param(kBitsAllocated, 16);
    a.bits_stored = int_param(kBitsStored, a.bits_allocated);
    // Formed in 64 bits so that bits_stored - 1 cannot overflow int; the clamp then keeps the
    // value within int.
    const std::int64_t high_bit = present(kHighBit) ? parse_int_text(*values[kHighBit])
                                                    : static_cast<std::int64_t>(a.bits_stored) - 1;
    a.high_bit = static_cast<int>(std::max<std::int64_t>(high_bit, INT32_MIN));
    a.pixel_representation = int_param(kPixelRepresentation, 0);
    a.planar_configuration = int_param(kPlanarConfiguration, 0);
    a.photometric = text_param(kPhotometric, "MONOCHROME2");
    a.modality = text_param(kModality, "OT");
    // Multi-valued attributes keep only their first value.
    if (present(kRescaleIntercept)) a.rescale_intercept = first_real(*values[kRescaleIntercept]);
    if (present(kRescaleSlope)) a.rescale_slope = first_real(*values[kRescaleSlope]);
    if (present(kWindowCenter)) a.window_center = first_real(*values[kWindowCenter]);
    if (present(kWindowWidth)) a.window_width = first_real(*values[kWindowWidth]);
    if (present(kSliceThickness)) a.slice_thickness = first_real(*values[kSliceThickness]);
    if (present(kInstanceNumber)) a.instance_number = parse_int_text(*values[kInstanceNumber]);
    if (present(kPixelSpacing)) a.pixel_spacing = real_list(*values[kPixelSpacing]);
    if (present(kImagePosition)) a.image_position = real_list(*values[kImagePosition]);
    // Read only where it is used, so that a malformed value cannot fail
    // reads that never apply it.
    if (rescale && !present(kRescaleSlope) && present(kDoseGridScaling)) {
        a.dose_grid_scaling = first_real(*values[kDoseGridScaling]);
    }

    // Missing Rows or Columns default to 0 and end here.
    if (a.rows < 1 || a.columns < 1) {
        throw DcmError(msg::kInvalidImageDimensions + path);
    }
    const std::int64_t B = bytes_per_sample(a.bits_allocated);
    const int S = a.samples_per_pixel;
    const std::uint64_t pixel_count = static_cast<std::uint64_t>(a.rows) * static_cast<std::uint64_t>(a.columns);

    // 1-bit samples are read only from native data.
    const bool one_bit = a.bits_allocated == 1;
    if (file.encapsulated && one_bit) {
        throw DcmError("Cannot read 1-bit pixel data of an encapsulated transfer syntax (" + file.transfer_syntax +
                       "): " + path);
    }
    const DcmCodec codec = codec_for_syntax(file.transfer_syntax, file.encapsulated);
    if (codec == DcmCodec::Unsupported) {
        throw DcmError(msg::kCannotDecodeSyntax + describe_transfer_syntax(file.transfer_syntax) +
                       ": " + path);
    }
    if (codec == DcmCodec::Rle) {
        // Only the header can make the decoder fail: check every fragment now,
        // before anything is allocated, even those of frames not returned.
        for (const auto& fragment : fragments) {
            // Checked against the file's bytes per sample and samples per pixel.
            check_rle_header(fragment.data, fragment.size, static_cast<int>(B), S);
        }
        if (fragments.empty()) throw DcmError(msg::kNoPixelData + path);
    } else if (codec != DcmCodec::Native) {
        if (fragments.empty()) throw DcmError(msg::kNoPixelData + path);
        // Other codecs decode only 1-, 2- and 4-byte samples, so the default case of convert_all
        // never runs for them.
        if (B != 1 && B != 2 && B != 4) {
            throw DcmError(msg::kCannotDecodeBitsAllocated +
                           std::to_string(a.bits_allocated) + ": " + path);
        }
    } else if (native_size == 0) {
        throw DcmError(msg::kNoPixelData + path);
    }

    // Frame 0 or below means every frame; with NumberOfFrames 3, frame 4 throws while frame 2
    // gives first 1 and count 1.
    if (frame >= 1 && frame > a.number_of_frames) {
        throw DcmError("Requested frame " + std::to_string(frame) + " exceeds NumberOfFrames (" +
                       std::to_string(a.number_of_frames) + ")");
    }
    const std::uint64_t first = frame >= 1 ? static_cast<std::uint64_t>(frame) - 1 : 0;
    const std::uint64_t count = frame >= 1 ? 1 : static_cast<std::uint64_t>(a.number_of_frames);
    a.frames = static_cast<int>(count);

    // Declared sizes, in 64 bits, before anything is allocated.
    std::uint64_t frame_samples = 0, total = 0;
    // Example: 512 x 512 pixels, 3 samples and 10 frames give 7,864,320 values, which must not
    // exceed max_values.
    if (!checked_mul(pixel_count, static_cast<std::uint64_t>(S), frame_samples) ||
        !checked_mul(frame_samples, count, total) || total > max_values) {
        throw DcmError(msg::kDeclaredBeyondReturn + path);
    }
    const std::uint64_t frame_bytes = saturating_mul(frame_samples, static_cast<std::uint64_t>(B));
    // Compressed frames other than RLE: which fragments each frame has, and
    // a look at every frame asked for, whose stream header must declare the
    // image the file declares before anything that size is allocated.
    std::vector<DcmFragmentRef> refs;
    std::vector<DcmFrameRange> ranges;
    DcmFrameLayout frame_layout;
    std::uint64_t frames_held = 0;
    if (codec != DcmCodec::Native && codec != DcmCodec::Rle) {
        refs.reserve(fragments.size());
        for (std::size_t i = 0; i < fragments.size(); ++i) {
            // Each fragment carries its recorded item offset, or 0 where none was recorded.
            refs.push_back({fragments[i].data, fragments[i].size, i < fragment_offsets.size() ? fragment_offsets[i] : 0});
        }
        std::vector<std::uint64_t> offsets;
        for (const DcmElementRecord& rec : file.elements) {
            // An Extended Offset Table is used when it has an entry per frame.
            if (rec.depth == 0 && rec.group == 0x7FE0 && rec.element == 0x0001 &&
                rec.raw_value.size() == 8 * static_cast<std::uint64_t>(a.number_of_frames)) {
                // 8-byte entries, one per frame; a table of any other size is ignored and the
                // Basic Offset Table is read instead.
                offsets = read_offsets(rec.raw_value.data(), rec.raw_value.size(), 8);
            }
        }
        // Basic Offset Table entries are 4 bytes wide.
        if (offsets.empty()) offsets = read_offsets(offset_table.data, static_cast<std::size_t>(offset_table.size), 4);
        // Each range is a half-open run [first, last) of refs that make up one frame.
        ranges = locate_frames(refs, offsets, static_cast<std::uint64_t>(a.number_of_frames), codec);
        // The image the file declares, against which stream headers are checked and frames
        // decoded.
        frame_layout.rows = static_cast<std::uint32_t>(a.rows);
        frame_layout.columns = static_cast<std::uint32_t>(a.columns);
        frame_layout.samples = S;
        frame_layout.bytes = static_cast<int>(B);
        frame_layout.bits_stored = a.bits_stored;
        frame_layout.is_signed = a.pixel_representation == 1;
        frame_layout.photometric = a.photometric;
        std::vector<std::uint8_t> scratch;
        // Only the frames asked for are checked, and only those that have a range.
        const std::uint64_t end = std::min<std::uint64_t>(first + count, ranges.size());
        for (std::uint64_t i = first; i < end; ++i) {
            // Frames without fragments are skipped and not counted as held.
            if (ranges[i].last <= ranges[i].first) continue;
            try {
                // The header is nearly always in the first fragment; the
                // frame is joined only when it is not.
                const DcmFragmentRef& head = refs[ranges[i].first];
                try {
                    check_stream_header(codec, head.data, static_cast<std::size_t>(head.size), frame_layout);
                } catch (const DcmCodecError&) {
                    // With a single fragment, joining would give the same bytes, so the first
                    // error stands.
                    if (ranges[i].last - ranges[i].first == 1) throw;
                    const DcmFrameBytes bytes = join_frame(refs, ranges[i], scratch);
                    check_stream_header(codec, bytes.data, bytes.size, frame_layout);
                }
            } catch (const DcmCodecError& e) {
                throw DcmError("Cannot decode frame " + std::to_string(i + 1) + " of DICOM file " + path + " (" +
                               describe_transfer_syntax(file.transfer_syntax) + "): " + e.what());
            }
            // Counts requested frames whose header matches the declared image.
            ++frames_held;
        }
        // The decoded output's photometric may differ from the file's, so the reported value is
        // taken from decoded_photometric.
        a.photometric = decoded_photometric(codec, a.photometric, S);
    }
    std::uint64_t held_bytes = 0;
    if (codec != DcmCodec::Native && codec != DcmCodec::Rle) {
        // A frame whose header declares the image may decode to all of it.
        held_bytes = saturating_mul(frames_held, frame_bytes);
    } else if (codec == DcmCodec::Rle) {
        // Every header passed, so B x S is at most 15.
        const int planes = static_cast<int>(B) * S;
        const std::uint64_t end = std::min<std::uint64_t>(first + count, fragments.size());
        for (std::uint64_t i = first; i < end; ++i) {
            const auto& fragment = fragments[static_cast<std::size_t>(i)];
            // Each fragment counts for at most one frame's bytes.
            held_bytes += std::min(frame_bytes, rle_fragment_capacity(fragment.data, fragment.size, pixel_count, planes));
        }
    } else if (one_bit) {
        // Bits run on across byte and frame boundaries: count in bits.
        const std::uint64_t bits = saturating_mul(native_size, 8);
        const std::uint64_t start = saturating_mul(first, frame_samples);
        if (start < bits) held_bytes = std::min(bits - start, total);  // one sample per bit
    } else {
        // Native bytes from the start of the first requested frame, capped at the bytes requested.
        const std::uint64_t size = native_size;
        const std::uint64_t start = saturating_mul(first, frame_bytes);
        if (start < size) held_bytes = std::min(size - start, saturating_mul(frame_bytes, count));
    }
    // For 1-bit data held_bytes already counts samples.
    const std::uint64_t held_samples = one_bit ? held_bytes : held_bytes / static_cast<std::uint64_t>(B);
    // Declines only when data backs fewer than half the values requested and the request is larger
    // than kSparseImageLimitBytes of doubles; smaller images may be short and read the rest as
    // missing.
    if (total / 2 > held_samples && total > kSparseImageLimitBytes / sizeof(double)) {
        throw DcmError(msg::kDeclaredBeyondFile + path);
    }

    // Example: one RGB frame gives {rows, columns, 3}; frame 2 of ten monochrome frames gives
    // {rows, columns}.
    a.dim = {a.rows, a.columns};
    if (S > 1) a.dim.push_back(S);
    if (count > 1) a.dim.push_back(a.frames);

    // Images with more than one sample per pixel are never rescaled.
    const bool apply_rescale = rescale && S == 1;
    // RT Dose stores its scale as Dose Grid Scaling instead of a Rescale Slope.
    const double slope = a.dose_grid_scaling ? *a.dose_grid_scaling : a.rescale_slope;
    const double intercept = a.rescale_intercept;
    const bool is_signed = a.pixel_representation == 1;
    // Planar only when Planar Configuration is exactly 1.
    const Layout layout{static_cast<std::size_t>(a.rows), static_cast<std::size_t>(a.columns),
                        static_cast<std::size_t>(S), static_cast<std::size_t>(B), a.planar_configuration == 1};
    // Borrows refs, ranges, frame_layout and path, all alive until convert_all has run.
    const FrameSource source{&fragments, native,  native_size, codec,     frame_bytes, pixel_count, static_cast<int>(B),
                             S,          &refs,   &ranges,     &frame_layout,     &path,       &file.transfer_syntax};
    // Big-endian files select the byte-swapping decoders.
    const bool swap = file.big_endian;

    // Decoded and converted in one pass, straight into the caller's array.
    auto convert_all = [&](auto* out) {
    using T = std::remove_pointer_t<decltype(out)>;
    if (one_bit) {
        bool ow = false;
        // The VR of the last top-level Pixel Data element decides; bytes are swapped in pairs only
        // for big-endian OW.
        for (const DcmElementRecord& rec : file.elements) {
            if (rec.depth == 0 && rec.group == 0x7FE0 && rec.element == 0x0010) ow = rec.vr == "OW";
        }
        unpack_bits(native, native_size, swap && ow, layout, first, count, apply_rescale, slope, intercept, out);
        return;
    }
    switch (B) {
        case 1:
            if (is_signed) {
                convert_frames(source, layout, first, count, SignedByte8{}, apply_rescale, slope, intercept, out);
            } else {
                convert_frames(source, layout, first, count, Byte8{}, apply_rescale, slope, intercept, out);
            }
            break;
        case 2: {
            // Example: 12 stored bits with High Bit 15 give shift 4, and with High Bit 11 give
            // shift 0; a High Bit below the stored width gives a negative shift, clamped to 0.
            const std::int64_t stored = a.bits_stored;
            std::int64_t shift = static_cast<std::int64_t>(a.high_bit) + 1 - stored;
            if (shift < 0) shift = 0;
            // 12 stored bits give mask 0xFFF; more than 15 keep all 16 bits, and 0 or fewer give
            // mask 0, so every sample reads 0.
            std::uint32_t mask = stored > 15 ? 0xFFFFu : stored >= 1 ? (1u << stored) - 1 : 0u;
            std::int32_t sign = 0;
            if (is_signed) {
                if (stored == 16) {
                    shift = 0;  // all 16 bits are the signed value, whatever High Bit says
                    sign = 0x8000;
                } else if (stored >= 1 && stored <= 15) {
                    // Example: 12 stored bits give sign 0x800.
                    sign = 1 << (stored - 1);
                }
            }
            if (shift >= 16) {
                // Nothing of a 16-bit sample is left after such a shift.
                shift = 0;
                mask = 0;
            }
            const auto s32 = static_cast<std::uint32_t>(shift);
            if (swap) {
                convert_frames(source, layout, first, count, Word16<true>{s32, mask, sign}, apply_rescale, slope,
                               intercept, out);
            } else {
                convert_frames(source, layout, first, count, Word16<false>{s32, mask, sign}, apply_rescale, slope,
                               intercept, out);
            }
            break;
        }
        case 4:
            if (swap) {
                is_signed ? convert_frames(source, layout, first, count, Word32<true, true>{}, apply_rescale, slope,
                                           intercept, out)
                          : convert_frames(source, layout, first, count, Word32<true, false>{}, apply_rescale, slope,
                                           intercept, out);
            } else {
                is_signed ? convert_frames(source, layout, first, count, Word32<false, true>{}, apply_rescale, slope,
                                           intercept, out)
                          : convert_frames(source, layout, first, count, Word32<false, false>{}, apply_rescale, slope,
                                           intercept, out);
            }
            break;
        default: {
            // Samples of 3 or 5+ bytes are not read: every value is 0.
            const T value = static_cast<T>(apply_rescale ? 0.0 * slope + intercept : 0.0);
            std::fill(out, out + total, value);
            break;
        }
    }
    };

    // The double path accepts every sample width, so its allocation is never declined.
    if (allocate_int == nullptr) {
        convert_all((*allocate)(total));
        return a;
    }
    // Integers only when every value the samples can give, rescaled, is a
    // whole number R's integers hold (their smallest is NA): from the sample
    // width and signedness, before anything is allocated.
    double lo = 0, hi = 0;
    if (one_bit) {
        hi = 1;
    } else if (B == 1) {
        lo = is_signed ? -128 : 0;
        hi = is_signed ? 127 : 255;
    } else if (B == 2) {
        lo = is_signed ? -32768 : 0;
        hi = is_signed ? 32767 : 65535;
    } else if (B == 4) {
        lo = is_signed ? -2147483648.0 : 0;
        hi = is_signed ? 2147483647.0 : 4294967295.0;
    }
    if (apply_rescale) {
        // A non-finite or fractional slope or intercept could give values that are not whole, so
        // integers are declined with nothing allocated.
        if (!std::isfinite(slope) || !std::isfinite(intercept) || slope != std::trunc(slope) ||
            intercept != std::trunc(intercept)) {
            a.integer_declined = true;
            return a;
        }
        // A negative slope reverses the range: unsigned 16-bit with slope -1 and intercept 0 gives
        // lo -65535 and hi 0.
        const double l2 = lo * slope + intercept, h2 = hi * slope + intercept;
        lo = std::min(l2, h2);
        hi = std::max(l2, h2);
    }
    // The bound excludes -2147483648, so signed 32-bit samples without rescaling always decline.
    if (lo < -2147483647.0 || hi > 2147483647.0) {
        a.integer_declined = true;
        return a;
    }
    convert_all((*allocate_int)(total));
    return a;
}

}  // namespace

}  // namespace quandor
