// libFuzzer target: the pixel reader on arbitrary files, for every kind of
// frame choice (all frames, the first, the last, one past the last, a
// negative one) with rescaling on and off. Besides memory errors it traps
// when the reader asks for more values than the caller allows, shapes its
// result unlike the count it asked for, leaves a value unwritten, or reads a
// single frame that differs from that frame within all frames.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dataset/dataset.h"
#include "fuzz_support.h"
#include "pixel/pixels.h"

namespace {

using fuzz_support::check;

// Caller's limit on returned values: each input is read ten times, so this
// keeps an input within milliseconds (4M values took seconds under load).
constexpr std::uint64_t kMaxValues = 1u << 18;
// A NaN no computation produces: its payload marks values never written.
constexpr std::uint64_t kUnwritten = 0x7FF4DEADBEEF1234ull;

struct Read {
    bool ok = false;
    quandor::DcmPixelAttributes attributes;
    std::vector<double> values;
};

Read read(const quandor::DcmParsedFile& file, int frame, bool rescale) {
    Read out;
    int calls = 0;
    std::uint64_t asked = 0;
    try {
        out.attributes = quandor::read_pixel_array(
            file, frame, rescale,
            [&](std::uint64_t n) {
                ++calls;
                asked = n;
                check(n <= kMaxValues);
                out.values.resize(static_cast<std::size_t>(n));
                for (double& v : out.values) std::memcpy(&v, &kUnwritten, sizeof v);
                return out.values.data();
            },
            kMaxValues);
    } catch (const quandor::DcmError&) {
        return out;
    }
    out.ok = true;
    check(calls == 1);
    const quandor::DcmPixelAttributes& a = out.attributes;
    std::uint64_t product = 1;
    for (int d : a.dim) {
        check(d >= 1);
        product *= static_cast<std::uint64_t>(d);
    }
    check(product == asked);
    check(a.dim.size() >= 2 && a.dim[0] == a.rows && a.dim[1] == a.columns);
    check(a.frames >= 1 && a.frames <= a.number_of_frames);
    for (const double& v : out.values) check(std::memcmp(&v, &kUnwritten, sizeof v) != 0);
    return out;
}

bool same_bits(const double* a, const double* b, std::size_t n) { return std::memcmp(a, b, n * sizeof(double)) == 0; }

// The integer reader gives the doubles' numbers, or declines before
// allocating; it never fails where the double reader succeeds.
void check_integers(const quandor::DcmParsedFile& file, int frame, bool rescale, const Read& doubles) {
    std::vector<std::int32_t> values;
    int calls = 0;
    quandor::DcmPixelAttributes a;
    try {
        a = quandor::read_pixel_array_int(
            file, frame, rescale,
            [&](std::uint64_t n) {
                ++calls;
                values.assign(static_cast<std::size_t>(n), 0x7EADBEEF);
                return values.data();
            },
            kMaxValues);
    } catch (const quandor::DcmError&) {
        check(!doubles.ok);
        return;
    }
    check(doubles.ok);
    check(calls == (a.integer_declined ? 0 : 1));
    if (a.integer_declined) return;
    check(values.size() == doubles.values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        check(values[i] != INT32_MIN && static_cast<double>(values[i]) == doubles.values[i]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Parsed as the reader parses files for pixels.
    quandor::DcmParseOptions options;
    options.stop_at_pixel_data = false;
    options.max_depth = 1;
    quandor::DcmParsedFile file;
    try {
        file = quandor::parse_dicom_buffer(data, size, "fuzz", options);
    } catch (const quandor::DcmError&) {
        return 0;
    }
    for (bool rescale : {false, true}) {
        const Read all = read(file, 0, rescale);
        check_integers(file, 0, rescale, all);
        const Read negative = read(file, -1, rescale);
        check(negative.ok == all.ok);
        if (all.ok) check(negative.values.size() == all.values.size() && same_bits(negative.values.data(), all.values.data(), all.values.size()));
        if (!all.ok) {
            read(file, 1, rescale);
            continue;
        }
        const int frames = all.attributes.number_of_frames;
        const std::size_t per_frame = all.values.size() / static_cast<std::size_t>(frames);
        for (int frame : {1, frames}) {
            const Read one = read(file, frame, rescale);
            check(one.ok && one.values.size() == per_frame);
            check(same_bits(one.values.data(), all.values.data() + per_frame * static_cast<std::size_t>(frame - 1), per_frame));
        }
        check(!read(file, frames + 1, rescale).ok);
    }
    return 0;
}
