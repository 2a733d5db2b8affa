// libFuzzer target: our lossless JPEG decoder on arbitrary streams, and the
// encoder on arbitrary frames, decoded back exactly.
#include <cstdlib>

#include "fuzz_codec_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_codec::decode(quandor::DcmCodec::JpegLossless, data, size);
    quandor::DcmFrameLayout frame_layout;
    if (!fuzz_codec::frame_of(data, size, frame_layout)) return 0;
    // The rest of the input, repeated, as the frame's samples.
    std::vector<std::uint8_t> frame(frame_layout.frame_bytes());
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = size > 4 ? data[4 + i % (size - 4)] : 0;
    const int predictor = 1 + data[0] % 7;
    const int restart = data[1] % 4;
    const std::vector<std::uint8_t> stream = quandor::encode_jpeg_lossless(frame.data(), frame_layout, predictor, 0, restart);
    std::vector<std::uint8_t> back(frame.size());
    quandor::decode_frame(quandor::DcmCodec::JpegLossless, stream.data(), stream.size(), frame_layout, back.data());
    if (back != frame) std::abort();
    return 0;
}
