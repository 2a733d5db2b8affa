// Queries by text: the dictionary entries a text designates (one tag, all,
// or a substring), and the element of a parsed file that answers a request
// for a tag's value.
#pragma once
#include <string>
#include <vector>

#include "dataset/dataset.h"
#include "dictionary/dictionary.h"

namespace quandor {

// Entries in table order: the entry of the tag when `query` reads as tag text
// (none if absent), every entry when it is empty, otherwise those whose
// keyword, name or tag text contains it, ignoring case.
std::vector<const DcmDictEntry*> query_dictionary(const std::string& query);

// The tag a request names: tag text ("(0010,0010)", "0010,0010",
// "00100010": parse_tag_string), else a dictionary keyword or name, any case
// (lookup_dict_keyword). False for any other text. Every function that takes
// tags by name (modification, written images, tag values) reads them so.
bool resolve_tag_text(const std::string& text, std::uint16_t& group, std::uint16_t& element);

// The element that answers dicom_tag_values(f, query), or nullptr:
// - `query` names a tag when resolve_tag_text() reads it ("(0020,000E)",
//   "0020000E", "SeriesInstanceUID"); elements then match by tag. Any other text matches
//   an element whose keyword or name equals it exactly (private or unknown
//   elements the file itself names).
// - The file's own (top-level) element always wins over one nested in a
//   sequence, so a referenced series' UID never stands for the file's own;
//   a nested element answers only when no top-level one matches, and only as
//   deep as the file was read (kTagValueDepth for the tag-value reader).
// - Among several matches at the same level, the first in file order.
// - An empty text matches nothing.
const DcmElementRecord* find_tag_value_record(const DcmParsedFile& file, const std::string& query);

}  // namespace quandor
