// Encoding UTF-8 text (what R gives) in a file's declared character set, so
// that values written into a file read back as the text the user gave.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "charset/charset.h"

#ifndef _WIN32
#include <iconv.h>
#endif

namespace quandor {

namespace {

// Same padding rule as the decoder: leading spaces, and trailing spaces or NULs.
std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
    return s;
}

// The next code point of valid UTF-8 at `i` (advancing it).
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
    // Assumes valid UTF-8, which encode_in_set checks first; the lead byte gives the length.
    // Example: C3 A9 has length 2 and gives (0x03<<6)|0x29 = U+00E9.
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    std::uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    return cp;
}

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Appends to `out`, which may already hold an escape, and returns false at the first code point
// the set cannot hold.
bool encode_single_byte(std::string_view utf8, DcmCharset set, std::string& out) {
    for (std::size_t i = 0; i < utf8.size();) {
        const std::uint32_t cp = next_code_point(utf8, i);
        // Below 0xA0 the byte equals the code point, as in the decoder.
        if (cp < 0xA0) {
            out.push_back(static_cast<char>(cp));
            continue;
        }
        // Without a table, code points up to 0xFF are written as their own byte, mirroring the
        // decoder's identity mapping.
        if (set.upper == nullptr) {
            if (cp > 0xFF) return false;
            out.push_back(static_cast<char>(cp));
            continue;
        }
        // Inverse lookup: the position found plus 0xA0 is the byte. U+FFFD is refused even when
        // the table holds it.
        const std::uint16_t* hit = std::find(set.upper, set.upper + 96, cp);
        if (cp == 0xFFFD || hit == set.upper + 96) return false;
        out.push_back(static_cast<char>(0xA0 + (hit - set.upper)));
    }
    return true;
}

bool encode_thai(std::string_view utf8, std::string& out) {
    for (std::size_t i = 0; i < utf8.size();) {
        const std::uint32_t cp = next_code_point(utf8, i);
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
            continue;
        }
        // The arithmetic is unsigned: below U+0E00 it wraps to a huge value, which the tests
        // reject along with cp < U+0E01. Example: U+0E01 gives 0xA1.
        const std::uint32_t b = cp - 0x0E00 + 0xA0;
        if (cp < 0x0E01 || !((b >= 0xA1 && b <= 0xDA) || (b >= 0xDF && b <= 0xFB))) return false;
        out.push_back(static_cast<char>(b));
    }
    return true;
}

bool encode_katakana(std::string_view utf8, std::string& out) {
    for (std::size_t i = 0; i < utf8.size();) {
        const std::uint32_t cp = next_code_point(utf8, i);
        // Inverse of the decoder's Katakana mapping: U+FF61 to U+FF9F become 0xA1 to 0xDF, and any
        // other non-ASCII code point fails.
        if (cp < 0x80) out.push_back(static_cast<char>(cp));
        else if (cp >= 0xFF61 && cp <= 0xFF9F) out.push_back(static_cast<char>(0xA1 + (cp - 0xFF61)));
        else return false;
    }
    return true;
}

// UTF-8 to `to` through iconv; false when a character has no encoding there.
bool iconv_encode(std::string_view utf8, const char* to, std::string& out) {
#ifndef _WIN32
    // A fresh descriptor is opened for each call and closed before returning; an unavailable
    // target set returns false.
    iconv_t cd = ::iconv_open(to, "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    char* src = const_cast<char*>(utf8.data());
    std::size_t left = utf8.size();
    char buffer[1024];
    bool ok = true;
    // Converts through a 1024-byte buffer that is refilled on E2BIG. Once the input is used up,
    // one more call with null input writes the return to the initial shift state, such as the
    // switch back to ASCII after ISO-2022-JP text.
    for (bool flushing = false;;) {
        char* dst = buffer;
        std::size_t room = sizeof buffer;
        const std::size_t r = flushing ? ::iconv(cd, nullptr, nullptr, &dst, &room) : ::iconv(cd, &src, &left, &dst, &room);
        out.append(buffer, static_cast<std::size_t>(dst - buffer));
        // Any other error, such as a character the target lacks, stops the loop with false; bytes
        // already converted stay in `out`.
        if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
            ok = false;
            break;
        }
        if (r != static_cast<std::size_t>(-1)) {
            if (flushing) break;
            if (left == 0) flushing = true;  // the return to the initial shift state
        }
    }
    ::iconv_close(cd);
    return ok;
#else
    (void)utf8;
    (void)to;
    (void)out;
    return false;
#endif
}

// One ISO 2022 component (between delimiters) in the first declared set that
// can hold it, with the escape that designates that set.
bool encode_component(std::string_view text, const std::vector<std::string_view>& terms, std::string& out) {
    // ASCII components are written unchanged, with no escape.
    if (is_ascii(text)) {
        out.append(text.data(), text.size());
        return true;
    }
    // Terms are tried in declared order, and the first that encodes the whole component wins;
    // terms in neither spelling are skipped.
    for (std::string_view term : terms) {
        std::string_view number = term;
        if (number.substr(0, 12) == "ISO 2022 IR ") number.remove_prefix(12);
        else if (number.substr(0, 7) == "ISO_IR ") number.remove_prefix(7);
        else continue;
        // Each attempt builds its own `piece`, so a failed attempt adds nothing to `out`.
        std::string piece;
        bool ok = false;
        DcmCharset latin;
        if (number == "87") {
            // iconv's ISO-2022-JP output carries its own designating escapes and, through the
            // final flush, ends back in ASCII.
            ok = iconv_encode(text, "ISO-2022-JP", piece);
        } else if (number == "13") {
            piece = "\x1B)I";
            ok = encode_katakana(text, piece);
        } else if (number == "149") {
            // EUC-KR bytes, like GB2312 bytes, have the high-bit G1 form that the decoder pairs
            // after ESC $ ) C or ESC $ ) A.
            piece = "\x1B$)C";
            ok = iconv_encode(text, "EUC-KR", piece);
        } else if (number == "58") {
            piece = "\x1B$)A";
            ok = iconv_encode(text, "GB2312", piece);
        } else if (number == "166") {
            piece = "\x1B-T";
            ok = encode_thai(text, piece);
        } else if (charset_by_number(number, latin)) {
            // This is the inverse of the decoder's final-byte table; a number that has a table but
            // no final here leaves ok false, so the next term is tried.
            static const std::pair<const char*, char> kFinals[] = {{"100", 'A'}, {"101", 'B'}, {"109", 'C'}, {"110", 'D'},
                                                                   {"144", 'L'}, {"127", 'G'}, {"126", 'F'}, {"138", 'H'},
                                                                   {"148", 'M'}, {"203", 'b'}};
            for (const auto& f : kFinals) {
                if (number == f.first) {
                    piece = std::string("\x1B-") + f.second;
                    ok = encode_single_byte(text, latin, piece);
                }
            }
        }
        if (ok) {
            out += piece;
            return true;
        }
    }
    // No declared term can hold the component.
    return false;
}

}  // namespace

bool encode_in_set(std::string_view utf8, std::string_view specific_character_set, std::string_view vr,
                   std::string& out) {
    // `out` is emptied first, so nothing from an earlier call remains in it.
    out.clear();
    if (!is_valid_utf8(utf8)) return false;
    std::vector<std::string_view> terms;
    for (std::string_view rest = specific_character_set;;) {
        const std::size_t cut = rest.find('\\');
        terms.push_back(trim(rest.substr(0, cut)));
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    // ASCII text is written as is, whatever the declared set, before the set is examined.
    if (is_ascii(utf8)) {
        out.assign(utf8.data(), utf8.size());
        return true;
    }
    const bool extensions = terms.size() > 1 || terms[0].substr(0, 8) == "ISO 2022";
    if (!extensions) {
        const std::string_view t = terms[0];
        if (t == "ISO_IR 192") {
            out.assign(utf8.data(), utf8.size());
            return true;
        }
        // With a single declared set, either that set holds the whole text or the call fails.
        if (t == "GB18030" || t == "GBK") return iconv_encode(utf8, t == "GBK" ? "GBK" : "GB18030", out);
        if (t == "ISO_IR 166") return encode_thai(utf8, out);
        if (t == "ISO_IR 13") return encode_katakana(utf8, out);
        DcmCharset set;
        if (t.substr(0, 7) == "ISO_IR " && charset_by_number(t.substr(7), set)) return encode_single_byte(utf8, set, out);
        // A set not recognised here cannot hold non-ASCII text.
        return false;
    }
    // Each component between delimiters starts from the initial sets when
    // read back, so each one designates the set it uses.
    const bool person_name = vr == "PN";
    std::size_t start = 0;
    // Scans bytes. The delimiters are ASCII, and ASCII bytes never occur inside a UTF-8 multibyte
    // sequence, so no character is split; the pass at i == size ends the last component.
    for (std::size_t i = 0; i <= utf8.size(); ++i) {
        const bool end = i == utf8.size();
        const char c = end ? '\0' : utf8[i];
        if (end || c == '\\' || c == '\r' || c == '\n' || (person_name && (c == '^' || c == '='))) {
            if (!encode_component(utf8.substr(start, i - start), terms, out)) return false;
            // The delimiter itself is written unchanged between components.
            if (!end) out.push_back(c);
            start = i + 1;
        }
    }
    return true;
}

}  // namespace quandor
