// File-to-file writes against copying the same number of bytes: decompressing
// and compressing a 300-frame 512 x 512 16-bit CT-like file (157 MB native),
// and changing one element of a 2 GB native file, each next to `cat` of its
// output size into the same folder (with and without an fsync of the copy, as
// the writer syncs its output before the rename). The RLE encoder alone over
// the same frames is the floor for compression. Files live in $TMPDIR (or
// /tmp); the 2 GB case needs 4 GB free there.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "dataset/dataset.h"
#include "pixel/pixels.h"
#include "pixel/rle.h"
#include "pixel/transcode.h"
#include "writer/writer.h"

namespace {

constexpr int kRows = 512, kCols = 512, kFrames = 300;

std::string folder() {
    const char* t = std::getenv("TMPDIR");
    return std::string(t && *t ? t : "/tmp") + "/quandor-bench-transcode";
}
std::string in_folder(const char* name) { return folder() + "/" + name; }

// A smooth body with noise, as CT slices look to RLE (runs are short).
std::vector<std::uint8_t> ct_frames(int frames) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(kRows) * kCols * frames * 2);
    std::uint32_t seed = 12345;
    std::size_t i = 0;
    for (int f = 0; f < frames; ++f)
        for (int r = 0; r < kRows; ++r)
            for (int c = 0; c < kCols; ++c) {
                seed = seed * 1664525u + 1013904223u;
                const double body = 1000 + 40 * std::sin(r / 40.0 + f / 30.0) * std::cos(c / 50.0);
                const int v = std::max(0, static_cast<int>(body) + static_cast<int>((seed >> 24) % 24) - 12);
                px[i++] = static_cast<std::uint8_t>(v & 0xFF);
                px[i++] = static_cast<std::uint8_t>(v >> 8);
            }
    return px;
}

quandor::DcmParsedFile image_record(int frames, std::vector<std::uint8_t> pixels) {
    quandor::DcmParsedFile f;
    auto add = [&](std::uint16_t group, std::uint16_t element, const char* vr, const std::string& value) {
        quandor::DcmElementRecord r;
        r.group = group;
        r.element = element;
        r.vr = vr;
        r.value = value;
        f.elements.push_back(r);
    };
    add(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.2");
    add(0x0008, 0x0018, "UI", "1.2.3.4.5");
    add(0x0010, 0x0010, "PN", "Bench^Stream");
    add(0x0028, 0x0002, "US", "1");
    add(0x0028, 0x0004, "CS", "MONOCHROME2");
    add(0x0028, 0x0008, "IS", std::to_string(frames));
    add(0x0028, 0x0010, "US", std::to_string(kRows));
    add(0x0028, 0x0011, "US", std::to_string(kCols));
    add(0x0028, 0x0100, "US", "16");
    add(0x0028, 0x0101, "US", "12");
    add(0x0028, 0x0102, "US", "11");
    add(0x0028, 0x0103, "US", "0");
    f.pixel_data = std::move(pixels);
    quandor::complete_file_meta(f);
    return f;
}

// The 157 MB native file and its RLE form, made once per run.
struct Files {
    std::string native = in_folder("native.dcm");
    std::string rle = in_folder("rle.dcm");
    std::string out = in_folder("out.dcm");
    std::string copy = in_folder("copy.dcm");
    Files() {
        std::system(("mkdir -p '" + folder() + "'").c_str());
        quandor::write_dicom_file(image_record(kFrames, ct_frames(kFrames)), native);
        quandor::transcode_file(native, rle, quandor::kRleLosslessUid);
    }
    ~Files() {
        for (const std::string* p : {&native, &rle, &out, &copy}) std::remove(p->c_str());
    }
};
const Files& files() {
    static const Files f;
    return f;
}

long long file_size(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return 0;
    std::fseek(f, 0, SEEK_END);
    const long long n = std::ftell(f);
    std::fclose(f);
    return n;
}

void sync_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}

// Writes still queued for the device from earlier iterations are flushed
// before each timed one, so no measurement pays for another's writeback.
void settle(benchmark::State& state) {
    state.PauseTiming();
    ::sync();
    state.ResumeTiming();
}

// cat of `from` into the bench folder; range(0) 1 adds an fsync of the copy.
void cat_into_folder(benchmark::State& state, const std::string& from) {
    const std::string to = in_folder("copy.dcm");
    const std::string command = "cat '" + from + "' > '" + to + "'";
    for (auto _ : state) {
        settle(state);
        if (std::system(command.c_str()) != 0) state.SkipWithError("cat failed");
        if (state.range(0) != 0) sync_file(to);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * file_size(from));
    std::remove(to.c_str());
}

void BM_CatNativeSize(benchmark::State& state) { cat_into_folder(state, files().native); }
BENCHMARK(BM_CatNativeSize)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatRleSize(benchmark::State& state) { cat_into_folder(state, files().rle); }
BENCHMARK(BM_CatRleSize)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Output: the native size.
void BM_DecompressRle300(benchmark::State& state) {
    const Files& f = files();
    for (auto _ : state) {
        settle(state);
        benchmark::DoNotOptimize(quandor::transcode_file(f.rle, f.out, ""));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * file_size(f.native));
    state.counters["output_MB"] = static_cast<double>(file_size(f.out)) / 1e6;
}
BENCHMARK(BM_DecompressRle300)->Unit(benchmark::kMillisecond)->UseRealTime();

// Output: the RLE size; compare with the encoder alone plus a cat of that size.
void BM_CompressRle300(benchmark::State& state) {
    const Files& f = files();
    for (auto _ : state) {
        settle(state);
        benchmark::DoNotOptimize(quandor::transcode_file(f.native, f.out, quandor::kRleLosslessUid));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * file_size(f.native));
    state.counters["output_MB"] = static_cast<double>(file_size(f.out)) / 1e6;
}
BENCHMARK(BM_CompressRle300)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RleEncoderOnly300(benchmark::State& state) {
    const std::vector<std::uint8_t> px = ct_frames(kFrames);
    const std::size_t frame_bytes = static_cast<std::size_t>(kRows) * kCols * 2;
    std::vector<std::uint8_t> scratch;
    for (auto _ : state) {
        for (int i = 0; i < kFrames; ++i) {
            benchmark::DoNotOptimize(
                quandor::encode_rle_frame(px.data() + i * frame_bytes, kRows * kCols, 2, 1, false, scratch));
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(px.size()));
}
BENCHMARK(BM_RleEncoderOnly300)->Unit(benchmark::kMillisecond)->UseRealTime();

// dicom_modify of a 2 GB native file that changes one element, next to cat of
// the same file (range(0) 1: with an fsync of the copy).
struct BigFile {
    std::string path = in_folder("big.dcm");
    BigFile() {
        std::system(("mkdir -p '" + folder() + "'").c_str());
        const int frames = 4000;  // 2.1 GB
        // Written by frames of one repeated slice: the pixels need not differ.
        std::vector<std::uint8_t> one = ct_frames(1);
        quandor::DcmParsedFile head = image_record(frames, {});
        quandor::DcmPixelOutput pixels;
        pixels.kind = quandor::DcmPixelOutput::Kind::Native;
        pixels.native_size = static_cast<std::uint64_t>(one.size()) * frames;
        pixels.produce = [&](quandor::DcmPixelSink& sink) {
            for (int i = 0; i < frames; ++i) sink.native(one.data(), one.size());
        };
        quandor::write_dicom_file(head, path, pixels);
    }
    ~BigFile() { std::remove(path.c_str()); }
};
const BigFile& big_file() {
    static const BigFile f;
    return f;
}

void BM_CatBigFile(benchmark::State& state) { cat_into_folder(state, big_file().path); }
BENCHMARK(BM_CatBigFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ModifyBigFile(benchmark::State& state) {
    const std::string out = in_folder("big_out.dcm");
    for (auto _ : state) {
        settle(state);
        benchmark::DoNotOptimize(quandor::modify_dicom(big_file().path, out, {"PatientName"}, {"Anon"}, {}, false, false));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * file_size(big_file().path));
    std::remove(out.c_str());
}
BENCHMARK(BM_ModifyBigFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
