#include "dictionary/query.h"

namespace quandor {

namespace {

inline char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Whether the lower-cased `needle` occurs in `text`, comparing the table text
// lower-cased on the fly (table texts are short, no copy per entry).
bool contains_lowered(const char* text, const std::string& needle) {
    const std::size_t m = needle.size();
    for (const char* start = text; *start != '\0'; ++start) {
        std::size_t i = 0;
        while (i < m && start[i] != '\0' && ascii_lower(start[i]) == needle[i]) ++i;
        if (i == m) return true;
        if (start[i] == '\0') return false;  // the rest of the text is shorter than the needle
    }
    return false;
}

// The tag text "(gggg,eeee)" with lower-case hex letters, NUL-terminated.
void lower_tag_text(const DcmDictEntry& e, char (&buf)[12]) {
    static const char digits[] = "0123456789abcdef";
    buf[0] = '(';
    for (int k = 0; k < 4; ++k) buf[1 + k] = digits[(e.group >> (12 - 4 * k)) & 0xF];
    buf[5] = ',';
    for (int k = 0; k < 4; ++k) buf[6 + k] = digits[(e.element >> (12 - 4 * k)) & 0xF];
    buf[10] = ')';
    buf[11] = '\0';
}

}  // namespace

std::vector<const DcmDictEntry*> query_dictionary(const std::string& query) {
    std::vector<const DcmDictEntry*> out;
    std::uint16_t group = 0;
    std::uint16_t element = 0;
    if (parse_tag_string(query, group, element)) {
        // No fallback to text matching: an absent tag gives nothing.
        if (const DcmDictEntry* e = lookup_dict_tag(group, element)) out.push_back(e);
        return out;
    }
    if (query.empty()) {
        out.reserve(dictionary_size);
        for (std::size_t i = 0; i < dictionary_size; ++i) out.push_back(&dictionary_table[i]);
        return out;
    }
    // R strings hold no NUL; a query with one could never match a table text.
    if (query.find('\0') != std::string::npos) return out;
    std::string lowered(query);
    for (char& c : lowered) c = ascii_lower(c);
    char tag_text[12];
    for (std::size_t i = 0; i < dictionary_size; ++i) {
        const DcmDictEntry& e = dictionary_table[i];
        lower_tag_text(e, tag_text);
        if (contains_lowered(e.keyword, lowered) || contains_lowered(e.name, lowered) ||
            contains_lowered(tag_text, lowered)) {
            out.push_back(&e);
        }
    }
    return out;
}

bool resolve_tag_text(const std::string& text, std::uint16_t& group, std::uint16_t& element) {
    if (parse_tag_string(text, group, element)) return true;
    if (const DcmDictEntry* entry = lookup_dict_keyword(text)) {
        group = entry->group;
        element = entry->element;
        return true;
    }
    return false;
}

const DcmElementRecord* find_tag_value_record(const DcmParsedFile& file, const std::string& query) {
    // An empty text names nothing (not every element without a keyword).
    if (query.empty()) return nullptr;
    std::uint16_t group = 0, element = 0;
    const bool by_tag = resolve_tag_text(query, group, element);
    auto matches = [&](const DcmElementRecord& rec) {
        return by_tag ? (rec.group == group && rec.element == element) : (rec.keyword == query || rec.name == query);
    };
    const DcmElementRecord* nested = nullptr;
    for (const DcmElementRecord& rec : file.elements) {
        if (!matches(rec)) continue;
        if (rec.depth == 0) return &rec;
        if (!nested) nested = &rec;
    }
    return nested;
}

}  // namespace quandor
