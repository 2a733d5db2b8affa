// libFuzzer target: a file whose meta group names Deflated Explicit VR Little
// Endian, followed by arbitrary bytes, inflated (bounded) and parsed, then
// read as pixels through every codec path the parsed file names.
#include <cstring>
#include <string>
#include <vector>

#include "codec/inflate.h"
#include "dataset/dataset.h"
#include "common/error.h"
#include "pixel/pixels.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string syntax = "1.2.840.10008.1.2.1.99";
    std::vector<std::uint8_t> file(128, 0);
    file.insert(file.end(), {'D', 'I', 'C', 'M', 0x02, 0x00, 0x10, 0x00, 'U', 'I', 22, 0});
    file.insert(file.end(), syntax.begin(), syntax.end());
    file.insert(file.end(), data, data + size);
    quandor::DcmFileBytes bytes{file.data(), file.size(), nullptr};
    try {
        quandor::inflate_deflated_dataset(bytes, "fuzz");
        quandor::DcmParseOptions options;
        options.stop_at_pixel_data = false;
        options.max_depth = 1;
        const quandor::DcmParsedFile parsed = quandor::parse_dicom_buffer(bytes.data, bytes.size, "fuzz", options);
        std::vector<double> out;
        quandor::read_pixel_array(parsed, 0, false,
                                  [&](std::uint64_t n) {
                                      out.resize(n);
                                      return out.data();
                                  },
                                  1u << 22);
    } catch (const quandor::DcmError&) {
    }
    return 0;
}
