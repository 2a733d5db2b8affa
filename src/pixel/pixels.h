// Pixel reader: native or compressed pixel data of a file (RLE, JPEG,
// JPEG-LS, JPEG 2000; see codec/codec.h) as doubles in column-major order
// (row fastest, then column, sample, frame), plus the imaging parameters
// needed to display them.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dataset/dataset.h"

namespace quandor {

constexpr const char* kRleLosslessUid = ts::RLELossless;
constexpr const char* kExplicitLittleUid = ts::ExplicitVRLittleEndian;

// Largest output a declared image may have when its pixel data holds less
// than half of it (a tiny file must not make us allocate gigabytes).
constexpr std::uint64_t kSparseImageLimitBytes = 256ull << 20;

// What a pixel read returns besides the values: the file's first top-level
// image elements (defaults where absent), and the shape of the values.
struct DcmPixelAttributes {
    int rows = 0;                  // Rows (0028,0010)
    int columns = 0;               // Columns (0028,0011)
    int frames = 0;                // frames returned: 1 for one frame asked, else all
    int number_of_frames = 1;      // Number of Frames (0028,0008), at least 1
    int samples_per_pixel = 1;     // Samples per Pixel (0028,0002)
    int bits_allocated = 16;       // Bits Allocated (0028,0100)
    int bits_stored = 16;          // Bits Stored (0028,0101); Bits Allocated when absent
    int high_bit = 15;             // High Bit (0028,0102); Bits Stored - 1 when absent
    int pixel_representation = 0;  // 1: signed samples
    int planar_configuration = 0;  // as the file says (1: colour by plane); values are returned interleaved by dim
    // The file's Photometric Interpretation, or what decoding made of it
    // (colour decoded from YCbCr by a codec is "RGB").
    std::string photometric = "MONOCHROME2";
    std::string modality = "OT";   // Modality (0008,0060)
    double rescale_intercept = 0.0;
    double rescale_slope = 1.0;    // as read; applied only when rescale is asked
    std::optional<double> window_center;    // first value of Window Center, when present
    std::optional<double> window_width;     // first value of Window Width, when present
    std::optional<double> slice_thickness;  // Slice Thickness, when present
    std::optional<int> instance_number;     // Instance Number, when present
    std::vector<double> pixel_spacing;      // Pixel Spacing (row, column), empty when absent
    std::vector<double> image_position;     // Image Position (Patient) x, y, z, empty when absent
    std::optional<double> dose_grid_scaling;  // set when rescaling uses it in place of Rescale Slope
    // The values' dimensions, R's order: rows, columns, then samples when
    // more than one, then frames when more than one were returned.
    std::vector<int> dim;
    // Whether the file was read to its end; if not, where and why reading
    // stopped (missing pixel bytes read as zeros).
    bool complete = true;
    std::uint64_t stop_offset = 0;
    std::string stop_reason;
    // read_pixel_array_int only: the values could not all be R integers;
    // nothing was allocated.
    bool integer_declined = false;
};

// Called once, after every check, with the number of doubles to return; must
// give storage for that many (not initialised: every value is written).
using DcmPixelAllocator = std::function<double*(std::uint64_t count)>;

// Reads `path`: frame 1..Number of Frames returns that frame, 0 or less all
// frames; `rescale` applies slope and intercept to single-sample images.
// `max_values` is the caller's limit on the output length.
DcmPixelAttributes read_pixel_array(const std::string& path, int frame, bool rescale,
                                    const DcmPixelAllocator& allocate, std::uint64_t max_values);
// Same into 32-bit integers (R's integer vectors), decoded and converted in
// one pass. Declined (`integer_declined` set, `allocate` never called) when
// some value the samples could give, after rescaling, would not be a whole
// number in -2147483647..2147483647 (a slope or intercept that is not whole,
// 32-bit samples, a slope that takes 16-bit values out of range): callers
// then read doubles.
using DcmIntPixelAllocator = std::function<std::int32_t*(std::uint64_t count)>;
DcmPixelAttributes read_pixel_array_int(const std::string& path, int frame, bool rescale,
                                        const DcmIntPixelAllocator& allocate, std::uint64_t max_values);
// Same on an already parsed file (tests, fuzzers).
DcmPixelAttributes read_pixel_array(const DcmParsedFile& file, int frame, bool rescale,
                                    const DcmPixelAllocator& allocate, std::uint64_t max_values);
DcmPixelAttributes read_pixel_array_int(const DcmParsedFile& file, int frame, bool rescale,
                                        const DcmIntPixelAllocator& allocate, std::uint64_t max_values);

// Value texts as the pixel code reads them, whatever the process locale: a
// leading decimal integer (error "stoi" otherwise or out of 32-bit range) and
// a leading real (error "stod").
int parse_int_text(const std::string& text);
double parse_real_text(const std::string& text);

// Bytes per sample for a Bits Allocated value: 1 up to 8 bits, else whole bytes.
std::int64_t bytes_per_sample(std::int64_t bits_allocated);

// a * b, or false when it does not fit in 64 bits.
inline bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    return !__builtin_mul_overflow(a, b, &out);
}

}  // namespace quandor
