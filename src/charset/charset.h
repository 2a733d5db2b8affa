// Character repertoires of stored text values, for output that must be UTF-8:
// the exports and every table R sees.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/dataset.h"

namespace quandor {

// A single-byte ISO 8859 repertoire. Bytes below 0xA0 are their own code
// points in every part; `upper` gives the code points of 0xA0-0xFF, and a
// null `upper` means ISO 8859-1, where those are their own code points too.
struct DcmCharset {
    const std::uint16_t* upper = nullptr;
};

// The repertoire named by a Specific Character Set (0008,0005) value text:
// the first of its backslash-separated values that names a handled ISO 8859
// part (ISO_IR 100, 101, 109, 110, 144, 127, 126, 138, 148, 203, or the same
// numbers as ISO 2022 IR n); ISO 8859-1 when none does.
DcmCharset charset_from_specific_character_set(std::string_view value);

// The repertoire of a file's top-level (0008,0005); ISO 8859-1 without one.
DcmCharset charset_of_file(const DcmParsedFile& file);

// The ISO 8859 part registered under `number` ("100", "144", ...).
bool charset_by_number(std::string_view number, DcmCharset& found);

// Appends one code point as UTF-8.
void append_code_point(std::string& out, std::uint32_t cp);

bool is_valid_utf8(std::string_view text);

// Appends `text` decoded through `charset` as UTF-8.
void append_decoded_as_utf8(std::string& out, std::string_view text, DcmCharset charset);

// `text` itself when it already is valid UTF-8, else its decoding through
// `charset`, built in `scratch`. The view lives as long as `text` and `scratch`.
std::string_view as_utf8(std::string_view text, DcmCharset charset, std::string& scratch);

// Decodes values by a Specific Character Set (0008,0005): single-byte sets,
// UTF-8, GB18030 and GBK, and ISO 2022 code extensions with their escape
// sequences (Japanese, Korean, Chinese and the ISO 8859 parts). Bytes a set
// cannot decode become U+FFFD, so the output is always valid UTF-8. Without a
// declared set, valid UTF-8 is kept and anything else read as ISO 8859-1
// (what the exports have always done: such files are common).
class TextDecoder {
public:
    TextDecoder() = default;
    static TextDecoder from_specific_character_set(std::string_view value);
    // From the top-level (0008,0005) of a parsed file.
    static TextDecoder for_file(const DcmParsedFile& file);

    // Appends the UTF-8 text of a value of VR `vr` (the VR decides which
    // delimiters reset the ISO 2022 state: "^" and "=" only in PN).
    void append_utf8(std::string& out, std::string_view vr, std::string_view bytes) const;
    std::string to_utf8(std::string_view vr, std::string_view bytes) const {
        std::string out;
        append_utf8(out, vr, bytes);
        return out;
    }

    // Sets that cannot be decoded here are reported (e.g. "ISO_IR 999"):
    // values are then decoded as without a declared set.
    bool recognised() const { return recognised_; }
    // Sets beyond the ISO 8859 tables and UTF-8: code extensions, JIS X 0201,
    // TIS 620, GB18030, GBK.
    bool beyond_single_byte_tables() const { return mode_ == Mode::Iconv || mode_ == Mode::Iso2022; }

    enum class Mode : std::uint8_t { Lenient, SingleByte, Utf8, Iconv, Iso2022 };
    // A G0 or G1 graphic set of the ISO 2022 extensions.
    enum class Set : std::uint8_t { None, Ascii, Romaji, Katakana, Latin, Thai, Jis0208, Jis0212, Ksc5601, Gb2312 };

private:
    Mode mode_ = Mode::Lenient;
    bool recognised_ = true;
    DcmCharset single_;             // SingleByte mode, and the initial G1 Latin set
    const char* iconv_name_ = "";   // Iconv mode
    Set initial_g0_ = Set::Ascii;   // Iso2022 mode
    Set initial_g1_ = Set::None;
};

// Encodes UTF-8 `utf8` in the set named by a Specific Character Set value
// (single-byte sets, UTF-8, GB18030, GBK, and ISO 2022 code extensions with
// the escapes each component needs). False when the set cannot represent the
// text, when `utf8` is not valid UTF-8, or when the set is not one handled here.
bool encode_in_set(std::string_view utf8, std::string_view specific_character_set, std::string_view vr,
                   std::string& out);

// The decoder of every record of a parsed file, as an index into `decoders`:
// the top-level (0008,0005) applies to the whole file, and one given inside a
// sequence item applies to the rest of that item and to what it nests. An
// item ends where its tags stop ascending (the next item starts again low).
std::vector<std::uint32_t> record_decoders(const DcmParsedFile& file, std::vector<TextDecoder>& decoders);

}  // namespace quandor
