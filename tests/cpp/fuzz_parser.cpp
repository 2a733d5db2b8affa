// libFuzzer target: the whole reading road on arbitrary bytes, with and
// without the pixel data, raw values kept or not, pixel data copied or handed
// over in place. Besides memory errors it traps on a walk that visits bytes
// more than once: every record stands on at least 8 bytes of header of its
// own, and raw values never overlap, so neither can outgrow the input.
#include <cstddef>
#include <cstdint>

#include "dataset/dataset.h"

namespace {

void check_bounds(const std::uint8_t* data, std::size_t size, const std::uint8_t* p, std::size_t n) {
    if (p < data || n > size || static_cast<std::size_t>(p - data) > size - n) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (int variant = 0; variant < 3; ++variant) {
        quandor::DcmParseOptions options;
        options.stop_at_pixel_data = variant == 0;
        options.max_depth = variant == 0 ? 8 : variant == 1 ? 0 : 12;
        options.keep_all_raw = variant == 1;
        std::size_t handed_over = 0;
        if (variant == 2) {
            options.on_native_pixels = [&](const std::uint8_t* p, std::size_t n) {
                check_bounds(data, size, p, n);
                handed_over += n;
            };
            options.on_fragment = [&](const std::uint8_t* p, std::size_t n) {
                check_bounds(data, size, p, n);
                handed_over += n;
            };
        }
        try {
            quandor::DcmParsedFile file = quandor::parse_dicom_buffer(data, size, "fuzz", options);
            if (file.elements.size() > size / 8 + 1) __builtin_trap();
            std::size_t raw = file.pixel_data.size();
            for (const quandor::DcmElementRecord& rec : file.elements) raw += rec.raw_value.size();
            for (const auto& fragment : file.fragments) raw += fragment.size();
            if (raw > size || handed_over > size) __builtin_trap();
            // Where a walk stopped lies inside the input; every record's path
            // names a sequence entry that exists, and path texts stay bounded.
            if (!file.complete && (file.stop_offset > size || file.stop_reason.empty())) __builtin_trap();
            if (file.sequence_nodes.size() > file.elements.size()) __builtin_trap();
            for (const quandor::DcmElementRecord& rec : file.elements) {
                if (rec.path_index > file.sequence_nodes.size()) __builtin_trap();
                if (rec.depth > quandor::kMaxSequenceNesting) __builtin_trap();
                if (file.sequence_path(rec).size() > 12u * static_cast<std::size_t>(rec.depth)) __builtin_trap();
                if (quandor::value_vr(rec, file).empty() && !rec.vr.empty()) __builtin_trap();
            }
        } catch (const quandor::DcmError&) {
        }
    }
    return 0;
}
