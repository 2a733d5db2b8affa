// Numbers as DICOM writes them: "." as the decimal point whatever the
// process locale. Nothing here may consult the C library's locale for that
// (strtod and std::stod read "0.5" as 0 in a session whose LC_NUMERIC uses a
// comma).
#include "common/numbers.h"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace quandor {

void append_integer(std::string& out, long long v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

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

}  // namespace quandor
