// Character repertoires of stored text values, for output that must be UTF-8.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

bool is_valid_utf8(std::string_view text);

// Appends `text` decoded through `charset` as UTF-8.
void append_decoded_as_utf8(std::string& out, std::string_view text, DcmCharset charset);

// `text` itself when it already is valid UTF-8, else its decoding through
// `charset`, built in `scratch`. The view lives as long as `text` and `scratch`.
std::string_view as_utf8(std::string_view text, DcmCharset charset, std::string& scratch);

}  // namespace quandor
