// RLE transcoding. The RLE segments of a frame are its colour planes whatever
// Planar Configuration says, so colour images are encoded from either layout
// and marked as planar when compressed, and decompressed to pixel-interleaved
// data marked 0: every path shows the same picture.
#include "pixel/transcode.h"

#include <algorithm>
#include <cstring>

#include "dataset/error.h"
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
    const std::string* planar = nullptr;  // Planar Configuration text, if any
};

// Last top-level occurrence wins; an empty text is not a number.
TranscodeParams read_params(const DcmParsedFile& file) {
    const std::string* rows = nullptr;
    const std::string* columns = nullptr;
    const std::string* frames = nullptr;
    const std::string* samples = nullptr;
    const std::string* bits = nullptr;
    const std::string* planar = nullptr;
    for (const DcmElementRecord& r : file.elements) {
        if (r.depth != 0 || r.group != 0x0028) continue;
        switch (r.element) {
            case 0x0010: rows = &r.value; break;
            case 0x0011: columns = &r.value; break;
            case 0x0008: frames = &r.value; break;
            case 0x0002: samples = &r.value; break;
            case 0x0100: bits = &r.value; break;
            case 0x0006: planar = &r.value; break;
            default: break;
        }
    }
    TranscodeParams p;
    if (rows) p.rows = parse_int_text(*rows);
    if (columns) p.columns = parse_int_text(*columns);
    if (frames) p.frames = std::max(1, parse_int_text(*frames));
    if (samples) p.samples = std::max(1, parse_int_text(*samples));
    if (bits) p.bits_allocated = parse_int_text(*bits);
    p.planar = planar;
    return p;
}

// Whether a native colour image is stored colour-by-plane. Only read where
// it matters (more than one sample); absent or empty means pixel-interleaved.
bool native_is_planar(const TranscodeParams& p) {
    if (p.samples < 2 || p.planar == nullptr || p.planar->empty()) return false;
    return parse_int_text(*p.planar) == 1;
}

// Sets Planar Configuration on every top-level record of it, or adds one.
void set_planar_configuration(DcmParsedFile& file, const char* value) {
    bool found = false;
    for (DcmElementRecord& r : file.elements) {
        if (r.depth == 0 && r.group == 0x0028 && r.element == 0x0006) {
            r.value = value;
            r.raw_value.clear();
            found = true;
        }
    }
    if (!found) set_element_value(file, 0x0028, 0x0006, value);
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

// Deflated datasets are not inflated by the reader: what it parsed of them
// is not the dataset, and writing it out would lose the file's content.
constexpr const char* kDeflatedUid = "1.2.840.10008.1.2.1.99";

void compress(DcmParsedFile& file, const TranscodeParams& p, const std::string& path) {
    if (file.pixel_data.empty() || p.rows < 1 || p.columns < 1 || file.transfer_syntax == kDeflatedUid) {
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

void decompress(DcmParsedFile& file, const TranscodeParams& p, const std::string& path) {
    if (file.transfer_syntax == kDeflatedUid) {
        throw DcmError("Unsupported compressed transfer syntax for native decompression: " + file.transfer_syntax);
    }
    // Without pixel data there is nothing to decompress: writing a copy would
    // only drop its sequences, as compression refuses it too.
    if (file.pixel_data.empty() && file.fragments.empty()) {
        throw DcmError("Cannot decompress DICOM without pixel data: " + path);
    }
    if (!file.encapsulated) return;  // native data stays as it is
    if (file.transfer_syntax != kRleLosslessUid) {
        throw DcmError("Unsupported compressed transfer syntax for native decompression: " + file.transfer_syntax);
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
    if (samples > 1) set_planar_configuration(file, "0");
}

}  // namespace

void transcode_rle_in_place(DcmParsedFile& file, bool compress_flag, const std::string& path) {
    const TranscodeParams p = read_params(file);
    // RLE segments hold whole bytes per sample; 1-bit data packs eight
    // samples to a byte, so neither direction could keep it byte for byte.
    if (p.bits_allocated == 1) {
        throw DcmError(std::string(compress_flag ? "Cannot RLE-compress" : "Cannot decompress") +
                       " an image of 1-bit pixel data (Bits Allocated 1): " + path);
    }
    if (compress_flag && file.encapsulated && file.transfer_syntax == kRleLosslessUid) return;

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
    if (compress_flag) {
        compress(file, p, path);
    } else {
        decompress(file, p, path);
        file.transfer_syntax = kExplicitLittleUid;
    }
    file.explicit_vr = true;
    file.big_endian = false;
}

bool transcode_rle(const std::string& input_path, const std::string& output_path, bool compress_flag) {
    DcmParseOptions options;
    options.stop_at_pixel_data = false;
    options.max_depth = 0;
    options.keep_all_raw = true;  // long values are written back from their bytes
    DcmParsedFile file = parse_dicom_file(input_path, options);
    // A walk that stopped early would write out only part of the file (a
    // deflated dataset gets its own refusal below).
    if (file.transfer_syntax != kDeflatedUid) require_complete(file);
    transcode_rle_in_place(file, compress_flag, input_path);
    // A bare-dataset input has no meta group to carry over: written files are
    // always complete Part 10 files.
    complete_file_meta(file);
    return write_dicom_file(file, output_path);
}

}  // namespace quandor
