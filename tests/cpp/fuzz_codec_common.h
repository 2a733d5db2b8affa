// Shared by the codec fuzz targets: the first four input bytes choose the
// frame the stream must decode to (rows, columns 1..64, samples 1 or 3,
// 8 or 16 bits), the rest is the stream.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/codec.h"

namespace fuzz_codec {

inline bool frame_of(const std::uint8_t* data, std::size_t size, quandor::DcmFrameLayout& frame_layout) {
    if (size < 4) return false;
    frame_layout.rows = 1 + data[0] % 64;
    frame_layout.columns = 1 + data[1] % 64;
    frame_layout.samples = data[2] & 1 ? 3 : 1;
    frame_layout.bits_stored = 2 + data[3] % 15;
    frame_layout.bytes = frame_layout.bits_stored <= 8 ? 1 : 2;
    frame_layout.photometric = frame_layout.samples == 3 ? (data[2] & 2 ? "YBR_FULL_422" : "RGB") : "MONOCHROME2";
    return true;
}

// Decodes; only the codec's own refusal may come back. Sanitizers catch any
// access outside the frame or the stream.
inline void decode(quandor::DcmCodec codec, const std::uint8_t* data, std::size_t size) {
    quandor::DcmFrameLayout frame_layout;
    if (!frame_of(data, size, frame_layout)) return;
    std::vector<std::uint8_t> out(frame_layout.frame_bytes());
    try {
        quandor::decode_frame(codec, data + 4, size - 4, frame_layout, out.data());
    } catch (const quandor::DcmCodecError&) {
    }
}

}  // namespace fuzz_codec
