// The dataset parser: one pass over the bytes, one record per element,
// descending into sequences. Malformed content ends the walk quietly.
#include <algorithm>
#include <cstring>

#include "dataset/dataset.h"
#include "dictionary/dictionary.h"

namespace quandor {

namespace {

constexpr std::uint32_t kUndefinedLength = 0xFFFFFFFFu;

constexpr const char* kKnownVrCodes[36] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FL", "FD", "IS", "LO", "LT",
                                       "OB", "OD", "OF", "OL", "OV", "OW", "PN", "SH", "SL", "SQ", "SS", "ST",
                                       "SV", "TM", "UC", "UI", "UL", "UN", "UR", "US", "UT", "UV", "ox", "xs"};

// Membership of a two-byte code in a list, as one bit test: the elements'
// VR bytes are checked for every element read.
struct VrSet {
    std::uint64_t bits[1024] = {};
    constexpr explicit VrSet(const char* const* codes, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned key = (static_cast<unsigned char>(codes[i][0]) << 8) | static_cast<unsigned char>(codes[i][1]);
            bits[key >> 6] |= std::uint64_t(1) << (key & 63);
        }
    }
    constexpr bool contains(unsigned char a, unsigned char b) const {
        const unsigned key = (unsigned(a) << 8) | b;
        return (bits[key >> 6] >> (key & 63)) & 1u;
    }
};

constexpr const char* kLongVrCodes[13] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                                          "SV", "UC", "UN", "UR", "UT", "UV"};
constexpr VrSet kKnownVrSet(kKnownVrCodes, 36);
constexpr VrSet kLongVrSet(kLongVrCodes, 13);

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

struct Walker {
    const std::uint8_t* buf;
    std::size_t size;
    DcmParsedFile& file;
    const DcmParseOptions& options;
    bool halted = false;  // set when the nesting limit is reached: the whole walk ends
    std::size_t fragments_handed_over = 0;  // fragments given to options.on_fragment

    std::uint16_t rd16(std::size_t at, bool big) const {
        std::uint16_t v = le16(buf + at);
        return big ? swap16(v) : v;
    }
    std::uint32_t rd32(std::size_t at, bool big) const {
        std::uint32_t v = le32(buf + at);
        return big ? swap32(v) : v;
    }

    void level(std::size_t& pos, std::size_t end, std::int32_t depth, std::int32_t max_depth,
               const std::string& path, std::int32_t nesting);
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

void Walker::level(std::size_t& pos, std::size_t end, std::int32_t depth, std::int32_t max_depth,
                   const std::string& path, std::int32_t nesting) {
    if (nesting >= kMaxNestingCalls) {
        halted = true;
        return;
    }
    // A defined length bounds everything inside it: no item, sequence, value
    // or pixel data read at this level runs past `end`. So the position never
    // exceeds `end`, a level above never jumps back over bytes already walked,
    // and lengths that overlap in a hostile file cannot make the walk revisit
    // (and copy) the same bytes again and again. At the top level `end` is the
    // buffer size. As end never exceeds size, this keeps 8 bytes in the buffer.
    while (!halted && end >= 8 && pos <= end - 8) {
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

        if (!meta && group == 0xFFFE &&
            (element == 0xE000 || element == 0xE00D || element == 0xE0DD)) {
            const std::uint32_t item_length = rd32(start + 4, big);
            pos = start + 8;
            if (element != 0xE000) return;  // item or sequence delimiter ends this level
            if (item_length == kUndefinedLength) {
                level(pos, end, depth, max_depth, path, nesting + 1);
            } else {
                const std::size_t item_end = clamp_end(pos, item_length, end);
                level(pos, item_end, depth, max_depth, path, nesting + 1);
                pos = item_end;
            }
            continue;
        }

        const DcmDictEntry* entry = lookup_dict_tag(group, element);

        std::string vr;
        std::uint32_t length;
        if ((meta || file.explicit_vr) && is_known_vr_code(reinterpret_cast<const char*>(buf + pos))) {
            vr.assign(reinterpret_cast<const char*>(buf + pos), 2);
            pos += 2;
            if (vr_has_long_length(vr)) {
                if (end - pos < 6) return;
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

        if (group == 0x7FE0 && element == 0x0010 && depth == 0) {
            DcmElementRecord rec;
            rec.group = group;
            rec.element = element;
            rec.vr = vr;
            fill_names(rec, entry, "Pixel Data", "PixelData");
            rec.depth = 0;
            rec.sequence_path = path;
            if (options.stop_at_pixel_data) {
                rec.length = length;
                rec.value = "[Pixel Data]";
                file.elements.push_back(std::move(rec));
                return;  // at the top level nothing after the pixel data is read
            }
            if (length == kUndefinedLength) {
                file.encapsulated = true;
                bool first = true;
                std::size_t items_start = pos;  // first item after the offset table
                while (end - pos >= 8) {
                    const std::uint16_t ig = rd16(pos, file.big_endian);
                    const std::uint16_t ie = rd16(pos + 2, file.big_endian);
                    const std::uint32_t il = rd32(pos + 4, file.big_endian);
                    pos += 8;
                    if (ig != 0xFFFE || ie != 0xE000) break;  // sequence delimiter or garbage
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
                rec.length = static_cast<std::uint32_t>(file.fragments.size() + fragments_handed_over);
                rec.value = "[Encapsulated Pixel Data]";
            } else {
                const std::size_t n = std::min<std::uint64_t>(length, end - pos);
                if (options.on_native_pixels) options.on_native_pixels(buf + pos, n);
                else file.pixel_data.assign(buf + pos, buf + pos + n);
                pos += n;
                rec.length = static_cast<std::uint32_t>(n);
                rec.value = "[Pixel Data]";
            }
            file.elements.push_back(std::move(rec));
            continue;
        }

        if (vr == "SQ" || length == kUndefinedLength) {
            DcmElementRecord rec;
            rec.group = group;
            rec.element = element;
            rec.vr = "SQ";
            rec.length = length == kUndefinedLength ? 0 : length;
            fill_names(rec, entry, "Sequence", "Sequence");
            rec.value = "[Sequence]";
            rec.depth = depth;
            rec.sequence_path = path;
            file.elements.push_back(std::move(rec));

            std::string inner = path.empty() ? format_tag(group, element) : path + "/" + format_tag(group, element);
            if (length == kUndefinedLength) {
                level(pos, end, depth + 1, std::max(max_depth, depth + 1), inner, nesting + 1);
            } else {
                const std::size_t seq_end = clamp_end(pos, length, end);
                if (length > 0 && depth < max_depth) {
                    level(pos, seq_end, depth + 1, max_depth, inner, nesting + 1);
                }
                pos = seq_end;
            }
            continue;
        }

        if (length > end - pos) return;  // truncated value: no record
        DcmElementRecord rec;
        rec.group = group;
        rec.element = element;
        rec.vr = std::move(vr);
        rec.length = length;
        if (entry) {
            fill_names(rec, entry, "", "");
        } else if (element == 0x0000) {
            fill_names(rec, nullptr, "Group Length", "GroupLength");
        } else if (group & 1u) {
            fill_names(rec, nullptr, "Private Tag", "PrivateTag");
        } else {
            fill_names(rec, nullptr, "Unknown Tag & Data", "UnknownTag");
        }
        const std::uint8_t* value = buf + pos;
        rec.value = render_value(rec.vr, value, length, big);
        if (length <= kRawValueLimit || options.keep_all_raw || (group == 0x0042 && element == 0x0011)) {
            rec.raw_value.assign(value, value + length);
        }
        rec.depth = depth;
        rec.sequence_path = path;
        // Only the file meta group's own Transfer Syntax UID sets the encoding:
        // a copy nested in a sequence item (an embedded object's meta) must
        // not re-read the rest of the file in another encoding.
        if (group == 0x0002 && element == 0x0010 && depth == 0) {
            file.transfer_syntax = rec.value;
            if (rec.value == "1.2.840.10008.1.2") {
                file.explicit_vr = false;
                file.big_endian = false;
            } else if (rec.value == "1.2.840.10008.1.2.2") {
                file.explicit_vr = true;
                file.big_endian = true;
            } else {
                file.explicit_vr = true;
                file.big_endian = false;
            }
        }
        file.elements.push_back(std::move(rec));
        pos += length;
    }
}

}  // namespace

bool is_known_vr_code(const char* two_bytes) {
    return kKnownVrSet.contains(static_cast<unsigned char>(two_bytes[0]), static_cast<unsigned char>(two_bytes[1]));
}

bool vr_has_long_length(const std::string& vr) {
    return vr.size() == 2 && kLongVrSet.contains(static_cast<unsigned char>(vr[0]), static_cast<unsigned char>(vr[1]));
}

void parse_dataset(const std::uint8_t* buffer, std::size_t buffer_size, std::size_t& position, std::size_t end,
                   DcmParsedFile& file, const DcmParseOptions& options) {
    Walker walker{buffer, buffer_size, file, options};
    walker.level(position, std::min(end, buffer_size), 0, options.max_depth, std::string(), 0);
}

void parse_dataset(const std::uint8_t* buffer, std::size_t buffer_size, std::size_t& position, std::size_t end,
                   DcmParsedFile& file, bool stop_at_pixel_data, std::int32_t depth, std::int32_t max_depth,
                   const std::string& sequence_path) {
    DcmParseOptions options;
    options.stop_at_pixel_data = stop_at_pixel_data;
    options.max_depth = max_depth;
    Walker walker{buffer, buffer_size, file, options};
    walker.level(position, std::min(end, buffer_size), depth, max_depth, sequence_path, 0);
}

}  // namespace quandor
