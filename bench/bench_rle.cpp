// RLE Lossless codec throughput on CT-like frames: bytes/s counts the
// uncompressed frame (decoded output, or encoder input).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "pixel/rle.h"

namespace {

// A 16-bit CT slice as scanners store it: air outside the patient at one
// padding value, soft tissue around 1000-1100 with noise, a ring of bone.
std::vector<std::uint8_t> ct_frame(int rows, int cols, std::uint32_t seed) {
    // Seeding from `seed` makes each call with the same size and seed give the same frame, so
    // encoded sizes and the ratio counter repeat from run to run.
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 12.0);
    // Each pixel takes two bytes, low byte first, as the stores below write them; 512 x 512 gives
    // 524288 bytes.
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(rows) * cols * 2);
    // With rows 512 the centre is (256, 256) and the radius 215.04; pixels beyond it stay at 0.
    const double cy = rows / 2.0, cx = cols / 2.0, radius = rows * 0.42;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            // The column offset is scaled by 1.1, so distance grows faster across columns and the
            // body is an ellipse about 10% narrower than it is tall.
            const double d = std::hypot(r - cy, (c - cx) * 1.1);
            double v = 0;
            // Outside the ellipse v stays 0, so the frame edges are long runs of zero bytes, while
            // noise inside keeps runs short.
            if (d < radius) {
                v = 1040 + 30 * std::sin(r * 0.05) + noise(rng);
                // Pixels in the outer 15% of the radius become about 1900 with noise of standard
                // deviation 48; the first noise draw above is still taken, so the generator
                // advances twice for these pixels.
                if (d > radius * 0.85) v = 1900 + 4 * noise(rng);
            }
            // Negative noisy values are clamped to 0 before rounding, so the cast to 16 bits never
            // sees a negative number.
            const auto u = static_cast<std::uint16_t>(std::lround(std::max(0.0, v)));
            frame[(static_cast<std::size_t>(r) * cols + c) * 2] = static_cast<std::uint8_t>(u);
            frame[(static_cast<std::size_t>(r) * cols + c) * 2 + 1] = static_cast<std::uint8_t>(u >> 8);
        }
    }
    return frame;
}

// An 8-bit RGB photograph-like frame: smooth gradients with mild noise.
std::vector<std::uint8_t> rgb_frame(int rows, int cols) {
    std::mt19937 rng(3);
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(rows) * cols * 3);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        const std::size_t px = i / 3;
        // Byte value is column/4 + 40 per channel + 0..2 of noise; for 640 columns the largest is
        // 159 + 80 + 2 = 241, so it never wraps.
        frame[i] = static_cast<std::uint8_t>((px % cols) / 4 + (i % 3) * 40 + rng() % 3);
    }
    return frame;
}

void BM_RleDecodeCt16(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const auto frame = ct_frame(n, n, 1);
    // Encoded once, outside the timed loop; as the calls here pair them, (2, 1) goes with 16-bit
    // single-sample CT and (1, 3) with 8-bit RGB.
    const auto fragment = quandor::encode_rle_frame(frame.data(), static_cast<std::uint64_t>(n) * n, 2, 1);
    // The output buffer and scratch are made before the loop and reused, so only the first
    // iteration can pay for scratch growth.
    std::vector<std::uint8_t> out(frame.size());
    std::vector<std::uint8_t> scratch;
    for (auto _ : state) {
        quandor::decode_rle_frame_into(fragment.data(), fragment.size(), static_cast<std::uint64_t>(n) * n, 2, 1,
                                       out.data(), scratch);
        benchmark::DoNotOptimize(out.data());
    }
    // Throughput counts the decoded frame, e.g. 524288 bytes per iteration at 512.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(frame.size()));
    // Raw frame bytes divided by encoded fragment bytes.
    state.counters["ratio"] = static_cast<double>(frame.size()) / fragment.size();
}
BENCHMARK(BM_RleDecodeCt16)->Arg(512)->Arg(1024);

// The public by-value decoder (allocates its frame each call).
void BM_RleDecodeFrameVector(benchmark::State& state) {
    const auto frame = ct_frame(512, 512, 1);
    const auto fragment = quandor::encode_rle_frame(frame.data(), 512 * 512, 2, 1);
    for (auto _ : state) {
        // Compared with BM_RleDecodeCt16 at 512, the difference is the per-call allocation of the
        // returned frame.
        auto out = quandor::decode_rle_frame(fragment, 512 * 512, 2, 1);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(frame.size()));
}
BENCHMARK(BM_RleDecodeFrameVector);

void BM_RleEncodeCt16(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const auto frame = ct_frame(n, n, 1);
    for (auto _ : state) {
        // No scratch is passed, so each call sets up its own working memory.
        auto fragment = quandor::encode_rle_frame(frame.data(), static_cast<std::uint64_t>(n) * n, 2, 1);
        benchmark::DoNotOptimize(fragment.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(frame.size()));
}
BENCHMARK(BM_RleEncodeCt16)->Arg(512)->Arg(1024);

// As the transcoder runs it over the frames of a file: scratch reused.
void BM_RleEncodeCt16Frames(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const auto frame = ct_frame(n, n, 1);
    std::vector<std::uint8_t> scratch;
    for (auto _ : state) {
        auto fragment =
            quandor::encode_rle_frame(frame.data(), static_cast<std::uint64_t>(n) * n, 2, 1, false, scratch);
        benchmark::DoNotOptimize(fragment.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(frame.size()));
}
BENCHMARK(BM_RleEncodeCt16Frames)->Arg(512)->Arg(1024);

void BM_RleEncodeRgb8(benchmark::State& state) {
    // 480 rows by 640 columns of three samples: 921600 bytes per frame.
    const auto frame = rgb_frame(480, 640);
    for (auto _ : state) {
        auto fragment = quandor::encode_rle_frame(frame.data(), 480 * 640, 1, 3);
        benchmark::DoNotOptimize(fragment.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(frame.size()));
}
BENCHMARK(BM_RleEncodeRgb8);

void BM_RleDecodeRgb8(benchmark::State& state) {
    const auto frame = rgb_frame(480, 640);
    const auto fragment = quandor::encode_rle_frame(frame.data(), 480 * 640, 1, 3);
    std::vector<std::uint8_t> out(frame.size());
    std::vector<std::uint8_t> scratch;
    for (auto _ : state) {
        quandor::decode_rle_frame_into(fragment.data(), fragment.size(), 480 * 640, 1, 3, out.data(), scratch);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(frame.size()));
}
BENCHMARK(BM_RleDecodeRgb8);

}  // namespace
