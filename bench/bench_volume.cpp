// Volume work that does not touch the disk: planning a 300-slice series from
// its slices, turning 512 x 512 x 300 values into NIfTI bytes, and gzip of
// those bytes on one thread and on all cores (bytes/s of uncompressed data).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "volume/nifti.h"
#include "volume/volume.h"

namespace {

std::vector<quandor::VolumeSlice> series(int n) {
    std::vector<quandor::VolumeSlice> slices;
    for (int k = 0; k < n; ++k) {
        quandor::VolumeSlice s;
        s.file = static_cast<std::size_t>(k);
        s.rows = s.columns = 512;
        s.has_position = s.has_orientation = true;
        s.position[0] = -160;
        s.position[1] = -170;
        // For n = 300, 7919 shares no factor with n, so k*7919 mod n visits every value 0..n-1
        // once: the z positions form 0.75 mm steps in a scrambled order (k = 1 lands at -210.75).
        s.position[2] = -300 + 0.75 * ((k * 7919) % n);  // shuffled
        const double o[6] = {1, 0, 0, 0, 1, 0};
        std::copy(o, o + 6, s.orientation);
        s.pixel_spacing = {0.65, 0.65};
        s.series_uid = "1.2.3";
        s.sop_uid = "1.2.3." + std::to_string(k);
        s.intercept = -1024;
        slices.push_back(s);
    }
    return slices;
}

quandor::VolumePlan plan_of(int n) {
    // One file name and one frame per slice; the names are all the same.
    return quandor::plan_volume_from_slices(std::vector<std::string>(static_cast<std::size_t>(n), "f"),
                                            std::vector<int>(static_cast<std::size_t>(n), 1), series(n),
                                            quandor::VolumeFileFacts());
}

std::vector<double> ct_values(const quandor::VolumePlan& plan) {
    // Sized from the plan, so the values match the volume the plan describes.
    std::vector<double> v(static_cast<std::size_t>(plan.total_values()));
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(0, 12);
    for (std::size_t i = 0; i < v.size(); ++i) {
        // Values are rounded and kept non-negative; the sine repeats every 512 values, once per
        // image row.
        v[i] = std::max(0.0, std::round(1000 + 40 * std::sin(static_cast<double>(i % 512) / 40) + noise(rng)));
    }
    return v;
}

void BM_PlanSeries300(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(plan_of(300));
}
BENCHMARK(BM_PlanSeries300)->Unit(benchmark::kMicrosecond);

void BM_NiftiBytes512x512x300(benchmark::State& state) {
    const quandor::VolumePlan plan = plan_of(300);
    const std::vector<double> values = ct_values(plan);
    for (auto _ : state) {
        const quandor::NiftiEncoding e = quandor::choose_nifti_encoding(plan, values.data());
        // The encoding is chosen inside the loop, so its cost is timed along with the byte
        // conversion.
        benchmark::DoNotOptimize(quandor::nifti_bytes(plan, values.data(), e, 0));
    }
    // Throughput counts two bytes per value whichever encoding was chosen.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(values.size()) * 2);
}
BENCHMARK(BM_NiftiBytes512x512x300)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Gzip(benchmark::State& state) {
    // 100 slices rather than 300 keep the input to gzip smaller.
    const quandor::VolumePlan plan = plan_of(100);
    const std::vector<double> values = ct_values(plan);
    const std::vector<std::uint8_t> bytes =
        quandor::nifti_bytes(plan, values.data(), quandor::choose_nifti_encoding(plan, values.data()), 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            quandor::gzip_parallel(bytes.data(), bytes.size(), 6, static_cast<unsigned>(state.range(0))));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_Gzip)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
