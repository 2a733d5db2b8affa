// Edits at every depth of a file parsed with its items kept: elements named
// by path, removal everywhere, and UIDs mapped consistently.
#include <algorithm>
#include <string>
#include <vector>

#include "dictionary/dictionary.h"
#include "dictionary/query.h"
#include "common/uid.h"
#include "writer/writer.h"
#include "writer/writer_internal.h"

namespace quandor {

namespace {

// Item and sequence delimiters are recognised by group FFFE together with the pseudo-VR "na": E000
// opens an item, E00D closes one and E0DD closes a sequence.
bool is_marker(const DcmElementRecord& r, std::uint16_t element) {
    return r.group == 0xFFFE && r.element == element && r.vr == "na";
}

// The sequences and item numbers enclosing each record, kept up to date
// while the records are visited in order.
struct Context {
    // A stack with the outermost sequence first. The item number is 0 until that sequence's first
    // E000 marker is seen, and each later item marker raises it by one.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> levels;  // (sequence tag, item from 1)

    // Call for every record before looking at it; false for markers.
    bool enter(const DcmElementRecord& r) {
        // The item number goes up when the item opens, so a record inside the first item already
        // sees 1.
        if (is_marker(r, 0xE000)) {
            if (!levels.empty()) ++levels.back().second;
            return false;
        }
        // Closing a sequence takes it off the stack. A stray delimiter with nothing open is
        // ignored.
        if (is_marker(r, 0xE0DD)) {
            if (!levels.empty()) levels.pop_back();
            return false;
        }
        // Item-end markers change nothing, because the next E000 or E0DD moves the context on.
        return !is_marker(r, 0xE00D);
    }
    // Call after a record was looked at (and kept).
    void leave(const DcmElementRecord& r) {
        // The push happens only after the sequence record has been judged. The sequence is
        // therefore matched at its enclosing level and its items at the new one. A dropped
        // sequence is never pushed, because its contents are skipped with it.
        if (r.vr == "SQ") levels.emplace_back(tag_key(r.group, r.element), 0);
    }
    // Both the depth and every tag along the path must match. A path item of 0 (written "*")
    // accepts any item. For example, path levels {(S,2)} match records in the second item of a
    // top-level sequence S only.
    bool inside(const DcmElementPath& path) const {
        if (levels.size() != path.levels.size()) return false;
        for (std::size_t i = 0; i < levels.size(); ++i) {
            if (levels[i].first != path.levels[i].first) return false;
            if (path.levels[i].second != 0 && levels[i].second != path.levels[i].second) return false;
        }
        return true;
    }
};

// Keeps records where `drop` says no; a dropped sequence goes with all it holds.
template <class Drop>
void drop_records(DcmParsedFile& file, Drop&& drop) {
    // Compacts the list in place: `out` trails `i` and receives each kept record, then the tail is
    // cut off at the end.
    std::vector<DcmElementRecord>& el = file.elements;
    Context ctx;
    std::size_t out = 0;
    for (std::size_t i = 0; i < el.size();) {
        DcmElementRecord& r = el[i];
        // Markers never reach `drop`, because `enter` returns false for them and the &&
        // short-circuits.
        if (ctx.enter(r) && drop(r, ctx)) {
            // A dropped sequence skips to one past its closing delimiter when items were kept.
            // Otherwise it is only the one record.
            i = r.vr == "SQ" && file.items_kept ? sequence_end(el, i) : i + 1;
            continue;
        }
        if (!(r.group == 0xFFFE && r.vr == "na")) ctx.leave(r);
        // A record is moved only once something before it has been dropped, so an untouched list
        // is not shuffled.
        if (out != i) el[out] = std::move(r);
        ++out;
        ++i;
    }
    el.resize(out);
}

// Builds error-message text: the formatted tag, followed by its keyword when the dictionary knows
// one.
std::string tag_name(std::uint32_t key) {
    const auto group = static_cast<std::uint16_t>(key >> 16);
    const auto element = static_cast<std::uint16_t>(key & 0xFFFF);
    std::string name = format_tag(group, element);
    if (const DcmDictEntry* entry = lookup_dict_tag(group, element)) name += std::string(" ") + entry->keyword;
    return name;
}

}  // namespace

// The same old UID always gets the same new one, and `added` lists each pair in order of first
// sighting. An empty old UID gets a fresh UID that is not stored in the map. It is returned
// through a per-thread string that the next empty call on that thread overwrites.
const std::string& DcmUidMap::renew(const std::string& old) {
    static thread_local std::string fresh;
    if (old.empty()) {
        fresh = generate_dicom_uid("2.25");
        return fresh;
    }
    auto it = map.find(old);
    if (it == map.end()) {
        it = map.emplace(old, generate_dicom_uid("2.25")).first;
        added.emplace_back(old, it->second);
    }
    return it->second;
}

const std::string* DcmUidMap::find(const std::string& old) const {
    const auto it = map.find(old);
    return it == map.end() ? nullptr : &it->second;
}

// Returns false for text with no slash, leaving the caller to read it as a plain tag. Splitting
// keeps empty parts, so "A//B" fails as an unknown tag. Parts alternate tag/item/tag and end on a
// tag, which gives counts of 3, 5, 7 and so on. For example, "S/2/E" gives levels {(S,2)} and key
// E.
bool parse_element_path(const std::string& text, DcmElementPath& path, const char* caller) {
    if (text.find('/') == std::string::npos) return false;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t stop = text.find('/', start);
        parts.push_back(text.substr(start, stop == std::string::npos ? std::string::npos : stop - start));
        if (stop == std::string::npos) break;
        start = stop + 1;
    }
    auto malformed = [&](const std::string& why) {
        throw DcmError(std::string("Invalid element path in ") + caller + ": " + text + " (" + why +
                           "; expected Sequence/item/.../Element, items numbered from 1 or *)",
                       ErrorKind::Argument);
    };
    if (parts.size() < 3 || parts.size() % 2 == 0) malformed("wrong number of parts");
    path.levels.clear();
    for (std::size_t i = 0; i < parts.size(); i += 2) {
        std::uint16_t group = 0;
        std::uint16_t element = 0;
        if (!resolve_tag_text(parts[i], group, element)) malformed("unknown tag or keyword " + parts[i]);
        const std::uint32_t key = tag_key(group, element);
        if (i + 1 == parts.size()) {
            path.key = key;
            break;
        }
        const std::string& item = parts[i + 1];
        std::uint32_t number = 0;
        if (item != "*") {
            // Nine digits at most keeps the number below 10^9, so it always fits in 32 bits.
            if (item.empty() || item.size() > 9 || item.find_first_not_of("0123456789") != std::string::npos) {
                malformed("item " + item + " is not a number");
            }
            number = static_cast<std::uint32_t>(std::stoul(item));
            if (number == 0) malformed("items are numbered from 1");
        }
        path.levels.emplace_back(key, number);
    }
    return true;
}

// A path has at least one level, so top-level records never match. A sequence matched by key is
// removed with everything it holds.
void remove_path(DcmParsedFile& file, const DcmElementPath& path) {
    drop_records(file, [&](const DcmElementRecord& r, const Context& ctx) {
        return tag_key(r.group, r.element) == path.key && ctx.inside(path);
    });
}

// `keys` must be sorted for the binary search. Odd groups are private. When nothing can match, the
// early return saves a full pass.
void remove_everywhere(DcmParsedFile& file, const std::vector<std::uint32_t>& keys, bool private_too) {
    if (keys.empty() && !private_too) return;
    drop_records(file, [&](const DcmElementRecord& r, const Context&) {
        if (private_too && (r.group & 1u)) return true;
        return std::binary_search(keys.begin(), keys.end(), tag_key(r.group, r.element));
    });
}

void set_path_value(DcmParsedFile& file, const DcmElementPath& path, const std::string& utf8) {
    const auto group = static_cast<std::uint16_t>(path.key >> 16);
    const auto element = static_cast<std::uint16_t>(path.key & 0xFFFF);
    // Pixel data, the meta group and delimiters are refused at any depth.
    if ((group == 0x7FE0 && element == 0x0010) || group == 0x0002 || group == 0xFFFE) {
        throw DcmError("Element " + tag_name(path.key) + " cannot be set inside a sequence", ErrorKind::Argument);
    }
    const std::string text = text_for_file(file, group, element, utf8);
    std::vector<DcmElementRecord>& el = file.elements;
    // Items the path names, as the index of their opening marker.
    std::vector<std::size_t> items;
    {
        Context ctx;
        // `enter` runs before the check, so an item's own opening marker is tested with its new
        // item number.
        for (std::size_t i = 0; i < el.size(); ++i) {
            const bool plain = ctx.enter(el[i]);
            if (is_marker(el[i], 0xE000) && ctx.inside(path)) items.push_back(i);
            if (plain) ctx.leave(el[i]);
        }
    }
    // For example, a path that names item 3 of a sequence holding two items.
    if (items.empty()) {
        throw DcmError("No item of the file matches the element path: " + tag_name(path.key) +
                           " could not be set",
                       ErrorKind::Argument);
    }
    const bool signed_pixels = has_signed_pixels(file);
    // New records with the index they go before, merged in one pass at the
    // end: inserting one at a time would cost the whole list per item.
    std::vector<std::pair<std::size_t, DcmElementRecord>> inserts;
    for (const std::size_t open : items) {
        // The records of an item carry the same depth as its opening marker. A shallower record,
        // or a marker at that depth, ends the item.
        const std::int32_t depth = el[open].depth;
        std::size_t at = open + 1;
        bool done = false;
        while (at < el.size()) {
            DcmElementRecord& r = el[at];
            if (r.depth < depth || (r.depth == depth && r.group == 0xFFFE && r.vr == "na")) break;
            // Records within an item are in ascending tag order. The scan stops at the first tag
            // at or past the key: an equal tag is overwritten, and any other tag is where the new
            // record goes.
            if (r.depth == depth && tag_key(r.group, r.element) >= path.key) {
                if (tag_key(r.group, r.element) == path.key) {
                    if (r.vr == "SQ") throw DcmError("Element " + tag_name(path.key) + " is a sequence and cannot be set", ErrorKind::Argument);
                    const char* mapped = standard_vr_for_pseudo(r.vr, signed_pixels);
                    check_value_fits_vr(group, element, mapped ? std::string(mapped) : r.vr, text);
                    r.value = text;
                    r.raw_value.clear();
                    done = true;
                }
                break;
            }
            // Nested sequences are stepped over whole, so their contents are never taken for this
            // item's elements.
            at = r.vr == "SQ" ? sequence_end(el, at) : at + 1;
        }
        if (done) continue;
        // With no existing element, a dictionary-based record is made and placed at the depth and
        // path index of the item's marker.
        DcmElementRecord rec = dictionary_record(group, element);
        if (rec.vr == "SQ") throw DcmError("Element " + tag_name(path.key) + " is a sequence and cannot be set", ErrorKind::Argument);
        const char* mapped = standard_vr_for_pseudo(rec.vr, signed_pixels);
        check_value_fits_vr(group, element, mapped ? std::string(mapped) : rec.vr, text);
        rec.value = text;
        rec.depth = depth;
        rec.path_index = el[open].path_index;
        inserts.emplace_back(at, std::move(rec));
    }
    if (inserts.empty()) return;
    // Items are visited in file order, so positions ascend.
    std::vector<DcmElementRecord> merged;
    merged.reserve(el.size() + inserts.size());
    std::size_t next = 0;
    // `i` runs to el.size() inclusive, so inserts that belong after the last record are still
    // placed. Each item contributes at most one insert, and they are ordered by position.
    for (std::size_t i = 0; i <= el.size(); ++i) {
        while (next < inserts.size() && inserts[next].first == i) merged.push_back(std::move(inserts[next++].second));
        if (i < el.size()) merged.push_back(std::move(el[i]));
    }
    el = std::move(merged);
}

namespace {

// UIDs are padded with NUL (or, wrongly, spaces) to even length.
void trim_uid_padding(std::string& uid) {
    while (!uid.empty() && (uid.back() == '\0' || uid.back() == ' ')) uid.pop_back();
}

// Each backslash-separated UID of `value` through `map_one`; true when any changed.
template <class F>
bool map_pieces(std::string& value, F&& map_one) {
    // Each piece is trimmed of padding and kept unless `map_one` returns a replacement. The value
    // is rewritten only when some piece changed, so an untouched value keeps its padding.
    std::string out;
    bool changed = false;
    std::size_t start = 0;
    while (true) {
        const std::size_t stop = value.find('\\', start);
        std::string piece = value.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
        trim_uid_padding(piece);
        const std::string* mapped = map_one(piece);
        if (mapped) changed = true;
        out += mapped ? *mapped : piece;
        if (stop == std::string::npos) break;
        out += '\\';
        start = stop + 1;
    }
    if (changed) value = std::move(out);
    return changed;
}

// Only for these keys are new mappings created. Other UI elements, such as class UIDs, change only
// when their value was already mapped.
bool is_reference_uid(std::uint32_t key) {
    switch (key) {
        case 0x00080018u:  // SOP Instance UID
        case 0x00081155u:  // Referenced SOP Instance UID
        case 0x0020000Du:  // Study Instance UID
        case 0x0020000Eu:  // Series Instance UID
        case 0x00020003u:  // Media Storage SOP Instance UID
        case 0x00041511u:  // Referenced SOP Instance UID in File
            return true;
        default:
            return false;
    }
}

}  // namespace

void map_uid_record(DcmElementRecord& r, DcmUidMap& uids, bool create) {
    // When raw bytes are present they are preferred over the text. Empty pieces are left alone, so
    // they never get a fresh UID.
    std::string value = r.raw_value.empty() ? r.value : std::string(r.raw_value.begin(), r.raw_value.end());
    const bool changed = map_pieces(value, [&](const std::string& piece) -> const std::string* {
        if (piece.empty()) return nullptr;
        return create ? &uids.renew(piece) : uids.find(piece);
    });
    if (!changed) return;
    r.value = std::move(value);
    r.raw_value.clear();
}

void regenerate_uids(DcmParsedFile& file, DcmUidMap& uids) {
    // The instance, study and series get new UIDs (also when absent).
    for (const std::uint32_t key : {0x00080018u, 0x0020000Du, 0x0020000Eu}) {
        const auto group = static_cast<std::uint16_t>(key >> 16);
        const auto element = static_cast<std::uint16_t>(key & 0xFFFF);
        if (DcmElementRecord* r = written_top_level(file, group, element)) {
            // Trimming the old value first makes padded and unpadded copies of one UID map to the
            // same new UID.
            std::string old = r->raw_value.empty() ? r->value : std::string(r->raw_value.begin(), r->raw_value.end());
            trim_uid_padding(old);
            r->value = uids.renew(old);
            r->raw_value.clear();
        } else {
            // An absent element gets a fresh UID that no reference can point to.
            set_element_value(file, group, element, uids.renew(""));
        }
        if (key == 0x00080018u) {
            // The meta copy names the same object: the one just renewed, also
            // when the file repeats the element.
            const DcmElementRecord* sop = written_top_level(file, 0x0008, 0x0018);
            set_element_value(file, 0x0002, 0x0003, sop ? sop->value : std::string());
        }
    }
    // Without kept items, only the top-level identifiers were changed.
    if (!file.items_kept) return;
    // References anywhere follow: the same old UID becomes the same new one.
    for (DcmElementRecord& r : file.elements) {
        const std::uint32_t key = tag_key(r.group, r.element);
        if (r.vr != "UI") continue;
        if (r.depth == 0 && (key == 0x00080018u || key == 0x0020000Du || key == 0x0020000Eu || key == 0x00020003u)) {
            continue;  // the ones just set
        }
        // The three identifiers were renewed above, so references to them anywhere in the file
        // follow. Nested instance references create mappings even for UIDs first seen here.
        map_uid_record(r, uids, is_reference_uid(key));
    }
}

}  // namespace quandor
