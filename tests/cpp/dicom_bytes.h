// Building DICOM bytes by hand for the C++ tests. The rules here are written
// out from the standard, not taken from the library, so that a fault in the
// library's own tables cannot make test input agree with it.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace test_bytes {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& b, std::uint16_t v, bool big = false) {
    if (big) b.insert(b.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
    else b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
}

inline void put32(Bytes& b, std::uint32_t v, bool big = false) {
    if (big) {
        put16(b, std::uint16_t(v >> 16), true);
        put16(b, std::uint16_t(v), true);
    } else {
        put16(b, std::uint16_t(v));
        put16(b, std::uint16_t(v >> 16));
    }
}

// VRs whose explicit form has two reserved bytes and a 32-bit length.
inline bool long_vr(std::string_view vr) {
    for (const char* c : {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"})
        if (vr == c) return true;
    return false;
}

// An explicit-VR element declaring `length` (which may differ from the value's size).
inline void explicit_element_length(Bytes& b, std::uint16_t g, std::uint16_t e, const char* vr, const Bytes& value,
                                    std::uint32_t length, bool big = false) {
    put16(b, g, big);
    put16(b, e, big);
    b.push_back(std::uint8_t(vr[0]));
    b.push_back(std::uint8_t(vr[1]));
    if (long_vr(vr)) {
        put16(b, 0, big);
        put32(b, length, big);
    } else {
        put16(b, std::uint16_t(length), big);
    }
    b.insert(b.end(), value.begin(), value.end());
}

// An explicit-VR element declaring its value's size.
inline void explicit_element(Bytes& b, std::uint16_t g, std::uint16_t e, const char* vr, const Bytes& value,
                             bool big = false) {
    explicit_element_length(b, g, e, vr, value, std::uint32_t(value.size()), big);
}

// An implicit-VR element declaring `length`.
inline void implicit_element(Bytes& b, std::uint16_t g, std::uint16_t e, const Bytes& value, std::uint32_t length,
                             bool big = false) {
    put16(b, g, big);
    put16(b, e, big);
    put32(b, length, big);
    b.insert(b.end(), value.begin(), value.end());
}

// A text's bytes as given (no padding).
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// 128 zero bytes and "DICM".
inline Bytes preamble() {
    Bytes b(128, 0);
    b.insert(b.end(), {'D', 'I', 'C', 'M'});
    return b;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace test_bytes
