// Codec choice by transfer syntax and the dispatch to the adapters.
#include "codec/codec.h"

#include <algorithm>
#include <cstring>


namespace quandor {

std::string decoded_photometric(DcmCodec codec, const std::string& photometric, int samples) {
    // Only three-sample frames can change; other frames keep the file's value.
    if (samples != 3) return photometric;
    switch (codec) {
        case DcmCodec::JpegBaseline:
        case DcmCodec::JpegExtended:
            // libjpeg hands colour out as RGB, whatever the stream held.
            if (photometric.rfind("YBR_FULL", 0) == 0) return "RGB";
            return photometric;
        case DcmCodec::Jpeg2000:
            // The inverse component transform runs inside the codec.
            if (photometric == "YBR_RCT" || photometric == "YBR_ICT") return "RGB";
            return photometric;
        default:
            return photometric;
    }
}

std::string encoded_photometric(DcmCodec codec, const std::string& photometric, int samples) {
    // This is the reverse of the Jpeg2000 branch of decoded_photometric, so RGB written as YBR_RCT
    // reads back as RGB.
    if (codec == DcmCodec::Jpeg2000 && samples == 3 && photometric == "RGB") return "YBR_RCT";
    return photometric;
}

namespace {

// Position of the first frame header marker, or 0.
std::size_t sof_position(const std::uint8_t* data, std::size_t size) {
    // 0 doubles as "not found" because the start-of-image marker occupies position 0; data that
    // does not begin with that marker has no position.
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return 0;
    std::size_t pos = 2;
    // Each step needs a marker and its two-byte length, and segments are skipped by that length;
    // an APP0 at 2 with length 16, for example, puts the next marker at 20.
    while (pos + 4 <= size) {
        if (data[pos] != 0xFF) return 0;
        const std::uint8_t marker = data[pos + 1];
        if (marker == 0xFF) {  // fill byte
            ++pos;
            continue;
        }
        // Frame header markers are C0 to CF except C4, C8 and CC, which share that range without
        // being frame headers.
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) return pos;
        // A start of scan or end of image before any frame header ends the search.
        if (marker == 0xDA || marker == 0xD9) return 0;
        const std::size_t length = (static_cast<std::size_t>(data[pos + 2]) << 8) | data[pos + 3];
        if (length < 2) return 0;
        pos += 2 + length;
    }
    return 0;
}

// Sample precision of the frame header, 0 when there is none.
int jpeg_precision(const std::uint8_t* data, std::size_t size) {
    const std::size_t pos = sof_position(data, size);
    // The precision byte follows the marker and its length field, four bytes past the marker's
    // position.
    return pos != 0 && size - pos > 4 ? data[pos + 4] : 0;
}

}  // namespace

int jpeg_sof_marker(const std::uint8_t* data, std::size_t size) {
    const std::size_t pos = sof_position(data, size);
    // Returns the marker's second byte, such as 0xC3.
    return pos == 0 ? 0 : data[pos + 1];
}

void decode_frame(DcmCodec codec, const std::uint8_t* data, std::size_t size, const DcmFrameLayout& frame_layout,
                  std::uint8_t* out) {
    switch (codec) {
        case DcmCodec::JpegBaseline:
        case DcmCodec::JpegExtended:
        case DcmCodec::JpegLossless: {
            // Files are not always written with the process their syntax
            // names; the stream's own frame marker decides.
            const int sof = jpeg_sof_marker(data, size);
            // C3 goes to the lossless decoder and C0 to C2 go to libjpeg-turbo; every other frame
            // marker is refused.
            if (sof == 0xC3) {
                decode_jpeg_lossless(data, size, frame_layout, out);
            } else if (sof == 0xC0 || sof == 0xC1 || sof == 0xC2) {
                if (jpeg_precision(data, size) > 8) {
                    throw DcmCodecError("12-bit lossy JPEG is not supported (the JPEG library here decodes 8-bit "
                                        "samples only)");
                }
                decode_jpeg_turbo(data, size, frame_layout, out);
            } else if (sof == 0) {
                throw DcmCodecError("no JPEG frame header found");
            } else {
                // Formats the marker from its two nibbles, so 0xC9 gives "0xFFC9".
                throw DcmCodecError("JPEG process with frame marker 0xFF" + std::string(1, "0123456789ABCDEF"[sof >> 4]) +
                                    std::string(1, "0123456789ABCDEF"[sof & 15]) + " is not supported");
            }
            return;
        }
        case DcmCodec::JpegLs:
            decode_jpegls(data, size, frame_layout, out);
            return;
        case DcmCodec::Jpeg2000:
            decode_j2k(data, size, frame_layout, out);
            return;
        default:
            throw DcmCodecError("no decoder for this transfer syntax");
    }
}

std::vector<std::uint8_t> encode_frame(DcmCodec codec, const std::uint8_t* frame, const DcmFrameLayout& frame_layout) {
    switch (codec) {
        case DcmCodec::JpegLs: return encode_jpegls(frame, frame_layout);
        case DcmCodec::Jpeg2000: return encode_j2k(frame, frame_layout);
        // Predictor 1, with the default point transform and no restart intervals.
        case DcmCodec::JpegLossless: return encode_jpeg_lossless(frame, frame_layout, 1);
        // Any other codec, lossy JPEG included, throws.
        default: throw DcmCodecError("no encoder for this transfer syntax");
    }
}

}  // namespace quandor
