// Value and element encoding for Explicit VR Little Endian output.
#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <locale>
#include <sstream>
#include <string_view>

#include "dictionary/dictionary.h"
#include "common/uid.h"
#include "writer/writer.h"
#include "writer/writer_internal.h"

namespace quandor {

namespace {

inline bool vr_is(const std::string& vr, const char* code) {
    return vr.size() == 2 && vr[0] == code[0] && vr[1] == code[1];
}


inline void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    put_u32(out, static_cast<std::uint32_t>(v & 0xFFFFFFFFu));
    put_u32(out, static_cast<std::uint32_t>(v >> 32));
}

inline bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Backslash-separated pieces of a multi-valued text. An empty text has no
// pieces and a trailing backslash adds no empty last piece; empty pieces
// elsewhere count.
template <class F>
void for_each_piece(const std::string& text, F&& f) {
    std::size_t start = 0;
    const std::size_t n = text.size();
    while (start < n) {
        std::size_t stop = text.find('\\', start);
        if (stop == std::string::npos) stop = n;
        f(text.data() + start, text.data() + stop);
        start = stop + 1;
    }
}

// Leading white space, optional sign, decimal digits; the rest is ignored.
// False when there is no digit or the magnitude exceeds 32 bits.
bool read_integer(const char* p, const char* end, bool& negative, std::uint64_t& magnitude) {
    while (p < end && is_space(*p)) ++p;
    negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    if (p >= end || !is_digit(*p)) return false;
    std::uint64_t v = 0;
    for (; p < end && is_digit(*p); ++p) {
        v = v * 10 + static_cast<std::uint64_t>(*p - '0');
        if (v > 0xFFFFFFFFull) return false;  // stops before any 64-bit overflow
    }
    magnitude = v;
    return true;
}

std::uint32_t unsigned_piece(const char* p, const char* end) {
    bool negative = false;
    std::uint64_t magnitude = 0;
    if (!read_integer(p, end, negative, magnitude)) return 0;
    const std::uint32_t m = static_cast<std::uint32_t>(magnitude);
    return negative ? static_cast<std::uint32_t>(0u - m) : m;
}

std::uint32_t signed_piece(const char* p, const char* end) {
    bool negative = false;
    std::uint64_t magnitude = 0;
    if (!read_integer(p, end, negative, magnitude)) return 0;
    if (negative ? magnitude > 0x80000000ull : magnitude > 0x7FFFFFFFull) return 0;
    // Two's complement bit pattern, computed without signed overflow.
    const std::uint32_t m = static_cast<std::uint32_t>(magnitude);
    return negative ? static_cast<std::uint32_t>(0u - m) : m;
}

// The longest prefix (after white space) of the form
// [sign] digits [. digits] [e [sign] digits], at least one mantissa digit.
// False when there is none or it does not fit a finite double.
bool read_real(const char* p, const char* end, double& out) {
    while (p < end && is_space(*p)) ++p;
    const char* start = p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    int digits = 0;
    while (p < end && is_digit(*p)) ++p, ++digits;
    if (p < end && *p == '.') {
        ++p;
        while (p < end && is_digit(*p)) ++p, ++digits;
    }
    if (digits == 0) return false;
    if (p < end && (*p == 'e' || *p == 'E')) {
        const char* q = p + 1;
        if (q < end && (*q == '+' || *q == '-')) ++q;
        if (q < end && is_digit(*q)) {
            while (q < end && is_digit(*q)) ++q;
            p = q;
        }
    }
    // from_chars rejects a leading '+'.
    const char* first = (*start == '+') ? start + 1 : start;
    double value = 0;
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
    const auto result = std::from_chars(first, p, value, std::chars_format::general);
    if (result.ec != std::errc() || result.ptr != p) return false;
#else
    // Older standard libraries: a stream in the classic locale, so the
    // decimal point is '.' whatever the process locale says.
    std::istringstream in(std::string(first, p));
    in.imbue(std::locale::classic());
    in >> value;
    if (in.fail()) return false;
#endif
    if (!std::isfinite(value)) return false;
    out = value;
    return true;
}

double real_piece(const char* p, const char* end) {
    double v = 0;
    return read_real(p, end, v) ? v : 0.0;
}

float float_piece(const char* p, const char* end) {
    double v = 0;
    if (!read_real(p, end, v)) return 0.0f;
    const double magnitude = std::fabs(v);
    // Overflow and underflow of single precision both give 0.
    if (magnitude > static_cast<double>(FLT_MAX)) return 0.0f;
    if (magnitude != 0.0 && magnitude < static_cast<double>(FLT_MIN)) return 0.0f;
    return static_cast<float>(v);
}

void encode_numbers(const std::string& vr, const std::string& text, std::vector<std::uint8_t>& out) {
    out.reserve(text.size() / 2 * 8 + 8);
    if (vr_is(vr, "US")) {
        for_each_piece(text, [&](const char* p, const char* e) { put_u16(out, unsigned_piece(p, e) & 0xFFFF); });
    } else if (vr_is(vr, "UL")) {
        for_each_piece(text, [&](const char* p, const char* e) { put_u32(out, unsigned_piece(p, e)); });
    } else if (vr_is(vr, "SS")) {
        for_each_piece(text, [&](const char* p, const char* e) { put_u16(out, signed_piece(p, e) & 0xFFFF); });
    } else if (vr_is(vr, "SL")) {
        for_each_piece(text, [&](const char* p, const char* e) { put_u32(out, signed_piece(p, e)); });
    } else if (vr_is(vr, "FL")) {
        for_each_piece(text, [&](const char* p, const char* e) {
            const float f = float_piece(p, e);
            std::uint32_t bits = 0;
            std::memcpy(&bits, &f, sizeof bits);
            put_u32(out, bits);
        });
    } else {  // FD
        for_each_piece(text, [&](const char* p, const char* e) {
            const double d = real_piece(p, e);
            std::uint64_t bits = 0;
            std::memcpy(&bits, &d, sizeof bits);
            put_u64(out, bits);
        });
    }
}

// AT given as text: each piece is tag text and becomes group, element.
void encode_tags(const DcmElementRecord& record, std::vector<std::uint8_t>& out) {
    for_each_piece(record.value, [&](const char* p, const char* e) {
        std::string piece(p, e);
        std::uint16_t group = 0;
        std::uint16_t element = 0;
        if (!parse_tag_string(piece, group, element)) {
            throw DcmError("Invalid tag in AT value of " + format_tag(record.group, record.element) + ": " +
                           piece);
        }
        put_u16(out, group);
        put_u16(out, element);
    });
}

// ---- values checked against their VR before anything is written

// A piece of a value text without the spaces around it.
std::string_view trimmed(const char* p, const char* e) {
    while (p < e && is_space(*p)) ++p;
    while (e > p && is_space(e[-1])) --e;
    return std::string_view(p, static_cast<std::size_t>(e - p));
}

// [sign] digits, nothing else, within [low, high].
bool whole_number_in(std::string_view t, long long low, long long high) {
    std::size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    if (i == t.size()) return false;
    long long v = 0;
    for (; i < t.size(); ++i) {
        if (!is_digit(t[i])) return false;
        v = v * 10 + (t[i] - '0');
        if (v > 0x1FFFFFFFFll) return false;  // far outside every range, and no overflow
    }
    if (negative) v = -v;
    return v >= low && v <= high;
}

// The whole text is one real number (read_real takes the longest prefix).
bool real_number(std::string_view t, double& value) {
    if (t.empty()) return false;
    // read_real stops at the first character that cannot continue a number;
    // the rest must be empty.
    const char* p = t.data();
    const char* end = p + t.size();
    double v = 0;
    if (!read_real(p, end, v)) return false;
    std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    while (i < t.size() && (is_digit(t[i]) || t[i] == '.')) ++i;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < t.size() && (t[j] == '+' || t[j] == '-')) ++j;
        if (j < t.size() && is_digit(t[j])) {
            while (j < t.size() && is_digit(t[j])) ++j;
            i = j;
        }
    }
    if (i != t.size() || std::count(t.begin(), t.end(), '.') > 1) return false;
    value = v;
    return true;
}

// Characters, not bytes, for the VRs whose limit counts characters of any
// character set: the texts given are UTF-8, where continuation bytes start
// with the bits 10.
std::size_t characters(std::string_view t) {
    std::size_t n = 0;
    for (unsigned char c : t) n += (c & 0xC0) != 0x80;
    return n;
}

[[noreturn]] void does_not_fit(std::uint16_t group, std::uint16_t element, const std::string& vr,
                               const char* rule, std::string_view piece) {
    std::string name = format_tag(group, element);
    if (const DcmDictEntry* entry = lookup_dict_tag(group, element)) name += std::string(" ") + entry->keyword;
    // A long text is named by its beginning: the message stays readable.
    std::string shown(piece.substr(0, 80));
    if (piece.size() > 80) shown += "...";
    throw DcmError("Value of " + name + " does not fit its VR " + vr + " (" + rule + "): " + shown, ErrorKind::Argument);
}

}  // namespace

void check_value_fits_vr(std::uint16_t group, std::uint16_t element, const std::string& vr,
                         const std::string& value) {
    if (vr.size() != 2) return;
    struct Range {
        const char* vr;
        long long low, high;
        const char* rule;
    };
    static const Range ranges[] = {
        {"US", 0, 65535, "whole numbers from 0 to 65535"},
        {"SS", -32768, 32767, "whole numbers from -32768 to 32767"},
        {"UL", 0, 4294967295ll, "whole numbers from 0 to 4294967295"},
        {"SL", -2147483648ll, 2147483647ll, "whole numbers from -2147483648 to 2147483647"},
    };
    for (const Range& r : ranges) {
        if (!vr_is(vr, r.vr)) continue;
        for_each_piece(value, [&](const char* p, const char* e) {
            if (!whole_number_in(trimmed(p, e), r.low, r.high)) {
                does_not_fit(group, element, vr, r.rule, {p, static_cast<std::size_t>(e - p)});
            }
        });
        return;
    }
    if (vr_is(vr, "FL") || vr_is(vr, "FD")) {
        const bool single = vr_is(vr, "FL");
        const char* rule = single ? "finite numbers within single precision" : "finite numbers";
        for_each_piece(value, [&](const char* p, const char* e) {
            double v = 0;
            const bool ok = real_number(trimmed(p, e), v) &&
                            (!single || v == 0 || (std::fabs(v) >= static_cast<double>(FLT_MIN) &&
                                                   std::fabs(v) <= static_cast<double>(FLT_MAX)));
            if (!ok) does_not_fit(group, element, vr, rule, {p, static_cast<std::size_t>(e - p)});
        });
        return;
    }
    // Text VRs with a maximum length; UC, UR and UT are bounded only by the
    // 32-bit length, which the element encoder checks.
    if (const VrInfo* limit = find_vr(vr); limit != nullptr && limit->kind == VrKind::Text && limit->max_length > 0) {
        auto check_piece = [&](const char* p, const char* e) {
            const std::string_view piece(p, static_cast<std::size_t>(e - p));
            const std::string_view t = trimmed(p, e);
            double unused = 0;
            if (vr_is(vr, "DS") && !t.empty() && !real_number(t, unused)) {
                does_not_fit(group, element, vr, "decimal numbers of at most 16 characters", piece);
            }
            if (vr_is(vr, "IS") && !t.empty() && !whole_number_in(t, -2147483648ll, 2147483647ll)) {
                does_not_fit(group, element, vr, "whole numbers from -2147483648 to 2147483647", piece);
            }
            if (vr_is(vr, "UI") && !piece.empty() && !is_valid_uid(piece)) {
                does_not_fit(group, element, vr, "digits and dots, no leading zeros in a component, at most 64 characters",
                             piece);
            }
            if (vr_is(vr, "PN")) {
                // The limit holds for each of the alphabetic, ideographic and
                // phonetic component groups.
                std::size_t start = 0;
                while (start <= piece.size()) {
                    std::size_t stop = piece.find('=', start);
                    if (stop == std::string_view::npos) stop = piece.size();
                    if (characters(piece.substr(start, stop - start)) > limit->max_length) {
                        does_not_fit(group, element, vr, "at most 64 characters per component group", piece);
                    }
                    start = stop + 1;
                }
                return;
            }
            const std::size_t length = limit->counts_characters ? characters(piece) : piece.size();
            if (length > limit->max_length) {
                const std::string rule = "at most " + std::to_string(limit->max_length) + " characters";
                does_not_fit(group, element, vr, rule.c_str(), piece);
            }
        };
        if (limit->multi_valued) {
            for_each_piece(value, check_piece);
        } else {
            check_piece(value.data(), value.data() + value.size());
        }
        return;
    }
}

const char* standard_vr_for_pseudo(const std::string& vr, bool signed_pixels) {
    if (vr.size() != 2) return nullptr;
    if (vr_is(vr, "xs")) return signed_pixels ? "SS" : "US";
    if (vr_is(vr, "ox") || vr_is(vr, "lt") || vr_is(vr, "px")) return "OW";
    if (vr_is(vr, "up")) return "UL";
    if (vr_is(vr, "na")) return "UN";
    return nullptr;
}

std::vector<std::uint8_t> encode_element_value(const DcmElementRecord& record) {
    const std::string& vr = record.vr;
    std::vector<std::uint8_t> out;
    if (!record.raw_value.empty()) {
        out.reserve(record.raw_value.size() + 1);
        out = record.raw_value;
        if (out.size() % 2 != 0) out.push_back((vr_is(vr, "UI") || vr_is(vr, "OB")) ? 0x00 : 0x20);
        return out;
    }
    if (const VrInfo* info = find_vr(vr); info != nullptr && info->kind == VrKind::Text) {
        out.reserve(record.value.size() + 1);
        out.assign(record.value.begin(), record.value.end());
        if (out.size() % 2 != 0) out.push_back(info->padding);
        return out;
    }
    if (vr_is_number_text(vr)) {
        encode_numbers(vr, record.value, out);
        return out;
    }
    if (vr_is(vr, "AT")) {
        encode_tags(record, out);
        return out;
    }
    out.reserve(record.value.size() + 1);
    out.assign(record.value.begin(), record.value.end());
    if (out.size() % 2 != 0) out.push_back(0x00);
    return out;
}

void append_element(std::vector<std::uint8_t>& out, std::uint16_t group, std::uint16_t element,
                    const std::string& vr, const std::vector<std::uint8_t>& value) {
    append_element_bytes(out, group, element, vr, value.data(), value.size());
}

void append_element_bytes(std::vector<std::uint8_t>& out, std::uint16_t group, std::uint16_t element,
                          const std::string& vr, const std::uint8_t* data, std::size_t size) {
    std::string code = vr.size() == 2 ? vr : std::string("UN");
    // Dictionary pseudo-codes are not VRs a reader knows.
    if (const char* mapped = standard_vr_for_pseudo(code, false)) code = mapped;

    const bool pad = size % 2 != 0;
    const VrInfo* info = find_vr(code);
    const std::uint8_t pad_byte = info != nullptr ? info->padding : 0x00;
    const std::size_t length = size + (pad ? 1 : 0);

    bool long_header = vr_has_long_length(code);
    if (!long_header && length > kMaxShortValueLength) {
        // A 16-bit length cannot hold it: UN carries any value with a 32-bit length.
        code = "UN";
        long_header = true;
    }
    if (length > kMaxLongValueLength) {
        throw DcmError("Value of " + format_tag(group, element) + " is too long to write (" +
                       std::to_string(length) + " bytes)");
    }

    // Grown geometrically: reserving the exact size for each element would
    // reallocate the whole buffer every time, quadratic in the element count.
    const std::size_t needed = out.size() + 12 + length;
    if (needed > out.capacity()) out.reserve(std::max(needed, out.capacity() * 2));
    put_u16(out, group);
    put_u16(out, element);
    out.push_back(static_cast<std::uint8_t>(code[0]));
    out.push_back(static_cast<std::uint8_t>(code[1]));
    if (long_header) {
        put_u16(out, 0);
        put_u32(out, static_cast<std::uint32_t>(length));
    } else {
        put_u16(out, static_cast<std::uint32_t>(length));
    }
    if (size > 0) out.insert(out.end(), data, data + size);
    if (pad) out.push_back(pad_byte);
}

}  // namespace quandor
