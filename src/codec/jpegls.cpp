// JPEG-LS (lossless and near-lossless) through CharLS.
#include <charls/charls.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "codec/codec.h"

namespace quandor {

namespace {

// Lets unique_ptr destroy the decoder on every way out, including the throws from check.
struct DecoderDeleter {
    void operator()(charls_jpegls_decoder* d) const { charls_jpegls_decoder_destroy(d); }
};
struct EncoderDeleter {
    void operator()(charls_jpegls_encoder* e) const { charls_jpegls_encoder_destroy(e); }
};

// A zero error code means success; any other code throws, with `what` put before the library's own
// message.
void check(charls_jpegls_errc code, const char* what) {
    if (code != charls_jpegls_errc{}) {
        throw DcmCodecError(std::string(what) + ": " + charls_get_error_message(code));
    }
}

// Reads one sample from a 1-byte or little-endian 2-byte cell; any width other than 1 is read as
// two bytes, so the bytes {0x34, 0x12} give 0x1234.
inline std::uint32_t load(const std::uint8_t* p, int bytes) {
    return bytes == 1 ? p[0] : static_cast<std::uint32_t>(p[0] | (p[1] << 8));
}

}  // namespace

void decode_jpegls(const std::uint8_t* data, std::size_t size, const DcmFrameLayout& frame_layout, std::uint8_t* out) {
    // A stream cut short without its end marker can make the library wait
    // forever for bits that never come; ending it with one keeps every
    // decode finite.
    std::vector<std::uint8_t> ended;
    // The end marker counts when it is the last two bytes or is followed by one more byte, so a
    // stream ending FF D9 00 is left as it is.
    const bool has_end = size >= 2 && ((data[size - 2] == 0xFF && data[size - 1] == 0xD9) ||
                                       (size >= 3 && data[size - 3] == 0xFF && data[size - 2] == 0xD9));
    // The copy lives until the function returns, so `data` may point into it for the rest of the
    // decode.
    if (!has_end) {
        ended.reserve(size + 2);
        ended.assign(data, data + size);
        ended.push_back(0xFF);
        ended.push_back(0xD9);
        data = ended.data();
        size = ended.size();
    }
    std::unique_ptr<charls_jpegls_decoder, DecoderDeleter> decoder(charls_jpegls_decoder_create());
    if (!decoder) throw DcmCodecError("JPEG-LS decoder could not be created");
    check(charls_jpegls_decoder_set_source_buffer(decoder.get(), data, size), "JPEG-LS decoder");
    check(charls_jpegls_decoder_read_header(decoder.get()), "JPEG-LS decoder");
    charls_frame_info info{};
    check(charls_jpegls_decoder_get_frame_info(decoder.get(), &info), "JPEG-LS decoder");
    // The frame the file declares bounds the work, not what the stream says.
    const int stream_bytes = info.bits_per_sample <= 8 ? 1 : 2;
    // The stream may be narrower than Bits Allocated but never wider: a 12-bit stream into 1-byte
    // cells is refused, while an 8-bit stream into 2-byte cells is widened below.
    if (info.width != frame_layout.columns || info.height != frame_layout.rows || info.component_count != frame_layout.samples ||
        info.bits_per_sample > 8 * frame_layout.bytes) {
        throw DcmCodecError("JPEG-LS stream does not match Rows, Columns, Samples per Pixel and Bits Allocated");
    }
    charls_interleave_mode mode{};
    check(charls_jpegls_decoder_get_interleave_mode(decoder.get(), &mode), "JPEG-LS decoder");
    std::size_t needed = 0;
    // A stride of 0 asks for the packed size; since it must equal rows × columns × samples ×
    // stream bytes (512 × 512 × 1 × 2 = 524288), the decode below writes exactly that many bytes.
    check(charls_jpegls_decoder_get_destination_size(decoder.get(), 0, &needed), "JPEG-LS decoder");
    const std::uint64_t pixels = static_cast<std::uint64_t>(frame_layout.rows) * frame_layout.columns;
    const std::uint64_t expected = pixels * frame_layout.samples * stream_bytes;
    if (needed != expected) throw DcmCodecError("JPEG-LS stream has an unexpected frame size");

    // Decoding straight into `out` works only when cell widths agree and the samples already come
    // pixel by pixel.
    const bool direct = stream_bytes == frame_layout.bytes && (frame_layout.samples == 1 || mode == charls_interleave_mode::sample);
    if (direct) {
        check(charls_jpegls_decoder_decode_to_buffer(decoder.get(), out, needed, 0), "JPEG-LS decoder");
        return;
    }
    // Planar or line-interleaved colour, or samples narrower than Bits
    // Allocated: decode aside, then lay out pixel by pixel.
    std::vector<std::uint8_t> staged(needed);
    check(charls_jpegls_decoder_decode_to_buffer(decoder.get(), staged.data(), needed, 0), "JPEG-LS decoder");
    const std::size_t S = static_cast<std::size_t>(frame_layout.samples);
    const std::size_t W = frame_layout.columns;
    for (std::uint64_t p = 0; p < pixels; ++p) {
        const std::size_t y = static_cast<std::size_t>(p / W), x = static_cast<std::size_t>(p % W);
        for (std::size_t s = 0; s < S; ++s) {
            std::size_t index;
            // In line mode each image row holds S lines of W samples, and in planar mode each
            // sample fills a whole plane. For example, with W = 4 and S = 3 in line mode, sample 1
            // of pixel (x = 2, y = 1) sits at (1·3 + 1)·4 + 2 = 18.
            if (S == 1 || mode == charls_interleave_mode::sample) index = p * S + s;
            else if (mode == charls_interleave_mode::line) index = (y * S + s) * W + x;
            else index = s * pixels + p;
            const std::uint32_t v = load(staged.data() + index * stream_bytes, stream_bytes);
            std::uint8_t* dst = out + (p * S + s) * frame_layout.bytes;
            // Clears any bytes past the two written below, for cells wider than 2 bytes.
            std::memset(dst, 0, static_cast<std::size_t>(frame_layout.bytes));
            dst[0] = static_cast<std::uint8_t>(v);
            if (frame_layout.bytes > 1) dst[1] = static_cast<std::uint8_t>(v >> 8);
        }
    }
}

std::vector<std::uint8_t> encode_jpegls(const std::uint8_t* frame, const DcmFrameLayout& frame_layout) {
    if (frame_layout.bytes > 2) throw DcmCodecError("JPEG-LS holds at most 16-bit samples");
    if (frame_layout.rows > 65535 || frame_layout.columns > 65535) throw DcmCodecError("JPEG-LS holds at most 65535 rows and columns");
    const std::size_t n = static_cast<std::size_t>(frame_layout.rows) * frame_layout.columns * frame_layout.samples;
    // Every stored bit must survive: widen the precision past Bits Stored
    // when higher bits are in use.
    std::uint32_t used = 0;
    // The OR of every sample has each bit set that any sample uses, so its highest set bit bounds
    // the precision needed.
    for (std::size_t i = 0; i < n; ++i) used |= load(frame + i * frame_layout.bytes, frame_layout.bytes);
    // Bits Stored is clamped to between 2 and the cell width, then raised past any used bit. For
    // example, with 2-byte cells, Bits Stored 12 and a sample of 0x1000, used >> 12 is 1, so bits
    // becomes 13.
    int bits = std::max(2, std::min(frame_layout.bits_stored, 8 * frame_layout.bytes));
    while (bits < 8 * frame_layout.bytes && (used >> bits) != 0) ++bits;
    // The codec takes 2-byte samples only for more than 8 bits.
    if (frame_layout.bytes == 2) bits = std::max(bits, 9);

    std::unique_ptr<charls_jpegls_encoder, EncoderDeleter> encoder(charls_jpegls_encoder_create());
    if (!encoder) throw DcmCodecError("JPEG-LS encoder could not be created");
    charls_frame_info info{frame_layout.columns, frame_layout.rows, bits, frame_layout.samples};
    check(charls_jpegls_encoder_set_frame_info(encoder.get(), &info), "JPEG-LS encoder");
    // Sample interleaving matches the frame's pixel-by-pixel layout, so `frame` is passed in
    // without reordering.
    if (frame_layout.samples > 1) {
        check(charls_jpegls_encoder_set_interleave_mode(encoder.get(), charls_interleave_mode::sample),
              "JPEG-LS encoder");
    }
    std::size_t estimate = 0;
    check(charls_jpegls_encoder_get_estimated_destination_size(encoder.get(), &estimate), "JPEG-LS encoder");
    // The buffer is sized to the library's estimate first, then cut down to the bytes actually
    // written.
    std::vector<std::uint8_t> out(estimate);
    check(charls_jpegls_encoder_set_destination_buffer(encoder.get(), out.data(), out.size()), "JPEG-LS encoder");
    check(charls_jpegls_encoder_encode_from_buffer(encoder.get(), frame, n * frame_layout.bytes, 0), "JPEG-LS encoder");
    std::size_t written = 0;
    check(charls_jpegls_encoder_get_bytes_written(encoder.get(), &written), "JPEG-LS encoder");
    out.resize(written);
    return out;
}

}  // namespace quandor
