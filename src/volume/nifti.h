// NIfTI-1 single files (.nii, .nii.gz) from a planned volume.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "volume/volume.h"

namespace quandor {

constexpr std::int16_t kNiftiInt16 = 4;
constexpr std::int16_t kNiftiInt32 = 8;
constexpr std::int16_t kNiftiFloat32 = 16;
constexpr std::int16_t kNiftiUint16 = 512;

// The data type chosen for the stored values `stored` (plan order) and the
// scaling that gives back the rescaled values.
struct NiftiEncoding {
    std::int16_t datatype = kNiftiFloat32;
    int bytes = 4;
    double scl_slope = 1.0;
    double scl_inter = 0.0;
    bool rescale_applied = false;  // values were rescaled per slice before storing
};

// Stored integers of one shared slope and intercept keep them in
// scl_slope/scl_inter (exact, and the smallest file); otherwise the rescaled
// values are stored, as integers when they all are, else as float32.
NiftiEncoding choose_nifti_encoding(const VolumePlan& plan, const double* stored);

// The 348-byte header and the 4-byte extension flag.
std::vector<std::uint8_t> nifti_header(const VolumePlan& plan, const NiftiEncoding& encoding);

// Header and voxels as one buffer (the file's exact bytes before compression).
std::vector<std::uint8_t> nifti_bytes(const VolumePlan& plan, const double* stored, const NiftiEncoding& encoding,
                                      unsigned threads);

// One gzip member of `data`, compressed in blocks on several threads.
std::vector<std::uint8_t> gzip_parallel(const std::uint8_t* data, std::size_t size, int level, unsigned threads);

// Writes the NIfTI file through a temporary file and a rename. False when
// writing failed part-way (any existing output is untouched).
bool write_nifti(const VolumePlan& plan, const double* stored, const std::string& output, bool gzip,
                 unsigned threads, NiftiEncoding* chosen = nullptr);

// The sidecar's JSON text, and the sidecar written as safely as the image.
std::string nifti_sidecar_json(const VolumePlan& plan);
bool write_nifti_sidecar(const VolumePlan& plan, const std::string& output);

}  // namespace quandor
