// Well-known UIDs (transfer syntaxes, SOP classes, frames of reference, ...)
// and their names. The table is generated from the registry data by
// tools/dictionary/gen_uid_table.py.
#pragma once
#include <cstddef>
#include <string_view>

namespace quandor {

struct DcmUidEntry {
    const char* uid;
    const char* name;     // e.g. "RLE Lossless"
    const char* type;     // e.g. "Transfer Syntax", "SOP Class"
    const char* keyword;  // e.g. "RLELossless"; empty where the registry gives none
    const char* info;     // the registry's remark, often empty
    bool retired;
};

extern const DcmUidEntry kUidTable[];
extern const std::size_t kUidTableSize;

// The entry of a UID, or nullptr when the registry does not list it. Exact
// match: trailing padding (a NUL or space) must be removed by the caller.
const DcmUidEntry* lookup_uid(std::string_view uid);

}  // namespace quandor
