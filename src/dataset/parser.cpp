// The dataset parser: one pass over the bytes, one record per element,
// descending into sequences. Malformed content ends the walk, and the file
// record says where and why (DcmParsedFile::complete).
#include <algorithm>
#include <cstring>

#include "dataset/dataset.h"
#include "dictionary/dictionary.h"

namespace quandor {

namespace {

constexpr std::uint32_t kUndefinedLength = 0xFFFFFFFFu;

inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
inline std::uint16_t swap16(std::uint16_t v) { return static_cast<std::uint16_t>((v >> 8) | (v << 8)); }
inline std::uint32_t swap32(std::uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

// Bounded "start + length, cut to limit" without overflow.
inline std::size_t clamp_end(std::size_t start, std::uint64_t length, std::size_t limit) {
    return length > limit - start ? limit : start + static_cast<std::size_t>(length);
}

// One level of the walk: the top level, a sequence's contents or an item.
struct Frame {
    std::size_t end;      // the level's bytes end here (its defined length, or its parent's end)
    std::int32_t depth;   // depth of the records read at this level
    std::uint32_t path;   // path index of those records
    bool defined;         // defined length: the walk resumes at `end` when the level ends
    bool record;          // depth within max_depth: records are created
    std::uint8_t kind;    // kTop, kSequence or kItem
    std::uint32_t declared;  // the sequence's declared length (markers)
};

constexpr std::uint8_t kTop = 0;
constexpr std::uint8_t kSequence = 1;
constexpr std::uint8_t kItem = 2;

struct Walker {
    const std::uint8_t* buf;
    std::size_t size;
    DcmParsedFile& file;
    const DcmParseOptions& options;
    std::size_t fragments_handed_over = 0;  // fragments given to options.on_fragment

    std::uint16_t rd16(std::size_t at, bool big) const {
        std::uint16_t v = le16(buf + at);
        return big ? swap16(v) : v;
    }
    std::uint32_t rd32(std::size_t at, bool big) const {
        std::uint32_t v = le32(buf + at);
        return big ? swap32(v) : v;
    }

    // Notes the first place where the walk could not go on as the bytes say.
    void stop(std::size_t at, const char* reason) {
        if (!file.complete) return;
        file.complete = false;
        file.stop_offset = at;
        file.stop_reason = reason;
    }

    void walk(std::size_t& pos, std::size_t end, std::int32_t depth);
    // An item structure record (DcmParseOptions::keep_items).
    void marker(std::uint16_t element, std::uint32_t length, std::int32_t depth, std::uint32_t path) {
        DcmElementRecord rec;
        rec.group = 0xFFFE;
        rec.element = element;
        rec.vr = "na";
        rec.length = length;
        rec.depth = depth;
        rec.path_index = path;
        file.elements.push_back(std::move(rec));
    }
    bool wanted(std::uint16_t group, std::uint16_t element, std::int32_t depth) const {
        if (options.only_tags == nullptr || depth != 0 || (group == 0x0002 && element == 0x0010)) return true;
        return std::binary_search(options.only_tags->begin(), options.only_tags->end(),
                                  (std::uint32_t(group) << 16) | element);
    }
    // Returns false when the walk must end.
    bool pixel_data(std::size_t& pos, std::size_t end, std::uint32_t length, DcmElementRecord& rec);
};

void fill_names(DcmElementRecord& rec, const DcmDictEntry* entry, const char* name, const char* keyword) {
    if (entry) {
        rec.name = entry->name;
        rec.keyword = entry->keyword;
        rec.vm = entry->vm;
    } else {
        rec.name = name;
        rec.keyword = keyword;
        rec.vm = "1";
    }
}

inline bool is_pseudo_or_un(const std::string& vr) {
    return vr.size() == 2 && ((vr[0] >= 'a' && vr[0] <= 'z') || (vr[0] == 'U' && vr[1] == 'N'));
}

bool Walker::pixel_data(std::size_t& pos, std::size_t end, std::uint32_t length, DcmElementRecord& rec) {
    if (options.stop_at_pixel_data) {
        rec.length = length;
        rec.value = "[Pixel Data]";
        // Checking the declared size costs nothing and tells a truncated
        // image apart before anyone reads its pixels.
        if (length != kUndefinedLength && length > end - pos) stop(pos, "pixel data runs past the end of the file");
        file.elements.push_back(std::move(rec));
        return false;  // at the top level nothing after the pixel data is read
    }
    if (length == kUndefinedLength) {
        file.encapsulated = true;
        bool first = true;
        bool closed = false;
        std::size_t items_start = pos;  // first item after the offset table
        while (end - pos >= 8) {
            const std::uint16_t ig = rd16(pos, file.big_endian);
            const std::uint16_t ie = rd16(pos + 2, file.big_endian);
            const std::uint32_t il = rd32(pos + 4, file.big_endian);
            if (ig != 0xFFFE || ie != 0xE000) {
                if (ig == 0xFFFE && ie == 0xE0DD) closed = true;
                else stop(pos, "malformed item in the encapsulated pixel data");
                pos += 8;
                break;
            }
            pos += 8;
            if (il > end - pos) stop(pos, "pixel data fragment runs past the end of the file");
            const std::size_t n = std::min<std::uint64_t>(il, end - pos);
            if (first) {
                if (options.on_fragment) {
                    if (options.on_offset_table) options.on_offset_table(buf + pos, n);
                } else {
                    file.offset_table.assign(buf + pos, buf + pos + n);
                }
                items_start = pos + n;
            } else if (n > 0) {
                if (options.on_fragment) {
                    options.on_fragment(buf + pos, n);
                    ++fragments_handed_over;
                } else {
                    file.fragments.emplace_back(buf + pos, buf + pos + n);
                    file.fragment_offsets.push_back(pos - 8 - items_start);
                }
            }
            first = false;
            pos += n;
        }
        if (!closed) stop(pos, "file ends inside the encapsulated pixel data");
        rec.length = static_cast<std::uint32_t>(file.fragments.size() + fragments_handed_over);
        rec.value = "[Encapsulated Pixel Data]";
    } else {
        if (length > end - pos) stop(pos, "pixel data runs past the end of the file");
        const std::size_t n = std::min<std::uint64_t>(length, end - pos);
        if (options.on_native_pixels) options.on_native_pixels(buf + pos, n);
        else file.pixel_data.assign(buf + pos, buf + pos + n);
        pos += n;
        rec.length = static_cast<std::uint32_t>(n);
        rec.value = "[Pixel Data]";
    }
    file.elements.push_back(std::move(rec));
    return true;
}

// The walk keeps its levels in a vector instead of the call stack: nesting
// costs a few bytes of heap per level, never stack, whatever the file holds.
void Walker::walk(std::size_t& pos, std::size_t top_end, std::int32_t top_depth) {
    // 128 sequences with an item each, plus the top level and stray items.
    constexpr std::size_t kMaxFrames = 2 * static_cast<std::size_t>(kMaxSequenceNesting) + 2;
    std::vector<Frame> stack;
    stack.reserve(16);
    stack.push_back(
        Frame{top_end, top_depth, 0, true, top_depth <= options.max_depth || top_depth == 0, kTop, 0});
    const bool markers = options.keep_items;
    if (markers) file.items_kept = true;
    std::string vr;
    vr.reserve(2);

    // Leaves the current level; a defined-length level resumes after its end.
    auto leave = [&]() {
        const Frame done = stack.back();
        stack.pop_back();
        if (markers && done.record && done.kind != kTop) {
            if (done.kind == kItem) marker(0xE00D, 0, done.depth, done.path);
            else marker(0xE0DD, done.declared, done.depth, done.path);
        }
        if (done.defined && !stack.empty()) pos = done.end;
    };

    while (!stack.empty()) {
        const Frame f = stack.back();
        const std::size_t end = f.end;
        // A defined length bounds everything inside it: nothing read at this
        // level runs past `end`, so a level above never jumps back over bytes
        // already walked, and lengths that overlap in a hostile file cannot
        // make the walk revisit the same bytes. `end` never exceeds the
        // buffer, so this keeps 8 bytes in reach.
        if (end < 8 || pos > end - 8) {
            if (end == size) {
                // Zero bytes after the last element are padding, not a cut header.
                if (pos < end && std::any_of(buf + pos, buf + end, [](std::uint8_t b) { return b != 0; })) {
                    stop(pos, "element header cut short by the end of the file");
                } else if (stack.size() > 1 && !f.defined) {
                    stop(pos, "file ends inside a sequence or item");
                }
            }
            leave();
            continue;
        }
        if (options.bytes_lost != nullptr && options.bytes_lost->load(std::memory_order_relaxed)) {
            stop(pos, "file truncated while being read");
            return;
        }
        const std::size_t start = pos;
        const std::uint16_t raw_group = le16(buf + pos);
        const bool meta = raw_group == 0x0002;
        const bool big = !meta && file.big_endian;
        std::uint16_t group = raw_group;
        std::uint16_t element = le16(buf + pos + 2);
        if (big) {
            group = swap16(group);
            element = swap16(element);
        }
        pos += 4;

        if (!meta && group == 0xFFFE && (element == 0xE000 || element == 0xE00D || element == 0xE0DD)) {
            const std::uint32_t item_length = rd32(start + 4, big);
            pos = start + 8;
            if (element != 0xE000) {
                // A delimiter ends this level; at the top level it has nothing to end.
                if (stack.size() == 1) {
                    stop(start, "delimiter outside any sequence");
                    stack.clear();
                    return;
                }
                leave();
                continue;
            }
            if (stack.size() >= kMaxFrames) {
                stop(start, "items nested too deeply");
                return;
            }
            if (markers && f.record) marker(0xE000, item_length, f.depth, f.path);
            if (item_length == kUndefinedLength) {
                stack.push_back(Frame{end, f.depth, f.path, false, f.record, kItem, 0});
            } else {
                if (item_length > end - pos && end == size) stop(pos, "item length runs past the end of the file");
                stack.push_back(Frame{clamp_end(pos, item_length, end), f.depth, f.path, true, f.record, kItem, 0});
            }
            continue;
        }

        // The dictionary gives the names, and the VR of implicit elements.
        const bool explicit_vr = (meta || file.explicit_vr) && is_known_vr_code(reinterpret_cast<const char*>(buf + pos));
        const DcmDictEntry* entry = options.names || !explicit_vr ? lookup_dict_tag(group, element) : nullptr;

        std::uint32_t length;
        if (explicit_vr) {
            vr.assign(reinterpret_cast<const char*>(buf + pos), 2);
            pos += 2;
            if (vr_has_long_length(vr)) {
                if (end - pos < 6) {
                    // Inside a defined length the walk resumes at its end,
                    // so only a cut by the end of the file loses anything.
                    if (end == size) stop(start, "element header cut short by the end of the file");
                    leave();
                    continue;
                }
                length = rd32(pos + 2, big);
                pos += 6;
            } else {
                length = rd16(pos, big);
                pos += 2;
            }
        } else {
            // Implicit, or an explicit file whose VR bytes are not a code:
            // encodings may be mixed element by element.
            vr = entry ? entry->vr : (element == 0x0000 ? "UL" : "UN");
            length = rd32(pos, big);
            pos += 4;
        }

        if (group == 0x7FE0 && element == 0x0010 && f.depth == 0) {
            DcmElementRecord rec;
            rec.group = group;
            rec.element = element;
            rec.vr = vr;
            if (options.names) fill_names(rec, entry, "Pixel Data", "PixelData");
            rec.depth = 0;
            rec.path_index = f.path;
            if (!pixel_data(pos, end, length, rec)) return;
            continue;
        }

        if (vr == "SQ" || length == kUndefinedLength) {
            // An explicit OB or OW of undefined length is encapsulated data
            // (an icon's compressed pixels, say): fragments, not items of
            // elements. Readers walk it as a sequence and show what they
            // can; a writer would write those items back as elements and
            // lose the fragments, so its walk ends here and the write is
            // refused.
            if (markers && explicit_vr && (vr == "OB" || vr == "OW")) {
                stop(start, "encapsulated data other than the top-level pixel data cannot be rewritten");
                return;
            }
            if (f.record && wanted(group, element, f.depth)) {
                DcmElementRecord rec;
                rec.group = group;
                rec.element = element;
                rec.vr = "SQ";
                rec.length = length == kUndefinedLength ? 0 : length;
                if (options.names) fill_names(rec, entry, "Sequence", "Sequence");
                rec.value = "[Sequence]";
                rec.depth = f.depth;
                rec.path_index = f.path;
                file.elements.push_back(std::move(rec));
            }
            const std::int32_t inner_depth = f.depth + 1;
            const bool inner_record = f.record && inner_depth <= options.max_depth;
            std::size_t seq_end = end;
            if (length != kUndefinedLength) {
                if (length > end - pos && end == size) stop(pos, "sequence length runs past the end of the file");
                seq_end = clamp_end(pos, length, end);
                // Contents that would create no record need no walk.
                if (length == 0 || !inner_record) {
                    if (markers && inner_record) {
                        // An empty sequence still closes, so a writer sees it whole.
                        file.sequence_nodes.push_back(DcmPathNode{f.path, group, element});
                        marker(0xE0DD, length, inner_depth, static_cast<std::uint32_t>(file.sequence_nodes.size()));
                    }
                    pos = seq_end;
                    continue;
                }
            }
            if (inner_depth > kMaxSequenceNesting || stack.size() >= kMaxFrames) {
                stop(start, "sequences nested more than 128 levels deep");
                return;
            }
            std::uint32_t inner_path = 0;
            if (inner_record) {
                file.sequence_nodes.push_back(DcmPathNode{f.path, group, element});
                inner_path = static_cast<std::uint32_t>(file.sequence_nodes.size());
            }
            stack.push_back(
                Frame{seq_end, inner_depth, inner_path, length != kUndefinedLength, inner_record, kSequence, length});
            continue;
        }

        if (length > end - pos) {
            if (end == size) stop(start, "value runs past the end of the file");
            leave();
            continue;
        }
        const std::uint8_t* value = buf + pos;
        if (f.depth == 0 && group == 0x0028 && length >= 2 && (element == 0x0100 || element == 0x0103)) {
            const int v = rd16(pos, big);
            if (element == 0x0100) file.bits_allocated = v;
            else file.pixel_representation = v;
        }
        pos += length;
        if (!f.record || !wanted(group, element, f.depth)) continue;

        DcmElementRecord rec;
        rec.group = group;
        rec.element = element;
        rec.vr = vr;
        rec.length = length;
        if (!options.names) {
            // The caller reads values only.
        } else if (entry) {
            fill_names(rec, entry, "", "");
        } else if (element == 0x0000) {
            fill_names(rec, nullptr, "Group Length", "GroupLength");
        } else if (group & 1u) {
            fill_names(rec, nullptr, "Private Tag", "PrivateTag");
        } else {
            fill_names(rec, nullptr, "Unknown Tag & Data", "UnknownTag");
        }
        if (is_pseudo_or_un(vr)) {
            rec.value = render_value(value_vr(vr, group, element, file.pixel_representation, file.bits_allocated),
                                     value, length, big);
        } else {
            rec.value = render_value(vr, value, length, big);
        }
        if (length <= options.raw_value_limit || options.keep_all_raw || (group == 0x0042 && element == 0x0011)) {
            rec.raw_value.assign(value, value + length);
        }
        rec.depth = f.depth;
        rec.path_index = f.path;
        // Only the file meta group's own Transfer Syntax UID sets the encoding:
        // a copy nested in a sequence item (an embedded object's meta) must
        // not re-read the rest of the file in another encoding.
        if (group == 0x0002 && element == 0x0010 && f.depth == 0) {
            file.transfer_syntax = rec.value;
            // An unknown syntax is read as Explicit VR Little Endian, the
            // form every syntax but the plain implicit and big-endian ones has.
            const TransferSyntax* syntax = find_transfer_syntax(rec.value);
            file.explicit_vr = syntax == nullptr || syntax->explicit_vr;
            file.big_endian = syntax != nullptr && syntax->big_endian;
        }
        file.elements.push_back(std::move(rec));
    }
}

}  // namespace

void parse_dataset(const std::uint8_t* buffer, std::size_t buffer_size, std::size_t& position, std::size_t end,
                   DcmParsedFile& file, const DcmParseOptions& options) {
    Walker walker{buffer, buffer_size, file, options};
    walker.walk(position, std::min(end, buffer_size), 0);
}

std::string DcmParsedFile::sequence_path(std::uint32_t path_index) const {
    std::vector<std::uint32_t> chain;
    for (std::uint32_t i = path_index; i != 0 && i <= sequence_nodes.size(); i = sequence_nodes[i - 1].parent) {
        chain.push_back(i);
        // Parents are always created before their children.
        if (sequence_nodes[i - 1].parent >= i) break;
    }
    std::string out;
    out.reserve(chain.size() * 12);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!out.empty()) out += '/';
        const DcmPathNode& node = sequence_nodes[*it - 1];
        out += format_tag(node.group, node.element);
    }
    return out;
}

const DcmElementRecord* first_top_level(const DcmParsedFile& file, std::uint16_t group, std::uint16_t element) {
    for (const DcmElementRecord& r : file.elements) {
        if (r.depth == 0 && r.group == group && r.element == element) return &r;
    }
    return nullptr;
}

DcmElementRecord* first_top_level(DcmParsedFile& file, std::uint16_t group, std::uint16_t element) {
    return const_cast<DcmElementRecord*>(first_top_level(static_cast<const DcmParsedFile&>(file), group, element));
}

std::string incomplete_message(const DcmParsedFile& file) {
    return "DICOM file could not be read completely: " + file.path + " (reading stopped at byte " +
           std::to_string(file.stop_offset) + ": " + file.stop_reason + ")";
}

void require_complete(const DcmParsedFile& file) {
    if (!file.complete) throw DcmError(incomplete_message(file), ErrorKind::Format);
}

}  // namespace quandor
