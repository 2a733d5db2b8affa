// Inflating a deflated dataset right after a file is loaded.
#pragma once
#include <cstdint>
#include <string>

#include "dataset/dataset.h"

namespace quandor {

// Most bytes a file of `file_size` bytes may inflate to.
std::uint64_t inflate_limit(std::uint64_t file_size);

// When the file meta group names Deflated Explicit VR Little Endian,
// replaces `bytes` with the meta group followed by the inflated dataset and
// returns true. Refuses (DcmError naming `path`) a dataset that would
// inflate beyond inflate_limit(size).
bool inflate_deflated_dataset(DcmFileBytes& bytes, const std::string& path);

}  // namespace quandor
