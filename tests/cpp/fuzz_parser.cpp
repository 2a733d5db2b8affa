// libFuzzer target: the whole reading road on arbitrary bytes, with and
// without the pixel data, raw values kept or not.
#include <cstddef>
#include <cstdint>

#include "dataset/dataset.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (int variant = 0; variant < 2; ++variant) {
        quandor::DcmParseOptions options;
        options.stop_at_pixel_data = variant == 0;
        options.max_depth = variant == 0 ? 8 : 0;
        options.keep_all_raw = variant == 1;
        try {
            quandor::DcmParsedFile file = quandor::parse_dicom_buffer(data, size, "fuzz", options);
            (void)file;
        } catch (const quandor::DcmError&) {
        }
    }
    return 0;
}
