// Pixel reader conversion speed: stored samples to column-major doubles, in
// an output buffer allocated once (R's allocation is measured in pixels.R).
// bytes/s counts stored pixel bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dataset/dataset.h"
#include "pixel/pixels.h"
#include "pixel/rle.h"

namespace {

quandor::DcmParsedFile image(int rows, int cols, int frames, int bits, int samples, bool big_endian) {
    quandor::DcmParsedFile f;
    f.path = "bench.dcm";
    // Each attribute becomes an (0028,e) US record whose value is decimal text.
    auto add = [&](std::uint16_t element, int value) {
        quandor::DcmElementRecord r;
        r.group = 0x0028;
        r.element = element;
        r.vr = "US";
        r.value = std::to_string(value);
        f.elements.push_back(r);
    };
    add(0x0010, rows);
    add(0x0011, cols);
    add(0x0008, frames);
    add(0x0002, samples);
    add(0x0100, bits);
    // 16-bit images declare 12 stored bits; other depths store all their allocated bits.
    add(0x0101, bits == 16 ? 12 : bits);
    f.big_endian = big_endian;
    // Stored size of the pixel data, for example 512 x 512 x 1 frame x 1 sample x 2 bytes =
    // 524288.
    const std::size_t n = static_cast<std::size_t>(rows) * cols * frames * samples * (bits / 8);
    f.pixel_data.resize(n);
    // A deterministic fill that varies from byte to byte and is the same on every run.
    for (std::size_t i = 0; i < n; ++i) f.pixel_data[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    return f;
}

void run(benchmark::State& state, const quandor::DcmParsedFile& f, int frame, bool rescale, std::size_t bytes) {
    std::vector<double> out;
    auto alloc = [&](std::uint64_t n) {
        // The buffer is resized only when the requested count changes, so after the first
        // iteration it is reused and allocation stays out of the timing.
        if (out.size() != n) out.resize(n);
        return out.data();
    };
    for (auto _ : state) {
        quandor::read_pixel_array(f, frame, rescale, alloc, std::uint64_t{1} << 52);
        benchmark::DoNotOptimize(out.data());
    }
    // bytes comes from the caller so that it can count only the frame read rather than all stored
    // data.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

void BM_PixelsMono16(benchmark::State& state) {
    const auto f = image(512, 512, 1, 16, 1, false);
    // Arg 1 turns rescaling on and Arg 0 turns it off.
    run(state, f, 0, state.range(0) != 0, f.pixel_data.size());
}
BENCHMARK(BM_PixelsMono16)->Arg(0)->Arg(1);

void BM_PixelsMono16BigEndian(benchmark::State& state) {
    const auto f = image(512, 512, 1, 16, 1, true);
    // The same samples are flagged big-endian, so every 16-bit sample takes the byte-swapping
    // path.
    run(state, f, 0, false, f.pixel_data.size());
}
BENCHMARK(BM_PixelsMono16BigEndian);

void BM_PixelsOneFrameOf300(benchmark::State& state) {
    // The 300 frames hold 157286400 bytes, but only frame 150 is converted and only its 524288
    // bytes are counted.
    const auto f = image(512, 512, 300, 16, 1, false);
    run(state, f, 150, false, 512 * 512 * 2);
}
BENCHMARK(BM_PixelsOneFrameOf300);

void BM_PixelsRgb8(benchmark::State& state) {
    // 480 x 640 pixels x 3 one-byte samples gives 921600 bytes.
    const auto f = image(480, 640, 1, 8, 3, false);
    run(state, f, 0, false, f.pixel_data.size());
}
BENCHMARK(BM_PixelsRgb8);

void BM_PixelsOneBit(benchmark::State& state) {
    // A 1-bit segmentation: 16 frames of 512 x 512 unpacked to 0/1.
    auto f = image(512, 512, 16, 8, 1, false);
    // Bits allocated and bits stored both become 1.
    for (auto& r : f.elements)
        if (r.element == 0x0100 || r.element == 0x0101) r.value = "1";
    // At eight pixels per byte, 16 x 512 x 512 = 4194304 pixels fit in 524288 bytes; all of them
    // are counted, although only frame 0 is read.
    f.pixel_data.resize(f.pixel_data.size() / 8);
    run(state, f, 0, false, f.pixel_data.size());
}
BENCHMARK(BM_PixelsOneBit);

void BM_PixelsRleMono16(benchmark::State& state) {
    auto f = image(512, 512, 1, 16, 1, false);
    // Smooth content so the frame compresses as CT does.
    for (std::size_t i = 0; i < f.pixel_data.size(); i += 2) {
        // Pixel i/2 lies in column (i/2) % 512, so values rise from 1000 to 1063, one step every 8
        // columns, and repeat in every row; column 100 gives 1012.
        const unsigned v = 1000 + (i / 2) % 512 / 8;
        f.pixel_data[i] = static_cast<std::uint8_t>(v);
        f.pixel_data[i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    // The frame is RLE-encoded once during setup, so only decoding and conversion run inside the
    // loop.
    f.fragments.push_back(quandor::encode_rle_frame(f.pixel_data.data(), 512 * 512, 2, 1));
    f.pixel_data.clear();
    // With pixel_data cleared, the encapsulated flag set and the RLE syntax named, the reader
    // takes its frame from the fragment.
    f.encapsulated = true;
    f.transfer_syntax = quandor::kRleLosslessUid;
    // Counts the decoded frame, 524288 bytes, not the size of the compressed fragment.
    run(state, f, 0, false, 512 * 512 * 2);
}
BENCHMARK(BM_PixelsRleMono16);

}  // namespace
