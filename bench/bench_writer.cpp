// Writer throughput: whole files (meta, ~40 elements, native or
// encapsulated pixel data) written to a temporary folder, value encoding
// from text, modification of a file on disk, kept sequences, and matrix
// images.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/uid.h"
#include "writer/writer.h"

namespace {

// With TMPDIR unset, name "native" gives /tmp/quandor_bench_native.dcm.
std::string bench_path(const char* name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/quandor_bench_" + name + ".dcm";
}

quandor::DcmParsedFile image_record(std::size_t pixel_bytes) {
    quandor::DcmParsedFile f;
    set_element_value(f, 0x0002, 0x0002, "1.2.840.10008.5.1.4.1.1.2");
    set_element_value(f, 0x0002, 0x0003, quandor::generate_dicom_uid("2.25"));
    set_element_value(f, 0x0002, 0x0012, quandor::kImplementationClassUid);
    // Adds 32 elements, (0019,1001) through (0019,1020), all with the same text.
    for (std::uint16_t e = 0x1001; e <= 0x1020; ++e) set_element_value(f, 0x0019, e, "vendor value");
    set_element_value(f, 0x0010, 0x0010, "Bench^Mark");
    set_element_value(f, 0x0020, 0x0032, "-125.5\\-130.25\\42");
    set_element_value(f, 0x0028, 0x0010, "512");
    set_element_value(f, 0x0028, 0x0011, "512");
    set_element_value(f, 0x0028, 0x0100, "16");
    // The pixel bytes are all 0x5A, and the count comes from the caller.
    f.pixel_data.assign(pixel_bytes, 0x5A);
    return f;
}

void BM_WriteNativeImage(benchmark::State& state) {
    // range(0) is the pixel byte count: one 512 x 512 16-bit frame (524288) or 100 of them.
    const auto f = image_record(static_cast<std::size_t>(state.range(0)));
    const std::string path = bench_path("native");
    // Each iteration overwrites the same path.
    for (auto _ : state) benchmark::DoNotOptimize(quandor::write_dicom_file(f, path));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    std::remove(path.c_str());
}
BENCHMARK(BM_WriteNativeImage)->Arg(512 * 512 * 2)->Arg(100 * 512 * 512 * 2)->Unit(benchmark::kMillisecond);

void BM_WriteEncapsulated(benchmark::State& state) {
    auto f = image_record(0);
    f.transfer_syntax = "1.2.840.10008.1.2.5";
    f.encapsulated = true;
    // range(0) fragments of 200001 bytes each, an odd length; 100 fragments give 20000100 bytes
    // per iteration.
    f.fragments.assign(static_cast<std::size_t>(state.range(0)), std::vector<std::uint8_t>(200001, 0x33));
    const std::string path = bench_path("encapsulated");
    for (auto _ : state) benchmark::DoNotOptimize(quandor::write_dicom_file(f, path));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 200001);
    std::remove(path.c_str());
}
BENCHMARK(BM_WriteEncapsulated)->Arg(100)->Unit(benchmark::kMillisecond);

// Elements whose tags sort after Pixel Data (private groups above 7FE0,
// trailing padding) are written to a buffer of their own: its growth must
// stay linear in the element count, as it is for elements before the pixels.
void BM_WriteElementsAfterPixelData(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const bool after = state.range(1) != 0;
    quandor::DcmParsedFile f = image_record(1024);
    quandor::DcmElementRecord r;
    r.vr = "LO";
    r.value = "value";
    for (int i = 0; i < n; ++i) {  // appended directly: set_element_value would scan the list each time
        // Every 60000 elements the group steps by 2, so 400000 elements span groups 0x7FE1..0x7FED
        // or 0x0009..0x0015, and each (group, element) pair is distinct.
        r.group = static_cast<std::uint16_t>((after ? 0x7FE1 : 0x0009) + 2 * (i / 60000));
        // Elements run from 0x1000 up to 4096 + 59999 = 64095, which still fits in 16 bits.
        r.element = static_cast<std::uint16_t>(0x1000 + i % 60000);
        f.elements.push_back(r);
    }
    const std::string path = bench_path("tail");
    for (auto _ : state) benchmark::DoNotOptimize(quandor::write_dicom_file(f, path));
    // Throughput counts added elements, not bytes.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n);
    std::remove(path.c_str());
}
BENCHMARK(BM_WriteElementsAfterPixelData)
    ->Args({400000, 0})
    ->Args({400000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_EncodeNumbersFromText(benchmark::State& state) {
    quandor::DcmElementRecord r;
    r.group = 0x0028;
    r.element = 0x1201;
    // range(0) 0 encodes as US, any other value as FD.
    r.vr = state.range(0) == 0 ? "US" : "FD";
    std::string text;
    // Builds 256 backslash-separated numbers i*37 mod 4096 (e.g. i = 2 gives "74", or "74.25" for
    // FD); the largest, 4095, fits in US.
    for (int i = 0; i < 256; ++i) text += (i ? "\\" : "") + std::to_string(i * 37 % 4096) + (state.range(0) ? ".25" : "");
    r.value = text;
    for (auto _ : state) benchmark::DoNotOptimize(quandor::encode_element_value(r));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 256);
}
BENCHMARK(BM_EncodeNumbersFromText)->Arg(0)->Arg(1);

void BM_ModifyFile(benchmark::State& state) {
    const std::string in = bench_path("modify_in"), out = bench_path("modify_out");
    // The input is written once before timing; only the modification is timed.
    quandor::write_dicom_file(image_record(static_cast<std::size_t>(state.range(0))), in);
    for (auto _ : state) {
        benchmark::DoNotOptimize(quandor::modify_dicom(in, out, {"PatientName", "PatientID"}, {"Anon", "X"},
                                                       {"(0020,0032)"}, true, true));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    std::remove(in.c_str());
    std::remove(out.c_str());
}
BENCHMARK(BM_ModifyFile)->Arg(512 * 512 * 2)->Arg(100 * 512 * 512 * 2)->Unit(benchmark::kMillisecond);

// A bare dataset with one undefined-length sequence of `items` items, each
// with a UID and a nested one-item sequence, written as bytes.
void write_nested_file(const std::string& path, int items) {
    std::vector<std::uint8_t> b;
    // Writes 16 bits little-endian; u32 below builds on it, low half first.
    auto u16 = [&](std::uint32_t v) {
        b.push_back(static_cast<std::uint8_t>(v & 0xFF));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    auto u32 = [&](std::uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    };
    auto ui = [&](std::uint16_t g, std::uint16_t e, const std::string& v) {
        // Explicit-VR UI element with a 2-byte length and no padding added to the value.
        u16(g), u16(e), b.push_back('U'), b.push_back('I'), u16(static_cast<std::uint32_t>(v.size()));
        b.insert(b.end(), v.begin(), v.end());
    };
    // SQ header: two reserved zero bytes, then the undefined length 0xFFFFFFFF, so the reader must
    // find the closing delimiters.
    auto open_sq = [&](std::uint16_t g, std::uint16_t e) { u16(g), u16(e), b.push_back('S'), b.push_back('Q'), u16(0), u32(0xFFFFFFFFu); };
    // Delimiter tag (FFFE,e) with length 0: E00D ends an item, E0DD ends a sequence.
    auto close = [&](std::uint16_t e) { u16(0xFFFE), u16(e), u32(0); };
    ui(0x0008, 0x0016, "1.2.840.10008.5.1.4.1.1.77");
    ui(0x0008, 0x0018, "1.2.826.0.1.3680043.2.1125.9");
    open_sq(0x0008, 0x1115);
    for (int i = 0; i < items; ++i) {
        u16(0xFFFE), u16(0xE000), u32(0xFFFFFFFFu);
        open_sq(0x0008, 0x1140);
        u16(0xFFFE), u16(0xE000), u32(0xFFFFFFFFu);
        // Referenced UIDs take only 1000 distinct values, so a UID map sees repeats across items.
        ui(0x0008, 0x1155, "1.2.826.0.1.3680043.2.1125." + std::to_string(10 + i % 1000));
        close(0xE00D);
        close(0xE0DD);
        // Series UIDs cycle through 10 values.
        ui(0x0020, 0x000E, "1.2.826.0.1.3680043.2.1125.7." + std::to_string(i % 10));
        close(0xE00D);
    }
    close(0xE0DD);
    // When the file cannot be opened, nothing is written and no error is reported.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
        std::fwrite(b.data(), 1, b.size(), f);
        std::fclose(f);
    }
}

// Kept sequences: a value set in every item, UIDs mapped at every depth,
// the whole file re-encoded; and the de-identification of the same file.
// Both must stay linear in the number of items.
void BM_KeepSequencesManyItems(benchmark::State& state) {
    const int items = static_cast<int>(state.range(0));
    const std::string in = bench_path("nested_in"), out = bench_path("nested_out");
    write_nested_file(in, items);
    for (auto _ : state) {
        // range(1) picks the case: 0 modifies a nested value, any other value de-identifies.
        if (state.range(1) == 0) {
            // Each iteration gets a fresh map, so no mapping carries over from earlier runs.
            quandor::DcmUidMap map;
            benchmark::DoNotOptimize(quandor::modify_dicom(in, out, {"(0008,1115)/*/StudyDescription"}, {"x"}, {},
                                                           true, true, true, &map));
        } else {
            quandor::DcmUidMap map;
            benchmark::DoNotOptimize(quandor::anonymize_dicom(in, out, {}, map));
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * items);
    std::remove(in.c_str());
    std::remove(out.c_str());
}
BENCHMARK(BM_KeepSequencesManyItems)
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Args({10000, 1})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond);

void BM_WriteMatrix(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<double> pixels(static_cast<std::size_t>(n) * n);
    // Values cycle through -1024..3071.
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<double>(i % 4096) - 1024;
    const std::string path = bench_path("matrix");
    for (auto _ : state) {
        benchmark::DoNotOptimize(quandor::write_dicom_matrix(pixels.data(), pixels.size(), {n, n}, path, {}, {}));
    }
    // Throughput counts pixels, n squared per iteration.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n * n);
    std::remove(path.c_str());
}
BENCHMARK(BM_WriteMatrix)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond);

}  // namespace
