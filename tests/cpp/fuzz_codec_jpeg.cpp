// libFuzzer target: 8-bit lossy JPEG through libjpeg-turbo (the frame marker picks the decoder, so lossless streams are reached too), on arbitrary streams
// for a frame chosen by the first input bytes.
#include "fuzz_codec_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_codec::decode(quandor::DcmCodec::JpegBaseline, data, size);
    return 0;
}
