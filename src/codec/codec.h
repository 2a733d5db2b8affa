// Compressed pixel data: which codec a transfer syntax needs, and one frame
// decoded or encoded through it. Every decoder writes a pixel-interleaved
// frame of Rows x Columns x Samples samples, each `bytes` wide and little
// endian, the layout native Explicit VR Little Endian data has; it never
// writes past that frame, whatever the stream declares.
#pragma once
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/transfer_syntax.h"

namespace quandor {

// The syntaxes this library writes compressed.
constexpr const char* kDeflatedExplicitLittleUid = ts::DeflatedExplicitVRLittleEndian;
constexpr const char* kJpegLsLosslessUid = ts::JPEGLSLossless;
constexpr const char* kJpeg2000LosslessUid = ts::JPEG2000Lossless;
constexpr const char* kJpegLosslessSv1Uid = ts::JPEGLosslessSV1;

// What a frame must decode to.
struct DcmFrameLayout {
    std::uint32_t rows = 0;
    std::uint32_t columns = 0;
    int samples = 1;
    int bytes = 2;            // per sample: 1, 2 or 4
    int bits_stored = 16;
    bool is_signed = false;
    std::string photometric;  // as the file says
    std::uint64_t frame_bytes() const {
        return static_cast<std::uint64_t>(rows) * columns * static_cast<std::uint64_t>(samples) * bytes;
    }
};

// A stream that cannot be decoded into the frame asked for. The message is
// the reason only; callers add the file and the frame.
struct DcmCodecError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The Photometric Interpretation a decoded frame has: colour decoded from
// YCbCr by the codec is RGB, everything else keeps the file's value.
std::string decoded_photometric(DcmCodec codec, const std::string& photometric, int samples);

// The Photometric Interpretation a file compressed with `codec` declares:
// lossless JPEG 2000 turns RGB through the reversible colour transform (the
// wavelet then compresses the decorrelated planes better), which the file
// must declare as YBR_RCT; everything else keeps its value. encode_frame
// applies the transform when the layout's photometric says YBR_RCT.
std::string encoded_photometric(DcmCodec codec, const std::string& photometric, int samples);

// Decodes one frame (all of its fragments joined) into `out`, which holds
// frame_layout.frame_bytes() bytes; every byte is written. Throws DcmCodecError.
void decode_frame(DcmCodec codec, const std::uint8_t* data, std::size_t size, const DcmFrameLayout& frame_layout,
                  std::uint8_t* out);

// Lossless encoders for writing: JpegLs, Jpeg2000 (reversible) and
// JpegLossless (first-order prediction). `frame` is laid out as decode_frame
// writes it, and frame_layout.photometric is what the file will declare.
std::vector<std::uint8_t> encode_frame(DcmCodec codec, const std::uint8_t* frame, const DcmFrameLayout& frame_layout);

// The adapters, one per library (and our own lossless JPEG).
void decode_jpeg_turbo(const std::uint8_t* data, std::size_t size, const DcmFrameLayout& frame_layout, std::uint8_t* out);
void decode_jpeg_lossless(const std::uint8_t* data, std::size_t size, const DcmFrameLayout& frame_layout, std::uint8_t* out);
// `point_transform` drops that many low bits (lossy unless they are zero);
// `restart_rows` > 0 starts a restart interval every that many rows.
std::vector<std::uint8_t> encode_jpeg_lossless(const std::uint8_t* frame, const DcmFrameLayout& frame_layout, int predictor,
                                               int point_transform = 0, int restart_rows = 0);
void decode_jpegls(const std::uint8_t* data, std::size_t size, const DcmFrameLayout& frame_layout, std::uint8_t* out);
std::vector<std::uint8_t> encode_jpegls(const std::uint8_t* frame, const DcmFrameLayout& frame_layout);
void decode_j2k(const std::uint8_t* data, std::size_t size, const DcmFrameLayout& frame_layout, std::uint8_t* out);
std::vector<std::uint8_t> encode_j2k(const std::uint8_t* frame, const DcmFrameLayout& frame_layout);

// Which process a JPEG stream uses (its first SOF marker), 0 when none is
// found; lets 4.50/4.51/4.57 files written with another process than their
// syntax says still decode.
int jpeg_sof_marker(const std::uint8_t* data, std::size_t size);

}  // namespace quandor
