// Value rendering: the text a user sees for an element's bytes.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include "dataset/dataset.h"
#include "dictionary/dictionary.h"

namespace quandor {
namespace {

// Bytes 0x01 0x02 give 0x0102 when big is set and 0x0201 otherwise.
inline std::uint16_t load16(const std::uint8_t* p, bool big) {
    return big ? static_cast<std::uint16_t>((p[0] << 8) | p[1])
               : static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t load32(const std::uint8_t* p, bool big) {
    return big ? (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3]
               : std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
                     (std::uint32_t(p[3]) << 24);
}

inline std::uint64_t load64(const std::uint8_t* p, bool big) {
    std::uint64_t v = 0;
    // For big-endian the bytes are taken from the far end, so p[7] becomes the lowest byte; for
    // little-endian p[0] does.
    for (int i = 0; i < 8; ++i) v |= std::uint64_t(p[big ? 7 - i : i]) << (8 * i);
    return v;
}

inline bool vr_is(const std::string& vr, const char* code) {
    return vr.size() == 2 && vr[0] == code[0] && vr[1] == code[1];
}

// Trailing NUL, LF, CR and space are always cut. Leading spaces and NULs are cut only for VRs
// other than LT, UT and ST, whose leading blanks are kept. NULs left inside the value are shown as
// spaces.
std::string render_text(const std::string& vr, const std::uint8_t* bytes, std::uint32_t length) {
    std::size_t end = length;
    while (end > 0) {
        std::uint8_t c = bytes[end - 1];
        if (c == 0x00 || c == 0x0A || c == 0x0D || c == 0x20) --end;
        else break;
    }
    std::size_t start = 0;
    if (!vr_is(vr, "LT") && !vr_is(vr, "UT") && !vr_is(vr, "ST")) {
        // NULs count as the spaces they are shown as, so a value written
        // back as shown reads the same.
        while (start < end && (bytes[start] == 0x20 || bytes[start] == 0x00)) ++start;
    }
    std::string out(reinterpret_cast<const char*>(bytes) + start, end - start);
    for (char& c : out) {
        if (c == '\0') c = ' ';
    }
    return out;
}

std::string render_numbers(const std::string& vr, const std::uint8_t* bytes, std::uint32_t length, bool big) {
    std::size_t width;
    std::size_t limit;
    char kind = vr[0];
    char second = vr[1];
    // Integers are capped at 64 values and floats at 32, so a long array renders only its head.
    if (kind == 'U' && second == 'S') width = 2, limit = 64;
    else if (kind == 'S' && second == 'S') width = 2, limit = 64;
    else if (kind == 'U' && second == 'L') width = 4, limit = 64;
    else if (kind == 'S' && second == 'L') width = 4, limit = 64;
    else if ((kind == 'F' && second == 'L') || (kind == 'O' && second == 'F')) width = 4, limit = 32;
    else width = 8, limit = 32;  // FD, OD

    // Bytes past the last whole value are ignored: 10 bytes of FL give 2 values and drop 2 bytes.
    std::size_t n = length / width;
    if (n > limit) n = limit;
    std::string out;
    out.reserve(n * 8);
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += '\\';
        const std::uint8_t* p = bytes + i * width;
        if (kind == 'U' && second == 'S') append_integer(out, load16(p, big));
        else if (kind == 'S' && second == 'S') append_integer(out, static_cast<std::int16_t>(load16(p, big)));
        else if (kind == 'U' && second == 'L') append_integer(out, load32(p, big));
        else if (kind == 'S' && second == 'L') append_integer(out, static_cast<std::int32_t>(load32(p, big)));
        else if (width == 4) {
            std::uint32_t u = load32(p, big);
            float f;
            // The bits are copied rather than converted, so the loaded integer becomes the float
            // with that exact bit pattern.
            std::memcpy(&f, &u, 4);
            append_shortest(out, f);
        } else {
            std::uint64_t u = load64(p, big);
            double d;
            std::memcpy(&d, &u, 8);
            append_shortest(out, d);
        }
    }
    return out;
}

// Each 4 bytes hold a group then an element, each read in the given byte order. At most 32 tags
// are shown, separated by backslashes.
std::string render_tags(const std::uint8_t* bytes, std::uint32_t length, bool big) {
    std::size_t n = length / 4;
    if (n > 32) n = 32;
    std::string out;
    out.reserve(n * 12);
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += '\\';
        out += format_tag(load16(bytes + 4 * i, big), load16(bytes + 4 * i + 2, big));
    }
    return out;
}

std::string render_other(const std::uint8_t* bytes, std::uint32_t length) {
    // Values up to 128 bytes made only of printable ASCII or NUL are shown as text, with trailing
    // NULs and spaces cut.
    if (length <= 128) {
        bool printable = true;
        for (std::uint32_t i = 0; i < length; ++i) {
            std::uint8_t c = bytes[i];
            if (c != 0 && (c < 0x20 || c > 0x7E)) {
                printable = false;
                break;
            }
        }
        if (printable) {
            std::size_t end = length;
            while (end > 0 && (bytes[end - 1] == 0 || bytes[end - 1] == 0x20)) --end;
            // A printable value that is all padding falls through to hex, so four NUL bytes show
            // as 00\00\00\00.
            if (end > 0) return std::string(reinterpret_cast<const char*>(bytes), end);
        }
    }
    static const char kHex[] = "0123456789ABCDEF";
    // Only the first 16 bytes are shown in hex, and longer values end in "...". For example, bytes
    // 0x01 0xAB give 01\AB.
    std::uint32_t n = length < 16 ? length : 16;
    std::string out;
    out.reserve(n * 3 + 3);
    for (std::uint32_t i = 0; i < n; ++i) {
        if (i) out += '\\';
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0x0F];
    }
    if (length > 16) out += "...";
    return out;
}

// Shown as numbers: the numbers read as text everywhere, and the float
// streams OF and OD; other streams are shown as bytes.
bool is_number_vr(const std::string& vr) {
    return vr_is_number_text(vr) || vr_is(vr, "OF") || vr_is(vr, "OD");
}

}  // namespace


std::string value_vr(const std::string& vr, std::uint16_t group, std::uint16_t element, int pixel_representation,
                     int bits_allocated) {
    // A UN is replaced by its dictionary VR, resolved again through this function. Pseudo codes
    // are settled from the pixel fields: xs gives SS only when pixel_representation is 1, and ox
    // or px give OW when bits_allocated exceeds 8. Strings that are not two characters long come
    // back unchanged.
    if (vr.size() != 2) return vr;
    if (vr == "UN") {
        const DcmDictEntry* entry = lookup_dict_tag(group, element);
        if (entry == nullptr) return vr;
        const std::string known = entry->vr;
        // Dictionary VRs of SQ, na or UN keep the element as UN, so its bytes render through the
        // fallback. This also stops the recursion, since the recursive call never receives UN.
        if (known == "SQ" || known == "na" || known == "UN") return vr;
        return value_vr(known, group, element, pixel_representation, bits_allocated);
    }
    if (vr == "xs") return pixel_representation == 1 ? "SS" : "US";
    if (vr == "ox" || vr == "px") return bits_allocated > 8 ? "OW" : "OB";
    if (vr == "up") return "UL";
    if (vr == "lt") return "OW";
    return vr;
}

std::string render_value(const std::string& vr, const std::uint8_t* bytes, std::uint32_t length, bool big_endian) {
    // An empty value renders as an empty string. Otherwise the tests run in order (text, numbers,
    // AT, then raw bytes), and the first match decides the rendering.
    if (length == 0) return std::string();
    if (vr_is_text(vr)) return render_text(vr, bytes, length);
    if (is_number_vr(vr)) return render_numbers(vr, bytes, length, big_endian);
    if (vr_is(vr, "AT")) return render_tags(bytes, length, big_endian);
    return render_other(bytes, length);
}

}  // namespace quandor
