// Setting element values, byte order conversion and the modification of an
// existing file.
#include <algorithm>
#include <cstdlib>
#include <utility>

#include "dictionary/dictionary.h"
#include "common/uid.h"
#include "dictionary/query.h"
#include "pixel/pixel_file.h"
#include "writer/writer.h"
#include "writer/writer_internal.h"
#include "common/messages.h"

namespace quandor {

namespace {

constexpr const char* kExplicitLittleEndian = ts::ExplicitVRLittleEndian;
constexpr const char* kExplicitBigEndian = ts::ExplicitVRBigEndian;

long first_number(const std::string& text) {
    const char* p = text.c_str();
    while (*p == ' ') ++p;
    return std::strtol(p, nullptr, 10);
}

long bits_allocated_of(const DcmParsedFile& file) {
    const DcmElementRecord* r = first_top_level(file, 0x0028, 0x0100);
    // The value text was rendered in host order by the reader.
    return r ? first_number(r->value) : 0;
}

}  // namespace

DcmElementRecord dictionary_record(std::uint16_t group, std::uint16_t element) {
    DcmElementRecord r;
    r.group = group;
    r.element = element;
    if (const DcmDictEntry* entry = lookup_dict_tag(group, element)) {
        r.vr = entry->vr;
        r.name = entry->name;
        r.keyword = entry->keyword;
        r.vm = entry->vm;
    } else {
        r.vr = "LO";
        r.name = "Custom Tag";
        r.keyword = "CustomTag";
        r.vm = "1";
    }
    return r;
}


void check_values_set(const DcmParsedFile& file, const std::vector<std::uint32_t>& keys) {
    const bool signed_pixels = has_signed_pixels(file);
    for (const std::uint32_t key : keys) {
        const auto group = static_cast<std::uint16_t>(key >> 16);
        const auto element = static_cast<std::uint16_t>(key & 0xFFFF);
        if (const DcmElementRecord* r = first_top_level(file, group, element)) {
            const char* mapped = standard_vr_for_pseudo(r->vr, signed_pixels);
            check_value_fits_vr(group, element, mapped ? std::string(mapped) : r->vr, r->value);
        }
    }
}

void mirror_sop_uids(DcmParsedFile& file, const std::vector<std::uint32_t>& keys) {
    auto was_set = [&](std::uint16_t group, std::uint16_t element) {
        return std::find(keys.begin(), keys.end(), tag_key(group, element)) != keys.end();
    };
    for (const std::uint16_t element : {std::uint16_t{0x0016}, std::uint16_t{0x0018}}) {
        const std::uint16_t meta_element = element == 0x0018 ? 0x0003 : 0x0002;
        if (!was_set(0x0008, element) || was_set(0x0002, meta_element)) continue;
        const DcmElementRecord* uid = first_top_level(file, 0x0008, element);
        if (!uid || uid->vr == "SQ") continue;
        const std::string value = uid->value;  // set_element_value may move the records
        set_element_value(file, 0x0002, meta_element, value);
    }
}

const DcmElementRecord* written_top_level(const DcmParsedFile& file, std::uint16_t group, std::uint16_t element) {
    for (const DcmElementRecord& r : file.elements)
        if (r.depth == 0 && r.group == group && r.element == element && r.vr != "SQ" && r.vr != "na") return &r;
    return nullptr;
}

DcmElementRecord* written_top_level(DcmParsedFile& file, std::uint16_t group, std::uint16_t element) {
    return const_cast<DcmElementRecord*>(written_top_level(static_cast<const DcmParsedFile&>(file), group, element));
}

void set_element_value(DcmParsedFile& file, std::uint16_t group, std::uint16_t element,
                       const std::string& value) {
    // A sequence record is never written: a value set there would be lost.
    if (DcmElementRecord* r = written_top_level(file, group, element)) {
        r->value = value;
        r->raw_value.clear();
        r->raw_value.shrink_to_fit();
        return;
    }
    DcmElementRecord r = dictionary_record(group, element);
    r.value = value;
    file.elements.push_back(std::move(r));
}

std::size_t sample_swap_width(const DcmParsedFile& file) {
    // Samples are swapped by their whole bytes (12 bits in 2 bytes and 24 in
    // 3 included), as the pixel reader reads them, so the output holds the
    // same numbers.
    const long bits = bits_allocated_of(file);
    return !file.encapsulated && bits > 8 && bits <= 64 ? static_cast<std::size_t>((bits + 7) / 8) : 1;
}

void convert_to_little_endian(DcmParsedFile& file) {
    if (!file.big_endian) return;
    for (DcmElementRecord& r : file.elements) {
        // The meta group is little endian in every file.
        if (r.group == 0x0002 || r.raw_value.empty()) continue;
        swap_units(r.raw_value.data(), r.raw_value.size(), vr_swap_width(r.vr));
    }
    swap_units(file.pixel_data.data(), file.pixel_data.size(), sample_swap_width(file));
    file.big_endian = false;
    file.explicit_vr = true;
    // The data now is what this syntax describes.
    if (file.transfer_syntax == kExplicitBigEndian) file.transfer_syntax = kExplicitLittleEndian;
}

void complete_file_meta(DcmParsedFile& file) {
    if (!written_top_level(file, 0x0002, 0x0001)) {
        DcmElementRecord version;
        version.group = 0x0002;
        version.element = 0x0001;
        version.vr = "OB";
        version.name = "File Meta Information Version";
        version.keyword = "FileMetaInformationVersion";
        version.vm = "1";
        version.value = "00\\01";
        version.raw_value = {0x00, 0x01};
        file.elements.push_back(std::move(version));
    }
    // Copies first: set_element_value may grow the list and move its records.
    if (!written_top_level(file, 0x0002, 0x0002)) {
        const DcmElementRecord* sop_class = first_top_level(file, 0x0008, 0x0016);
        if (sop_class && sop_class->vr != "SQ") {
            const std::string uid = sop_class->value;
            set_element_value(file, 0x0002, 0x0002, uid);
        }
    }
    if (!written_top_level(file, 0x0002, 0x0003)) {
        const DcmElementRecord* sop_instance = first_top_level(file, 0x0008, 0x0018);
        if (sop_instance && sop_instance->vr != "SQ") {
            const std::string uid = sop_instance->value;
            set_element_value(file, 0x0002, 0x0003, uid);
        }
    }
    if (!written_top_level(file, 0x0002, 0x0012)) {
        set_element_value(file, 0x0002, 0x0012, kImplementationClassUid);
        if (!written_top_level(file, 0x0002, 0x0013)) set_element_value(file, 0x0002, 0x0013, kImplementationVersionName);
    }
}

DcmParseOptions rewrite_parse_options(bool keep_sequences) {
    DcmParseOptions options;
    options.stop_at_pixel_data = false;
    // Kept sequences are walked whole, their item structure recorded.
    options.max_depth = keep_sequences ? kMaxSequenceNesting : 0;
    options.keep_items = keep_sequences;
    // Raw bytes of every value are kept, so long values are written back as
    // they were and not from their display text.
    options.keep_all_raw = true;
    return options;
}

DcmRewriteInput open_for_rewrite(const std::string& input_path, bool keep_sequences) {
    // Pixel data stays in the mapped input: it is copied to the output as it
    // is written, never held in memory.
    DcmPixelFile input = open_pixel_file(input_path, rewrite_parse_options(keep_sequences));
    DcmParsedFile& file = input.file;
    // (Deflated Explicit VR Little Endian is inflated on reading and written
    // as Explicit VR Little Endian.)
    if (syntax_cannot_be_rewritten(file.transfer_syntax)) {
        throw DcmError(msg::kCannotModifyDeflated + input_path);
    }
    // A walk that stopped early would write out only part of the file.
    require_complete(file);

    // Native samples of a big-endian file are swapped while they are written,
    // by their whole bytes as convert_to_little_endian would.
    const std::size_t swap = file.big_endian ? sample_swap_width(file) : 1;
    convert_to_little_endian(file);
    // Without fragments the writer writes no encapsulated pixel data, so the
    // label must not promise any (writing the output again would change it).
    // Also for fragments under a syntax that does not encapsulate (a damaged
    // file, or a deflated one, whose dataset is now written plain): the label
    // must state how the dataset is now encoded.
    const TransferSyntax* syntax = find_transfer_syntax(file.transfer_syntax);
    if (!file.encapsulated || input.fragments.empty() || file.transfer_syntax.empty() ||
        (syntax != nullptr && !syntax->encapsulated)) {
        file.transfer_syntax = kExplicitLittleEndian;
    }
    file.explicit_vr = true;
    file.big_endian = false;
    return DcmRewriteInput{std::move(input), swap, input_path};
}

DcmFileSpan DcmRewriteInput::in_file(const std::uint8_t* at) const {
    return DcmFileSpan{&path, input.origin, static_cast<std::uint64_t>(at - input.base)};
}

DcmPixelOutput DcmRewriteInput::pixel_output() const {
    DcmPixelOutput pixels;
    if (input.file.encapsulated && !input.fragments.empty()) {
        pixels.kind = DcmPixelOutput::Kind::Encapsulated;
        pixels.produce = [this](DcmPixelSink& sink) {
            for (const DcmByteView& f : input.fragments) {
                const std::size_t size = static_cast<std::size_t>(f.size);
                if (input.origin.mapped) {
                    sink.fragment_in_file(f.data, size, in_file(f.data));
                } else {
                    sink.fragment(f.data, size);
                }
            }
        };
    } else if (input.native_size > 0) {
        pixels.kind = DcmPixelOutput::Kind::Native;
        pixels.native_size = input.native_size;
        pixels.produce = [this](DcmPixelSink& sink) {
            if (swap < 2 && input.origin.mapped) {
                sink.native_in_file(input.native, static_cast<std::size_t>(input.native_size), in_file(input.native));
            } else {
                write_native_swapped(sink, input.native, input.native_size, swap);
            }
        };
    }
    pixels.lost = input.lost;
    pixels.source = path;
    return pixels;
}

bool modify_dicom(const std::string& input_path, const std::string& output_path,
                  const std::vector<std::string>& tags, const std::vector<std::string>& values,
                  const std::vector<std::string>& remove_tags, bool remove_private,
                  bool regenerate_uids_flag, bool keep_sequences, DcmUidMap* uids) {
    DcmRewriteInput rewrite = open_for_rewrite(input_path, keep_sequences);
    DcmParsedFile& file = rewrite.input.file;

    std::vector<std::uint32_t> removal;
    std::vector<DcmElementPath> removal_paths;
    removal.reserve(remove_tags.size());
    for (const std::string& text : remove_tags) {
        DcmElementPath path;
        if (keep_sequences && parse_element_path(text, path, "dicom_modify")) {
            removal_paths.push_back(std::move(path));
            continue;
        }
        std::uint16_t group = 0;
        std::uint16_t element = 0;
        if (resolve_tag_text(text, group, element)) removal.push_back((static_cast<std::uint32_t>(group) << 16) | element);
    }
    std::sort(removal.begin(), removal.end());
    for (const DcmElementPath& path : removal_paths) remove_path(file, path);
    if (keep_sequences) {
        remove_everywhere(file, removal, remove_private);
    } else if (remove_private || !removal.empty()) {
        auto& el = file.elements;
        el.erase(std::remove_if(el.begin(), el.end(),
                                [&](const DcmElementRecord& r) {
                                    if (remove_private && (r.group & 1u)) return true;
                                    const std::uint32_t key = (static_cast<std::uint32_t>(r.group) << 16) | r.element;
                                    return std::binary_search(removal.begin(), removal.end(), key);
                                }),
                 el.end());
    }

    std::vector<std::uint32_t> set_keys;
    const std::size_t pairs = std::min(tags.size(), values.size());
    set_keys.reserve(pairs);
    std::vector<std::pair<std::uint32_t, std::size_t>> order;  // (tag, index of the value)
    order.reserve(pairs);
    std::vector<std::pair<DcmElementPath, std::size_t>> nested_sets;
    for (std::size_t i = 0; i < pairs; ++i) {
        DcmElementPath path;
        if (keep_sequences && parse_element_path(tags[i], path, "dicom_modify")) {
            nested_sets.emplace_back(std::move(path), i);
            continue;
        }
        std::uint16_t group = 0;
        std::uint16_t element = 0;
        if (!resolve_tag_text(tags[i], group, element)) {
            throw DcmError(msg::kUnknownTagInModify + tags[i], ErrorKind::Argument);
        }
        // The writer always writes these from the data itself: a value given
        // for them would be dropped while the call reported success.
        if ((group == 0x0002 && (element == 0x0000 || element == 0x0010)) || (group == 0x7FE0 && element == 0x0010)) {
            std::string name = format_tag(group, element);
            if (const DcmDictEntry* entry = lookup_dict_tag(group, element)) name += std::string(" ") + entry->keyword;
            throw DcmError("Element " + name + " is written from the data itself and cannot be set: " + tags[i],
                           ErrorKind::Argument);
        }
        // A sequence has items, not a value text: setting one would add a
        // second element with its tag (or, without kept sequences, nothing).
        const DcmDictEntry* known = lookup_dict_tag(group, element);
        const DcmElementRecord* present = first_top_level(file, group, element);
        if ((known && std::string(known->vr) == "SQ") || (present && present->vr == "SQ")) {
            std::string name = format_tag(group, element);
            if (known) name += std::string(" ") + known->keyword;
            throw DcmError("Element " + name + " is a sequence and cannot be set: " + tags[i], ErrorKind::Argument);
        }
        order.emplace_back(tag_key(group, element), i);
    }
    // A character set set in the same call applies to the other values.
    std::stable_partition(order.begin(), order.end(), [](const auto& o) { return o.first == 0x00080005u; });
    for (const auto& o : order) {
        const std::uint16_t group = static_cast<std::uint16_t>(o.first >> 16);
        const std::uint16_t element = static_cast<std::uint16_t>(o.first & 0xFFFF);
        set_element_value(file, group, element, text_for_file(file, group, element, values[o.second]));
        set_keys.push_back(o.first);
    }
    // Checked once every value is in place (Pixel Representation, which
    // decides how "US or SS" elements are stored, may be among them).
    check_values_set(file, set_keys);
    mirror_sop_uids(file, set_keys);
    // After the top-level ones: a character set set there applies here too.
    for (const auto& s : nested_sets) set_path_value(file, s.first, values[s.second]);

    if (regenerate_uids_flag) {
        DcmUidMap local;
        regenerate_uids(file, uids ? *uids : local);
    }

    complete_file_meta(file);
    const bool ok = write_dicom_file(file, output_path, rewrite.pixel_output());
    release_input(rewrite.input);
    return ok;
}

}  // namespace quandor
