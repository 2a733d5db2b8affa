// Rewriting a file with its pixel data compressed (RLE Lossless, JPEG-LS
// Lossless, JPEG 2000 Lossless, JPEG Lossless) or decompressed to native
// Explicit VR Little Endian.
#pragma once
#include <string>

#include "dataset/dataset.h"

namespace quandor {

// Parses `input_path`, transcodes and writes `output_path` through the safe
// writer; returns the writer's result. Every refusal is raised before
// anything is written.
bool transcode_rle(const std::string& input_path, const std::string& output_path, bool compress);
// `target` is the transfer syntax UID to compress to, or empty to
// decompress. With keep_sequences every sequence is written with all it holds.
bool transcode_file(const std::string& input_path, const std::string& output_path, const std::string& target,
                    bool keep_sequences = false);
void transcode_in_place(DcmParsedFile& file, const std::string& target, const std::string& path);

// The in-memory step on a file parsed with keep_all_raw (tests use it):
// replaces pixel data, transfer syntax and, for colour images, Planar
// Configuration. `path` names the file in error texts.
void transcode_rle_in_place(DcmParsedFile& file, bool compress, const std::string& path);

}  // namespace quandor
