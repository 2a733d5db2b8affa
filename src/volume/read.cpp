// Reading a series on every core: headers first (cheap, they decide the
// order), then each file's pixels straight into its slot of the output.
#include <algorithm>
#include <filesystem>

#include "dataset/depths.h"
#include "pixel/pixels.h"
#include "volume/volume.h"

namespace quandor {

VolumePlan plan_volume(const std::vector<std::string>& paths, unsigned threads) {
    if (paths.empty()) throw DcmError("No images to read as a volume");
    std::vector<std::vector<VolumeSlice>> per_file(paths.size());
    std::vector<int> frames(paths.size(), 1);
    std::vector<std::uint64_t> sizes(paths.size(), 0);
    VolumeFileFacts facts;
    run_parallel(paths.size(), static_cast<int>(threads), [&](std::size_t i) {
        DcmParseOptions options;
        options.stop_at_pixel_data = true;
        options.max_depth = kVolumeDepth;
        const DcmParsedFile file = parse_dicom_file(paths[i], options);
        std::error_code ec;
        const std::uintmax_t bytes = std::filesystem::file_size(paths[i], ec);
        sizes[i] = ec ? UINT64_MAX / paths.size() : static_cast<std::uint64_t>(bytes);
        per_file[i] = volume_slices_of(file, i, frames[i], sizes[i]);
        if (i == 0) facts = volume_facts_of(file);
    });
    std::vector<VolumeSlice> slices;
    std::size_t total = 0;
    for (const auto& f : per_file) total += f.size();
    slices.reserve(total);
    for (auto& f : per_file) {
        for (VolumeSlice& s : f) slices.push_back(std::move(s));
    }
    VolumePlan plan = plan_volume_from_slices(paths, std::move(frames), std::move(slices), std::move(facts));
    // The output is allocated before any pixel is read, so its size must be
    // plausible for the bytes present: no compressed frame expands more than
    // 64 samples per byte.
    std::uint64_t held = 0;
    for (std::uint64_t b : sizes) held += b;
    std::uint64_t bound = 0;
    if (!checked_mul(held, 64, bound)) bound = UINT64_MAX;
    const std::uint64_t plane = plan.slice_values();
    const std::uint64_t count = plan.slices.size();
    std::uint64_t declared = 0;
    if (!checked_mul(plane, count, declared) || declared > bound + (kSparseImageLimitBytes / sizeof(double))) {
        throw DcmError("The images declare far more pixel data than their files hold: " + paths.front());
    }
    return plan;
}

namespace {

void rescale_values(double* values, std::uint64_t count, double slope, double intercept) {
    for (std::uint64_t i = 0; i < count; ++i) values[i] = values[i] * slope + intercept;
}

}  // namespace

std::vector<VolumeIncompleteFile> read_volume_pixels(const VolumePlan& plan, bool rescale, double* out,
                                                     unsigned threads) {
    const std::uint64_t plane = plan.slice_values();
    // Which output slots each file fills.
    std::vector<std::vector<std::size_t>> slots(plan.files.size());
    for (std::size_t k = 0; k < plan.slices.size(); ++k) slots[plan.slices[k].file].push_back(k);

    std::vector<VolumeIncompleteFile> partial(plan.files.size());
    run_parallel(plan.files.size(), static_cast<int>(threads), [&](std::size_t f) {
        const std::vector<std::size_t>& mine = slots[f];
        if (mine.empty()) return;  // a repeated or duplicate file left out
        const std::string& path = plan.files[f];
        auto check = [&](const DcmPixelAttributes& a) {
            if (a.rows != plan.rows || a.columns != plan.columns || a.samples_per_pixel != 1) {
                throw DcmError("The image changed while the series was read: " + path);
            }
            if (!a.complete) partial[f] = {path, a.stop_offset, a.stop_reason.empty() ? "ended early" : a.stop_reason};
        };
        if (plan.frames_per_file[f] == 1) {
            // Straight into its slot; the reader applies the file's own
            // slope and intercept unless they live in functional groups.
            const VolumeSlice& s = plan.slices[mine[0]];
            double* dst = out + mine[0] * plane;
            const bool reader_rescales = rescale && !s.rescale_in_groups;
            const DcmPixelAttributes a = read_pixel_array(
                path, 1, reader_rescales,
                [&](std::uint64_t n) {
                    if (n != plane) throw DcmError("The image changed while the series was read: " + path);
                    return dst;
                },
                plane);
            check(a);
            if (rescale && s.rescale_in_groups) rescale_values(dst, plane, s.slope, s.intercept);
            return;
        }
        // A multi-frame image: all frames at once, then each to its slot
        // with its own slope and intercept. Frames already in volume order
        // go straight into the output, without a second copy of the file.
        const std::size_t frames = static_cast<std::size_t>(plan.frames_per_file[f]);
        bool in_place = mine.size() == frames;
        for (std::size_t k = 0; in_place && k < mine.size(); ++k) {
            in_place = mine[k] == mine[0] + k && plan.slices[mine[k]].frame == static_cast<int>(k);
        }
        std::vector<double> all;
        const std::uint64_t expected = plane * frames;
        const DcmPixelAttributes a = read_pixel_array(
            path, 0, false,
            [&](std::uint64_t n) {
                if (n != expected) throw DcmError("The image changed while the series was read: " + path);
                if (in_place) return out + mine[0] * plane;
                all.resize(n);
                return all.data();
            },
            expected);
        check(a);
        if (in_place) {
            if (rescale) {
                for (std::size_t k : mine) {
                    const VolumeSlice& s = plan.slices[k];
                    rescale_values(out + k * plane, plane, s.slope, s.intercept);
                }
            }
            return;
        }
        for (std::size_t k : mine) {
            const VolumeSlice& s = plan.slices[k];
            const double* src = all.data() + static_cast<std::uint64_t>(s.frame) * plane;
            double* dst = out + k * plane;
            if (rescale) {
                for (std::uint64_t i = 0; i < plane; ++i) dst[i] = src[i] * s.slope + s.intercept;
            } else {
                std::copy(src, src + plane, dst);
            }
        }
    });
    // In the order the slices come, so the first one named is the first in the volume.
    std::vector<VolumeIncompleteFile> incomplete;
    std::vector<bool> listed(plan.files.size(), false);
    for (const VolumeSlice& s : plan.slices) {
        if (!partial[s.file].path.empty() && !listed[s.file]) {
            listed[s.file] = true;
            incomplete.push_back(partial[s.file]);
        }
    }
    return incomplete;
}

}  // namespace quandor
