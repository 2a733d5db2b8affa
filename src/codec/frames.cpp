// Fragment-to-frame mapping and stream header checks.
#include "codec/frames.h"

#include <algorithm>
#include <cstring>

#include "common/parallel.h"

namespace quandor {

// Reads a table of little-endian values `width` bytes wide; a trailing partial value is ignored,
// and null data gives an empty table. Example: width 4 with bytes 10 00 00 00 gives 16.
std::vector<std::uint64_t> read_offsets(const std::uint8_t* data, std::size_t size, int width) {
    std::vector<std::uint64_t> out;
    if (!data) return out;
    out.reserve(size / width);
    // Testing the room that is left, rather than at + width, keeps the test from overflowing; at
    // never passes size.
    for (std::size_t at = 0; size - at >= static_cast<std::size_t>(width); at += width) {
        std::uint64_t v = 0;
        for (int b = width - 1; b >= 0; --b) v = (v << 8) | data[at + b];
        out.push_back(v);
    }
    return out;
}

namespace {

bool starts_codestream(DcmCodec codec, const DcmFragmentRef& f) {
    // Fragments shorter than four bytes never count as a codestream start.
    if (f.size < 4) return false;
    const std::uint8_t* p = f.data;
    switch (codec) {
        case DcmCodec::JpegBaseline:
        case DcmCodec::JpegExtended:
        case DcmCodec::JpegLossless:
        case DcmCodec::JpegLs:
            // JPEG and JPEG-LS streams open with the start-of-image marker.
            return p[0] == 0xFF && p[1] == 0xD8;
        case DcmCodec::Jpeg2000:
            // A raw codestream opens with the SOC and SIZ markers; a JP2 file opens with its
            // twelve-byte first box.
            return (p[0] == 0xFF && p[1] == 0x4F && p[2] == 0xFF && p[3] == 0x51) ||
                   (f.size >= 8 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0x0C && p[4] == 0x6A);
        default:
            // Other codecs have no recognisable start, so every fragment begins a frame.
            return true;
    }
}

}  // namespace

std::vector<DcmFrameRange> locate_frames(const std::vector<DcmFragmentRef>& fragments,
                                         const std::vector<std::uint64_t>& offsets, std::uint64_t frames,
                                         DcmCodec codec) {
    const std::size_t n = fragments.size();
    // At most one range per fragment plus one, so a huge declared frame count cannot size the
    // result; ranges not filled below keep their default value.
    std::vector<DcmFrameRange> out(static_cast<std::size_t>(std::min<std::uint64_t>(frames, n + 1)));
    auto one_each = [&] {
        // Fragment i becomes frame i; frames beyond the fragment count stay default.
        for (std::size_t i = 0; i < out.size() && i < n; ++i) out[i] = {i, i + 1};
        return out;
    };
    // RLE always maps one fragment to each frame, and so does an empty fragment list.
    if (codec == DcmCodec::Rle || n == 0) return one_each();
    // The offset table is used only when it has exactly one entry per frame and there are at least
    // as many fragments as frames.
    if (frames <= n && offsets.size() == frames) {
        std::vector<std::size_t> starts(out.size());
        bool usable = true;
        for (std::size_t i = 0; i < out.size() && usable; ++i) {
            // Fragments are sorted by offset; empty ones were never kept, so
            // an entry lands on the first fragment at or after it.
            const auto it = std::lower_bound(fragments.begin(), fragments.end(), offsets[i],
                                             [](const DcmFragmentRef& f, std::uint64_t o) { return f.offset < o; });
            starts[i] = static_cast<std::size_t>(it - fragments.begin());
            // Each frame must begin on a real fragment after the previous frame's, so duplicate or
            // descending offsets discard the whole table.
            usable = starts[i] < n && (i == 0 || starts[i] > starts[i - 1]);
        }
        if (usable) {
            // Frame i runs from its start to the next frame's start, and the last frame runs to
            // the end. Example: offsets 0 and 5000 over fragments at 0, 2000 and 5000 give frames
            // [0,2) and [2,3).
            for (std::size_t i = 0; i < out.size(); ++i) out[i] = {starts[i], i + 1 < out.size() ? starts[i + 1] : n};
            return out;
        }
    }
    // Without a usable table, equal counts pair each fragment with a frame.
    if (frames == n) return one_each();
    // Without a usable table, a single frame takes every fragment.
    if (frames == 1) {
        out[0] = {0, n};
        return out;
    }
    // No usable table: each codestream begins a frame; fragments that do not
    // start one continue the frame before.
    std::size_t frame = 0;
    bool open = false;
    for (std::size_t i = 0; i < n; ++i) {
        // The first fragment always opens frame 0, even when it does not look like a codestream
        // start.
        if (starts_codestream(codec, fragments[i]) || !open) {
            if (open) ++frame;
            // Codestreams beyond the declared frame count are ignored.
            if (frame >= out.size()) break;
            out[frame] = {i, i + 1};
            open = true;
        } else {
            out[frame].last = i + 1;
        }
    }
    return out;
}

DcmFrameBytes join_frame(const std::vector<DcmFragmentRef>& fragments, const DcmFrameRange& range,
                         std::vector<std::uint8_t>& scratch) {
    // An empty or reversed range gives empty bytes.
    if (range.last <= range.first) return {};
    // A single fragment is returned in place, without a copy, so the bytes stay owned by the
    // fragment.
    if (range.last - range.first == 1) {
        const auto& f = fragments[range.first];
        return {f.data, static_cast<std::size_t>(f.size)};
    }
    std::size_t total = 0;
    for (std::size_t i = range.first; i < range.last; ++i) total += static_cast<std::size_t>(fragments[i].size);
    // Several fragments are concatenated into `scratch`; the result points into it and is valid
    // only until `scratch` is next changed.
    scratch.resize(total);
    std::size_t at = 0;
    for (std::size_t i = range.first; i < range.last; ++i) {
        std::memcpy(scratch.data() + at, fragments[i].data, static_cast<std::size_t>(fragments[i].size));
        at += static_cast<std::size_t>(fragments[i].size);
    }
    return {scratch.data(), total};
}

namespace {

// Big-endian reads, the byte order of JPEG and JPEG 2000 headers.
inline std::uint32_t be16(const std::uint8_t* p) { return (static_cast<std::uint32_t>(p[0]) << 8) | p[1]; }
inline std::uint32_t be32(const std::uint8_t* p) { return (be16(p) << 16) | be16(p + 2); }

[[noreturn]] void mismatch() {
    throw DcmCodecError("stream header does not match Rows, Columns and Samples per Pixel");
}

// JPEG and JPEG-LS share the frame header layout: precision, height, width,
// component count.
void check_jpeg_family(const std::uint8_t* data, std::size_t size, const DcmFrameLayout& frame_layout) {
    // Walks the marker segments after start of image up to the first frame header.
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) throw DcmCodecError("no JPEG start of image marker");
    std::size_t pos = 2;
    while (size - pos >= 4) {
        if (data[pos] != 0xFF) throw DcmCodecError("JPEG stream: marker expected");
        const std::uint8_t marker = data[pos + 1];
        if (marker == 0xFF) {
            ++pos;
            continue;
        }
        const std::size_t length = be16(data + pos + 2);
        // The JPEG frame header markers, plus F7 for JPEG-LS, which uses the same header layout.
        const bool sof = (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) ||
                         marker == 0xF7;
        if (sof) {
            // The segment must be at least 8 bytes long by its length field, and must lie wholly
            // inside the data.
            if (length < 8 || size - pos - 2 < length) throw DcmCodecError("JPEG frame header cut short");
            const std::uint8_t* s = data + pos + 4;
            // s[0] is the precision, followed by height and width as 16-bit values, then the
            // component count at s[5].
            if (be16(s + 1) != frame_layout.rows || be16(s + 3) != frame_layout.columns || s[5] != frame_layout.samples) mismatch();
            return;
        }
        // Reaching the scan or the image end before a frame header means there is none.
        if (marker == 0xDA || marker == 0xD9 || length < 2) break;
        pos += 2 + length;
    }
    throw DcmCodecError("no JPEG frame header found");
}

void check_j2k(const std::uint8_t* data, std::size_t size, const DcmFrameLayout& frame_layout) {
    // A JP2 file wraps the codestream in boxes, so this check leaves it to the decoder.
    if (size >= 8 && data[0] == 0 && data[3] == 0x0C && data[4] == 0x6A) return;  // JP2 file: the decoder checks it
    // 42 bytes cover SOC and SIZ up to and including the component count.
    if (size < 42 || be16(data) != 0xFF4F || be16(data + 2) != 0xFF51) {
        throw DcmCodecError("no JPEG 2000 codestream header");
    }
    // `s` points at the SIZ length field: the image extent is at s+4 and s+8, the image offset at
    // s+12 and s+16, and the component count at s+36.
    const std::uint8_t* s = data + 4;
    // Width is x1 - x0 and height is y1 - y0; they are compared only after x1 > x0 and y1 > y0 are
    // checked, so the differences do not wrap.
    const std::uint64_t x1 = be32(s + 4), y1 = be32(s + 8), x0 = be32(s + 12), y0 = be32(s + 16);
    if (x1 <= x0 || y1 <= y0 || x1 - x0 != frame_layout.columns || y1 - y0 != frame_layout.rows || be16(s + 36) != frame_layout.samples) {
        mismatch();
    }
    // The decoder sets up every tile while reading the header: a grid that
    // starts far before the image makes millions of them from a few bytes.
    // The first tile must overlap the image, and tile indices are 16-bit.
    const std::uint64_t tw = be32(s + 20), th = be32(s + 24), tx0 = be32(s + 28), ty0 = be32(s + 32);
    // Tile size is at s+20 and s+24, and the tile origin at s+28 and s+32. The tile count is the
    // ceiling of each span over the tile size: a 512x512 image at origin 0 with 256x256 tiles
    // gives 2 x 2 = 4 tiles.
    if (tw == 0 || th == 0 || tx0 > x0 || ty0 > y0 || tx0 + tw <= x0 || ty0 + th <= y0 ||
        ((x1 - tx0 + tw - 1) / tw) * ((y1 - ty0 + th - 1) / th) > 65535) {
        throw DcmCodecError("JPEG 2000 tile grid does not fit the image");
    }
}

}  // namespace

void check_stream_header(DcmCodec codec, const std::uint8_t* data, std::size_t size, const DcmFrameLayout& frame_layout) {
    switch (codec) {
        case DcmCodec::JpegBaseline:
        case DcmCodec::JpegExtended:
        case DcmCodec::JpegLossless:
        case DcmCodec::JpegLs:
            check_jpeg_family(data, size, frame_layout);
            return;
        case DcmCodec::Jpeg2000:
            check_j2k(data, size, frame_layout);
            return;
        // Other codecs get no header check here.
        default:
            return;
    }
}

unsigned worker_count(std::uint64_t count) {
    // Beyond 64 threads a frame's scratch space costs more than it saves.
    return parallel_threads(static_cast<std::size_t>(std::min<std::uint64_t>(count, 64)), 0);
}

void for_each_frame(std::uint64_t count, const std::function<void(std::uint64_t, unsigned)>& fn) {
    // fn receives a frame index and the worker number that run_parallel passes to the wrapper.
    run_parallel(static_cast<std::size_t>(count), static_cast<int>(worker_count(count)),
                 [&fn](std::size_t f, unsigned worker) { fn(f, worker); });
}

}  // namespace quandor
