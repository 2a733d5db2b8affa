// libFuzzer target: JPEG-LS through CharLS, on arbitrary streams
// for a frame chosen by the first input bytes.
#include "fuzz_codec_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_codec::decode(quandor::DcmCodec::JpegLs, data, size);
    return 0;
}
