// Opening a file for pixel reading without copying its pixel data: the
// parser hands native pixel bytes and fragments over in place.
#include "pixel/pixel_file.h"

namespace quandor {

DcmPixelFile open_pixel_file(const std::string& path) {
    DcmPixelFile out;
    const DcmFileBytes bytes = load_dicom_file(path);
    out.storage = bytes.storage;
    out.lost = bytes.lost;
    DcmParseOptions options;
    options.stop_at_pixel_data = false;
    options.max_depth = 1;
    // A later top-level Pixel Data replaces native bytes and adds fragments,
    // exactly as a copying parse would.
    options.on_native_pixels = [&out](const std::uint8_t* data, std::size_t size) {
        out.native = data;
        out.native_size = size;
    };
    options.on_fragment = [&out](const std::uint8_t* data, std::size_t size) { out.fragments.push_back({data, size}); };
    out.file = parse_file_bytes(bytes, path, options);
    return out;
}

}  // namespace quandor
