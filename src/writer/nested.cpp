// Sequences re-encoded with everything nested in them, from a file parsed
// with its item structure (DcmParseOptions::keep_items).
#include <string>
#include <vector>

#include "dictionary/dictionary.h"
#include "writer/writer.h"
#include "writer/writer_internal.h"

namespace quandor {

namespace {

constexpr std::uint32_t kUndefined = 0xFFFFFFFFu;

// One open sequence or item: where its length field is and whether it keeps
// an undefined length (then closed by a delimiter) or gets its defined one.
struct Open {
    std::size_t length_at;
    bool item;
    bool undefined;
};

void put_header(std::vector<std::uint8_t>& out, std::uint16_t group, std::uint16_t element) {
    put_u16(out, group);
    put_u16(out, element);
}

void patch_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Ends an open level: a delimiter for an undefined length, else the length
// of what was written since its header.
void close(std::vector<std::uint8_t>& out, const Open& o) {
    if (o.undefined) {
        patch_u32(out, o.length_at, kUndefined);
        put_header(out, 0xFFFE, o.item ? 0xE00D : 0xE0DD);
        put_u32(out, 0);
        return;
    }
    const std::size_t length = out.size() - (o.length_at + 4);
    if (length > kMaxLongValueLength) {
        throw DcmError(std::string(o.item ? "Item" : "Sequence") + " too long to write with a defined length (" +
                       std::to_string(length) + " bytes)");
    }
    patch_u32(out, o.length_at, static_cast<std::uint32_t>(length));
}

bool is_marker(const DcmElementRecord& r, std::uint16_t element) {
    return r.group == 0xFFFE && r.element == element && r.vr == "na";
}

}  // namespace

std::size_t sequence_end(const std::vector<DcmElementRecord>& elements, std::size_t index) {
    const std::int32_t inner = elements[index].depth + 1;
    for (std::size_t i = index + 1; i < elements.size(); ++i) {
        const DcmElementRecord& r = elements[i];
        if (r.depth < inner) return i;  // not closed (never in a complete walk)
        if (r.depth == inner && is_marker(r, 0xE0DD)) return i + 1;
    }
    return elements.size();
}

void append_sequence(std::vector<std::uint8_t>& out, const DcmParsedFile& file, const DcmElementRecord& sq,
                     bool signed_pixels) {
    const std::vector<DcmElementRecord>& el = file.elements;
    if (el.empty() || &sq < el.data() || &sq >= el.data() + el.size()) {
        throw DcmError("Sequence " + format_tag(sq.group, sq.element) + " is not part of the file written");
    }
    const std::size_t first = static_cast<std::size_t>(&sq - el.data());
    const std::size_t last = sequence_end(el, first);
    // Sequences always get undefined or defined lengths as the input had them;
    // levels are closed as the markers say, whatever the records between.
    std::vector<Open> open;
    open.reserve(8);
    for (std::size_t i = first; i < last; ++i) {
        const DcmElementRecord& r = el[i];
        if (r.vr == "SQ") {
            // An element at sequence level outside any item is given one.
            if (!open.empty() && !open.back().item) {
                put_header(out, 0xFFFE, 0xE000);
                open.push_back(Open{out.size(), true, true});
                put_u32(out, 0);
            }
            put_header(out, r.group, r.element);
            out.push_back('S');
            out.push_back('Q');
            put_u16(out, 0);
            // Undefined or defined is known at the closing marker; patched then.
            open.push_back(Open{out.size(), false, false});
            put_u32(out, 0);
            continue;
        }
        if (is_marker(r, 0xE000)) {
            if (!open.empty() && open.back().item) {  // the item given above
                close(out, open.back());
                open.pop_back();
            }
            put_header(out, 0xFFFE, 0xE000);
            open.push_back(Open{out.size(), true, r.length == kUndefined});
            put_u32(out, 0);
            continue;
        }
        if (is_marker(r, 0xE00D) && (open.empty() || !open.back().item)) {
            // The end of an item that held another item header: that inner
            // item was written as the next item, which closed this one.
            continue;
        }
        if (is_marker(r, 0xE00D) || is_marker(r, 0xE0DD)) {
            const bool item = r.element == 0xE00D;
            // Close what is open down to the level this marker ends.
            while (!open.empty() && open.back().item != item) {
                close(out, open.back());
                open.pop_back();
            }
            if (open.empty()) break;
            Open o = open.back();
            open.pop_back();
            if (!item) o.undefined = r.length == kUndefined;
            close(out, o);
            if (open.empty()) break;  // the sequence asked for is complete
            continue;
        }
        // Group lengths would be stale once the items are re-encoded.
        if (r.element == 0x0000 || r.vr == "na") continue;
        if (!open.empty() && !open.back().item) {
            put_header(out, 0xFFFE, 0xE000);
            open.push_back(Open{out.size(), true, true});
            put_u32(out, 0);
        }
        append_record(out, r, signed_pixels, file);
    }
    while (!open.empty()) {
        close(out, open.back());
        open.pop_back();
    }
}

}  // namespace quandor
