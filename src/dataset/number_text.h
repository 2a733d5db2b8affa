// Numbers read from value texts. DICOM writes decimals with "." whatever the
// reader's locale, so nothing here may consult the C library's locale (strtod
// and std::stod read "0.5" as 0 in a session whose LC_NUMERIC uses a comma).
// Both readers take the leading number of a text, as std::stoi and std::stod
// do: leading white space and a sign are skipped, whatever follows the number
// is ignored.
#pragma once
#include <cctype>
#include <charconv>
#include <climits>
#include <string_view>
#include <system_error>

#if !(defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L)
#include <locale>
#include <sstream>
#include <string>
#endif

namespace quandor {

namespace number_text_detail {

inline const char* skip_space(const char* p, const char* end) {
    while (p < end && std::isspace(static_cast<unsigned char>(*p))) ++p;
    return p;
}

}  // namespace number_text_detail

// The leading decimal integer of `text`. False when there is none or it does
// not fit in an int.
inline bool read_leading_int(std::string_view text, int& out) {
    const char* p = number_text_detail::skip_space(text.data(), text.data() + text.size());
    const char* end = text.data() + text.size();
    // from_chars takes a minus sign but not a plus sign.
    if (p < end && *p == '+' && p + 1 < end && *(p + 1) != '-' && *(p + 1) != '+') ++p;
    long long v = 0;
    const auto r = std::from_chars(p, end, v, 10);
    if (r.ec != std::errc() || v < INT_MIN || v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

// The leading real number of `text` (decimal, exponent form, "inf", "nan").
// False when there is none or its magnitude is out of the range of a double.
inline bool read_leading_real(std::string_view text, double& out) {
    const char* end = text.data() + text.size();
    const char* p = number_text_detail::skip_space(text.data(), end);
    if (p < end && *p == '+' && p + 1 < end && *(p + 1) != '-' && *(p + 1) != '+') ++p;
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
    double v = 0;
    const auto r = std::from_chars(p, end, v, std::chars_format::general);
    if (r.ec != std::errc()) return false;
    out = v;
    return true;
#else
    // Older standard libraries: a stream in the classic locale.
    std::istringstream in(std::string(p, end));
    in.imbue(std::locale::classic());
    double v = 0;
    in >> v;
    if (in.fail()) return false;
    out = v;
    return true;
#endif
}

}  // namespace quandor
