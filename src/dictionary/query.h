// Dictionary query: the entries one text designates (one tag, all, or a substring).
#pragma once
#include <string>
#include <vector>

#include "dictionary/dictionary.h"

namespace quandor {

// Entries in table order: the entry of the tag when `query` reads as tag text
// (none if absent), every entry when it is empty, otherwise those whose
// keyword, name or tag text contains it, ignoring case.
std::vector<const DcmDictEntry*> query_dictionary(const std::string& query);

}  // namespace quandor
