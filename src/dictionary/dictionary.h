// Built-in data dictionary: constant table, tag text forms and lookups.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace quandor {

struct DcmDictEntry {
    std::uint16_t group;
    std::uint16_t element;
    const char* vr;       // PS3.5 code or one of xs, ox, px, lt, up, na
    const char* keyword;  // retired entries carry "RETIRED_"
    const char* name;
    const char* vm;
};

// The table in its three runs (current by tag, retired by tag, retired repeating).
extern const DcmDictEntry dictionary_table[];
extern const std::size_t dictionary_size;

std::string format_tag(std::uint16_t group, std::uint16_t element);
bool parse_tag_string(const std::string& text, std::uint16_t& group, std::uint16_t& element);
// nullptr when absent; never throws.
const DcmDictEntry* lookup_dict_tag(std::uint16_t group, std::uint16_t element);
const DcmDictEntry* lookup_dict_keyword(const std::string& text);

}  // namespace quandor
