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
    for (int i = 0; i < 8; ++i) v |= std::uint64_t(p[big ? 7 - i : i]) << (8 * i);
    return v;
}

inline bool vr_is(const std::string& vr, const char* code) {
    return vr.size() == 2 && vr[0] == code[0] && vr[1] == code[1];
}

bool is_text_vr_code(const std::string& vr) {
    static const char* const kText[] = {"AE", "AS", "CS", "DA", "DS", "DT", "IS", "LO", "LT",
                                        "PN", "SH", "ST", "TM", "UC", "UI", "UR", "UT"};
    if (vr.size() != 2) return false;
    for (const char* code : kText) {
        if (vr[0] == code[0] && vr[1] == code[1]) return true;
    }
    return false;
}

void append_integer(std::string& out, long long v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

std::string render_text(const std::string& vr, const std::uint8_t* bytes, std::uint32_t length) {
    std::size_t end = length;
    while (end > 0) {
        std::uint8_t c = bytes[end - 1];
        if (c == 0x00 || c == 0x0A || c == 0x0D || c == 0x20) --end;
        else break;
    }
    std::size_t start = 0;
    if (!vr_is(vr, "LT") && !vr_is(vr, "UT") && !vr_is(vr, "ST")) {
        while (start < end && bytes[start] == 0x20) ++start;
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
    if (kind == 'U' && second == 'S') width = 2, limit = 64;
    else if (kind == 'S' && second == 'S') width = 2, limit = 64;
    else if (kind == 'U' && second == 'L') width = 4, limit = 64;
    else if (kind == 'S' && second == 'L') width = 4, limit = 64;
    else if ((kind == 'F' && second == 'L') || (kind == 'O' && second == 'F')) width = 4, limit = 32;
    else width = 8, limit = 32;  // FD, OD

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
            if (end > 0) return std::string(reinterpret_cast<const char*>(bytes), end);
        }
    }
    static const char kHex[] = "0123456789ABCDEF";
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

bool is_number_vr(const std::string& vr) {
    return vr_is(vr, "US") || vr_is(vr, "SS") || vr_is(vr, "UL") || vr_is(vr, "SL") || vr_is(vr, "FL") ||
           vr_is(vr, "OF") || vr_is(vr, "FD") || vr_is(vr, "OD");
}

}  // namespace

void append_general6(std::string& out, double v) {
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
    out.append(buf, res.ptr);
#else
    // Toolchains without floating-point to_chars: printf's digits, with the
    // locale's decimal point (the only non-digit it may localise) put back to ".".
    char buf[48];
    const int n = std::snprintf(buf, sizeof buf, "%.6g", v);
    if (n <= 0) return;
    std::string text(buf, static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1);
    const char* point = std::localeconv()->decimal_point;
    if (point != nullptr && point[0] != '\0' && std::strcmp(point, ".") != 0) {
        const std::size_t at = text.find(point);
        if (at != std::string::npos) text.replace(at, std::strlen(point), ".");
    }
    out += text;
#endif
}

namespace {

bool non_finite(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return true;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-Inf" : "Inf";
        return true;
    }
    return false;
}

// Shortest round-trip digits of a finite value: the significant digits
// (no leading zeros, at least one) and the decimal exponent of the first.
struct Digits {
    bool negative = false;
    std::string digits;
    int exponent = 0;
};

template <class T>
bool reads_back(const char* text, T value) {
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
    T back{};
    const std::size_t n = std::strlen(text);
    auto res = std::from_chars(text, text + n, back);
    return res.ec == std::errc() && back == value;
#else
    double back = 0;
    return parse_real(text, back) && static_cast<T>(back) == value;
#endif
}

template <class T>
Digits shortest_digits(T value) {
    char buf[64];
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    *res.ptr = '\0';
#else
    // Fewest digits of printf's that read back to the same value; printf may
    // localise only the decimal point, which is dropped below anyway.
    const int max_precision = sizeof(T) == 4 ? 9 : 17;
    for (int precision = 0; precision < max_precision; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*e", precision, static_cast<double>(value));
        std::string probe(buf);
        const char* point = std::localeconv()->decimal_point;
        if (point != nullptr && point[0] != '\0' && std::strcmp(point, ".") != 0) {
            const std::size_t at = probe.find(point);
            if (at != std::string::npos) probe.replace(at, std::strlen(point), ".");
        }
        std::snprintf(buf, sizeof buf, "%s", probe.c_str());
        if (reads_back(buf, value)) break;
    }
#endif
    Digits d;
    const char* p = buf;
    if (*p == '-') {
        d.negative = true;
        ++p;
    }
    for (; *p != '\0' && *p != 'e' && *p != 'E'; ++p) {
        if (*p >= '0' && *p <= '9') d.digits += *p;
    }
    if (*p == 'e' || *p == 'E') d.exponent = std::atoi(p + 1);
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
    return d;
}

template <class T>
void append_shortest_impl(std::string& out, T value) {
    if (non_finite(out, static_cast<double>(value))) return;
    if (value == 0) {
        out += std::signbit(value) ? "-0" : "0";
        return;
    }
    const Digits d = shortest_digits(value);
    if (d.negative) out += '-';
    const int n = static_cast<int>(d.digits.size());
    const int x = d.exponent;
    if (x >= -6 && x < 21) {
        // Fixed notation, as JavaScript writes numbers: whole numbers below
        // 1e21 never get an exponent.
        if (x < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-x - 1), '0');
            out += d.digits;
        } else if (n <= x + 1) {
            out += d.digits;
            out.append(static_cast<std::size_t>(x + 1 - n), '0');
        } else {
            out.append(d.digits, 0, static_cast<std::size_t>(x + 1));
            out += '.';
            out.append(d.digits, static_cast<std::size_t>(x + 1), std::string::npos);
        }
        return;
    }
    out += d.digits[0];
    if (n > 1) {
        out += '.';
        out.append(d.digits, 1, std::string::npos);
    }
    out += 'e';
    out += x < 0 ? '-' : '+';
    const int ax = x < 0 ? -x : x;
    if (ax < 10) out += '0';
    append_integer(out, ax);
}

}  // namespace

void append_shortest(std::string& out, double value) { append_shortest_impl(out, value); }
void append_shortest(std::string& out, float value) { append_shortest_impl(out, value); }

bool parse_real(std::string_view text, double& out, std::size_t* used) {
    if (text.empty()) return false;
    const char* begin = text.data();
    const char* first = begin;
    const char* last = first + text.size();
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
    if (*first == '+') ++first;  // from_chars takes no plus sign
    auto res = std::from_chars(first, last, out);
    if (res.ptr == first) return false;
    if (res.ec == std::errc::result_out_of_range) {
        // Beyond double: an infinity, or zero for a tiny magnitude (as strtod gives).
        const std::string_view number(first, static_cast<std::size_t>(res.ptr - first));
        const bool tiny = number.find("e-") != std::string_view::npos || number.find("E-") != std::string_view::npos;
        const double magnitude = tiny ? 0.0 : HUGE_VAL;
        out = *first == '-' ? -magnitude : magnitude;
    } else if (res.ec != std::errc()) {
        return false;
    }
    const char* end = res.ptr;
#else
    // strtod reads the locale's decimal point: a "." is swapped for it, and
    // the locale's own point (not part of a "C" number) ends the number.
    std::string copy(text);
    const char* point = std::localeconv()->decimal_point;
    if (point != nullptr && point[0] != '\0' && std::strcmp(point, ".") != 0) {
        const std::size_t foreign = copy.find(point);
        if (foreign != std::string::npos) copy.resize(foreign);
        const std::size_t at = copy.find('.');
        if (at != std::string::npos) copy.replace(at, 1, point);
    }
    char* stop = nullptr;
    out = std::strtod(copy.c_str(), &stop);
    if (stop == copy.c_str()) return false;
    const std::size_t taken = static_cast<std::size_t>(stop - copy.c_str());
    if (used == nullptr && taken != copy.size()) return false;
    const char* end = begin + std::min(taken, text.size());
#endif
    if (used != nullptr) *used = static_cast<std::size_t>(end - begin);
    return used != nullptr || end == last;
}

std::string value_vr(const std::string& vr, std::uint16_t group, std::uint16_t element, int pixel_representation,
                     int bits_allocated) {
    if (vr.size() != 2) return vr;
    if (vr == "UN") {
        const DcmDictEntry* entry = lookup_dict_tag(group, element);
        if (entry == nullptr) return vr;
        const std::string known = entry->vr;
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
    if (length == 0) return std::string();
    if (is_text_vr_code(vr)) return render_text(vr, bytes, length);
    if (is_number_vr(vr)) return render_numbers(vr, bytes, length, big_endian);
    if (vr_is(vr, "AT")) return render_tags(bytes, length, big_endian);
    return render_other(bytes, length);
}

}  // namespace quandor
