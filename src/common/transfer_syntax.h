// Transfer syntaxes: one registry of what the library knows of each, made
// from the UID registry by tools/dictionary/gen_transfer_syntaxes.py. Every
// question about a syntax ("is it deflated?", "which codec?", "which byte
// order?") is answered here, never by comparing UIDs at the call site.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "common/transfer_syntax_uids.h"

namespace quandor {

// The decoder a syntax's encapsulated pixel data needs.
enum class DcmCodec {
    Native,        // not encapsulated (deflated datasets are inflated on load)
    Rle,
    JpegBaseline,  // 8-bit lossy (libjpeg-turbo)
    JpegExtended,  // 8-bit streams only: 12-bit lossy needs a 12-bit library
    JpegLossless,  // process 14, our own decoder
    JpegLs,        // CharLS
    Jpeg2000,      // OpenJPEG, HTJ2K included
    Unsupported,
};

struct TransferSyntax {
    const char* uid;
    const char* name;      // the registry's name, e.g. "RLE Lossless"
    const char* keyword;   // the registry's keyword, e.g. "RLELossless"
    bool explicit_vr;      // VRs written in the data (else implicit, from the dictionary)
    bool big_endian;       // binary values most significant byte first
    bool encapsulated;     // pixel data in fragments (compressed, or at least framed)
    bool deflated;         // everything after the file meta group is one deflate stream
    bool pixels_referenced;  // pixel data lives outside the file (JPIP)
    DcmCodec codec;        // Native unless encapsulated; Unsupported where no decoder here
    bool retired;
};

extern const TransferSyntax kTransferSyntaxes[];
extern const std::size_t kTransferSyntaxCount;

// The registry entry of a transfer syntax UID (exact match, padding already
// removed), or nullptr when the registry does not list it.
const TransferSyntax* find_transfer_syntax(std::string_view uid);

// Whether a file in `uid` has its dataset deflated (and is inflated when loaded).
bool is_deflated_syntax(std::string_view uid);

// Whether a file in `uid` cannot be written out under another syntax: its
// dataset is deflated and its pixel data is referenced elsewhere (JPIP), so
// no syntax this library writes can stand for it.
bool syntax_cannot_be_rewritten(std::string_view uid);

// The codec for a file's pixel data: Native when not encapsulated, else the
// syntax's codec (Unsupported for an unknown syntax, or one that names no
// compression although the data is in fragments).
DcmCodec codec_for_syntax(std::string_view uid, bool encapsulated);

// A transfer syntax's registry name (the UID itself when unknown), and
// "<uid> (<name>)" for messages.
std::string transfer_syntax_name(const std::string& uid);
std::string describe_transfer_syntax(const std::string& uid);

}  // namespace quandor
