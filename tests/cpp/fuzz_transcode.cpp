// libFuzzer target: RLE compression and decompression of arbitrary files, in
// memory. Inputs whose image the pixel reader returns (within a small bound)
// are compressed, read, decompressed and read again; besides memory errors it
// traps when the pixel values change on the way, or when a transcoded file
// is not labelled and shaped as what it holds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dataset/dataset.h"
#include "fuzz_support.h"
#include "pixel/pixels.h"
#include "pixel/transcode.h"

namespace {

using fuzz_support::check;

constexpr std::uint64_t kMaxValues = 1u << 20;

bool read_all(const quandor::DcmParsedFile& file, std::vector<double>& values) {
    try {
        quandor::read_pixel_array(
            file, 0, false,
            [&](std::uint64_t n) {
                values.resize(static_cast<std::size_t>(n));
                return values.data();
            },
            kMaxValues);
        return true;
    } catch (const quandor::DcmError&) {
        return false;
    }
}

bool same_values(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Parsed as the transcoder parses files.
    quandor::DcmParseOptions options;
    options.stop_at_pixel_data = false;
    options.max_depth = 0;
    options.keep_all_raw = true;
    quandor::DcmParsedFile file;
    try {
        file = quandor::parse_dicom_buffer(data, size, "fuzz", options);
    } catch (const quandor::DcmError&) {
        return 0;
    }
    std::vector<double> original;
    if (!read_all(file, original)) return 0;

    quandor::DcmParsedFile compressed = file;
    try {
        quandor::transcode_rle_in_place(compressed, true, "fuzz");
    } catch (const quandor::DcmError&) {
        return 0;  // refused: too many byte planes, a frame too large to encode
    }
    check(compressed.encapsulated && compressed.transfer_syntax == quandor::kRleLosslessUid);
    check(compressed.pixel_data.empty() && !compressed.big_endian);
    std::vector<double> values;
    check(read_all(compressed, values));
    check(same_values(original, values));

    quandor::DcmParsedFile decompressed = compressed;
    quandor::transcode_rle_in_place(decompressed, false, "fuzz");
    check(!decompressed.encapsulated || decompressed.fragments.empty());
    check(decompressed.transfer_syntax == quandor::kExplicitLittleUid);
    values.clear();
    check(read_all(decompressed, values));
    check(same_values(original, values));
    return 0;
}
