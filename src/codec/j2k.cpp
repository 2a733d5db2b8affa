// JPEG 2000 (and High-Throughput JPEG 2000, which OpenJPEG decodes) through
// OpenJPEG, from memory.
#include <openjpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "codec/codec.h"
#include "codec/frames.h"

namespace quandor {

namespace {

// Describes an in-memory source or sink for OpenJPEG. For decoding, data and size are the input
// and sink stays null. For encoding, data is null, size is 0 and writes go into sink, so skip and
// seek measure their limit against the sink's current size instead.
struct MemoryStream {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    std::vector<std::uint8_t>* sink = nullptr;  // when writing
};

// Copies at most the bytes left after pos; e.g. size 100, pos 90, n 64 copies 10. At or past the
// end it returns (OPJ_SIZE_T)-1, which OpenJPEG takes as end of stream.
OPJ_SIZE_T read_fn(void* buffer, OPJ_SIZE_T n, void* user) {
    auto* s = static_cast<MemoryStream*>(user);
    if (s->pos >= s->size) return static_cast<OPJ_SIZE_T>(-1);
    const std::size_t k = std::min<std::size_t>(n, s->size - s->pos);
    std::memcpy(buffer, s->data + s->pos, k);
    s->pos += k;
    return k;
}
// Moves pos by n and returns how far it actually moved. A backward skip stops at 0. A forward one
// stops at the limit; e.g. limit 100, pos 90, n 20 moves 10. When pos already lies past the limit
// it moves 0.
OPJ_OFF_T skip_fn(OPJ_OFF_T n, void* user) {
    auto* s = static_cast<MemoryStream*>(user);
    const std::size_t limit = s->sink ? s->sink->size() : s->size;
    if (n < 0) {
        const std::size_t back = std::min<std::size_t>(static_cast<std::size_t>(-n), s->pos);
        s->pos -= back;
        return -static_cast<OPJ_OFF_T>(back);
    }
    const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n), limit - std::min(limit, s->pos));
    s->pos += k;
    return static_cast<OPJ_OFF_T>(k);
}
// Seeks to an absolute position from 0 up to the limit, the limit included. While encoding the
// limit is the sink's size, so a seek can only land on bytes already written or just after them.
OPJ_BOOL seek_fn(OPJ_OFF_T n, void* user) {
    auto* s = static_cast<MemoryStream*>(user);
    const std::size_t limit = s->sink ? s->sink->size() : s->size;
    if (n < 0 || static_cast<std::uint64_t>(n) > limit) return OPJ_FALSE;
    s->pos = static_cast<std::size_t>(n);
    return OPJ_TRUE;
}
// Writes at pos, growing the sink when the write runs past its end, so a write after a backward
// seek overwrites in place. It always reports all n bytes as written.
OPJ_SIZE_T write_fn(void* buffer, OPJ_SIZE_T n, void* user) {
    auto* s = static_cast<MemoryStream*>(user);
    auto& out = *s->sink;
    if (s->pos + n > out.size()) out.resize(s->pos + n);
    std::memcpy(out.data() + s->pos, buffer, n);
    s->pos += n;
    return n;
}

// The library's messages: errors are kept for ours, the rest dropped (R
// packages do not print on their own).
void keep_message(const char* msg, void* user) {
    // Only the first error is kept, so the text reported is the earliest failure, with trailing
    // newlines and spaces cut off.
    auto* text = static_cast<std::string*>(user);
    if (text->empty() && msg) {
        *text = msg;
        while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    }
}
void drop_message(const char*, void*) {}

// These deleters let unique_ptr release the codec, stream and image on every path out, throws
// included.
struct CodecDeleter {
    void operator()(opj_codec_t* c) const { opj_destroy_codec(c); }
};
struct StreamDeleter {
    void operator()(opj_stream_t* s) const { opj_stream_destroy(s); }
};
struct ImageDeleter {
    void operator()(opj_image_t* i) const { opj_image_destroy(i); }
};

// Creates a stream with a 64 KiB buffer. m is registered without a free function, so m must
// outlive the stream. An input stream also declares its total length; skip and seek are installed
// in both directions.
opj_stream_t* make_stream(MemoryStream& m, bool input) {
    opj_stream_t* s = opj_stream_create(1 << 16, input ? OPJ_TRUE : OPJ_FALSE);
    if (!s) return nullptr;
    opj_stream_set_user_data(s, &m, nullptr);
    if (input) {
        opj_stream_set_user_data_length(s, m.size);
        opj_stream_set_read_function(s, read_fn);
    } else {
        opj_stream_set_write_function(s, write_fn);
    }
    opj_stream_set_skip_function(s, skip_fn);
    opj_stream_set_seek_function(s, seek_fn);
    return s;
}

// The error handler writes into `error`, which must stay alive as long as the codec is used.
void silence(opj_codec_t* codec, std::string& error) {
    opj_set_error_handler(codec, keep_message, &error);
    opj_set_warning_handler(codec, drop_message, nullptr);
    opj_set_info_handler(codec, drop_message, nullptr);
}

// The captured library message, if there is one, is appended after a colon to the stage named in
// `what`.
[[noreturn]] void fail(const char* what, const std::string& error) {
    throw DcmCodecError(std::string(what) + (error.empty() ? "" : ": " + error));
}

}  // namespace

// Fills `out` with columns*rows pixels, each holding `samples` interleaved samples of
// frame_layout.bytes little-endian bytes.
void decode_j2k(const std::uint8_t* data, std::size_t size, const DcmFrameLayout& frame_layout, std::uint8_t* out) {
    // A JP2 file wrapper is sometimes stored instead of a bare codestream.
    static const std::uint8_t kJp2Signature[] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20};
    // A JP2 wrapper skips check_stream_header and relies only on the checks made after
    // opj_read_header.
    const bool jp2 = size >= 8 && std::memcmp(data, kJp2Signature, 8) == 0;
    // The image and tile sizes are checked before the library sees them.
    if (!jp2) check_stream_header(DcmCodec::Jpeg2000, data, size, frame_layout);
    std::unique_ptr<opj_codec_t, CodecDeleter> codec(opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
    if (!codec) throw DcmCodecError("JPEG 2000 decoder could not be created");
    std::string error;
    silence(codec.get(), error);
    opj_dparameters_t params;
    opj_set_default_decoder_parameters(&params);
    if (!opj_setup_decoder(codec.get(), &params)) fail("JPEG 2000 decoder", error);
    // Frames are spread over threads by the caller.
    opj_codec_set_threads(codec.get(), 1);
    MemoryStream m{data, size};
    std::unique_ptr<opj_stream_t, StreamDeleter> stream(make_stream(m, true));
    if (!stream) throw DcmCodecError("JPEG 2000 stream could not be created");
    opj_image_t* raw = nullptr;
    // Any image the failed header read left behind is destroyed before the throw.
    if (!opj_read_header(stream.get(), codec.get(), &raw)) {
        opj_image_destroy(raw);
        fail("JPEG 2000 header", error);
    }
    std::unique_ptr<opj_image_t, ImageDeleter> image(raw);
    // Everything the decoder will allocate follows from these, so they are
    // checked against the declared frame before decoding.
    if (image->x1 <= image->x0 || image->y1 <= image->y0 || image->x1 - image->x0 != frame_layout.columns ||
        image->y1 - image->y0 != frame_layout.rows || image->numcomps != static_cast<OPJ_UINT32>(frame_layout.samples)) {
        throw DcmCodecError("JPEG 2000 stream does not match Rows, Columns and Samples per Pixel");
    }
    // Each component must be full resolution, with a precision from 1 to the lesser of 8*bytes and
    // 31, so that every decoded value fits the output sample width.
    for (OPJ_UINT32 c = 0; c < image->numcomps; ++c) {
        const opj_image_comp_t& comp = image->comps[c];
        if (comp.dx != 1 || comp.dy != 1) throw DcmCodecError("subsampled JPEG 2000 components are not supported");
        if (comp.prec < 1 || comp.prec > static_cast<OPJ_UINT32>(8 * frame_layout.bytes) || comp.prec > 31) {
            throw DcmCodecError("JPEG 2000 precision exceeds Bits Allocated");
        }
    }
    if (!opj_decode(codec.get(), stream.get(), image.get()) || !opj_end_decompress(codec.get(), stream.get())) {
        fail("JPEG 2000 decoder", error);
    }
    const std::size_t W = frame_layout.columns, H = frame_layout.rows, S = static_cast<std::size_t>(frame_layout.samples);
    for (std::size_t c = 0; c < S; ++c) {
        const opj_image_comp_t& comp = image->comps[c];
        // The decoded plane must have exactly the declared size; otherwise the copy below would
        // run past comp.data.
        if (!comp.data || comp.w != W || comp.h != H) throw DcmCodecError("JPEG 2000 decoder returned no image");
        const OPJ_INT32* src = comp.data;
        // step is the distance in bytes between one pixel's sample c and the next pixel's. With 3
        // samples of 2 bytes, step is 6 and component 1 starts at byte 2.
        const std::size_t step = S * frame_layout.bytes;
        std::uint8_t* dst = out + c * frame_layout.bytes;
        const std::size_t n = W * H;
        // Signed samples keep their two's complement bits; the reader masks
        // and sign-extends them by Bits Stored like native ones.
        switch (frame_layout.bytes) {
            case 1:
                // Keeps only the low 8 bits of each value.
                for (std::size_t i = 0; i < n; ++i) dst[i * step] = static_cast<std::uint8_t>(src[i]);
                break;
            case 2:
                for (std::size_t i = 0; i < n; ++i) {
                    const auto v = static_cast<std::uint32_t>(src[i]);
                    dst[i * step] = static_cast<std::uint8_t>(v);
                    dst[i * step + 1] = static_cast<std::uint8_t>(v >> 8);
                }
                break;
            // Any other width writes four little-endian bytes per value.
            default:
                for (std::size_t i = 0; i < n; ++i) {
                    const auto v = static_cast<std::uint32_t>(src[i]);
                    for (int b = 0; b < 4; ++b) dst[i * step + b] = static_cast<std::uint8_t>(v >> (8 * b));
                }
                break;
        }
    }
}

// Produces a bare J2K codestream with no JP2 wrapper, single layer and reversible, from
// interleaved little-endian samples of at most 2 bytes.
std::vector<std::uint8_t> encode_j2k(const std::uint8_t* frame, const DcmFrameLayout& frame_layout) {
    if (frame_layout.bytes > 2) throw DcmCodecError("JPEG 2000 encoding takes at most 16-bit samples");
    const std::size_t W = frame_layout.columns, H = frame_layout.rows, S = static_cast<std::size_t>(frame_layout.samples);
    const std::size_t n = W * H;
    auto sample = [&](std::size_t i, std::size_t c) {
        const std::uint8_t* p = frame + (i * S + c) * frame_layout.bytes;
        return frame_layout.bytes == 1 ? static_cast<std::uint32_t>(p[0]) : static_cast<std::uint32_t>(p[0] | (p[1] << 8));
    };
    // All samples are ORed together, and the precision is widened past Bits Stored while any
    // sample uses a higher bit. With bits_stored 12 and bytes 2, a sample of 0x1234 raises bits to
    // 13.
    std::uint32_t used = 0;
    for (std::size_t i = 0; i < n * S; ++i) used |= sample(i / S, i % S);
    int bits = std::max(1, std::min(frame_layout.bits_stored, 8 * frame_layout.bytes));
    while (bits < 8 * frame_layout.bytes && (used >> bits) != 0) ++bits;

    // Every component is full size, one sample per pixel, unsigned, with the precision found
    // above.
    std::vector<opj_image_cmptparm_t> parms(S);
    for (auto& p : parms) {
        std::memset(&p, 0, sizeof p);
        p.dx = p.dy = 1;
        p.w = static_cast<OPJ_UINT32>(W);
        p.h = static_cast<OPJ_UINT32>(H);
        p.prec = static_cast<OPJ_UINT32>(bits);
        p.sgnd = 0;  // stored bit patterns, as the file holds them
    }
    // Three samples are tagged sRGB; any other count is tagged gray.
    const OPJ_COLOR_SPACE space = S == 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY;
    std::unique_ptr<opj_image_t, ImageDeleter> image(
        opj_image_create(static_cast<OPJ_UINT32>(S), parms.data(), space));
    if (!image) throw DcmCodecError("JPEG 2000 image could not be created");
    image->x0 = image->y0 = 0;
    image->x1 = static_cast<OPJ_UINT32>(W);
    image->y1 = static_cast<OPJ_UINT32>(H);
    // Splits the interleaved samples into one plane per component.
    for (std::size_t c = 0; c < S; ++c) {
        OPJ_INT32* dst = image->comps[c].data;
        for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<OPJ_INT32>(sample(i, c));
    }
    opj_cparameters_t params;
    opj_set_default_encoder_parameters(&params);
    // One quality layer at rate 0 with the reversible wavelet (irreversible 0) keeps every bit.
    params.tcp_numlayers = 1;
    params.tcp_rates[0] = 0;  // lossless
    params.cp_disto_alloc = 1;
    params.irreversible = 0;
    // The reversible colour transform, when the file is to declare YBR_RCT
    // (see encoded_photometric); otherwise samples keep their colour space.
    params.tcp_mct = S == 3 && frame_layout.photometric == "YBR_RCT" ? 1 : 0;
    // Each resolution level halves the image; the smallest must keep a pixel.
    int levels = 1;
    while (levels < 6 && (std::min(W, H) >> levels) >= 1) ++levels;
    // For a 20x20 image the loop stops at 5 levels, since 20>>5 is 0; never more than 6.
    params.numresolution = levels;
    std::unique_ptr<opj_codec_t, CodecDeleter> codec(opj_create_compress(OPJ_CODEC_J2K));
    if (!codec) throw DcmCodecError("JPEG 2000 encoder could not be created");
    std::string error;
    silence(codec.get(), error);
    if (!opj_setup_encoder(codec.get(), &params, image.get())) fail("JPEG 2000 encoder", error);
    std::vector<std::uint8_t> out;
    // Reserves half the raw size plus 1024 bytes as a guess; write_fn grows the vector as needed.
    out.reserve(n * S * frame_layout.bytes / 2 + 1024);
    MemoryStream m{nullptr, 0};
    m.sink = &out;
    // m and out must outlive the stream, whose callbacks point into them.
    std::unique_ptr<opj_stream_t, StreamDeleter> stream(make_stream(m, false));
    if (!stream) throw DcmCodecError("JPEG 2000 stream could not be created");
    if (!opj_start_compress(codec.get(), image.get(), stream.get()) || !opj_encode(codec.get(), stream.get()) ||
        !opj_end_compress(codec.get(), stream.get())) {
        fail("JPEG 2000 encoder", error);
    }
    stream.reset();  // flushes
    return out;
}

}  // namespace quandor
