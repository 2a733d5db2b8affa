// Decoding one 512x512 16-bit CT-like frame per codec (bytes/s count the
// decoded frame). Each codec library is also called directly on the same
// stream, with nothing of ours around it: that is the floor our adapter is
// measured against (GDCM's own library is not used here). JPEG Lossless is
// our own decoder; its goal is at least 100 MB/s. The last benchmark reads
// 16 JPEG 2000 frames of a file, one thread per core. CPU times are the
// process's, so work on other threads counts.
#include <benchmark/benchmark.h>

#include <charls/charls.h>
#include <openjpeg.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "pixel/pixels.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

quandor::DcmFrameLayout ct_layout() {
    quandor::DcmFrameLayout s;
    s.rows = s.columns = 512;
    s.samples = 1;
    s.bytes = 2;
    s.bits_stored = 12;
    s.photometric = "MONOCHROME2";
    return s;
}

// Air at 0, soft tissue around 1040 with noise, a ring of bone at 1900.
Bytes ct_frame(std::uint32_t seed) {
    // A fixed seed gives the same frame on every call with that seed, so the encoded stream and
    // the round-trip check below are repeatable; the JPEG 2000 file further down uses seeds 10 to
    // 25 to get 16 different frames.
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 12.0);
    Bytes frame(512 * 512 * 2);
    for (int r = 0; r < 512; ++r)
        for (int c = 0; c < 512; ++c) {
            // Columns are stretched by 1.1, so the body is an ellipse: at r=256, c=436 the
            // distance is 180 x 1.1 = 198, inside the bone ring from 183 to 215, while r=0, c=256
            // gives 256, which is outside and so air.
            const double d = std::hypot(r - 256.0, (c - 256.0) * 1.1);
            double v = 0;
            // Ring pixels get 1900 with noise of standard deviation 48 (4 x 12); inner pixels get
            // 1040 plus a sine of amplitude 30 that varies by row, plus noise of 12, so near r=256
            // they sit around 1047.
            if (d < 215) v = d > 183 ? 1900 + 4 * noise(rng) : 1040 + 30 * std::sin(r * 0.05) + noise(rng);
            // Clamping to 0..4095 keeps every sample within the 12 stored bits that ct_layout
            // declares.
            const auto u = static_cast<std::uint16_t>(std::lround(std::max(0.0, std::min(4095.0, v))));
            // Samples are stored little-endian, low byte first.
            frame[(r * 512 + c) * 2] = static_cast<std::uint8_t>(u);
            frame[(r * 512 + c) * 2 + 1] = static_cast<std::uint8_t>(u >> 8);
        }
    return frame;
}

void decode_ours(benchmark::State& state, quandor::DcmCodec codec) {
    const auto frame_layout = ct_layout();
    const Bytes frame = ct_frame(1);
    // The stream is encoded once, outside the timed loop, so only decoding is measured; JPEG
    // Lossless has its own encoder entry point, which takes an extra argument of 1.
    const Bytes stream = codec == quandor::DcmCodec::JpegLossless ? quandor::encode_jpeg_lossless(frame.data(), frame_layout, 1)
                                                                  : quandor::encode_frame(codec, frame.data(), frame_layout);
    Bytes out(frame.size());
    for (auto _ : state) {
        quandor::decode_frame(codec, stream.data(), stream.size(), frame_layout, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    // The check runs after the loop, so it is not timed; any mismatch marks the run as an error,
    // which makes each benchmark a lossless round-trip test as well.
    if (out != frame) state.SkipWithError("decoded frame differs");
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
    // Compression ratio is raw size over stream size: 524288 bytes encoded into a 131072-byte
    // stream gives 4.0.
    state.counters["ratio"] = static_cast<double>(frame.size()) / static_cast<double>(stream.size());
}

void BM_DecodeJpegLossless(benchmark::State& state) { decode_ours(state, quandor::DcmCodec::JpegLossless); }
void BM_DecodeJpegLs(benchmark::State& state) { decode_ours(state, quandor::DcmCodec::JpegLs); }
void BM_DecodeJpeg2000(benchmark::State& state) { decode_ours(state, quandor::DcmCodec::Jpeg2000); }
BENCHMARK(BM_DecodeJpegLossless)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_DecodeJpegLs)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_DecodeJpeg2000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The floors: the libraries alone.
void BM_FloorCharLS(benchmark::State& state) {
    const Bytes frame = ct_frame(1);
    const Bytes stream = quandor::encode_frame(quandor::DcmCodec::JpegLs, frame.data(), ct_layout());
    Bytes out(frame.size());
    for (auto _ : state) {
        // The decoder is built inside the loop with header parsing on, so reading the header
        // counts in the floor.
        charls::jpegls_decoder decoder(stream, true);
        decoder.decode(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}
BENCHMARK(BM_FloorCharLS)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

struct Reader {
    // Points at the stream being read; pos is the cursor that read_fn advances.
    const Bytes* data;
    std::size_t pos;
};
OPJ_SIZE_T read_fn(void* buffer, OPJ_SIZE_T n, void* user) {
    auto* r = static_cast<Reader*>(user);
    // Returning (OPJ_SIZE_T)-1 is how an OpenJPEG read callback signals end of stream.
    if (r->pos >= r->data->size()) return static_cast<OPJ_SIZE_T>(-1);
    // Copies no more than remains: with 100 bytes left and a request of 65536, k is 100.
    const std::size_t k = std::min<std::size_t>(n, r->data->size() - r->pos);
    std::memcpy(buffer, r->data->data() + r->pos, k);
    r->pos += k;
    return k;
}

void BM_FloorOpenJpeg(benchmark::State& state) {
    const Bytes frame = ct_frame(1);
    const Bytes stream = quandor::encode_frame(quandor::DcmCodec::Jpeg2000, frame.data(), ct_layout());
    for (auto _ : state) {
        Reader reader{&stream, 0};
        // This is a 64 KiB input stream, which the callbacks below feed from the Reader.
        opj_stream_t* s = opj_stream_create(1 << 16, OPJ_TRUE);
        // No free function is given, because the Reader lives on the stack for this iteration
        // only.
        opj_stream_set_user_data(s, &reader, nullptr);
        opj_stream_set_user_data_length(s, stream.size());
        opj_stream_set_read_function(s, read_fn);
        // OPJ_CODEC_J2K decodes a raw codestream with no JP2 container around it.
        opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_J2K);
        opj_dparameters_t params;
        opj_set_default_decoder_parameters(&params);
        opj_setup_decoder(codec, &params);
        // Decoding runs on one thread, so no extra library threads add to the process CPU time.
        opj_codec_set_threads(codec, 1);
        opj_image_t* image = nullptr;
        opj_read_header(s, codec, &image);
        opj_decode(codec, s, image);
        benchmark::DoNotOptimize(image->comps[0].data);
        // Image, codec and stream are all created and destroyed in each iteration, so their setup
        // cost is part of the floor.
        opj_image_destroy(image);
        opj_destroy_codec(codec);
        opj_stream_destroy(s);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}
BENCHMARK(BM_FloorOpenJpeg)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// 16 frames of a JPEG 2000 file read at once (threads) against one by one.
std::string j2k_file() {
    // The file is built and written once per process; later calls return the cached path.
    static std::string path;
    if (!path.empty()) return path;
    const auto frame_layout = ct_layout();
    // The file starts with a 128-byte zero preamble and the DICM magic, followed by explicit-VR
    // little-endian elements.
    Bytes file(128, 0);
    auto put = [&](std::initializer_list<std::uint8_t> b) { file.insert(file.end(), b); };
    auto u16 = [&](unsigned v) { put({static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}); };
    auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); };
    auto text = [&](unsigned g, unsigned e, const char* vr, std::string s) {
        // Odd-length values get a trailing space so that every element length stays even.
        if (s.size() % 2) s.push_back(' ');
        u16(g); u16(e); put({static_cast<std::uint8_t>(vr[0]), static_cast<std::uint8_t>(vr[1])});
        u16(static_cast<unsigned>(s.size()));
        file.insert(file.end(), s.begin(), s.end());
    };
    // Writes a (0028,e) US element: the VR, a 2-byte length of 2, then the value.
    auto us = [&](unsigned e, unsigned v) { u16(0x0028); u16(e); put({'U', 'S', 2, 0}); u16(v); };
    put({'D', 'I', 'C', 'M'});
    text(0x0002, 0x0010, "UI", std::string(quandor::kJpeg2000LosslessUid) + '\0');
    us(0x0002, 1);
    text(0x0028, 0x0008, "IS", "16");
    // Rows and columns are 512, bits allocated 16, stored 12, high bit 11, with unsigned pixels,
    // matching ct_layout.
    us(0x0010, 512); us(0x0011, 512); us(0x0100, 16); us(0x0101, 12); us(0x0102, 11); us(0x0103, 0);
    // Pixel Data is written as OB with undefined length (0xFFFFFFFF), so its content follows as
    // items.
    u16(0x7FE0); u16(0x0010); put({'O', 'B', 0, 0}); u32(0xFFFFFFFF);
    // An empty first item stands for a basic offset table with no entries.
    u16(0xFFFE); u16(0xE000); u32(0);
    for (int f = 0; f < 16; ++f) {
        // Seeds 10 to 25 make the 16 frames differ from each other and from the seed-1 frame the
        // other benchmarks use.
        Bytes s = quandor::encode_frame(quandor::DcmCodec::Jpeg2000, ct_frame(10 + f).data(), frame_layout);
        // An odd-length stream gets a zero pad byte so that each item length is even.
        if (s.size() % 2) s.push_back(0);
        u16(0xFFFE); u16(0xE000); u32(static_cast<std::uint32_t>(s.size()));
        file.insert(file.end(), s.begin(), s.end());
    }
    // A sequence delimitation item closes the pixel data items.
    u16(0xFFFE); u16(0xE0DD); u32(0);
    path = "/tmp/quandor_bench_j2k16.dcm";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), static_cast<long>(file.size()));
    return path;
}

void BM_ReadJpeg2000Frames(benchmark::State& state) {
    const std::string path = j2k_file();
    std::vector<double> out;
    // Arg 1 makes one call with frame 0, the read of all frames at once that the comment above
    // describes; Arg 0 makes sixteen calls, for frames 1 to 16.
    const bool together = state.range(0) == 1;
    for (auto _ : state) {
        // The reader asks alloc for n doubles; out is reused across iterations, so a request of
        // the same size does not reallocate.
        auto alloc = [&](std::uint64_t n) {
            out.resize(n);
            return out.data();
        };
        if (together) {
            quandor::read_pixel_array(path, 0, false, alloc, 1ull << 40);
        } else {
            for (int f = 1; f <= 16; ++f) quandor::read_pixel_array(path, f, false, alloc, 1ull << 40);
        }
    }
    // Both modes count all 16 decoded frames, 16 x 512 x 512 x 2 = 8388608 bytes per iteration.
    state.SetBytesProcessed(state.iterations() * 16 * 512 * 512 * 2);
}
// Real time is reported because the together mode spreads its work over threads, whose CPU time
// the process clock adds up.
BENCHMARK(BM_ReadJpeg2000Frames)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace
