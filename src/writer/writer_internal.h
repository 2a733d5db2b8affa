// Helpers shared by the writer's source files; not part of its interface.
#include "writer/writer.h"
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quandor {

// Largest even length a 16-bit length field holds, and the largest defined
// 32-bit length (0xFFFFFFFF means undefined).
constexpr std::size_t kMaxShortValueLength = 0xFFFE;
constexpr std::size_t kMaxLongValueLength = 0xFFFFFFFE;

// Little-endian numbers appended to a byte buffer.
inline void put_u16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}
inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put_u16(out, v & 0xFFFF);
    put_u16(out, v >> 16);
}

// The standard VR a dictionary pseudo-code is written as, or nullptr when
// `vr` is not one: xs -> SS/US by pixel signedness, ox/lt/px -> OW, up -> UL,
// na -> UN.
const char* standard_vr_for_pseudo(const std::string& vr, bool signed_pixels);

// append_element over a byte range, so large values need no intermediate copy.
void append_element_bytes(std::vector<std::uint8_t>& out, std::uint16_t group, std::uint16_t element,
                          const std::string& vr, const std::uint8_t* data, std::size_t size);

}  // namespace quandor
