// libFuzzer target: the XML and JSON exports of arbitrary files. Besides
// memory errors it traps when a text is not valid UTF-8, when the XML is not
// well-formed (one root element, nested tags that close in order, quoted
// attributes, only known entities, only XML characters) or when the JSON
// does not parse. The checkers are small and strict on purpose: they accept
// the grammar, not just this exporter's habits.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dataset/dataset.h"
#include "export/export.h"
#include "fuzz_support.h"

namespace {

using fuzz_support::check;

// Decodes one UTF-8 sequence at s[i]; returns its code point and advances i,
// or -1 for an ill-formed sequence (overlong, surrogate, beyond U+10FFFF).
long next_code_point(const std::string& s, std::size_t& i) {
    // Precondition: i < s.size(), which every caller keeps. The lead-byte ranges leave out C0, C1
    // and F5 to FF, since those can only start overlong or out-of-range sequences; continuation
    // bytes (80 to BF) also land in the final -1 branch.
    const auto b0 = static_cast<unsigned char>(s[i]);
    int extra;
    long cp;
    if (b0 < 0x80) {
        ++i;
        return b0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        extra = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        extra = 2;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        extra = 3;
        cp = b0 & 0x07;
    } else {
        return -1;
    }
    // This needs extra + 1 bytes from i. For example, a C3 lead as the last byte gives s.size() -
    // i == 1 <= 1, so the sequence is cut short and rejected.
    if (s.size() - i <= static_cast<std::size_t>(extra)) return -1;
    for (int k = 1; k <= extra; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (b & 0x3F);
    }
    // This table holds the smallest code point each length may encode. For example, E0 80 80
    // decodes to 0 < 0x800 and is rejected as overlong. Index 0 is never read, because ASCII
    // returned earlier.
    static const long min_for[] = {0, 0x80, 0x800, 0x10000};
    // Worked examples: F4 90 80 80 gives 0x110000, which is above U+10FFFF, and ED A0 80 gives
    // 0xD800, a surrogate. i moves only on success.
    if (cp < min_for[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    i += static_cast<std::size_t>(extra) + 1;
    return cp;
}

void check_utf8(const std::string& s) {
    // A bad sequence leaves i unmoved, but the check traps first, so the loop cannot spin.
    for (std::size_t i = 0; i < s.size();) check(next_code_point(s, i) >= 0);
}

bool is_xml_char(long cp) {
    // These are the XML Char ranges. Other C0 controls, surrogates, U+FFFE and U+FFFF fail. A -1
    // from next_code_point also fails, so the chars() call doubles as a UTF-8 check.
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
}

// This is a strict one-pass checker over s with cursor i. Each rule is an expect() that traps
// instead of returning false. s is held by reference, so the string must outlive the checker.
struct Xml {
    const std::string& s;
    std::size_t i = 0;

    bool at(const char* text) const { return s.compare(i, std::char_traits<char>::length(text), text) == 0; }
    void expect(bool ok) const { check(ok); }
    void skip_space() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    }
    // Only ASCII letters, '_' and ':' may start a name here.
    static bool name_start(char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
    }
    static bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
    std::string name() {
        // An empty name traps.
        expect(i < s.size() && name_start(s[i]));
        const std::size_t start = i;
        while (i < s.size() && name_char(s[i])) ++i;
        return s.substr(start, i - start);
    }
    // A character or entity reference, with i at '&'.
    void reference() {
        ++i;
        if (i < s.size() && s[i] == '#') {
            ++i;
            const bool hex = i < s.size() && s[i] == 'x';
            if (hex) ++i;
            long cp = 0;
            std::size_t digits = 0;
            while (i < s.size() && s[i] != ';') {
                const char c = s[i++];
                int d = c >= '0' && c <= '9' ? c - '0' : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
                // Digits are capped at 8 to bound cp. Any non-digit, including a hex letter in
                // decimal form, traps. For example, "&#x41;" yields 0x41.
                expect(d >= 0 && ++digits <= 8);
                cp = cp * (hex ? 16 : 10) + d;
            }
            // The reference needs at least one digit, a closing ';' and a legal XML character. So
            // "&#;" traps, and so does "&#0;".
            expect(digits > 0 && i < s.size() && is_xml_char(cp));
            ++i;
            return;
        }
        // Only the five predefined entities are accepted, and each needs its ';'.
        for (const char* e : {"amp;", "lt;", "gt;", "quot;", "apos;"}) {
            if (at(e)) {
                i += std::char_traits<char>::length(e);
                return;
            }
        }
        expect(false);
    }
    // Character data up to the next '<' (or, in an attribute, the quote).
    void chars(char stop) {
        // With stop == 0 (element content) only '<' ends the run. In an attribute the quote ends
        // it too, so a raw '<' in a value stops here and then fails the quote check.
        while (i < s.size() && s[i] != '<' && s[i] != stop) {
            if (s[i] == '&') {
                reference();
                continue;
            }
            // "]]>" is forbidden in content but allowed in attribute values.
            if (stop == 0) expect(!at("]]>"));
            std::size_t j = i;
            // The code point is decoded through the copy j, and i moves past the whole sequence
            // only after the check.
            expect(is_xml_char(next_code_point(s, j)));
            i = j;
        }
    }
    void misc() {  // comments, processing instructions and space outside the root
        while (true) {
            skip_space();
            // Processing instructions and comments outside the root are only scanned for their
            // terminator, not checked inside.
            if (at("<?")) {
                const std::size_t end = s.find("?>", i + 2);
                expect(end != std::string::npos);
                i = end + 2;
            } else if (at("<!--")) {
                const std::size_t end = s.find("-->", i + 4);
                expect(end != std::string::npos);
                i = end + 3;
            } else {
                return;
            }
        }
    }
    void element() {
        // This is the stack of open tag names. The loop ends when the root's close tag empties it,
        // so a second root element is left for document() to reject.
        std::vector<std::string> open;
        do {
            expect(i < s.size() && s[i] == '<');
            ++i;
            if (i < s.size() && s[i] == '/') {
                ++i;
                // A close tag must name the innermost open element. For example, "<a><b></a>"
                // traps.
                expect(!open.empty() && name() == open.back());
                open.pop_back();
                skip_space();
                expect(i < s.size() && s[i] == '>');
                ++i;
            } else if (at("!--")) {
                const std::size_t end = s.find("-->", i + 3);
                expect(end != std::string::npos);
                i = end + 3;
            } else {
                const std::string tag = name();
                std::vector<std::string> attributes;
                while (true) {
                    // i is saved before the spaces are skipped. If no space was skipped, the
                    // attribute touches the tag name or the previous value, as in <a b="1"c="2">,
                    // which traps.
                    const std::size_t before = i;
                    skip_space();
                    expect(i < s.size());
                    if (s[i] == '/' || s[i] == '>') break;
                    expect(i > before);  // attributes are separated by space
                    const std::string attribute = name();
                    // Duplicate attribute names in one tag trap.
                    for (const std::string& seen : attributes) expect(seen != attribute);
                    attributes.push_back(attribute);
                    skip_space();
                    expect(i < s.size() && s[i] == '=');
                    ++i;
                    skip_space();
                    expect(i < s.size() && (s[i] == '"' || s[i] == '\''));
                    const char quote = s[i++];
                    chars(quote);
                    expect(i < s.size() && s[i] == quote);
                    ++i;
                }
                if (s[i] == '/') {
                    ++i;
                    expect(i < s.size() && s[i] == '>');
                    ++i;
                } else {
                    ++i;
                    open.push_back(tag);
                }
            }
            // Text is read only while inside the root; after the root closes, trailing text is
            // left for document().
            if (!open.empty()) chars(0);
        } while (!open.empty());
    }
    void document() {
        misc();
        element();
        misc();
        // Anything after the trailing comments and spaces, such as a second root or stray text,
        // leaves i short of the end.
        expect(i == s.size());
    }
};

struct Json {
    const std::string& s;
    std::size_t i = 0;

    void expect(bool ok) const { check(ok); }
    void space() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    }
    bool digit() const { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
    void string() {
        expect(i < s.size() && s[i] == '"');
        ++i;
        while (true) {
            expect(i < s.size());
            const auto c = static_cast<unsigned char>(s[i]);
            if (c == '"') break;
            expect(c >= 0x20);
            if (c == '\\') {
                ++i;
                expect(i < s.size());
                const char e = s[i];
                if (e == 'u') {
                    for (int k = 1; k <= 4; ++k) {
                        expect(i + k < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + k])));
                    }
                    i += 4;
                } else {
                    expect(std::string("\"\\/bfnrt").find(e) != std::string::npos);
                }
            }
            ++i;
        }
        ++i;
    }
    void number() {
        if (i < s.size() && s[i] == '-') ++i;
        expect(digit());
        // Reading s[i] is safe after digit(). A leading 0 takes no more digits, so in "01" the '1'
        // is left over and fails at the caller.
        if (s[i] == '0') {
            ++i;
        } else {
            while (digit()) ++i;
        }
        if (i < s.size() && s[i] == '.') {
            ++i;
            expect(digit());
            while (digit()) ++i;
        }
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            ++i;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
            expect(digit());
            while (digit()) ++i;
        }
    }
    void value(int depth) {
        // Nesting is capped at 64 levels, which also bounds this recursion.
        expect(depth < 64);
        space();
        expect(i < s.size());
        const char c = s[i];
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++i;
            space();
            if (i < s.size() && s[i] == close) {
                ++i;
                return;
            }
            while (true) {
                if (c == '{') {
                    space();
                    string();
                    space();
                    expect(i < s.size() && s[i] == ':');
                    ++i;
                }
                value(depth + 1);
                space();
                expect(i < s.size());
                // After a comma the loop needs another member. So {"a":1,} fails in string() and
                // [1,] fails in number().
                if (s[i] == ',') {
                    ++i;
                    continue;
                }
                expect(s[i] == close);
                ++i;
                return;
            }
        }
        if (c == '"') return string();
        for (const char* word : {"true", "false", "null"}) {
            // Only the word itself is matched; in "trueX" the X is left for the caller to reject.
            if (s.compare(i, std::char_traits<char>::length(word), word) == 0) {
                i += std::char_traits<char>::length(word);
                return;
            }
        }
        number();
    }
    void document() {
        value(0);
        space();
        expect(i == s.size());
    }
};

}  // namespace

// Inputs the parser refuses are skipped. The XML export must always pass its checks, but the JSON
// export may throw.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Parsed as the exports parse files.
    quandor::DcmParsedFile file;
    try {
        file = quandor::parse_dicom_buffer(data, size, "fuzz", quandor::DcmParseOptions{});
    } catch (const quandor::DcmError&) {
        return 0;
    }
    const std::string xml = quandor::dicom_xml_text(file);
    check_utf8(xml);
    Xml{xml}.document();
    try {
        const std::string json = quandor::dicom_json_text(file);
        check_utf8(json);
        Json{json}.document();
    } catch (const quandor::DcmError& e) {
        // Any other error message, or any other exception type, escapes and stops the run.
        check(std::string(e.what()) == "stod");  // the one documented refusal
    }
    return 0;
}
