// Tag text forms and the two dictionary lookups.
#include <cstring>

#include "dictionary/dict_index.h"
#include "dictionary/dictionary.h"

namespace quandor {

namespace {

// Hex digit value in the POSIX sense (0-9, A-F, a-f), or -1; independent of
// the process locale.
inline int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

inline unsigned char ascii_lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Whole-text comparison of an already lower-cased text with a table text,
// lower-casing the table text on the fly (no copy per entry).
bool equals_lowered(const std::string& lowered, const char* text) {
    const std::size_t n = lowered.size();
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0 || ascii_lower(c) != static_cast<unsigned char>(lowered[i])) return false;
    }
    return text[n] == '\0';
}

// Three-way comparison of a table text, lower-cased on the fly, with an
// already lower-cased text (unsigned bytes, as the generator sorts them).
int compare_lowered(const char* text, const std::string& lowered) {
    const std::size_t n = lowered.size();
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = ascii_lower(static_cast<unsigned char>(text[i]));
        const unsigned char l = static_cast<unsigned char>(lowered[i]);
        if (c == 0) return -1;
        if (c != l) return c < l ? -1 : 1;
    }
    return text[n] == '\0' ? 0 : 1;
}

const char* indexed_text(std::uint32_t item) {
    const DcmDictEntry& e = dictionary_table[item >> 1];
    return (item & 1u) ? e.name : e.keyword;
}

}  // namespace

std::string format_tag(std::uint16_t group, std::uint16_t element) {
    static const char digits[] = "0123456789ABCDEF";
    // 11 characters: fits the small-string buffer, so no allocation.
    char buf[11] = {'(',
                    digits[(group >> 12) & 0xF], digits[(group >> 8) & 0xF],
                    digits[(group >> 4) & 0xF], digits[group & 0xF],
                    ',',
                    digits[(element >> 12) & 0xF], digits[(element >> 8) & 0xF],
                    digits[(element >> 4) & 0xF], digits[element & 0xF],
                    ')'};
    return std::string(buf, sizeof buf);
}

bool parse_tag_string(const std::string& text, std::uint16_t& group, std::uint16_t& element) {
    if (text.empty()) return false;
    // Digits are taken by position, wherever they stand; everything else is skipped.
    std::uint32_t value = 0;
    int count = 0;
    for (char ch : text) {
        const int v = hex_value(static_cast<unsigned char>(ch));
        if (v < 0) continue;
        if (++count > 8) return false;
        value = (value << 4) | static_cast<std::uint32_t>(v);
    }
    if (count != 8) return false;
    const bool shaped = text.find(',') != std::string::npos || text[0] == '(' || text.size() == 8;
    if (!shaped) return false;
    group = static_cast<std::uint16_t>(value >> 16);
    element = static_cast<std::uint16_t>(value & 0xFFFF);
    return true;
}

const DcmDictEntry* lookup_dict_tag(std::uint16_t group, std::uint16_t element) {
    // The table's runs are not sorted as a whole; the generated index is, so
    // present and absent tags alike cost one binary search.
    // The halving loop has a fixed trip count and no branch on the comparison,
    // so an absent (private) tag costs what a known one does.
    const std::uint32_t key = (static_cast<std::uint32_t>(group) << 16) | element;
    const std::uint32_t* base = dictionary_sorted_tags;
    std::size_t n = dictionary_size;
    while (n > 1) {
        const std::size_t half = n / 2;
        base += half * static_cast<std::size_t>(base[half - 1] < key);
        n -= half;
    }
    if (*base != key) return nullptr;
    return &dictionary_table[dictionary_sorted_index[base - dictionary_sorted_tags]];
}

const DcmDictEntry* lookup_dict_keyword(const std::string& text) {
    std::uint16_t group = 0;
    std::uint16_t element = 0;
    // Text that reads as a tag is a tag, never a keyword, even when absent.
    if (parse_tag_string(text, group, element)) return lookup_dict_tag(group, element);
    if (text.empty() || text.find('\0') != std::string::npos) return nullptr;
    std::string lowered(text);
    for (char& c : lowered) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
    // The generated text index orders keywords and names by lower-cased text,
    // ties by table position: the first equal item is the entry a scan of the
    // table (keyword, then name, entry by entry) would find first.
    std::size_t lo = 0;
    std::size_t hi = 2 * dictionary_size;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (compare_lowered(indexed_text(dictionary_sorted_texts[mid]), lowered) < 0) lo = mid + 1;
        else hi = mid;
    }
    if (lo < 2 * dictionary_size && equals_lowered(lowered, indexed_text(dictionary_sorted_texts[lo]))) {
        return &dictionary_table[dictionary_sorted_texts[lo] >> 1];
    }
    return nullptr;
}

}  // namespace quandor
