// Tag index of the dictionary table, generated with it into dict_table.cpp.
// The table itself is three sorted runs; this index orders every entry by
// tag so that a lookup is one binary search, hit or miss.
#pragma once
#include <cstdint>

namespace quandor {

// (group << 16 | element) of every entry, strictly ascending; dictionary_size items.
extern const std::uint32_t dictionary_sorted_tags[];
// dictionary_sorted_index[i] is the position in dictionary_table of dictionary_sorted_tags[i].
extern const std::uint16_t dictionary_sorted_index[];
// Every keyword and name (2 * dictionary_size items) ordered by lower-cased
// text, ties by table position: (position << 1) | 0 for a keyword, | 1 for a
// name. Resolving a keyword or name is then one binary search.
extern const std::uint32_t dictionary_sorted_texts[];

}  // namespace quandor
