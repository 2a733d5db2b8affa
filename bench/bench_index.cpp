// Indexing a folder of 20,000 small files (warm cache) on 1 and 2 threads:
// the walk, the reads and the cells, as dicom_index() runs them before
// building the R table. Counter files_per_second is the throughput.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "index/index.h"
#include "common/parallel.h"
#include "index/walk.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}

void add(std::vector<std::uint8_t>& b, std::uint16_t g, std::uint16_t e, const char* vr, std::string v) {
    put16(b, g);
    put16(b, e);
    b.push_back(std::uint8_t(vr[0]));
    b.push_back(std::uint8_t(vr[1]));
    if (v.size() % 2) v += vr[0] == 'U' && vr[1] == 'I' ? '\0' : ' ';
    put16(b, std::uint16_t(v.size()));
    b.insert(b.end(), v.begin(), v.end());
}

void add_us(std::vector<std::uint8_t>& b, std::uint16_t g, std::uint16_t e, std::uint16_t v) {
    put16(b, g);
    put16(b, e);
    b.push_back('U');
    b.push_back('S');
    put16(b, 2);
    put16(b, v);
}

// A small CT slice: the usual patient/study/series/image elements and 2 kB of pixels.
std::vector<std::uint8_t> slice(int series, int instance) {
    const std::string root = "1.2.826.0.1.3680043.2.1125.55.";
    std::vector<std::uint8_t> b(128, 0);
    b.insert(b.end(), {'D', 'I', 'C', 'M'});
    add(b, 0x0002, 0x0010, "UI", "1.2.840.10008.1.2.1");
    add(b, 0x0008, 0x0005, "CS", "ISO_IR 100");
    add(b, 0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.2");
    add(b, 0x0008, 0x0018, "UI", root + std::to_string(series) + "." + std::to_string(instance));
    add(b, 0x0008, 0x0020, "DA", "20240105");
    add(b, 0x0008, 0x0030, "TM", "101500");
    add(b, 0x0008, 0x0050, "SH", "ACC" + std::to_string(series));
    add(b, 0x0008, 0x0060, "CS", "CT");
    add(b, 0x0008, 0x0070, "LO", "Bench Scanners");
    add(b, 0x0008, 0x1030, "LO", "CHEST");
    add(b, 0x0008, 0x103E, "LO", "AXIAL 1.25");
    add(b, 0x0010, 0x0010, "PN", "Bench^Patient" + std::to_string(series % 7));
    add(b, 0x0010, 0x0020, "LO", "PID" + std::to_string(series % 7));
    add(b, 0x0010, 0x0030, "DA", "19600101");
    add(b, 0x0010, 0x0040, "CS", "F");
    add(b, 0x0018, 0x0050, "DS", "1.25");
    add(b, 0x0020, 0x000D, "UI", root + std::to_string(series % 7));
    add(b, 0x0020, 0x000E, "UI", root + std::to_string(series) + ".0");
    add(b, 0x0020, 0x0011, "IS", std::to_string(series));
    add(b, 0x0020, 0x0013, "IS", std::to_string(instance));
    add(b, 0x0020, 0x0032, "DS", "-125\\-125\\" + std::to_string(instance * 1.25));
    add(b, 0x0020, 0x0037, "DS", "1\\0\\0\\0\\1\\0");
    add(b, 0x0020, 0x1041, "DS", std::to_string(instance * 1.25));
    add_us(b, 0x0028, 0x0002, 1);
    add(b, 0x0028, 0x0004, "CS", "MONOCHROME2");
    add_us(b, 0x0028, 0x0010, 32);
    add_us(b, 0x0028, 0x0011, 32);
    add(b, 0x0028, 0x0030, "DS", "0.7\\0.7");
    add_us(b, 0x0028, 0x0100, 16);
    add(b, 0x0028, 0x1052, "DS", "-1024");
    add(b, 0x0028, 0x1053, "DS", "1");
    put16(b, 0x7FE0);
    put16(b, 0x0010);
    b.insert(b.end(), {'O', 'W', 0, 0});
    const std::uint32_t n = 32 * 32 * 2;
    for (int k = 0; k < 4; ++k) b.push_back(std::uint8_t(n >> (8 * k)));
    b.resize(b.size() + n, 0x11);
    return b;
}

// The folder is written once per run, flushed to the device so that no
// measurement shares the machine with its writeback, and removed at exit.
struct Archive {
    std::string root;
    Archive() {
        char tmpl[] = "/tmp/quandor-bench-index-XXXXXX";
        root = ::mkdtemp(tmpl);
        for (int s = 0; s < 20; ++s) {
            const std::string sub = root + "/series" + std::to_string(s);
            ::mkdir(sub.c_str(), 0755);
            for (int i = 0; i < 1000; ++i) {
                const std::vector<std::uint8_t> bytes = slice(s, i);
                std::ofstream(sub + "/IM" + std::to_string(i), std::ios::binary)
                    .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            }
        }
        ::sync();
    }
    ~Archive() {
        for (int s = 0; s < 20; ++s) {
            const std::string sub = root + "/series" + std::to_string(s);
            for (int i = 0; i < 1000; ++i) std::remove((sub + "/IM" + std::to_string(i)).c_str());
            ::rmdir(sub.c_str());
        }
        ::rmdir(root.c_str());
    }
};

const std::string& archive() {
    static const Archive made;
    return made.root;
}

void BM_IndexFolder(benchmark::State& state) {
    const std::string& root = archive();
    const int threads = static_cast<int>(state.range(0));
    // One untimed pass first: the first read of newly written files costs
    // the file system more than any later one (a warm cache is measured).
    static const bool warmed = [&] {
        quandor::FileListing listing;
        quandor::list_files({root}, true, listing);
        quandor::IndexTable table(std::move(listing.files), quandor::default_index_columns(), false);
        quandor::run_parallel(table.size(), 2, [&](std::size_t i) { table.index_file(i); });
        return true;
    }();
    (void)warmed;
    std::size_t files = 0;
    // Process CPU time of all threads: on a shared machine the wall-clock rate
    // says little, the CPU cost per file still does.
    const std::clock_t cpu_start = std::clock();
    for (auto _ : state) {
        quandor::FileListing listing;
        quandor::list_files({root}, true, listing);
        quandor::IndexTable table(std::move(listing.files), quandor::default_index_columns(), false);
        quandor::run_parallel(table.size(), threads, [&](std::size_t i) { table.index_file(i); });
        files += table.size();
        benchmark::DoNotOptimize(table.status(0));
    }
    state.counters["files_per_second"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
    state.counters["cpu_us_per_file"] =
        1e6 * static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC / static_cast<double>(files);
}
BENCHMARK(BM_IndexFolder)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The folder walk alone, which runs before the reading starts.
void BM_ListFolder(benchmark::State& state) {
    const std::string& root = archive();
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        quandor::FileListing listing;
        quandor::list_files({root}, true, listing, nullptr, threads);
        benchmark::DoNotOptimize(listing.files.data());
    }
}
BENCHMARK(BM_ListFolder)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a worker session adds to its chunk of 10,000 files (packing the part)
// and the master to bind it (reading the part back), beside the reading
// itself, whose time per 10,000 files BM_IndexFolder/1 gives (half of it).
quandor::IndexTable& indexed_half() {
    static quandor::IndexTable table = [] {
        quandor::FileListing listing;
        quandor::list_files({archive()}, true, listing);
        listing.files.resize(listing.files.size() / 2);
        quandor::IndexTable t(std::move(listing.files), quandor::default_index_columns(), false);
        for (std::size_t i = 0; i < t.size(); ++i) t.index_file(i);
        return t;
    }();
    return table;
}

void BM_IndexPackPart(benchmark::State& state) {
    const quandor::IndexTable& table = indexed_half();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::vector<std::uint8_t> part = table.pack();
        bytes = part.size();
        benchmark::DoNotOptimize(part.data());
    }
    state.counters["part_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_IndexPackPart)->Unit(benchmark::kMillisecond);

class CountingVisitor final : public quandor::PackedPartVisitor {
public:
    std::size_t cells = 0;
    void other(std::string_view, quandor::IndexStatus, double) override {}
    void failed(std::string_view, double, quandor::ErrorKind, std::string_view) override {}
    void indexed(std::string_view, double, std::string_view, double) override {}
    void text(std::size_t, quandor::PackedCell, std::string_view v) override { cells += v.size(); }
    void number(std::size_t, quandor::PackedCell, double) override { ++cells; }
};

void BM_IndexReadPart(benchmark::State& state) {
    const quandor::IndexTable& table = indexed_half();
    const std::vector<std::uint8_t> part = table.pack();
    for (auto _ : state) {
        CountingVisitor v;
        quandor::read_packed_part(part.data(), part.size(), table.columns(), false, v);
        benchmark::DoNotOptimize(v.cells);
    }
}
BENCHMARK(BM_IndexReadPart)->Unit(benchmark::kMillisecond);

}  // namespace
