#include "common/vr.h"

#include <array>
#include <cstddef>

namespace quandor {

namespace {

constexpr VrKind T = VrKind::Text;
constexpr VrKind N = VrKind::Number;
constexpr VrKind B = VrKind::Binary;

// Maximum lengths as the standard fixes them; PN's 64 is per component
// group (the encoder checks each group).
constexpr VrInfo kVrs[] = {
    // code kind width long max chars multi pad charset pseudo stream
    {"AE", T, 0, false, 16, false, true, 0x20, false, false, true},
    {"AS", T, 0, false, 4, false, true, 0x20, false, false, true},
    {"AT", VrKind::Tag, 2, false, 0, false, true, 0x00, false, false, true},
    {"CS", T, 0, false, 16, false, true, 0x20, false, false, true},
    {"DA", T, 0, false, 8, false, true, 0x20, false, false, true},
    {"DS", T, 0, false, 16, false, true, 0x20, false, false, true},
    {"DT", T, 0, false, 26, false, true, 0x20, false, false, true},
    {"FD", N, 8, false, 0, false, true, 0x00, false, false, true},
    {"FL", N, 4, false, 0, false, true, 0x00, false, false, true},
    {"IS", T, 0, false, 12, false, true, 0x20, false, false, true},
    {"LO", T, 0, false, 64, true, true, 0x20, true, false, true},
    {"LT", T, 0, false, 10240, true, false, 0x20, true, false, true},
    {"OB", B, 0, true, 0, false, false, 0x00, false, false, true},
    {"OD", B, 8, true, 0, false, false, 0x00, false, false, true},
    {"OF", B, 4, true, 0, false, false, 0x00, false, false, true},
    {"OL", B, 4, true, 0, false, false, 0x00, false, false, true},
    {"OV", B, 8, true, 0, false, false, 0x00, false, false, true},
    {"OW", B, 2, true, 0, false, false, 0x00, false, false, true},
    {"PN", T, 0, false, 64, true, true, 0x20, true, false, true},
    {"SH", T, 0, false, 16, true, true, 0x20, true, false, true},
    {"SL", N, 4, false, 0, false, true, 0x00, false, false, true},
    {"SQ", VrKind::Sequence, 0, true, 0, false, false, 0x00, false, false, true},
    {"SS", N, 2, false, 0, false, true, 0x00, false, false, true},
    {"ST", T, 0, false, 1024, true, false, 0x20, true, false, true},
    {"SV", N, 8, true, 0, false, true, 0x00, false, false, true},
    {"TM", T, 0, false, 14, false, true, 0x20, false, false, true},
    {"UC", T, 0, true, 0, false, true, 0x20, true, false, true},
    {"UI", T, 0, false, 64, false, true, 0x00, false, false, true},
    {"UL", N, 4, false, 0, false, true, 0x00, false, false, true},
    {"UN", B, 0, true, 0, false, false, 0x00, false, false, true},
    {"UR", T, 0, true, 0, false, false, 0x20, false, false, true},
    {"US", N, 2, false, 0, false, true, 0x00, false, false, true},
    {"UT", T, 0, true, 0, false, false, 0x20, true, false, true},
    {"UV", N, 8, true, 0, false, true, 0x00, false, false, true},
    // Dictionary pseudo codes, with the width of what they stand for.
    {"xs", N, 2, false, 0, false, true, 0x00, false, true, true},   // US or SS
    {"ox", B, 2, false, 0, false, false, 0x00, false, true, true},  // OB or OW
    {"px", B, 2, false, 0, false, false, 0x00, false, true, false}, // OB or OW
    {"lt", B, 2, false, 0, false, false, 0x00, false, true, false}, // OW
    {"up", N, 4, false, 0, false, true, 0x00, false, true, false},  // UL
    {"na", B, 0, false, 0, false, false, 0x00, false, true, false}, // item tags: no value
};
constexpr std::size_t kVrCount = sizeof kVrs / sizeof kVrs[0];

// Codes are two ASCII letters: an index over 'A'..'z' squared maps each to
// its row (0 = none), so a lookup is two subtractions and a load.
constexpr int kSpan = 'z' - 'A' + 1;

constexpr std::array<std::uint8_t, kSpan * kSpan> make_index() {
    std::array<std::uint8_t, kSpan * kSpan> index{};
    for (std::size_t i = 0; i < kVrCount; ++i) {
        index[(kVrs[i].code[0] - 'A') * kSpan + (kVrs[i].code[1] - 'A')] = static_cast<std::uint8_t>(i + 1);
    }
    return index;
}
constexpr std::array<std::uint8_t, kSpan * kSpan> kIndex = make_index();

}  // namespace

const VrInfo* find_vr(char first, char second) {
    const int a = static_cast<unsigned char>(first) - 'A';
    const int b = static_cast<unsigned char>(second) - 'A';
    if (a < 0 || a >= kSpan || b < 0 || b >= kSpan) return nullptr;
    const std::uint8_t row = kIndex[static_cast<std::size_t>(a * kSpan + b)];
    return row == 0 ? nullptr : &kVrs[row - 1];
}

bool is_known_vr_code(const char* two_bytes) {
    const VrInfo* vr = find_vr(two_bytes[0], two_bytes[1]);
    return vr != nullptr && vr->in_stream;
}

bool vr_has_long_length(std::string_view vr) {
    const VrInfo* info = find_vr(vr);
    return info != nullptr && info->long_length;
}

bool vr_is_text(std::string_view vr) {
    const VrInfo* info = find_vr(vr);
    return info != nullptr && info->kind == VrKind::Text;
}

bool vr_is_number_text(std::string_view vr) {
    const VrInfo* info = find_vr(vr);
    // SV and UV, the 64-bit integers, are the Number VRs ending in V.
    return info != nullptr && info->kind == VrKind::Number && !info->pseudo && info->code[1] != 'V';
}

std::size_t vr_swap_width(std::string_view vr) {
    const VrInfo* info = find_vr(vr);
    return info == nullptr ? 0 : info->width;
}

bool vr_uses_character_set(std::string_view vr) {
    const VrInfo* info = find_vr(vr);
    return info != nullptr && info->uses_character_set;
}

}  // namespace quandor
