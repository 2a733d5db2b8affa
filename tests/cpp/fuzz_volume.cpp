// libFuzzer target: a header of arbitrary bytes described as volume slices
// and planned as a one-file series. Besides memory errors it traps when the
// slices outnumber what the bytes could hold, or when a plan comes back with
// fewer slices than it places.
#include <cstddef>
#include <cstdint>

#include "dataset/dataset.h"
#include "volume/volume.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quandor::DcmParseOptions options;
    options.stop_at_pixel_data = true;
    options.max_depth = 3;
    try {
        const quandor::DcmParsedFile file = quandor::parse_dicom_buffer(data, size, "fuzz", options);
        int frames = 0;
        std::vector<quandor::VolumeSlice> slices = quandor::volume_slices_of(file, 0, frames, size);
        if (slices.size() > size + 1) __builtin_trap();
        const quandor::VolumeFileFacts facts = quandor::volume_facts_of(file);
        const quandor::VolumePlan plan =
            quandor::plan_volume_from_slices({"fuzz"}, {frames}, std::move(slices), facts);
        if (static_cast<std::size_t>(plan.locations) * static_cast<std::size_t>(plan.volumes) != plan.slices.size()) {
            __builtin_trap();
        }
    } catch (const quandor::DcmError&) {
    }
    return 0;
}
