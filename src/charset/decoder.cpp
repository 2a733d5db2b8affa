// Decoding stored text by its declared character set. Single-byte sets use
// the tables of single_byte.cpp; the large double-byte sets (JIS X 0208/0212,
// KS X 1001, GB 2312, GB18030, GBK) go through the C library's iconv, whose
// tables are part of every glibc installation.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "charset/charset.h"

#ifndef _WIN32
#include <iconv.h>
// Set on builds that have iconv; without it, every double-byte set decodes to replacement
// characters only.
#define QUANDOR_HAVE_ICONV 1
#endif

namespace quandor {

namespace {

// U+FFFD, written in place of every byte or unit that cannot be decoded.
constexpr std::uint32_t kReplacement = 0xFFFD;

// Strips leading spaces and trailing spaces or NULs, the padding a stored value may carry; a value
// of padding only becomes empty.
std::string_view trim_spaces(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
    return s;
}

#ifdef QUANDOR_HAVE_ICONV
// One conversion descriptor per set and thread: a descriptor carries state,
// so threads never share one.
class IconvCache {
public:
    // Looks names up by content (strcmp), so two different pointers to the same name share one
    // descriptor; the list grows by one entry per distinct set a thread meets.
    iconv_t get(const char* from) {
        for (auto& entry : entries_) {
            if (std::strcmp(entry.first, from) == 0) return entry.second;
        }
        // A failed open is cached as (iconv_t)-1 as well, so an unavailable set is not retried on
        // every call; callers test for that value.
        iconv_t cd = ::iconv_open("UTF-8", from);
        // Only the pointer is stored, so `from` must outlive the cache; every caller in this file
        // passes a string literal.
        entries_.emplace_back(from, cd);
        return cd;
    }
    // Closes only the descriptors that opened; as the cache is thread_local, this runs when the
    // thread ends.
    ~IconvCache() {
        for (auto& entry : entries_) {
            if (entry.second != reinterpret_cast<iconv_t>(-1)) ::iconv_close(entry.second);
        }
    }

private:
    std::vector<std::pair<const char*, iconv_t>> entries_;
};
#endif

// Appends `in` converted from the set `from`; an undecodable unit of `unit`
// bytes becomes `stored` U+FFFD (one per byte the file held for it) and the
// conversion goes on after it.
void iconv_append(std::string& out, const char* from, std::string_view in, std::size_t unit, std::size_t stored) {
#ifdef QUANDOR_HAVE_ICONV
    thread_local IconvCache cache;
    iconv_t cd = cache.get(from);
    // A usable descriptor is first reset to its initial shift state, because an earlier call on
    // this thread may have left it in the middle of a sequence.
    if (cd != reinterpret_cast<iconv_t>(-1)) {
        ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char* src = const_cast<char*>(in.data());
        std::size_t src_left = in.size();
        char buffer[1024];
        while (src_left > 0) {
            char* dst = buffer;
            std::size_t dst_left = sizeof buffer;
            // iconv advances src and dst and lowers both counters; when it stops early it returns
            // -1 and sets errno.
            const std::size_t r = ::iconv(cd, &src, &src_left, &dst, &dst_left);
            // Whatever was converted before a stop is kept, before the stop itself is handled.
            out.append(buffer, static_cast<std::size_t>(dst - buffer));
            // Success means all input was consumed, so the loop condition ends the loop.
            if (r != static_cast<std::size_t>(-1)) continue;
            // E2BIG only means the 1024-byte buffer is full; the next pass starts an empty buffer
            // where the conversion stopped.
            if (errno == E2BIG) continue;
            // EILSEQ or EINVAL (a unit cut short at the end).
            const std::size_t skip = std::min(unit, src_left);
            for (std::size_t k = 0; k < std::min(stored, skip); ++k) append_code_point(out, kReplacement);
            // The bad bytes are stepped over, and the descriptor is then reset so the next unit
            // starts from the initial shift state.
            src += skip;
            src_left -= skip;
            ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
        return;
    }
#else
    (void)from;
#endif
    // The set is not available here: one replacement per stored byte.
    for (std::size_t k = 0; k < in.size(); k += unit) {
        // Each unit of `unit` input bytes gives `stored` replacements; for example, 6 bytes of JIS
        // X 0212 in EUC form (unit 3, stored 2) give 4.
        for (std::size_t r = 0; r < stored; ++r) append_code_point(out, kReplacement);
    }
}

// Valid UTF-8 sequences as they are, each invalid byte as U+FFFD.
void append_utf8_sanitised(std::string& out, std::string_view text) {
    // `i` always rests on a character boundary: after an ASCII run, after a valid sequence, or
    // after one replaced byte.
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t j = i;
        while (j < text.size() && static_cast<unsigned char>(text[j]) < 0x80) ++j;
        // The ASCII run is copied in a single append.
        out.append(text.data() + i, j - i);
        i = j;
        if (i >= text.size()) break;
        // The longest valid prefix from here: try sequence lengths 2 to 4.
        std::size_t len = 0;
        // The shortest length is tried first, and the loop stops at the first prefix is_valid_utf8
        // accepts; C3 A9, for example, is taken at length 2. The loop never reads past the end of
        // the text.
        for (std::size_t k = 2; k <= 4 && i + k <= text.size(); ++k) {
            if (is_valid_utf8(text.substr(i, k))) {
                len = k;
                break;
            }
        }
        // With no valid length, only the lead byte is replaced, so each byte after it gets its own
        // chance to start a sequence.
        if (len == 0) {
            append_code_point(out, kReplacement);
            ++i;
        } else {
            out.append(text.data() + i, len);
            i += len;
        }
    }
}

using Set = TextDecoder::Set;

// These sets are decoded as byte pairs through iconv. Of them, only the JIS sets can be put in G0,
// and from_specific_character_set refuses them as an initial G0.
bool is_double_byte(Set s) { return s == Set::Jis0208 || s == Set::Jis0212 || s == Set::Ksc5601 || s == Set::Gb2312; }

// The set a defined term designates in ISO 2022 mode, as (G0, G1).
bool iso2022_term(std::string_view term, Set& g0, Set& g1, DcmCharset& latin) {
    // A term that is empty after trimming means the default repertoire: ASCII in G0 and nothing in
    // G1.
    term = trim_spaces(term);
    std::string_view number;
    if (term.empty()) {
        g0 = Set::Ascii;
        g1 = Set::None;
        return true;
    }
    // Both spellings reduce to the bare registration number: "ISO 2022 IR 100" and "ISO_IR 100"
    // both give "100".
    if (term.substr(0, 12) == "ISO 2022 IR ") number = term.substr(12);
    else if (term.substr(0, 7) == "ISO_IR ") number = term.substr(7);
    else return false;
    // These are the defaults for every recognised number; each branch below overrides only the
    // element it designates.
    g0 = Set::Ascii;
    g1 = Set::None;
    if (number == "6") return true;
    if (number == "13") {
        g0 = Set::Romaji;
        g1 = Set::Katakana;
        return true;
    }
    if (number == "166") {
        g1 = Set::Thai;
        return true;
    }
    // The comma expressions assign the set and then return true. JIS sets go to G0, and the Korean
    // and Chinese sets go to G1.
    if (number == "87") return g0 = Set::Jis0208, true;
    if (number == "159") return g0 = Set::Jis0212, true;
    if (number == "149") return g1 = Set::Ksc5601, true;
    if (number == "58") return g1 = Set::Gb2312, true;
    // Any other number that has a single-byte table fills `latin` and goes into G1; an unknown
    // number makes the whole term fail.
    if (charset_by_number(number, latin)) return g1 = Set::Latin, true;
    return false;
}

// The ISO 8859 part designated to G1 by "ESC - F".
bool latin_by_final(char final_byte, Set& g1, DcmCharset& latin) {
    // Maps a final byte to its registration number, which is then resolved like an ISO_IR term. A
    // final not listed here, or a number without a table, leaves g1 unchanged and returns false.
    static const std::pair<char, const char*> kFinals[] = {{'A', "100"}, {'B', "101"}, {'C', "109"}, {'D', "110"},
                                                           {'L', "144"}, {'G', "127"}, {'F', "126"}, {'H', "138"},
                                                           {'M', "148"}, {'b', "203"}};
    // 'T' designates TIS 620 Thai, which is decoded by offset rather than by a table.
    if (final_byte == 'T') {
        g1 = Set::Thai;
        return true;
    }
    for (const auto& f : kFinals) {
        if (f.first == final_byte && charset_by_number(f.second, latin)) {
            g1 = Set::Latin;
            return true;
        }
    }
    return false;
}

}  // namespace

TextDecoder TextDecoder::from_specific_character_set(std::string_view value) {
    TextDecoder d;
    std::vector<std::string_view> terms;
    // Splits on backslashes into trimmed terms. A value with no backslash, even an empty one,
    // yields exactly one term, so terms[0] always exists below.
    while (true) {
        const std::size_t cut = value.find('\\');
        terms.push_back(trim_spaces(value.substr(0, cut)));
        if (cut == std::string_view::npos) break;
        value.remove_prefix(cut + 1);
    }
    // Code extensions are in use when there are several terms, or when any term uses the ISO 2022
    // spelling.
    bool extensions = terms.size() > 1;
    for (std::string_view t : terms) {
        if (t.substr(0, 8) == "ISO 2022") extensions = true;
    }
    if (!extensions) {
        const std::string_view t = terms[0];
        // Empty and ISO_IR 6 keep the default-constructed decoder.
        if (t.empty() || t == "ISO_IR 6") return d;
        if (t == "ISO_IR 192") {
            d.mode_ = Mode::Utf8;
            return d;
        }
        if (t == "GB18030" || t == "GBK") {
            d.mode_ = Mode::Iconv;
            // iconv_name_ points at one of two string literals, which keeps valid the pointer that
            // the per-thread iconv cache stores.
            d.iconv_name_ = t == "GBK" ? "GBK" : "GB18030";
            return d;
        }
        // Only numbers that have a table reach SingleByte; numbers without one fall through to the
        // ISO 2022 path below.
        if (t.substr(0, 7) == "ISO_IR " && charset_by_number(t.substr(7), d.single_)) {
            d.mode_ = Mode::SingleByte;
            return d;
        }
    }
    // Code extensions, or the single-byte sets without a table here
    // (JIS X 0201, TIS 620), which the ISO 2022 decoder handles as G0/G1 sets.
    Set g0 = Set::Ascii, g1 = Set::None;
    DcmCharset latin;
    // Only the first term fixes the initial designations; later terms are not consulted, and
    // escapes in the text select sets whether or not they were declared. A first term that is
    // unknown, or that puts a JIS double-byte set in G0, marks the decoder unrecognised.
    if (!iso2022_term(terms[0], g0, g1, latin) || is_double_byte(g0)) {
        d.recognised_ = false;
        return d;
    }
    d.mode_ = Mode::Iso2022;
    d.initial_g0_ = g0;
    d.initial_g1_ = g1;
    d.single_ = latin;
    return d;
}

// Only a top-level (0008,0005) counts here; values inside sequences are handled by
// record_decoders. Without one, the default decoder is returned.
TextDecoder TextDecoder::for_file(const DcmParsedFile& file) {
    for (const DcmElementRecord& rec : file.elements) {
        if (rec.depth == 0 && rec.group == 0x0008 && rec.element == 0x0005) {
            return from_specific_character_set(rec.value);
        }
    }
    return TextDecoder();
}

void TextDecoder::append_utf8(std::string& out, std::string_view vr, std::string_view bytes) const {
    // Plain ASCII without escapes reads the same in every set but JIS X 0201
    // Romaji (yen sign and overline), by far the most common case.
    bool ascii = true;
    // The scan stops at the first high byte or ESC, either of which forces the full decode.
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80 || b == 0x1B) {
            ascii = false;
            break;
        }
    }
    if (ascii && !(mode_ == Mode::Iso2022 && initial_g0_ == Set::Romaji)) {
        out.append(bytes.data(), bytes.size());
        return;
    }
    switch (mode_) {
        // Valid UTF-8 passes through unchanged; anything else is decoded with a
        // default-constructed DcmCharset.
        case Mode::Lenient:
            if (is_valid_utf8(bytes)) out.append(bytes.data(), bytes.size());
            else append_decoded_as_utf8(out, bytes, DcmCharset{});
            return;
        case Mode::SingleByte: append_decoded_as_utf8(out, bytes, single_); return;
        case Mode::Utf8: append_utf8_sanitised(out, bytes); return;
        // Unit 1 and stored 1: each undecodable GB18030 or GBK byte becomes one U+FFFD.
        case Mode::Iconv: iconv_append(out, iconv_name_, bytes, 1, 1); return;
        case Mode::Iso2022: break;
    }

    // Only person names treat ^ and = as delimiters that reset the designations.
    const bool person_name = vr == "PN";
    // The working designations start from the declared ones for every value, and change only
    // through escapes and resets below.
    Set g0 = initial_g0_, g1 = initial_g1_;
    DcmCharset latin = single_;
    // Double-byte characters are gathered in runs (converted to the EUC form
    // iconv knows) and converted once per run.
    std::string run;
    Set run_set = Set::None;
    // Converts the pending run with the iconv name for its set. It runs before any output that is
    // not part of the run, so the order in `out` follows the order in `bytes`.
    auto flush = [&] {
        if (run.empty()) return;
        const char* name = run_set == Set::Ksc5601 ? "EUC-KR" : run_set == Set::Gb2312 ? "GB2312" : "EUC-JP";
        // A JIS X 0212 unit is three EUC-JP bytes (with the 0x8F prefix), but the file stored two,
        // hence unit 3 and stored 2.
        iconv_append(out, name, run, run_set == Set::Jis0212 ? 3 : 2, 2);
        run.clear();
    };
    // Puts a pair into EUC form by setting the high bits: JIS 0x30 0x21 becomes B0 A1, and JIS X
    // 0212 pairs also get the 0x8F prefix. Korean and Chinese pairs already have the high bits
    // set. A change of set flushes first, so each run uses one name.
    auto add_pair = [&](Set s, unsigned char a, unsigned char b) {
        if (s != run_set) flush();
        run_set = s;
        if (s == Set::Jis0212) run.push_back(static_cast<char>(0x8F));
        run.push_back(static_cast<char>(a | 0x80));
        run.push_back(static_cast<char>(b | 0x80));
    };

    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b == 0x1B) {
            // An escape ends any run, so double-byte text before it converts with the set that was
            // in force.
            flush();
            const std::string_view rest = bytes.substr(i + 1);
            std::size_t used = 0;
            if (rest.size() >= 2 && rest[0] == '(' && (rest[1] == 'B' || rest[1] == 'J')) {
                g0 = rest[1] == 'B' ? Set::Ascii : Set::Romaji;
                used = 2;
            } else if (rest.size() >= 2 && rest[0] == ')' && rest[1] == 'I') {
                g1 = Set::Katakana;
                used = 2;
            } else if (rest.size() >= 2 && rest[0] == '$' && (rest[1] == 'B' || rest[1] == '@')) {
                g0 = Set::Jis0208;
                used = 2;
            } else if (rest.size() >= 3 && rest[0] == '$' && rest[1] == '(' && rest[2] == 'D') {
                g0 = Set::Jis0212;
                used = 3;
            } else if (rest.size() >= 3 && rest[0] == '$' && rest[1] == ')' && (rest[2] == 'C' || rest[2] == 'A')) {
                g1 = rest[2] == 'C' ? Set::Ksc5601 : Set::Gb2312;
                used = 3;
            } else if (rest.size() >= 2 && rest[0] == '-' && latin_by_final(rest[1], g1, latin)) {
                used = 2;
            }
            if (used == 0) {
                // An escape this decoder does not know stays the control
                // character it is; the designations stay as they were.
                out.push_back('\x1B');
                // Advancing a single byte lets the bytes after the lone ESC decode as ordinary
                // text.
                ++i;
            } else {
                i += 1 + used;
            }
            continue;
        }
        if (b < 0x80) {
            // With a JIS set in G0, graphic bytes 0x21 to 0x7E pair up; space, controls and
            // delimiters fall through to the single-byte path below.
            if ((g0 == Set::Jis0208 || g0 == Set::Jis0212) && b >= 0x21 && b <= 0x7E) {
                if (i + 1 < n && static_cast<unsigned char>(bytes[i + 1]) >= 0x21 &&
                    static_cast<unsigned char>(bytes[i + 1]) <= 0x7E) {
                    add_pair(g0, b, static_cast<unsigned char>(bytes[i + 1]));
                    i += 2;
                } else {
                    // A first byte without a valid partner costs one U+FFFD, and the next byte is
                    // tried afresh.
                    flush();
                    append_code_point(out, kReplacement);
                    ++i;
                }
                continue;
            }
            flush();
            // Romaji differs from ASCII only at 0x5C (yen sign) and 0x7E (overline); a 0x5C there
            // still counts as the backslash delimiter below.
            if (g0 == Set::Romaji && b == 0x5C) append_code_point(out, 0x00A5);
            else if (g0 == Set::Romaji && b == 0x7E) append_code_point(out, 0x203E);
            else out.push_back(static_cast<char>(b));
            // Value and component delimiters (and line ends) return to the
            // initial designations.
            if (b == '\\' || b == 0x0D || b == 0x0A || b == 0x0C || b == 0x09 ||
                (person_name && (b == '^' || b == '='))) {
                // Example: in a PN value with ESC $ B text before a caret, the caret returns G0 to
                // the initial set, so the next component has to designate its set again.
                g0 = initial_g0_;
                g1 = initial_g1_;
                latin = single_;
            }
            ++i;
            continue;
        }
        // Korean and Chinese G1 pairs need both bytes at 0xA1 or above; a byte below that, or a
        // lone last byte, becomes one U+FFFD.
        if (g1 == Set::Ksc5601 || g1 == Set::Gb2312) {
            if (i + 1 < n && b >= 0xA1 && static_cast<unsigned char>(bytes[i + 1]) >= 0xA1) {
                add_pair(g1, b, static_cast<unsigned char>(bytes[i + 1]));
                i += 2;
                continue;
            }
            flush();
            append_code_point(out, kReplacement);
            ++i;
            continue;
        }
        flush();
        // The replacement stays unless a branch below finds a code point. This covers high bytes
        // with no set in G1, and Thai bytes 0xDB to 0xDE.
        std::uint32_t cp = kReplacement;
        if (g1 == Set::Latin) {
            // Bytes 0x80 to 0x9F map to the same code points. Without a table, each byte is its
            // own code point; otherwise it indexes the 96-entry upper half, so 0xE9 reads
            // upper[0x49].
            cp = b < 0xA0 || latin.upper == nullptr ? b : latin.upper[b - 0xA0];
        } else if (g1 == Set::Katakana) {
            // Half-width katakana: 0xA1 to 0xDF map in order onto U+FF61 to U+FF9F, so 0xB1 gives
            // U+FF71.
            if (b >= 0xA1 && b <= 0xDF) cp = 0xFF61 + (b - 0xA1);
        } else if (g1 == Set::Thai) {
            // TIS 620: Thai letters at U+0E00 plus the byte's offset from 0xA0.
            if ((b >= 0xA1 && b <= 0xDA) || (b >= 0xDF && b <= 0xFB)) cp = 0x0E00 + (b - 0xA0);
        }
        append_code_point(out, cp);
        ++i;
    }
    // Converts a run still pending at the end of the value.
    flush();
}

}  // namespace quandor

namespace quandor {

// Refills `decoders` and returns, for each record in order, an index into it. Index 0 is the
// file's own decoder; later entries come from (0008,0005) elements inside sequence items.
std::vector<std::uint32_t> record_decoders(const DcmParsedFile& file, std::vector<TextDecoder>& decoders) {
    decoders.clear();
    decoders.push_back(TextDecoder::for_file(file));
    // There is one level per open depth: `decoder` is the index in force there, `parent` is the
    // enclosing index to fall back to at each new item, and `last_key` is the previous tag at this
    // depth.
    struct Level {
        std::int32_t depth;
        std::uint32_t parent;
        std::uint32_t decoder;
        std::uint32_t last_key;
    };
    std::vector<Level> stack{{0, 0, 0, 0}};
    std::vector<std::uint32_t> out(file.elements.size(), 0);
    for (std::size_t i = 0; i < file.elements.size(); ++i) {
        const DcmElementRecord& rec = file.elements[i];
        while (stack.size() > 1 && stack.back().depth > rec.depth) stack.pop_back();
        // Entering a sequence item: it starts with the enclosing decoder and has no earlier tags.
        if (rec.depth > stack.back().depth) {
            const std::uint32_t inherited = stack.back().decoder;
            stack.push_back({rec.depth, inherited, inherited, 0});
        }
        Level& level = stack.back();
        // The tag is packed as group<<16 | element so that tags compare in their usual order;
        // (0010,0010), for example, gives 0x00100010.
        const std::uint32_t key = (std::uint32_t(rec.group) << 16) | rec.element;
        if (level.depth > 0) {
            // Tags rise within an item, so a tag not above the previous one means a new item has
            // begun, which returns to the parent's decoder. Example: an item holds (0008,0005)
            // then (0010,0010); a following (0008,0005), at 0x00080005, is not above 0x00100010,
            // so a second item starts.
            if (key <= level.last_key) level.decoder = level.parent;  // the next item
            level.last_key = key;
            // A nested declaration adds a decoder, which this record and the rest of its item use.
            if (rec.group == 0x0008 && rec.element == 0x0005) {
                decoders.push_back(TextDecoder::from_specific_character_set(rec.value));
                level.decoder = static_cast<std::uint32_t>(decoders.size() - 1);
            }
        }
        out[i] = level.decoder;
    }
    return out;
}

}  // namespace quandor
