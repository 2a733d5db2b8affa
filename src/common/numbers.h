// Numbers written and read as DICOM texts hold them: "." as the decimal
// point whatever the process locale, so nothing here may consult the C
// library's locale (strtod and std::stod read "0.5" as 0 in a session whose
// LC_NUMERIC uses a comma).
#pragma once
#include <cctype>
#include <cstddef>
#include <charconv>
#include <climits>
#include <string>
#include <string_view>
#include <system_error>

namespace quandor {

// Appends a whole number in decimal.
void append_integer(std::string& out, long long v);
// Appends a finite real in printf's "%g" form with 6 significant digits,
// always with "." as the decimal point, whatever the process locale.
void append_general6(std::string& out, double finite_value);
// Appends the shortest text that reads back to the same float (or double),
// "." as decimal point whatever the locale; exponent form only below 1e-6
// or from 1e21 on in magnitude, so whole numbers are written as integers.
// Non-finite values as R spells them: NaN, Inf, -Inf.
void append_shortest(std::string& out, double value);
void append_shortest(std::string& out, float value);
// Reads a decimal number written in the "C" locale's form, whatever the
// process locale (also "inf", "nan"; magnitudes beyond double give an
// infinity or zero). Without `used`, false unless the whole text is a number;
// with it, a number at the start is enough and `used` says how many bytes it took.
bool parse_real(std::string_view text, double& out, std::size_t* used = nullptr);


// The leading-number readers below take the leading number of a text, as
// std::stoi and std::stod do: leading white space and a sign are skipped,
// whatever follows the number is ignored.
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

// The leading real number of `text` (decimal, exponent form, "inf", "nan"),
// read by the library's one real parser, parse_real. False when there is
// none; magnitudes beyond a double give an infinity or zero, as strtod does.
inline bool read_leading_real(std::string_view text, double& out) {
    const char* end = text.data() + text.size();
    const char* p = number_text_detail::skip_space(text.data(), end);
    std::size_t used = 0;
    return parse_real(std::string_view(p, static_cast<std::size_t>(end - p)), out, &used);
}

}  // namespace quandor
