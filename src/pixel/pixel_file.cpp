// Opening a file for pixel reading without copying its pixel data: the
// parser hands native pixel bytes and fragments over in place.
#include "pixel/pixel_file.h"

#include "codec/inflate.h"
#include "dataset/depths.h"

namespace quandor {

DcmPixelFile open_pixel_file(const std::string& path) {
    DcmParseOptions options;
    options.stop_at_pixel_data = false;
    options.max_depth = kPixelReadDepth;
    return open_pixel_file(path, options);
}

DcmPixelFile open_pixel_file(const std::string& path, DcmParseOptions options) {
    DcmPixelFile out;
    DcmFileBytes bytes = load_dicom_file(path);
    inflate_deflated_dataset(bytes, path);
    out.storage = bytes.storage;
    out.lost = bytes.lost;
    out.base = bytes.data;
    out.size = bytes.size;
    out.origin = bytes.origin;
    // A later top-level Pixel Data replaces native bytes and adds fragments,
    // exactly as a copying parse would.
    options.on_native_pixels = [&out](const std::uint8_t* data, std::size_t size) {
        out.native = data;
        out.native_size = size;
    };
    // Fragment items follow the offset table back to back, so an item's
    // offset is its distance from the table's end.
    const std::uint8_t* items_start = nullptr;
    options.on_offset_table = [&out, &items_start](const std::uint8_t* data, std::size_t size) {
        out.offset_table = {data, size};
        items_start = data + size;
    };
    options.on_fragment = [&out, &items_start](const std::uint8_t* data, std::size_t size) {
        out.fragments.push_back({data, size});
        out.fragment_offsets.push_back(items_start ? static_cast<std::uint64_t>(data - 8 - items_start) : 0);
    };
    out.file = parse_file_bytes(bytes, path, options);
    return out;
}

}  // namespace quandor
