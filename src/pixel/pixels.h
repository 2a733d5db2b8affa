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

struct DcmPixelAttributes {
    int rows = 0;
    int columns = 0;
    int frames = 0;  // frames returned
    int number_of_frames = 1;
    int samples_per_pixel = 1;
    int bits_allocated = 16;
    int bits_stored = 16;
    int high_bit = 15;
    int pixel_representation = 0;
    int planar_configuration = 0;
    std::string photometric = "MONOCHROME2";
    std::string modality = "OT";
    double rescale_intercept = 0.0;
    double rescale_slope = 1.0;
    std::optional<double> window_center;
    std::optional<double> window_width;
    std::optional<double> slice_thickness;
    std::optional<int> instance_number;
    std::vector<double> pixel_spacing;
    std::vector<double> image_position;
    std::optional<double> dose_grid_scaling;  // set when rescaling uses it in place of Rescale Slope
    std::vector<int> dim;
    // Whether the file was read to its end; if not, where and why reading
    // stopped (missing pixel bytes read as zeros).
    bool complete = true;
    std::uint64_t stop_offset = 0;
    std::string stop_reason;
};

// Called once, after every check, with the number of doubles to return; must
// give storage for that many (not initialised: every value is written).
using DcmPixelAllocator = std::function<double*(std::uint64_t count)>;

// Reads `path`: frame 1..Number of Frames returns that frame, 0 or less all
// frames; `rescale` applies slope and intercept to single-sample images.
// `max_values` is the caller's limit on the output length.
DcmPixelAttributes read_pixel_array(const std::string& path, int frame, bool rescale,
                                    const DcmPixelAllocator& allocate, std::uint64_t max_values);
// Same on an already parsed file (tests, fuzzers).
DcmPixelAttributes read_pixel_array(const DcmParsedFile& file, int frame, bool rescale,
                                    const DcmPixelAllocator& allocate, std::uint64_t max_values);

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
