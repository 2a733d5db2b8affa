// Parsing cost without file I/O: a typical header (about 130 elements), a
// header of 5,000 private elements, metadata-only as the header table reads,
// and a file of deep sequence paths.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dataset/dataset.h"

namespace {

void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}

void add(std::vector<std::uint8_t>& b, std::uint16_t g, std::uint16_t e, const char* vr, const std::string& value) {
    put16(b, g);
    put16(b, e);
    b.push_back(std::uint8_t(vr[0]));
    b.push_back(std::uint8_t(vr[1]));
    std::string v = value;
    if (v.size() % 2) v += ' ';
    put16(b, std::uint16_t(v.size()));
    b.insert(b.end(), v.begin(), v.end());
}

std::vector<std::uint8_t> header_with(int private_groups, int per_group) {
    std::vector<std::uint8_t> b(128, 0);
    b.insert(b.end(), {'D', 'I', 'C', 'M'});
    add(b, 0x0002, 0x0010, "UI", "1.2.840.10008.1.2.1");
    add(b, 0x0008, 0x0005, "CS", "ISO_IR 100");
    add(b, 0x0008, 0x0060, "CS", "CT");
    for (int g = 0; g < private_groups; ++g) {
        const std::uint16_t group = std::uint16_t(0x0011 + 2 * g);
        add(b, group, 0x0010, "LO", "VENDOR");
        for (int e = 1; e <= per_group; ++e) add(b, group, std::uint16_t(0x1000 + e), "LO", "value " + std::to_string(e));
    }
    add(b, 0x0010, 0x0010, "PN", "Bench^Mark");
    add(b, 0x0028, 0x0010, "US", std::string("\x40\x00", 2));
    return b;
}

void run(benchmark::State& state, const std::vector<std::uint8_t>& bytes, int max_depth = 8) {
    quandor::DcmParseOptions options;
    options.stop_at_pixel_data = true;
    options.max_depth = max_depth;
    std::size_t records = 0;
    for (auto _ : state) {
        quandor::DcmParsedFile file = quandor::parse_dicom_buffer(bytes.data(), bytes.size(), "bench", options);
        records = file.elements.size();
        benchmark::DoNotOptimize(file.elements.data());
    }
    state.counters["records"] = double(records);
    state.SetItemsProcessed(state.iterations() * std::int64_t(records));
}

void BM_ParseTypicalHeader(benchmark::State& state) {
    static const std::vector<std::uint8_t> bytes = header_with(12, 10);
    run(state, bytes);
}
BENCHMARK(BM_ParseTypicalHeader);

void BM_ParseFiveThousandPrivate(benchmark::State& state) {
    static const std::vector<std::uint8_t> bytes = header_with(50, 100);
    run(state, bytes);
}
BENCHMARK(BM_ParseFiveThousandPrivate);

// About 0.8 MB of deep paths: 60 nested undefined-length sequences with
// 80,000 small elements at the bottom. Records share one path entry per
// sequence, so memory grows with the records, not records x depth; with the
// header table's max_depth of 8 the bottom elements create no records at all.
std::vector<std::uint8_t> deep_paths() {
    std::vector<std::uint8_t> b(128, 0);
    b.insert(b.end(), {'D', 'I', 'C', 'M'});
    auto put32 = [&b](std::uint32_t v) {
        put16(b, std::uint16_t(v));
        put16(b, std::uint16_t(v >> 16));
    };
    const int levels = 60;
    for (int i = 0; i < levels; ++i) {
        put16(b, 0x0008); put16(b, 0x1115); b.push_back('S'); b.push_back('Q'); put16(b, 0); put32(0xFFFFFFFFu);
        put16(b, 0xFFFE); put16(b, 0xE000); put32(0xFFFFFFFFu);
    }
    for (int i = 0; i < 80000; ++i) add(b, 0x0028, 0x0010, "US", std::string("\x07\x00", 2));
    for (int i = 0; i < levels; ++i) {
        put16(b, 0xFFFE); put16(b, 0xE00D); put32(0);
        put16(b, 0xFFFE); put16(b, 0xE0DD); put32(0);
    }
    return b;
}

void BM_ParseDeepPaths(benchmark::State& state) {
    static const std::vector<std::uint8_t> bytes = deep_paths();
    run(state, bytes, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_ParseDeepPaths)->Arg(8)->Arg(128)->Unit(benchmark::kMillisecond);

}  // namespace

