// Transcoding pixel data. The RLE segments of a frame are its colour planes
// whatever Planar Configuration says, so colour images are encoded from
// either layout and marked as planar when compressed, and decompressed to
// pixel-interleaved data marked 0: every path shows the same picture. The
// other codecs take and give pixel-interleaved frames (Planar Configuration 0).
#include "pixel/transcode.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "codec/codec.h"
#include "codec/frames.h"
#include "common/error.h"
#include "pixel/pixel_file.h"
#include "pixel/pixels.h"
#include "pixel/rle.h"
#include "writer/writer.h"
#include "common/messages.h"

namespace quandor {

namespace {

struct TranscodeParams {
    std::int64_t rows = 0;
    std::int64_t columns = 0;
    std::int64_t frames = 1;
    std::int64_t samples = 1;
    std::int64_t bits_allocated = 16;
    std::int64_t bits_stored = 0;          // 0 when absent
    const std::string* planar = nullptr;  // Planar Configuration text, if any
    std::string photometric;
};

// Last top-level occurrence wins; an empty text is not a number.
TranscodeParams read_params(const DcmParsedFile& file) {
    const std::string* rows = nullptr;
    const std::string* columns = nullptr;
    const std::string* frames = nullptr;
    const std::string* samples = nullptr;
    const std::string* bits = nullptr;
    const std::string* planar = nullptr;
    const std::string* stored = nullptr;
    const std::string* photometric = nullptr;
    // The first top-level occurrence of each counts (keep_first), as in the pixel reader,
    // so that both read a file with repeated elements as the same image.
    auto take = [](const std::string*& slot, const DcmElementRecord& r) { keep_first(slot, r.value); };
    for (const DcmElementRecord& r : file.elements) {
        if (r.depth != 0 || r.group != 0x0028) continue;
        switch (r.element) {
            case 0x0101: take(stored, r); break;
            case 0x0004: take(photometric, r); break;
            case 0x0010: take(rows, r); break;
            case 0x0011: take(columns, r); break;
            case 0x0008: take(frames, r); break;
            case 0x0002: take(samples, r); break;
            case 0x0100: take(bits, r); break;
            case 0x0006: take(planar, r); break;
            default: break;
        }
    }
    TranscodeParams p;
    if (rows) p.rows = parse_int_text(*rows);
    if (columns) p.columns = parse_int_text(*columns);
    if (frames) p.frames = std::max(1, parse_int_text(*frames));
    if (samples) p.samples = std::max(1, parse_int_text(*samples));
    if (bits) p.bits_allocated = parse_int_text(*bits);
    if (stored && !stored->empty()) p.bits_stored = parse_int_text(*stored);
    if (photometric) p.photometric = *photometric;
    p.planar = planar;
    return p;
}

// Whether a native colour image is stored colour-by-plane. Only read where
// it matters (more than one sample); absent or empty means pixel-interleaved.
bool native_is_planar(const TranscodeParams& p) {
    if (p.samples < 2 || p.planar == nullptr || p.planar->empty()) return false;
    return parse_int_text(*p.planar) == 1;
}

// Sets an element on every top-level record of it, or adds one.
void set_top_level(DcmParsedFile& file, std::uint16_t group, std::uint16_t element, const std::string& value) {
    bool found = false;
    for (DcmElementRecord& r : file.elements) {
        if (r.depth == 0 && r.group == group && r.element == element) {
            r.value = value;
            r.raw_value.clear();
            found = true;
        }
    }
    if (!found) set_element_value(file, group, element, value);
}

void set_planar_configuration(DcmParsedFile& file, const char* value) { set_top_level(file, 0x0028, 0x0006, value); }

// The offset tables describe fragments; native data has none, and fragments
// written anew get an empty Basic Offset Table.
void drop_offset_tables(DcmParsedFile& file) {
    file.elements.erase(std::remove_if(file.elements.begin(), file.elements.end(),
                                       [](const DcmElementRecord& r) {
                                           return r.depth == 0 && r.group == 0x7FE0 &&
                                                  (r.element == 0x0001 || r.element == 0x0002);
                                       }),
                        file.elements.end());
    file.offset_table.clear();
    file.fragment_offsets.clear();
}

// Refuses a declared size that is far beyond what the file holds (a tiny
// file can declare terabytes), before anything of that size is reserved.
void check_declared(std::uint64_t declared, std::uint64_t held, bool overflow, const std::string& path) {
    if (overflow || (declared / 2 > held && declared > kSparseImageLimitBytes)) {
        throw DcmError(msg::kDeclaredBeyondFile + path);
    }
}

// Where the pixel data to transcode lives: the mapped input (in place) or
// vectors held by the caller. Nothing here owns the bytes.
struct PixelInput {
    const std::uint8_t* native = nullptr;
    std::uint64_t native_size = 0;
    std::vector<DcmFragmentRef> fragments;
    const std::uint8_t* offset_table = nullptr;
    std::size_t offset_table_size = 0;
};

// Frames of encapsulated input, decoded one at a time into `out`
// (frame_bytes, pixel-interleaved); `scratch` is the caller's per thread.
struct FrameDecoder {
    std::uint64_t count = 0;
    std::uint64_t frame_bytes = 0;
    std::function<void(std::uint64_t, std::uint8_t*, std::vector<std::uint8_t>&)> decode;
};

// What frames to compress come from: native bytes (swapped by `swap` bytes
// when above 1) or decoded frames.
struct FrameSource {
    std::uint64_t size = 0;  // bytes of native data the frames make up
    const std::uint8_t* native = nullptr;
    std::size_t swap = 0;
    std::int64_t sample_bytes = 1;
    const FrameDecoder* decoder = nullptr;

    // Frame n as a whole frame of `frame_bytes`: in place when it is, else
    // in `buf`, a trailing partial frame padded with zeros (with only whole
    // samples kept when `whole_samples`, as the reader shows a sample cut
    // short as 0).
    const std::uint8_t* frame(std::uint64_t n, std::uint64_t frame_bytes, bool whole_samples,
                              std::vector<std::uint8_t>& buf, std::vector<std::uint8_t>& scratch) const {
        if (decoder != nullptr) {
            // Both sides describe the same frame; the larger size only guards the buffer.
            buf.resize(static_cast<std::size_t>(std::max(frame_bytes, decoder->frame_bytes)));
            decoder->decode(n, buf.data(), scratch);
            return buf.data();
        }
        buf.resize(static_cast<std::size_t>(frame_bytes));
        const std::uint64_t t = n * frame_bytes;
        const std::uint64_t have = std::min(frame_bytes, size - t);
        if (have == frame_bytes && swap < 2) return native + t;
        std::memcpy(buf.data(), native + t, static_cast<std::size_t>(have));
        if (swap > 1) swap_units(buf.data(), static_cast<std::size_t>(have), swap);
        const std::uint64_t keep = whole_samples ? have / sample_bytes * sample_bytes : have;
        std::fill(buf.begin() + static_cast<std::ptrdiff_t>(keep), buf.end(), 0);
        return buf.data();
    }
};

// Runs `work(frame, worker)` over frames [0, count) in batches of one frame
// per worker and hands every finished batch to `emit(first, n)` in order,
// so at most one batch of frames is held at once.
void in_batches(std::uint64_t count, const std::function<void(std::uint64_t, unsigned)>& work,
                const std::function<void(std::uint64_t, std::uint64_t)>& emit) {
    const std::uint64_t batch = std::max<std::uint64_t>(1, worker_count(count));
    for (std::uint64_t first = 0; first < count; first += batch) {
        const std::uint64_t n = std::min(batch, count - first);
        for_each_frame(n, [&](std::uint64_t i, unsigned worker) { work(first + i, worker); });
        emit(first, n);
    }
}

// Native output from decoded frames, a batch at a time.
DcmPixelOutput native_from_decoder(std::shared_ptr<const FrameDecoder> decoder) {
    DcmPixelOutput out;
    out.kind = DcmPixelOutput::Kind::Native;
    out.native_size = decoder->count * decoder->frame_bytes;
    out.produce = [decoder](DcmPixelSink& sink) {
        const std::size_t fb = static_cast<std::size_t>(decoder->frame_bytes);
        const unsigned workers = std::max(1u, worker_count(decoder->count));
        std::vector<std::uint8_t> batch(fb * std::min<std::uint64_t>(workers, decoder->count));
        std::vector<std::vector<std::uint8_t>> scratch(workers);
        in_batches(
            decoder->count,
            [&](std::uint64_t n, unsigned worker) {
                decoder->decode(n, batch.data() + (n % workers) * fb, scratch[worker]);
            },
            [&](std::uint64_t, std::uint64_t n) {
                sink.native(batch.data(), static_cast<std::size_t>(n) * fb);
            });
    };
    return out;
}

// The decoder of an RLE file, after every check that can refuse it.
std::shared_ptr<FrameDecoder> plan_rle_decode(const TranscodeParams& p, const PixelInput& in, const std::string& path) {
    const std::int64_t B = bytes_per_sample(p.bits_allocated);
    const int bytes = static_cast<int>(std::min<std::int64_t>(B, kRleMaxSegments + 1));
    const int samples = static_cast<int>(p.samples);
    // Damaged headers are refused before the output is reserved.
    for (const auto& fragment : in.fragments) check_rle_header(fragment.data, fragment.size, bytes, samples);
    // Without dimensions every frame would decode to nothing: the output
    // would silently lose the image.
    if (!in.fragments.empty() && (p.rows < 1 || p.columns < 1)) {
        throw DcmError(msg::kInvalidImageDimensions + path);
    }
    const std::uint64_t pixel_count = static_cast<std::uint64_t>(std::max<std::int64_t>(p.rows, 0)) *
                                      static_cast<std::uint64_t>(std::max<std::int64_t>(p.columns, 0));
    std::uint64_t frame_bytes = 0, total = 0;
    bool overflow = !checked_mul(pixel_count, static_cast<std::uint64_t>(bytes) * samples, frame_bytes) ||
                    !checked_mul(frame_bytes, in.fragments.size(), total);
    std::uint64_t held = 0;
    if (!overflow && !in.fragments.empty()) {
        const int planes = bytes * samples;  // at most 15: every header passed
        for (const auto& fragment : in.fragments) {
            held += std::min(frame_bytes, rle_fragment_capacity(fragment.data, fragment.size, pixel_count, planes));
        }
    }
    check_declared(total, held, overflow || total > SIZE_MAX / 2, path);

    auto decoder = std::make_shared<FrameDecoder>();
    decoder->count = in.fragments.size();
    decoder->frame_bytes = frame_bytes;
    const std::vector<DcmFragmentRef> fragments = in.fragments;
    decoder->decode = [fragments, pixel_count, bytes, samples](std::uint64_t n, std::uint8_t* out,
                                                               std::vector<std::uint8_t>& scratch) {
        const DcmFragmentRef& f = fragments[static_cast<std::size_t>(n)];
        decode_rle_frame_into(f.data, f.size, pixel_count, bytes, samples, out, scratch);
    };
    return decoder;
}

std::string frame_error(std::uint64_t index, const std::string& syntax, const std::string& path, const char* reason) {
    return "Cannot decode frame " + std::to_string(index + 1) + " of DICOM file " + path + " (" +
           describe_transfer_syntax(syntax) + "): " + reason;
}

// The decoder of a JPEG, JPEG-LS or JPEG 2000 file. Every frame's stream
// header is checked against the declared image before anything is written.
std::shared_ptr<FrameDecoder> plan_codec_decode(const DcmParsedFile& file, const TranscodeParams& p, DcmCodec codec,
                                                const PixelInput& in, const std::string& path,
                                                DcmFrameLayout& frame_layout) {
    if (in.fragments.empty()) throw DcmError(msg::kNoPixelData + path);
    if (p.rows < 1 || p.columns < 1 || p.rows > 0xFFFF || p.columns > 0xFFFF) {
        throw DcmError(msg::kInvalidImageDimensions + path);
    }
    const std::int64_t B = bytes_per_sample(p.bits_allocated);
    if (B != 1 && B != 2 && B != 4) {
        throw DcmError(msg::kCannotDecodeBitsAllocated + std::to_string(p.bits_allocated) +
                       ": " + path);
    }
    frame_layout.rows = static_cast<std::uint32_t>(p.rows);
    frame_layout.columns = static_cast<std::uint32_t>(p.columns);
    frame_layout.samples = static_cast<int>(std::min<std::int64_t>(p.samples, 4));
    if (p.samples > 4) throw DcmError(msg::kCannotDecodeManySamples + path);
    frame_layout.bytes = static_cast<int>(B);
    frame_layout.bits_stored = p.bits_stored > 0 ? static_cast<int>(p.bits_stored) : static_cast<int>(p.bits_allocated);
    frame_layout.photometric = p.photometric;

    std::vector<std::uint64_t> offsets;
    for (const DcmElementRecord& r : file.elements) {
        if (r.depth == 0 && r.group == 0x7FE0 && r.element == 0x0001 &&
            r.raw_value.size() == 8 * static_cast<std::uint64_t>(p.frames)) {
            offsets = read_offsets(r.raw_value.data(), r.raw_value.size(), 8);
        }
    }
    if (offsets.empty()) offsets = read_offsets(in.offset_table, in.offset_table_size, 4);
    const std::vector<DcmFrameRange> ranges =
        locate_frames(in.fragments, offsets, static_cast<std::uint64_t>(p.frames), codec);

    std::vector<std::uint8_t> scratch;
    std::uint64_t present = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (ranges[i].last <= ranges[i].first) continue;
        const DcmFrameBytes bytes = join_frame(in.fragments, ranges[i], scratch);
        try {
            check_stream_header(codec, bytes.data, bytes.size, frame_layout);
        } catch (const DcmCodecError& e) {
            throw DcmError(frame_error(i, file.transfer_syntax, path, e.what()));
        }
        ++present;
    }
    const std::uint64_t frame_bytes = frame_layout.frame_bytes();
    std::uint64_t total = 0;
    const bool overflow = !checked_mul(frame_bytes, static_cast<std::uint64_t>(p.frames), total);
    check_declared(total, present * frame_bytes, overflow || total > SIZE_MAX / 2, path);

    auto decoder = std::make_shared<FrameDecoder>();
    decoder->count = static_cast<std::uint64_t>(p.frames);
    decoder->frame_bytes = frame_bytes;
    const std::vector<DcmFragmentRef> fragments = in.fragments;
    const std::string syntax = file.transfer_syntax;
    const DcmFrameLayout layout = frame_layout;
    decoder->decode = [fragments, ranges, codec, layout, syntax, path](std::uint64_t n, std::uint8_t* out,
                                                                       std::vector<std::uint8_t>& scratch) {
        // Frames absent from the pixel data are zero, as the reader shows them.
        const DcmFrameRange& range = ranges[static_cast<std::size_t>(n)];
        if (range.last <= range.first) {
            std::memset(out, 0, static_cast<std::size_t>(layout.frame_bytes()));
            return;
        }
        const DcmFrameBytes bytes = join_frame(fragments, range, scratch);
        try {
            decode_frame(codec, bytes.data, bytes.size, layout, out);
        } catch (const DcmCodecError& e) {
            throw DcmError(frame_error(n, syntax, path, e.what()));
        }
    };
    return decoder;
}

// Turns encapsulated input into native data: checks, updates the elements
// that describe the pixels, and returns the frames' decoder.
std::shared_ptr<FrameDecoder> plan_decompress(DcmParsedFile& file, const TranscodeParams& p, const PixelInput& in,
                                              const std::string& path) {
    const DcmCodec codec = codec_for_syntax(file.transfer_syntax, true);
    std::shared_ptr<FrameDecoder> decoder;
    if (codec != DcmCodec::Rle) {
        if (codec == DcmCodec::Unsupported) {
            throw DcmError(msg::kCannotDecodeSyntax +
                           describe_transfer_syntax(file.transfer_syntax) + ": " + path);
        }
        DcmFrameLayout layout;
        decoder = plan_codec_decode(file, p, codec, in, path, layout);
        const std::string photometric = decoded_photometric(codec, p.photometric, layout.samples);
        if (photometric != p.photometric) set_top_level(file, 0x0028, 0x0004, photometric);
        if (layout.samples > 1) set_planar_configuration(file, "0");
    } else {
        decoder = plan_rle_decode(p, in, path);
        if (p.samples > 1) set_planar_configuration(file, "0");
    }
    file.encapsulated = false;
    drop_offset_tables(file);
    file.transfer_syntax = kExplicitLittleUid;
    return decoder;
}

// Compressed output, frame by frame from `source`, a batch of frames at a
// time; `encode(frame, n, scratch)` gives one fragment.
using FrameEncoder = std::function<std::vector<std::uint8_t>(const std::uint8_t*, std::uint64_t, std::vector<std::uint8_t>&)>;

DcmPixelOutput encapsulated_from(std::shared_ptr<const FrameSource> source, std::uint64_t count,
                                 std::uint64_t frame_bytes, bool whole_samples, FrameEncoder encode) {
    DcmPixelOutput out;
    out.kind = DcmPixelOutput::Kind::Encapsulated;
    out.produce = [source, count, frame_bytes, whole_samples, encode](DcmPixelSink& sink) {
        const unsigned workers = std::max(1u, worker_count(count));
        std::vector<std::vector<std::uint8_t>> frames(workers), scratch(workers), decode_scratch(workers);
        std::vector<std::vector<std::uint8_t>> fragments(workers);
        in_batches(
            count,
            [&](std::uint64_t n, unsigned worker) {
                const std::uint8_t* frame =
                    source->frame(n, frame_bytes, whole_samples, frames[worker], decode_scratch[worker]);
                fragments[n % workers] = encode(frame, n, scratch[worker]);
            },
            [&](std::uint64_t first, std::uint64_t n) {
                for (std::uint64_t i = 0; i < n; ++i) {
                    std::vector<std::uint8_t>& f = fragments[(first + i) % workers];
                    sink.fragment(f.data(), f.size());
                }
            });
    };
    return out;
}

DcmPixelOutput plan_rle_compress(DcmParsedFile& file, const TranscodeParams& p,
                                 std::shared_ptr<const FrameSource> source, const std::string& path) {
    if (source->size == 0 || p.rows < 1 || p.columns < 1) {
        throw DcmError(msg::kCannotRleCompressWithoutNativePixels + path);
    }
    const std::int64_t B = bytes_per_sample(p.bits_allocated);
    if (B > kRleMaxSegments || p.samples > kRleMaxSegments || B * p.samples > kRleMaxSegments) {
        throw DcmError(std::string(msg::kRleTooManyPlanes) + ": " +
                       path);
    }
    const int bytes = static_cast<int>(B);
    const int samples = static_cast<int>(p.samples);
    const std::uint64_t pixel_count = static_cast<std::uint64_t>(p.rows) * static_cast<std::uint64_t>(p.columns);
    std::uint64_t frame_bytes = 0;
    const bool overflow = !checked_mul(pixel_count, static_cast<std::uint64_t>(B * p.samples), frame_bytes);
    const std::uint64_t size = source->size;
    // A trailing partial frame is encoded padded with zeros (the samples the
    // reader shows for it anyway) rather than dropped with its stored pixels.
    const std::uint64_t partial = overflow ? size : size % frame_bytes;
    if (partial != 0 && (overflow || size / frame_bytes < static_cast<std::uint64_t>(p.frames))) {
        check_declared(frame_bytes, partial, overflow, path);
        // The pixel reader's rule, in samples: padding a frame costs the
        // frame, its planes and the encoded output at once, so a tiny file
        // declaring a huge frame is refused before any of them is reserved.
        const std::uint64_t frame_samples = frame_bytes / static_cast<std::uint64_t>(B);
        const std::uint64_t held_samples = partial / static_cast<std::uint64_t>(B);
        if (frame_samples / 2 > held_samples && frame_samples > kSparseImageLimitBytes / sizeof(double)) {
            throw DcmError(msg::kDeclaredBeyondFile + path);
        }
    }
    const bool planar = native_is_planar(p);
    const std::uint64_t count =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(p.frames), size / frame_bytes + (size % frame_bytes != 0));
    file.encapsulated = true;
    file.transfer_syntax = kRleLosslessUid;
    if (samples > 1) set_planar_configuration(file, "1");
    const std::string where = path;
    return encapsulated_from(source, count, frame_bytes, true,
                             [pixel_count, bytes, samples, planar, where](const std::uint8_t* frame, std::uint64_t,
                                                                          std::vector<std::uint8_t>& scratch) {
                                 try {
                                     return encode_rle_frame(frame, pixel_count, bytes, samples, planar, scratch);
                                 } catch (const DcmError& e) {
                                     throw DcmError(std::string(e.what()) + ": " + where);
                                 }
                             });
}

// Encodes native pixel data frame by frame with a lossless codec.
DcmPixelOutput plan_codec_compress(DcmParsedFile& file, const TranscodeParams& p,
                                   std::shared_ptr<const FrameSource> source, DcmCodec codec,
                                   const std::string& target, const std::string& path) {
    const std::string name = transfer_syntax_name(target);
    if (source->size == 0 || p.rows < 1 || p.columns < 1) {
        throw DcmError(msg::kCannotCompressWithoutNativePixels + path);
    }
    const std::int64_t B = bytes_per_sample(p.bits_allocated);
    if ((B != 1 && B != 2) || p.samples > 4 || p.rows > 0xFFFF || p.columns > 0xFFFF) {
        throw DcmError("Cannot compress to " + name +
                       " images of more than 16 bits per sample or 4 samples per pixel: " + path);
    }
    // Subsampled colour is stored as fewer samples than pixels: no frame of
    // whole pixels to encode.
    if (p.photometric.find("_422") != std::string::npos || p.photometric.find("_420") != std::string::npos) {
        throw DcmError("Cannot compress subsampled colour (" + p.photometric + "): " + path);
    }
    DcmFrameLayout frame_layout;
    frame_layout.rows = static_cast<std::uint32_t>(p.rows);
    frame_layout.columns = static_cast<std::uint32_t>(p.columns);
    frame_layout.samples = static_cast<int>(p.samples);
    frame_layout.bytes = static_cast<int>(B);
    frame_layout.bits_stored = p.bits_stored > 0 ? static_cast<int>(p.bits_stored) : static_cast<int>(p.bits_allocated);
    // JPEG 2000 stores lossless RGB through its reversible colour transform,
    // which the file then declares (YBR_RCT); decoders turn it back to RGB.
    frame_layout.photometric = encoded_photometric(codec, p.photometric, frame_layout.samples);
    const std::uint64_t frame_bytes = frame_layout.frame_bytes();
    const std::uint64_t size = source->size;
    const std::uint64_t partial = size % frame_bytes;
    if (partial != 0 && size / frame_bytes < static_cast<std::uint64_t>(p.frames)) {
        check_declared(frame_bytes, partial, false, path);
    }
    const bool planar = native_is_planar(p);
    const std::size_t pixels = static_cast<std::size_t>(frame_layout.rows) * frame_layout.columns;
    const std::size_t S = static_cast<std::size_t>(frame_layout.samples), Bs = static_cast<std::size_t>(B);
    const std::uint64_t count =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(p.frames), size / frame_bytes + (size % frame_bytes != 0));

    file.encapsulated = true;
    file.transfer_syntax = target;
    drop_offset_tables(file);
    if (frame_layout.samples > 1) set_planar_configuration(file, "0");
    if (frame_layout.photometric != p.photometric) set_top_level(file, 0x0028, 0x0004, frame_layout.photometric);
    const std::string where = path;
    // Planar colour is laid out pixel by pixel first (a partial last frame
    // keeps only its whole samples).
    return encapsulated_from(
        source, count, frame_bytes, planar,
        [codec, frame_layout, planar, pixels, S, Bs, name, where](const std::uint8_t* frame, std::uint64_t n,
                                                                  std::vector<std::uint8_t>& staged) {
            if (planar) {
                staged.resize(static_cast<std::size_t>(frame_layout.frame_bytes()));
                for (std::size_t s = 0; s < S; ++s)
                    for (std::size_t i = 0; i < pixels; ++i)
                        std::memcpy(staged.data() + (i * S + s) * Bs, frame + (s * pixels + i) * Bs, Bs);
                frame = staged.data();
            }
            try {
                return encode_frame(codec, frame, frame_layout);
            } catch (const DcmCodecError& e) {
                throw DcmError("Cannot compress frame " + std::to_string(n + 1) + " to " + name + " (" + e.what() +
                               "): " + where);
            }
        });
}

// Pixel data written as it is stored: fragments, or native bytes.
DcmPixelOutput as_stored(const DcmParsedFile& file, const PixelInput& in) {
    DcmPixelOutput out;
    if (file.encapsulated && !in.fragments.empty()) {
        out.kind = DcmPixelOutput::Kind::Encapsulated;
        const std::vector<DcmFragmentRef> fragments = in.fragments;
        out.produce = [fragments](DcmPixelSink& sink) {
            for (const DcmFragmentRef& f : fragments) sink.fragment(f.data, static_cast<std::size_t>(f.size));
        };
    } else if (in.native_size > 0) {
        out.kind = DcmPixelOutput::Kind::Native;
        out.native_size = in.native_size;
        const std::uint8_t* data = in.native;
        const std::uint64_t size = in.native_size;
        out.produce = [data, size](DcmPixelSink& sink) { write_native_swapped(sink, data, size, 1); };
    }
    return out;
}

// Checks everything, updates the elements that describe the pixels, and
// returns how the new pixel data is produced from `in` (which must outlive
// the result).
DcmPixelOutput plan_transcode(DcmParsedFile& file, const PixelInput& in, const std::string& target,
                              const std::string& path) {
    // Written under any other syntax, such a file would lose what its own
    // syntax says of its pixel data.
    if (syntax_cannot_be_rewritten(file.transfer_syntax)) {
        throw DcmError(std::string(target.empty() ? "Cannot decompress" : "Cannot compress") +
                       " a DICOM file whose pixel data is referenced outside it, in transfer syntax " +
                       describe_transfer_syntax(file.transfer_syntax) + ": " + path);
    }
    TranscodeParams p = read_params(file);
    // The encoders hold whole bytes per sample; 1-bit data packs eight
    // samples to a byte, so no direction could keep it byte for byte.
    if (p.bits_allocated == 1) {
        throw DcmError(std::string(target == kRleLosslessUid ? "Cannot RLE-compress"
                                   : target.empty()          ? "Cannot decompress"
                                                             : "Cannot compress") +
                       " an image of 1-bit pixel data (Bits Allocated 1): " + path);
    }
    if (!target.empty() && file.encapsulated && file.transfer_syntax == target) return as_stored(file, in);
    const DcmCodec codec = target.empty() ? DcmCodec::Native : codec_for_syntax(target, true);
    if (!target.empty() && codec != DcmCodec::Rle && codec != DcmCodec::JpegLs && codec != DcmCodec::Jpeg2000 &&
        codec != DcmCodec::JpegLossless) {
        throw DcmError("Cannot compress to transfer syntax " + describe_transfer_syntax(target) + ": " + path);
    }

    auto source = std::make_shared<FrameSource>();
    source->native = in.native;
    source->size = in.native_size;
    source->sample_bytes = std::max<std::int64_t>(1, bytes_per_sample(p.bits_allocated));
    if (file.big_endian) {
        // Samples and every other binary value become little endian, so the
        // output holds the same numbers as the input. The samples are swapped
        // as they are written, by the sample width this transcoder encodes
        // with (12 bits in 2 bytes and 24 in 3 included), not by a second
        // reading of Bits Allocated that could differ from it.
        convert_to_little_endian(file);
        const std::int64_t B = bytes_per_sample(p.bits_allocated);
        if (!file.encapsulated && B > 1) source->swap = static_cast<std::size_t>(B);
    }
    std::shared_ptr<FrameDecoder> decoder;
    if (target.empty() || file.encapsulated) {
        // Without pixel data there is nothing to decompress: writing a copy
        // would only drop its sequences, as compression refuses it too.
        if (in.native_size == 0 && in.fragments.empty()) {
            throw DcmError(msg::kCannotDecompressWithoutPixels + path);
        }
        if (file.encapsulated) {
            // From one compressed syntax to another through native frames.
            decoder = plan_decompress(file, p, in, path);
            source->decoder = decoder.get();
            source->size = decoder->count * decoder->frame_bytes;
            if (!target.empty()) p = read_params(file);
        }
        file.transfer_syntax = kExplicitLittleUid;
    }
    file.explicit_vr = true;
    file.big_endian = false;

    DcmPixelOutput out;
    if (codec == DcmCodec::Native) {
        if (decoder) {
            out = native_from_decoder(decoder);
        } else if (in.native_size > 0) {
            // Native data stays as it is, in little-endian order.
            out.kind = DcmPixelOutput::Kind::Native;
            out.native_size = in.native_size;
            const std::uint8_t* data = in.native;
            const std::uint64_t size = in.native_size;
            const std::size_t swap = source->swap;
            out.produce = [data, size, swap](DcmPixelSink& sink) { write_native_swapped(sink, data, size, swap); };
        }
        return out;
    }
    out = codec == DcmCodec::Rle ? plan_rle_compress(file, p, source, path)
                                 : plan_codec_compress(file, p, source, codec, target, path);
    // The decoder lives as long as the output that reads from it.
    auto inner = std::move(out.produce);
    out.produce = [inner, decoder](DcmPixelSink& sink) { inner(sink); };
    return out;
}

// Collects produced pixel data in memory (the in-memory transcoder).
class MemorySink final : public DcmPixelSink {
public:
    void native(const std::uint8_t* data, std::size_t size) override { pixels.insert(pixels.end(), data, data + size); }
    void fragment(const std::uint8_t* data, std::size_t size) override { fragments.emplace_back(data, data + size); }
    std::vector<std::uint8_t> pixels;
    std::vector<std::vector<std::uint8_t>> fragments;
};

}  // namespace

void transcode_in_place(DcmParsedFile& file, const std::string& target, const std::string& path) {
    // The input's bytes are moved out of the record first: the record is
    // updated while they are still being read.
    const std::vector<std::uint8_t> native = std::move(file.pixel_data);
    const std::vector<std::vector<std::uint8_t>> fragments = std::move(file.fragments);
    const std::vector<std::uint8_t> table = file.offset_table;
    file.pixel_data.clear();
    file.fragments.clear();
    PixelInput in;
    in.native = native.data();
    in.native_size = native.size();
    for (std::size_t i = 0; i < fragments.size(); ++i) {
        in.fragments.push_back({fragments[i].data(), fragments[i].size(),
                                i < file.fragment_offsets.size() ? file.fragment_offsets[i] : 0});
    }
    in.offset_table = table.data();
    in.offset_table_size = table.size();
    DcmPixelOutput out;
    try {
        out = plan_transcode(file, in, target, path);
    } catch (...) {
        // A refusal leaves the record's pixel data as it was.
        file.pixel_data = native;
        file.fragments = fragments;
        throw;
    }
    MemorySink sink;
    sink.pixels.reserve(static_cast<std::size_t>(out.native_size));
    if (out.produce) out.produce(sink);
    file.pixel_data = std::move(sink.pixels);
    file.fragments = std::move(sink.fragments);
}

void transcode_rle_in_place(DcmParsedFile& file, bool compress_flag, const std::string& path) {
    transcode_in_place(file, compress_flag ? kRleLosslessUid : "", path);
}

bool transcode_file(const std::string& input_path, const std::string& output_path, const std::string& target,
                    bool keep_sequences) {
    // Pixel data stays in the mapped input and is read from there frame by
    // frame while the output is written.
    DcmPixelFile input = open_pixel_file(input_path, rewrite_parse_options(keep_sequences));
    DcmParsedFile& file = input.file;
    // A walk that stopped early would write out only part of the file.
    require_complete(file);
    PixelInput in;
    in.native = input.native;
    in.native_size = input.native_size;
    for (std::size_t i = 0; i < input.fragments.size(); ++i) {
        in.fragments.push_back({input.fragments[i].data, input.fragments[i].size,
                                i < input.fragment_offsets.size() ? input.fragment_offsets[i] : 0});
    }
    in.offset_table = input.offset_table.data;
    in.offset_table_size = static_cast<std::size_t>(input.offset_table.size);
    DcmPixelOutput out = plan_transcode(file, in, target, input_path);
    out.lost = input.lost;
    out.source = input_path;
    // A bare-dataset input has no meta group to carry over: written files are
    // always complete Part 10 files.
    complete_file_meta(file);
    const bool ok = write_dicom_file(file, output_path, out);
    release_input(input);
    return ok;
}

bool transcode_rle(const std::string& input_path, const std::string& output_path, bool compress_flag) {
    return transcode_file(input_path, output_path, compress_flag ? kRleLosslessUid : "");
}

}  // namespace quandor
