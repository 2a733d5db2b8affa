// 8-bit lossy JPEG through libjpeg-turbo. The library reports errors by
// calling a function that must not return: it jumps back here with
// longjmp, so the decoding function keeps only plain locals across setjmp.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

#include <jpeglib.h>

#include "codec/codec.h"

namespace quandor {

namespace {

struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// Warnings (corrupt data the library can step over) are not printed: R
// packages do not write to the console on their own.
void on_message(j_common_ptr, int) {}

// A progressive stream may hold any number of scans, each pass over the
// whole image; honest encoders write a dozen.
constexpr int kMaxScans = 256;

void on_progress(j_common_ptr cinfo) {
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > kMaxScans) {
        auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
        std::snprintf(err->message, sizeof err->message, "more than %d scans in a progressive JPEG", kMaxScans);
        std::longjmp(err->jump, 1);
    }
}

// Reason of a failure, or empty; errors are thrown outside the setjmp scope.
enum Failure { kNone, kLibrary, kSize, kPrecision };

struct Decoder {
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    jpeg_progress_mgr progress;
};

Failure run(Decoder& d, const std::uint8_t* data, std::size_t size, const DcmFrameLayout& frame_layout, std::uint8_t* out) {
    if (setjmp(d.err.jump)) {
        jpeg_destroy_decompress(&d.cinfo);
        return kLibrary;
    }
    jpeg_create_decompress(&d.cinfo);
    d.progress.progress_monitor = on_progress;
    d.cinfo.progress = &d.progress;
    // The library's work areas are capped by the frame the file declares
    // (checked below before any image-sized buffer is made): a progressive
    // stream keeps two bytes per coefficient, so four times the frame covers
    // any honest stream.
    d.cinfo.mem->max_memory_to_use = static_cast<long>((64ull << 20) + 4 * frame_layout.frame_bytes());
    jpeg_mem_src(&d.cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&d.cinfo, TRUE);
    if (d.cinfo.image_width != frame_layout.columns || d.cinfo.image_height != frame_layout.rows ||
        d.cinfo.num_components != frame_layout.samples || frame_layout.bytes != 1) {
        jpeg_destroy_decompress(&d.cinfo);
        return kSize;
    }
    if (d.cinfo.data_precision != 8) {
        jpeg_destroy_decompress(&d.cinfo);
        return kPrecision;
    }
    if (frame_layout.samples == 3) {
        // Photometric Interpretation says what the samples are where the
        // stream's markers leave it open.
        if (frame_layout.photometric.rfind("YBR", 0) == 0) {
            d.cinfo.jpeg_color_space = JCS_YCbCr;
        } else if (frame_layout.photometric == "RGB" && !d.cinfo.saw_JFIF_marker && !d.cinfo.saw_Adobe_marker) {
            d.cinfo.jpeg_color_space = JCS_RGB;
        }
        d.cinfo.out_color_space = JCS_RGB;
    } else {
        d.cinfo.out_color_space = JCS_GRAYSCALE;
    }
    d.cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&d.cinfo);
    const std::size_t stride = static_cast<std::size_t>(frame_layout.columns) * frame_layout.samples;
    while (d.cinfo.output_scanline < d.cinfo.output_height) {
        JSAMPROW row = out + static_cast<std::size_t>(d.cinfo.output_scanline) * stride;
        if (jpeg_read_scanlines(&d.cinfo, &row, 1) != 1) break;
    }
    // A stream that ends early leaves the rest of the frame to fill.
    const std::size_t done = static_cast<std::size_t>(d.cinfo.output_scanline) * stride;
    std::memset(out + done, 0, static_cast<std::size_t>(frame_layout.rows) * stride - done);
    jpeg_abort_decompress(&d.cinfo);
    jpeg_destroy_decompress(&d.cinfo);
    return kNone;
}

}  // namespace

void decode_jpeg_turbo(const std::uint8_t* data, std::size_t size, const DcmFrameLayout& frame_layout, std::uint8_t* out) {
    Decoder d;
    std::memset(&d, 0, sizeof d);
    d.cinfo.err = jpeg_std_error(&d.err.pub);
    d.err.pub.error_exit = on_error;
    d.err.pub.emit_message = on_message;
    switch (run(d, data, size, frame_layout, out)) {
        case kNone: return;
        case kLibrary: throw DcmCodecError(std::string("JPEG decoder: ") + d.err.message);
        case kSize: throw DcmCodecError("JPEG stream does not match Rows, Columns, Samples per Pixel and Bits Allocated");
        case kPrecision:
            throw DcmCodecError("12-bit lossy JPEG is not supported (the JPEG library here decodes 8-bit samples only)");
    }
}

}  // namespace quandor
