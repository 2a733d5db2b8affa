// A file opened for pixel reading: parsed exactly as parse_dicom_file(path,
// false, 1) would parse it, except that native pixel data is not copied out:
// it stays in the mapped (or once-read) file and is addressed in place, and
// so do encapsulated fragments: reading one frame of a large file touches
// only that frame's bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dataset/dataset.h"

namespace quandor {

// Bytes that live elsewhere (the mapped file or a record's vector).
struct DcmByteView {
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
};

struct DcmPixelFile {
    DcmParsedFile file;                   // pixel_data left empty when `native` points into the file
    const std::uint8_t* native = nullptr;  // native pixel bytes (file byte order)
    std::uint64_t native_size = 0;
    std::vector<DcmByteView> fragments;   // encapsulated frames, in place
    std::vector<std::uint64_t> fragment_offsets;  // item offsets, as offset tables count them
    DcmByteView offset_table;             // the Basic Offset Table's value, in place
    std::shared_ptr<const void> storage;        // keeps the mapping or buffer alive
    const std::atomic<bool>* lost = nullptr;    // raised when the mapped file was cut (DcmFileBytes)
    const std::uint8_t* base = nullptr;         // the file's first byte, for offsets into it
    std::size_t size = 0;                       // the file's size in bytes
    DcmFileOrigin origin;                       // set when the bytes are the mapped file itself
};

// Same errors as parse_dicom_file.
DcmPixelFile open_pixel_file(const std::string& path);
// The same with the walk's other options (depth, raw values) as given; the
// pixel data callbacks are this function's own.
DcmPixelFile open_pixel_file(const std::string& path, DcmParseOptions options);

}  // namespace quandor
