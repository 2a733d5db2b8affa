// libFuzzer target: JPEG 2000 through OpenJPEG, on arbitrary streams
// for a frame chosen by the first input bytes.
#include "fuzz_codec_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_codec::decode(quandor::DcmCodec::Jpeg2000, data, size);
    return 0;
}
