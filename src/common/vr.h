// Value representations: one table holds what the library knows of each VR.
// Every reader, writer and export asks it instead of spelling out VR sets.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace quandor {

enum class VrKind : std::uint8_t {
    Text,      // characters: AE AS CS DA DS DT IS LO LT PN SH ST TM UC UI UR UT
    Number,    // binary numbers with a value multiplicity: US SS UL SL FL FD SV UV
    Tag,       // AT: pairs of 16-bit group and element numbers
    Binary,    // byte or word streams: OB OD OF OL OV OW UN
    Sequence,  // SQ: items of nested datasets
};

struct VrInfo {
    char code[3];
    VrKind kind;
    // Bytes of one unit the byte order applies to (AT: 2, each half of a
    // tag); 0 when the bytes have no byte order (text, OB, UN, SQ).
    std::uint8_t width;
    // Explicit VR form with two reserved bytes and a 32-bit length, a
    // 12-byte header; otherwise a 16-bit length in an 8-byte header.
    bool long_length;
    // Most a value may hold (per value when multi_valued; in characters when
    // counts_characters, else bytes); 0 when only the length field bounds it.
    std::uint32_t max_length;
    bool counts_characters;
    // Several values separated by backslashes.
    bool multi_valued;
    // The byte that makes an odd-length value even.
    std::uint8_t padding;
    // Text decoded through Specific Character Set (0008,0005); the other
    // text VRs hold ASCII only.
    bool uses_character_set;
    // A dictionary code (xs, ox, px, up, lt, na) standing for the VR a value
    // really has, which depends on the file; never written.
    bool pseudo;
    // Read as a VR when it appears in explicit-VR bytes (every standard VR,
    // and ox and xs, which some writers put into files).
    bool in_stream;
};

// The VR of a two-character code, or nullptr for a code not in the table.
// Constant time: it sits on the parser's path for every element.
const VrInfo* find_vr(char first, char second);
inline const VrInfo* find_vr(std::string_view code) {
    return code.size() == 2 ? find_vr(code[0], code[1]) : nullptr;
}

// Whether two bytes of explicit-VR input are a VR code the parser reads.
bool is_known_vr_code(const char* two_bytes);
// Whether `vr` has the 12-byte explicit header (OB OD OF OL OV OW SQ SV UC UN UR UT UV).
bool vr_has_long_length(std::string_view vr);
bool vr_is_text(std::string_view vr);
// Numbers this library converts between binary and text both ways: US SS
// UL SL FL FD (64-bit integers are kept as bytes).
bool vr_is_number_text(std::string_view vr);
// Bytes of one unit for byte swapping (see VrInfo::width); 0 for unknown codes.
std::size_t vr_swap_width(std::string_view vr);
bool vr_uses_character_set(std::string_view vr);

}  // namespace quandor
