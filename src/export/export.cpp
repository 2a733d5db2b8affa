// XML and JSON texts of a file's top-level elements.
#include "export/export.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dataset/depths.h"

namespace quandor {

namespace {

void append_tag_hex(std::string& out, std::uint16_t group, std::uint16_t element) {
    static const char kHex[] = "0123456789ABCDEF";
    const std::uint32_t tag = (std::uint32_t(group) << 16) | element;
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(tag >> shift) & 0xF]);
}

// Calls f(piece) for each backslash-separated piece of a non-empty text;
// a backslash at the very end adds no piece.
template <class F>
void for_each_piece(std::string_view text, F&& f) {
    std::size_t start = 0;
    while (true) {
        const std::size_t cut = text.find('\\', start);
        if (cut == std::string_view::npos) {
            f(text.substr(start));
            return;
        }
        f(text.substr(start, cut - start));
        start = cut + 1;
        if (start == text.size()) return;
    }
}

bool is_pixel_data(const DcmElementRecord& rec) { return rec.group == 0x7FE0 && rec.element == 0x0010; }

// Output size guess so the text grows once: the texts plus the fixed markup.
std::size_t estimated_size(const DcmParsedFile& file, std::size_t per_element) {
    std::size_t total = 128;
    for (const DcmElementRecord& rec : file.elements) {
        if (rec.depth == 0) total += rec.value.size() + rec.keyword.size() + per_element;
    }
    return total;
}

}  // namespace

namespace {

// Bytes the XML table changes: markup characters, control bytes, and 0xEF,
// which may start U+FFFE or U+FFFF.
inline bool xml_special(unsigned char b) {
    return b < 0x20 || b == '&' || b == '<' || b == '>' || b == '"' || b == '\'' || b == 0xEF;
}

inline bool json_special(unsigned char b) { return b < 0x20 || b == '"' || b == '\\'; }

}  // namespace

void append_xml_escaped(std::string& out, std::string_view text) {
    const std::size_t n = text.size();
    std::size_t run = 0;  // start of the bytes copied unchanged
    for (std::size_t i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (!xml_special(b)) continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (b) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            case '\t':
            case '\n': out.push_back(static_cast<char>(b)); break;
            case 0xEF:
                // U+FFFE and U+FFFF are valid UTF-8 but not XML characters.
                if (n - i >= 3 && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
                    (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
                    i += 2;
                    run = i + 1;
                } else {
                    run = i;  // an ordinary lead byte: copied with the run
                }
                break;
            default: break;  // XML 1.0 has no other control characters
        }
    }
    out.append(text.data() + run, n - run);
}

void append_json_escaped(std::string& out, std::string_view text) {
    const std::size_t n = text.size();
    std::size_t run = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (!json_special(b)) continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (b) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: break;  // other control bytes are dropped
        }
    }
    out.append(text.data() + run, n - run);
}

namespace {

// A JSON integer as written: optional minus, then 0 or digits without a leading zero.
bool is_json_integer(std::string_view t) {
    std::size_t i = t.size() > 0 && t[0] == '-' ? 1 : 0;
    if (i == t.size()) return false;
    if (t[i] == '0') return t.size() == i + 1;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
    }
    return true;
}

}  // namespace

void append_json_number(std::string& out, std::string_view piece) {
    // Integers are copied digit for digit (a UL of 4000000001 stays exact);
    // reals are read locale-free and written in their shortest exact form.
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    if (is_json_integer(piece)) {
        out.append(piece.data(), piece.size());
        return;
    }
    // As strtod would: the number at the start counts, the rest is ignored.
    double v = 0;
    std::size_t used = 0;
    if (!parse_real(piece, v, &used)) throw DcmError("stod");
    const std::string_view number = piece.substr(0, used);
    if (is_json_integer(number)) {
        out.append(number.data(), number.size());
        return;
    }
    if (std::isnan(v)) {
        out += "\"NaN\"";
    } else if (std::isinf(v)) {
        out += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    } else {
        append_shortest(out, v);
    }
}

// Export text. Under the ISO 8859 sets (and UTF-8, or none) valid UTF-8 is
// kept as stored, else decoded through the tables, as always. The multi-byte
// and ISO 2022 sets always go through the full decoder: their escapes are
// valid UTF-8 bytes too.
static std::string_view export_text(const std::string& text, DcmCharset charset, const TextDecoder& decoder,
                                    const std::string& vr, std::string& scratch) {
    if (!decoder.beyond_single_byte_tables()) return as_utf8(text, charset, scratch);
    scratch.clear();
    decoder.append_utf8(scratch, vr, text);
    return scratch;
}

std::string dicom_xml_text(const DcmParsedFile& file) {
    const DcmCharset charset = charset_of_file(file);
    const TextDecoder decoder = TextDecoder::for_file(file);
    std::string out;
    out.reserve(estimated_size(file, 96));
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<NativeDicomModel xml:space=\"preserve\">\n";
    std::string scratch;
    for (const DcmElementRecord& rec : file.elements) {
        if (rec.depth >= 1 || is_pixel_data(rec)) continue;
        out += "  <DicomAttribute tag=\"";
        append_tag_hex(out, rec.group, rec.element);
        out += "\" vr=\"";
        // The VR the value was rendered by: a pseudo code or a known tag
        // stored as UN is named by what its value holds.
        append_xml_escaped(out, as_utf8(value_vr(rec, file), charset, scratch));
        out += "\" keyword=\"";
        append_xml_escaped(out, as_utf8(rec.keyword, charset, scratch));
        out += "\">\n";
        if (!rec.value.empty() && rec.vr != "SQ") {
            std::size_t number = 0;
            for_each_piece(export_text(rec.value, charset, decoder, rec.vr, scratch), [&](std::string_view piece) {
                out += "    <Value number=\"";
                out += std::to_string(++number);
                out += "\">";
                append_xml_escaped(out, piece);
                out += "</Value>\n";
            });
        }
        out += "  </DicomAttribute>\n";
    }
    out += "</NativeDicomModel>\n";
    return out;
}

std::string dicom_json_text(const DcmParsedFile& file) {
    const DcmCharset charset = charset_of_file(file);
    const TextDecoder decoder = TextDecoder::for_file(file);
    std::string out;
    out.reserve(estimated_size(file, 48));
    out += "{\n";
    std::string scratch;
    bool first = true;
    for (const DcmElementRecord& rec : file.elements) {
        if (rec.depth >= 1 || is_pixel_data(rec) || rec.element == 0x0000) continue;
        if (!first) out += ",\n";
        first = false;
        out += "  \"";
        append_tag_hex(out, rec.group, rec.element);
        out += "\": {\n    \"vr\": \"";
        const std::string vr = value_vr(rec, file);
        append_json_escaped(out, as_utf8(vr, charset, scratch));
        out += "\"";
        if (rec.value.empty() || rec.vr == "SQ") {
            out += "\n";
        } else {
            out += ",\n    \"Value\": [";
            const bool numeric = vr_is_number_text(vr);
            bool first_value = true;
            for_each_piece(export_text(rec.value, charset, decoder, rec.vr, scratch), [&](std::string_view piece) {
                if (!first_value) out += ", ";
                first_value = false;
                if (numeric) {
                    append_json_number(out, piece);
                } else {
                    out += "\"";
                    append_json_escaped(out, piece);
                    out += "\"";
                }
            });
            out += "]\n";
        }
        out += "  }";
    }
    out += "\n}\n";
    return out;
}

// Only top-level records are exported, so defined-length sequences are not
// descended (max_depth 0): the elements listed are exactly those of the
// top-level header table, nested values cost nothing, and nothing inside such
// a sequence (a transfer syntax in an item, nesting past the reader's limit)
// can change how the elements after it are read or end the walk before them.
DcmParsedFile parse_export_file(const std::string& path) { return parse_dicom_file(path, true, kExportDepth); }

std::string export_dicom_xml(const std::string& path) { return dicom_xml_text(parse_export_file(path)); }

std::string export_dicom_json(const std::string& path) { return dicom_json_text(parse_export_file(path)); }

}  // namespace quandor
