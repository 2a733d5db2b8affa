// The Basic Application Level Confidentiality Profile's attribute actions
// (generated table, see tools/dictionary/gen_deid_table.py).
#pragma once
#include <cstddef>
#include <cstdint>

namespace quandor {

// One attribute of the profile. A tag matches when (group & group_mask) ==
// group and (element & element_mask) == element; repeating groups such as
// (60xx,3000) have masks with zero bits, private attributes are listed apart.
// `action` is the one applied: 'X' remove, 'Z' empty value, 'D' dummy value,
// 'U' new UID; a combined code (X/Z, X/D, Z/D, X/Z/D, X/Z/U*) is resolved to
// the action that keeps the file valid whatever the attribute's type in its
// IOD: Z for X/Z, D wherever D is allowed, U for X/Z/U*.
struct DcmDeidEntry {
    std::uint16_t group, group_mask, element, element_mask;
    char action;
    const char* code;  // the profile's code as listed, e.g. "X/Z/D"
    const char* name;
};

// The table: exact tags first, sorted by tag (kDeidBasicExactCount of them),
// then the masked entries.
extern const DcmDeidEntry kDeidBasic[];
extern const std::size_t kDeidBasicCount;
extern const std::size_t kDeidBasicExactCount;

// The action for a tag, or 0 when the profile does not name it. Private
// tags (odd groups) are 'X'.
char deid_basic_action(std::uint16_t group, std::uint16_t element);

}  // namespace quandor
