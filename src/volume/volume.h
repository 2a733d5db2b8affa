// A series of images read as one volume: slices put in anatomical order by
// their position along the slice normal, the voxel grid's geometry worked out
// from those positions, and everything suspicious about the stack (uneven or
// missing slices, duplicates, gantry tilt) reported instead of hidden.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/parallel.h"
#include "dataset/dataset.h"

namespace quandor {

// One 2-D image of the stack: a single-frame file, or one frame of a
// multi-frame file.
struct VolumeSlice {
    std::size_t file = 0;  // index into the file list
    int frame = 0;         // 0-based frame within that file
    int rows = 0;
    int columns = 0;
    int samples = 1;
    bool has_position = false;
    bool has_orientation = false;
    double position[3] = {0, 0, 0};     // Image Position (Patient), mm
    double orientation[6] = {0, 0, 0, 0, 0, 0};  // row then column direction cosines
    std::vector<double> pixel_spacing;  // row spacing, column spacing
    double slope = 1.0;
    double intercept = 0.0;
    // Slope and intercept come from functional groups, which the pixel
    // reader does not apply itself.
    bool rescale_in_groups = false;
    // What tells apart images taken at the same position (time points, echoes).
    std::optional<double> temporal;
    std::optional<double> echo;
    std::optional<double> trigger;
    std::optional<double> acquisition_time;  // seconds since midnight
    std::optional<int> instance;
    std::string series_uid;
    std::string sop_uid;  // for a frame: the file's, with the frame number appended
    bool localizer = false;
};

// What the volume reports besides geometry: taken from the first file.
struct VolumeFileFacts {
    int bits_allocated = 16;
    int bits_stored = 16;
    int pixel_representation = 0;
    std::string photometric = "MONOCHROME2";
    std::string modality = "OT";
    std::optional<double> window_center;
    std::optional<double> window_width;
    std::optional<double> slice_thickness;
    std::optional<double> spacing_between_slices;
    std::optional<double> repetition_time;  // ms
    // Acquisition parameters for a sidecar: (keyword, value text) in a fixed order.
    std::vector<std::pair<std::string, std::string>> acquisition;
};

struct VolumePlan {
    std::vector<std::string> files;
    std::vector<int> frames_per_file;
    // Slices in output order: location fastest, then volume (time/echo).
    std::vector<VolumeSlice> slices;
    int rows = 0;
    int columns = 0;
    int locations = 0;
    int volumes = 1;
    double spacing[3] = {1, 1, 1};  // row, column, slice (distance between slice planes)
    double origin[3] = {0, 0, 0};
    double direction[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // column-major 3x3: row axis, column axis, normal
    // Column-major 4x4, 0-based (row, column, slice) indices to LPS millimetres.
    double affine[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    double tilt_degrees = 0.0;  // non-zero: the affine's slice axis is sheared
    bool geometry_known = true;
    bool uniform_rescale = true;  // every slice has the same slope and intercept
    std::vector<std::string> warnings;
    VolumeFileFacts facts;

    std::uint64_t slice_values() const { return static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(columns); }
    std::uint64_t total_values() const { return slice_values() * slices.size(); }
};

// Reads the headers of `paths` (in parallel over `threads` threads, 0 for all
// cores), checks that they form one stack and plans the volume. Throws
// DcmError naming the first file that does not belong.
VolumePlan plan_volume(const std::vector<std::string>& paths, unsigned threads);

// The same plan from slices already extracted (the tests build them by hand).
VolumePlan plan_volume_from_slices(std::vector<std::string> files, std::vector<int> frames_per_file,
                                   std::vector<VolumeSlice> slices, VolumeFileFacts facts);

// The slices of one parsed header (records nested at least three levels deep
// for the functional groups of multi-frame images).
// `file_bytes` bounds the frames a file may declare (each needs at least a
// few bytes), so a tiny file cannot make us plan billions of slices.
std::vector<VolumeSlice> volume_slices_of(const DcmParsedFile& file, std::size_t file_index, int& frames,
                                          std::uint64_t file_bytes = UINT64_MAX);
VolumeFileFacts volume_facts_of(const DcmParsedFile& file);

// A file whose bytes ended early: its missing pixels read as 0.
struct VolumeIncompleteFile {
    std::string path;
    std::uint64_t offset = 0;
    std::string reason;
};

// Fills `out` (plan.total_values() doubles) with the pixels in plan order,
// reading files in parallel. With `rescale`, every slice's own slope and
// intercept are applied. Returns the files read only in part, in plan order.
std::vector<VolumeIncompleteFile> read_volume_pixels(const VolumePlan& plan, bool rescale, double* out,
                                                     unsigned threads);

// JSON texts for the sidecar.
std::string json_string(const std::string& text);
std::string json_number(double v);

}  // namespace quandor
