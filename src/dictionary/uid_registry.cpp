/*
 * Finds a UID's registry entry by binary search, so kUidTable must stay sorted by uid in
 * string_view byte order.
 */
#include "dictionary/uid_registry.h"

#include <algorithm>

namespace quandor {

const DcmUidEntry* lookup_uid(std::string_view uid) {
    const DcmUidEntry* end = kUidTable + kUidTableSize;
    const DcmUidEntry* it = std::lower_bound(kUidTable, end, uid, [](const DcmUidEntry& e, std::string_view key) {
        return std::string_view(e.uid) < key;
    });
    // lower_bound stops at the first entry not below the key, so only an exact match counts; a
    // bare prefix of a listed UID gives nullptr.
    return (it != end && std::string_view(it->uid) == uid) ? it : nullptr;
}

}  // namespace quandor
