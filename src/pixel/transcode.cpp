// Transcoding pixel data. The RLE segments of a frame are its colour planes
// whatever Planar Configuration says, so colour images are encoded from
// either layout and marked as planar when compressed, and decompressed to
// pixel-interleaved data marked 0: every path shows the same picture. The
// other codecs take and give pixel-interleaved frames (Planar Configuration 0).
#include "pixel/transcode.h"

#include <algorithm>
#include <cstring>

#include "codec/codec.h"
#include "codec/frames.h"
#include "common/error.h"
#include "pixel/pixels.h"
#include "pixel/rle.h"
#include "writer/writer.h"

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
    // The first top-level occurrence of each counts, as in the pixel reader,
    // so that both read a file with repeated elements as the same image.
    auto take = [](const std::string*& slot, const DcmElementRecord& r) {
        if (slot == nullptr) slot = &r.value;
    };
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

void swap_units(std::vector<std::uint8_t>& bytes, std::size_t width) {
    const std::size_t whole = bytes.size() - bytes.size() % width;
    for (std::size_t i = 0; i < whole; i += width) std::reverse(bytes.begin() + i, bytes.begin() + i + width);
}

// Refuses a declared size that is far beyond what the file holds (a tiny
// file can declare terabytes), before anything of that size is reserved.
void check_declared(std::uint64_t declared, std::uint64_t held, bool overflow, const std::string& path) {
    if (overflow || (declared / 2 > held && declared > kSparseImageLimitBytes)) {
        throw DcmError("Image dimensions declare far more pixel data than the file holds: " + path);
    }
}

void compress(DcmParsedFile& file, const TranscodeParams& p, const std::string& path) {
    if (file.pixel_data.empty() || p.rows < 1 || p.columns < 1) {
        throw DcmError("Cannot RLE-compress DICOM without uncompressed pixel data: " + path);
    }
    const std::int64_t B = bytes_per_sample(p.bits_allocated);
    if (B > kRleMaxSegments || p.samples > kRleMaxSegments || B * p.samples > kRleMaxSegments) {
        throw DcmError("Cannot RLE-compress more than 15 byte planes per frame (bytes per sample x samples per pixel): " +
                       path);
    }
    const int bytes = static_cast<int>(B);
    const int samples = static_cast<int>(p.samples);
    const std::uint64_t pixel_count = static_cast<std::uint64_t>(p.rows) * static_cast<std::uint64_t>(p.columns);
    std::uint64_t frame_bytes = 0;
    const bool overflow = !checked_mul(pixel_count, static_cast<std::uint64_t>(B * p.samples), frame_bytes);
    const std::uint64_t size = file.pixel_data.size();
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
            throw DcmError("Image dimensions declare far more pixel data than the file holds: " + path);
        }
    }
    const bool planar = native_is_planar(p);

    std::vector<std::vector<std::uint8_t>> fragments;
    std::vector<std::uint8_t> padded;
    std::vector<std::uint8_t> scratch;
    for (std::uint64_t t = 0, n = 0; t < size && n < static_cast<std::uint64_t>(p.frames); t += frame_bytes, ++n) {
        const std::uint8_t* frame = file.pixel_data.data() + t;
        if (size - t < frame_bytes) {
            padded.assign(static_cast<std::size_t>(frame_bytes), 0);
            // Whole samples only: the reader shows a sample cut short as 0.
            std::memcpy(padded.data(), frame, static_cast<std::size_t>((size - t) / B * B));
            frame = padded.data();
        }
        try {
            fragments.push_back(encode_rle_frame(frame, pixel_count, bytes, samples, planar, scratch));
        } catch (const DcmError& e) {
            throw DcmError(std::string(e.what()) + ": " + path);
        }
    }
    file.pixel_data.clear();
    file.pixel_data.shrink_to_fit();
    file.fragments = std::move(fragments);
    file.encapsulated = true;
    file.transfer_syntax = kRleLosslessUid;
    if (samples > 1) set_planar_configuration(file, "1");
}

std::string frame_error(std::uint64_t index, const DcmParsedFile& file, const std::string& path, const char* reason) {
    return "Cannot decode frame " + std::to_string(index + 1) + " of DICOM file " + path + " (" +
           describe_transfer_syntax(file.transfer_syntax) + "): " + reason;
}

// Decodes every frame of a JPEG, JPEG-LS or JPEG 2000 file into native
// pixel-interleaved data. Every frame's stream header is checked against
// the declared image before the output is reserved.
void decompress_codec(DcmParsedFile& file, const TranscodeParams& p, DcmCodec codec, const std::string& path) {
    if (file.fragments.empty()) throw DcmError("No pixel data (7FE0,0010) found in DICOM file: " + path);
    if (p.rows < 1 || p.columns < 1 || p.rows > 0xFFFF || p.columns > 0xFFFF) {
        throw DcmError("DICOM file does not contain valid image dimensions (Rows/Columns): " + path);
    }
    const std::int64_t B = bytes_per_sample(p.bits_allocated);
    if (B != 1 && B != 2 && B != 4) {
        throw DcmError("Cannot decode compressed pixel data with Bits Allocated " + std::to_string(p.bits_allocated) +
                       ": " + path);
    }
    DcmFrameLayout frame_layout;
    frame_layout.rows = static_cast<std::uint32_t>(p.rows);
    frame_layout.columns = static_cast<std::uint32_t>(p.columns);
    frame_layout.samples = static_cast<int>(std::min<std::int64_t>(p.samples, 4));
    if (p.samples > 4) throw DcmError("Cannot decode compressed pixel data with more than 4 samples per pixel: " + path);
    frame_layout.bytes = static_cast<int>(B);
    frame_layout.bits_stored = p.bits_stored > 0 ? static_cast<int>(p.bits_stored) : static_cast<int>(p.bits_allocated);
    frame_layout.photometric = p.photometric;

    std::vector<DcmFragmentRef> refs;
    refs.reserve(file.fragments.size());
    for (std::size_t i = 0; i < file.fragments.size(); ++i) {
        refs.push_back({file.fragments[i].data(), file.fragments[i].size(),
                        i < file.fragment_offsets.size() ? file.fragment_offsets[i] : 0});
    }
    std::vector<std::uint64_t> offsets;
    for (const DcmElementRecord& r : file.elements) {
        if (r.depth == 0 && r.group == 0x7FE0 && r.element == 0x0001 &&
            r.raw_value.size() == 8 * static_cast<std::uint64_t>(p.frames)) {
            offsets = read_offsets(r.raw_value.data(), r.raw_value.size(), 8);
        }
    }
    if (offsets.empty()) offsets = read_offsets(file.offset_table.data(), file.offset_table.size(), 4);
    const std::vector<DcmFrameRange> ranges =
        locate_frames(refs, offsets, static_cast<std::uint64_t>(p.frames), codec);

    std::vector<std::uint8_t> scratch;
    std::uint64_t present = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (ranges[i].last <= ranges[i].first) continue;
        const DcmFrameBytes bytes = join_frame(refs, ranges[i], scratch);
        try {
            check_stream_header(codec, bytes.data, bytes.size, frame_layout);
        } catch (const DcmCodecError& e) {
            throw DcmError(frame_error(i, file, path, e.what()));
        }
        ++present;
    }
    const std::uint64_t frame_bytes = frame_layout.frame_bytes();
    std::uint64_t total = 0;
    const bool overflow = !checked_mul(frame_bytes, static_cast<std::uint64_t>(p.frames), total);
    check_declared(total, present * frame_bytes, overflow || total > SIZE_MAX / 2, path);

    // Frames absent from the pixel data stay zero, as the reader shows them.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(total), 0);
    std::vector<std::vector<std::uint8_t>> scratches(worker_count(ranges.size()));
    for_each_frame(ranges.size(), [&](std::uint64_t i, unsigned worker) {
        if (ranges[i].last <= ranges[i].first) return;
        const DcmFrameBytes bytes = join_frame(refs, ranges[i], scratches[worker]);
        try {
            decode_frame(codec, bytes.data, bytes.size, frame_layout, pixels.data() + i * frame_bytes);
        } catch (const DcmCodecError& e) {
            throw DcmError(frame_error(i, file, path, e.what()));
        }
    });
    const std::string photometric = decoded_photometric(codec, p.photometric, frame_layout.samples);
    file.pixel_data = std::move(pixels);
    file.fragments.clear();
    file.encapsulated = false;
    drop_offset_tables(file);
    if (photometric != p.photometric) set_top_level(file, 0x0028, 0x0004, photometric);
    if (frame_layout.samples > 1) set_planar_configuration(file, "0");
}

// Encodes native pixel data frame by frame with a lossless codec.
void compress_codec(DcmParsedFile& file, const TranscodeParams& p, DcmCodec codec, const std::string& target,
                    const std::string& path) {
    const std::string name = transfer_syntax_name(target);
    if (file.pixel_data.empty() || p.rows < 1 || p.columns < 1) {
        throw DcmError("Cannot compress DICOM without uncompressed pixel data: " + path);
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
    frame_layout.photometric = p.photometric;
    const std::uint64_t frame_bytes = frame_layout.frame_bytes();
    const std::uint64_t size = file.pixel_data.size();
    const std::uint64_t partial = size % frame_bytes;
    if (partial != 0 && size / frame_bytes < static_cast<std::uint64_t>(p.frames)) {
        check_declared(frame_bytes, partial, false, path);
    }
    const bool planar = native_is_planar(p);
    const std::size_t pixels = static_cast<std::size_t>(frame_layout.rows) * frame_layout.columns;
    const std::size_t S = static_cast<std::size_t>(frame_layout.samples), Bs = static_cast<std::size_t>(B);

    std::vector<std::vector<std::uint8_t>> fragments;
    std::vector<std::uint8_t> staged;
    for (std::uint64_t t = 0, n = 0; t < size && n < static_cast<std::uint64_t>(p.frames); t += frame_bytes, ++n) {
        const std::uint8_t* frame = file.pixel_data.data() + t;
        const std::size_t have = static_cast<std::size_t>(std::min(frame_bytes, size - t));
        if (have < frame_bytes || planar) {
            // A partial last frame is padded with zeros (what the reader
            // shows); planar colour is laid out pixel by pixel.
            staged.assign(static_cast<std::size_t>(frame_bytes), 0);
            if (!planar) {
                std::memcpy(staged.data(), frame, have);
            } else {
                for (std::size_t s = 0; s < S; ++s)
                    for (std::size_t i = 0; i < pixels; ++i) {
                        const std::size_t from = (s * pixels + i) * Bs;
                        if (from + Bs <= have) std::memcpy(staged.data() + (i * S + s) * Bs, frame + from, Bs);
                    }
            }
            frame = staged.data();
        }
        try {
            fragments.push_back(encode_frame(codec, frame, frame_layout));
        } catch (const DcmCodecError& e) {
            throw DcmError("Cannot compress frame " + std::to_string(n + 1) + " to " + name + " (" + e.what() +
                           "): " + path);
        }
    }
    file.pixel_data.clear();
    file.pixel_data.shrink_to_fit();
    file.fragments = std::move(fragments);
    file.encapsulated = true;
    file.transfer_syntax = target;
    drop_offset_tables(file);
    if (frame_layout.samples > 1) set_planar_configuration(file, "0");
}

void decompress(DcmParsedFile& file, const TranscodeParams& p, const std::string& path) {
    // Without pixel data there is nothing to decompress: writing a copy would
    // only drop its sequences, as compression refuses it too.
    if (file.pixel_data.empty() && file.fragments.empty()) {
        throw DcmError("Cannot decompress DICOM without pixel data: " + path);
    }
    if (!file.encapsulated) return;  // native data stays as it is
    const DcmCodec codec = codec_for_syntax(file.transfer_syntax, true);
    if (codec != DcmCodec::Rle) {
        if (codec == DcmCodec::Unsupported) {
            throw DcmError("Cannot decode pixel data in transfer syntax " +
                           describe_transfer_syntax(file.transfer_syntax) + ": " + path);
        }
        decompress_codec(file, p, codec, path);
        return;
    }
    const std::int64_t B = bytes_per_sample(p.bits_allocated);
    const int bytes = static_cast<int>(std::min<std::int64_t>(B, kRleMaxSegments + 1));
    const int samples = static_cast<int>(p.samples);
    // Damaged headers are refused before the output is reserved.
    for (const auto& fragment : file.fragments) check_rle_header(fragment.data(), fragment.size(), bytes, samples);
    // Without dimensions every frame would decode to nothing: the output
    // would silently lose the image.
    if (!file.fragments.empty() && (p.rows < 1 || p.columns < 1)) {
        throw DcmError("DICOM file does not contain valid image dimensions (Rows/Columns): " + path);
    }

    const std::uint64_t pixel_count = static_cast<std::uint64_t>(std::max<std::int64_t>(p.rows, 0)) *
                                      static_cast<std::uint64_t>(std::max<std::int64_t>(p.columns, 0));
    std::uint64_t frame_bytes = 0, total = 0;
    bool overflow = !checked_mul(pixel_count, static_cast<std::uint64_t>(bytes) * samples, frame_bytes) ||
                    !checked_mul(frame_bytes, file.fragments.size(), total);
    std::uint64_t held = 0;
    if (!overflow && !file.fragments.empty()) {
        const int planes = bytes * samples;  // at most 15: every header passed
        for (const auto& fragment : file.fragments) {
            held += std::min(frame_bytes, rle_fragment_capacity(fragment.data(), fragment.size(), pixel_count, planes));
        }
    }
    check_declared(total, held, overflow || total > SIZE_MAX / 2, path);

    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(total));
    std::vector<std::uint8_t> scratch;
    for (std::size_t i = 0; i < file.fragments.size(); ++i) {
        const auto& fragment = file.fragments[i];
        decode_rle_frame_into(fragment.data(), fragment.size(), pixel_count, bytes, samples,
                              pixels.data() + i * frame_bytes, scratch);
    }
    file.pixel_data = std::move(pixels);
    file.fragments.clear();
    file.encapsulated = false;
    drop_offset_tables(file);
    if (samples > 1) set_planar_configuration(file, "0");
}

}  // namespace

void transcode_in_place(DcmParsedFile& file, const std::string& target, const std::string& path) {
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
    if (!target.empty() && file.encapsulated && file.transfer_syntax == target) return;
    const DcmCodec codec = target.empty() ? DcmCodec::Native : codec_for_syntax(target, true);
    if (!target.empty() && codec != DcmCodec::Rle && codec != DcmCodec::JpegLs && codec != DcmCodec::Jpeg2000 &&
        codec != DcmCodec::JpegLossless) {
        throw DcmError("Cannot compress to transfer syntax " + describe_transfer_syntax(target) + ": " + path);
    }

    if (file.big_endian) {
        // Samples and every other binary value become little endian, so the
        // output holds the same numbers as the input. The samples are swapped
        // here, by the sample width this transcoder encodes with (12 bits in
        // 2 bytes and 24 in 3 included), not left to a second reading of
        // Bits Allocated that could differ from it.
        std::vector<std::uint8_t> samples = std::move(file.pixel_data);
        file.pixel_data.clear();
        convert_to_little_endian(file);
        const std::int64_t B = bytes_per_sample(p.bits_allocated);
        if (!file.encapsulated && B > 1) swap_units(samples, static_cast<std::size_t>(B));
        file.pixel_data = std::move(samples);
    }
    if (target.empty() || file.encapsulated) {
        // From one compressed syntax to another through native data.
        decompress(file, p, path);
        file.transfer_syntax = kExplicitLittleUid;
        if (!target.empty()) p = read_params(file);
    }
    if (codec == DcmCodec::Rle) {
        compress(file, p, path);
    } else if (codec != DcmCodec::Native) {
        compress_codec(file, p, codec, target, path);
    }
    file.explicit_vr = true;
    file.big_endian = false;
}

void transcode_rle_in_place(DcmParsedFile& file, bool compress_flag, const std::string& path) {
    transcode_in_place(file, compress_flag ? kRleLosslessUid : "", path);
}

bool transcode_file(const std::string& input_path, const std::string& output_path, const std::string& target,
                    bool keep_sequences) {
    DcmParseOptions options;
    options.stop_at_pixel_data = false;
    // Kept sequences are walked whole, their item structure recorded.
    options.max_depth = keep_sequences ? kMaxSequenceNesting : 0;
    options.keep_items = keep_sequences;
    options.keep_all_raw = true;  // long values are written back from their bytes
    DcmParsedFile file = parse_dicom_file(input_path, options);
    // A walk that stopped early would write out only part of the file.
    require_complete(file);
    transcode_in_place(file, target, input_path);
    // A bare-dataset input has no meta group to carry over: written files are
    // always complete Part 10 files.
    complete_file_meta(file);
    return write_dicom_file(file, output_path);
}

bool transcode_rle(const std::string& input_path, const std::string& output_path, bool compress_flag) {
    return transcode_file(input_path, output_path, compress_flag ? kRleLosslessUid : "");
}

}  // namespace quandor
