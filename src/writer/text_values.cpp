// Values the caller sets arrive as UTF-8 (R's strings). Text elements are
// stored in the file's declared character set, so that they read back as
// given; a file without a declared set is declared UTF-8 when it receives
// non-ASCII text.
#include <algorithm>

#include "charset/charset.h"
#include "dictionary/dictionary.h"
#include "writer/writer.h"

namespace quandor {

namespace {

const DcmElementRecord* top_level_record(const DcmParsedFile& file, std::uint16_t group, std::uint16_t element) {
    for (const DcmElementRecord& r : file.elements) {
        if (r.depth == 0 && r.group == group && r.element == element) return &r;
    }
    return nullptr;
}

}  // namespace

std::string text_for_file(DcmParsedFile& file, std::uint16_t group, std::uint16_t element, const std::string& utf8) {
    if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return utf8;
    }
    std::string vr;
    if (const DcmElementRecord* r = top_level_record(file, group, element)) {
        vr = r->vr;
    } else if (const DcmDictEntry* entry = lookup_dict_tag(group, element)) {
        vr = entry->vr;
    } else {
        vr = "LO";  // what set_element_value gives an element the dictionary does not know
    }
    if (!vr_uses_character_set(vr)) return utf8;
    const DcmElementRecord* declared = top_level_record(file, 0x0008, 0x0005);
    if (declared == nullptr) {
        set_element_value(file, 0x0008, 0x0005, "ISO_IR 192");
        return utf8;
    }
    const std::string set = declared->value;
    std::string out;
    if (!encode_in_set(utf8, set, vr, out)) {
        throw DcmError("Value of " + format_tag(group, element) +
                       " cannot be represented in the file's character set: " + set,
                       ErrorKind::Argument);
    }
    return out;
}

}  // namespace quandor
