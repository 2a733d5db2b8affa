// Serialising a file record as a DICOM Part 10 file.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "writer/writer.h"
#include "writer/writer_internal.h"

namespace quandor {

namespace {

constexpr std::uint16_t kPixelGroup = 0x7FE0;
constexpr std::uint16_t kPixelElement = 0x0010;

constexpr std::uint32_t kPixelKey = (static_cast<std::uint32_t>(kPixelGroup) << 16) | kPixelElement;


}  // namespace

void append_record(std::vector<std::uint8_t>& out, const DcmElementRecord& record, bool signed_pixels,
                   const DcmParsedFile& file) {
    if (record.vr == "SQ") {
        if (file.items_kept) append_sequence(out, file, record, signed_pixels);
        return;
    }
    if (const char* mapped = standard_vr_for_pseudo(record.vr, signed_pixels)) {
        DcmElementRecord copy;
        copy.group = record.group;
        copy.element = record.element;
        copy.vr = mapped;
        // Only the text needs copying; raw bytes are used as they are below.
        if (record.raw_value.empty()) {
            copy.value = record.value;
            const std::vector<std::uint8_t> value = encode_element_value(copy);
            append_element(out, record.group, record.element, copy.vr, value);
        } else {
            append_element_bytes(out, record.group, record.element, copy.vr, record.raw_value.data(),
                                 record.raw_value.size());
        }
        return;
    }
    if (!record.raw_value.empty() && record.raw_value.size() % 2 == 0) {
        // Even raw bytes go out as they are, without an intermediate copy.
        append_element_bytes(out, record.group, record.element, record.vr, record.raw_value.data(),
                             record.raw_value.size());
        return;
    }
    const std::vector<std::uint8_t> value = encode_element_value(record);
    append_element(out, record.group, record.element, record.vr, value);
}

namespace {

bool by_tag(const DcmElementRecord* a, const DcmElementRecord* b) {
    return tag_key(a->group, a->element) < tag_key(b->group, b->element);
}

using RecordIt = std::vector<const DcmElementRecord*>::const_iterator;

std::size_t estimated_size(RecordIt first, RecordIt last) {
    std::size_t n = 0;
    for (; first != last; ++first) n += 13 + std::max((*first)->raw_value.size(), (*first)->value.size());
    return n;
}

}  // namespace

bool has_signed_pixels(const DcmParsedFile& file) {
    for (const DcmElementRecord& r : file.elements) {
        if (r.depth != 0 || r.group != 0x0028 || r.element != 0x0103) continue;
        if (r.raw_value.size() >= 2) return (r.raw_value[0] | (r.raw_value[1] << 8)) == 1;
        const char* p = r.value.c_str();
        while (*p == ' ') ++p;
        return std::strtol(p, nullptr, 10) == 1;
    }
    return false;
}

bool write_dicom_file(const DcmParsedFile& file, const std::string& output_path) {
    // Last guard for any path that parsed a file: never write a partial walk.
    require_complete(file);
    // Selection: top-level, non-sequence elements; group lengths are
    // recomputed (the meta one) or left out; pixel data comes from the file
    // record; pseudo-VR "na" (item tags) has no value to write.
    std::vector<const DcmElementRecord*> meta;
    std::vector<const DcmElementRecord*> data;
    for (const DcmElementRecord& r : file.elements) {
        // Sequences only when their items were kept to write them whole.
        if (r.depth > 0 || r.element == 0x0000 || (r.vr == "SQ" && !file.items_kept) || r.vr == "na") continue;
        if (r.group == kPixelGroup && r.element == kPixelElement) continue;
        if (r.group == 0x0002) {
            meta.push_back(&r);
        } else if (r.group > 0x0002) {
            data.push_back(&r);
        }
    }
    std::stable_sort(meta.begin(), meta.end(), by_tag);
    std::stable_sort(data.begin(), data.end(), by_tag);

    // The transfer syntax element always states the syntax being written.
    DcmElementRecord syntax;
    syntax.group = 0x0002;
    syntax.element = 0x0010;
    syntax.vr = "UI";
    syntax.value = file.transfer_syntax;
    bool syntax_present = false;
    for (const DcmElementRecord*& r : meta) {
        if (r->element == 0x0010) {
            r = &syntax;
            syntax_present = true;
        }
    }
    if (!syntax_present) {
        meta.insert(std::upper_bound(meta.begin(), meta.end(), &syntax, by_tag), &syntax);
    }

    const bool signed_pixels = has_signed_pixels(file);

    std::vector<std::uint8_t> meta_bytes;
    meta_bytes.reserve(estimated_size(meta.begin(), meta.end()));
    for (const DcmElementRecord* r : meta) append_record(meta_bytes, *r, signed_pixels, file);
    if (meta_bytes.size() > 0xFFFFFFFFu) throw DcmError("File meta information too long to write");

    // Head: preamble, magic, meta group and the dataset up to the pixel data.
    // Tail: elements whose tags sort after the pixel data.
    const RecordIt split = std::lower_bound(data.cbegin(), data.cend(), kPixelKey,
                                        [](const DcmElementRecord* r, std::uint32_t key) {
                                            return tag_key(r->group, r->element) < key;
                                        });
    std::vector<std::uint8_t> head;
    head.reserve(144 + meta_bytes.size() + estimated_size(data.cbegin(), split) + 12);
    head.assign(128, 0x00);
    head.insert(head.end(), {'D', 'I', 'C', 'M'});
    head.insert(head.end(), {0x02, 0x00, 0x00, 0x00, 'U', 'L', 0x04, 0x00});
    put_u32(head, static_cast<std::uint32_t>(meta_bytes.size()));
    head.insert(head.end(), meta_bytes.begin(), meta_bytes.end());
    for (auto it = data.cbegin(); it != split; ++it) append_record(head, **it, signed_pixels, file);

    std::vector<std::uint8_t> tail;
    tail.reserve(estimated_size(split, data.cend()));
    for (auto it = split; it != data.cend(); ++it) append_record(tail, **it, signed_pixels, file);

    // Pixel data is written straight from the file record, never copied.
    static const std::uint8_t zero = 0x00;
    std::vector<ByteSpan> spans;
    std::vector<std::uint8_t> item_headers;  // filled completely before spans point into it
    if (file.encapsulated && !file.fragments.empty()) {
        for (const auto& fragment : file.fragments) {
            if (fragment.size() >= kMaxLongValueLength) {
                throw DcmError("Pixel data fragment too long to write (" + std::to_string(fragment.size()) +
                               " bytes)");
            }
        }
        head.insert(head.end(), {0xE0, 0x7F, 0x10, 0x00, 'O', 'B', 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
        head.insert(head.end(), {0xFE, 0xFF, 0x00, 0xE0, 0x00, 0x00, 0x00, 0x00});
        item_headers.reserve(8 * file.fragments.size() + 8);
        for (const auto& fragment : file.fragments) {
            item_headers.insert(item_headers.end(), {0xFE, 0xFF, 0x00, 0xE0});
            put_u32(item_headers, static_cast<std::uint32_t>(fragment.size() + fragment.size() % 2));
        }
        item_headers.insert(item_headers.end(), {0xFE, 0xFF, 0xDD, 0xE0, 0x00, 0x00, 0x00, 0x00});
        spans.push_back({head.data(), head.size()});
        for (std::size_t i = 0; i < file.fragments.size(); ++i) {
            const auto& fragment = file.fragments[i];
            spans.push_back({item_headers.data() + 8 * i, 8});
            spans.push_back({fragment.data(), fragment.size()});
            if (fragment.size() % 2 != 0) spans.push_back({&zero, 1});
        }
        spans.push_back({item_headers.data() + 8 * file.fragments.size(), 8});
    } else if (!file.pixel_data.empty()) {
        const std::size_t n = file.pixel_data.size();
        const std::size_t padded = n + n % 2;
        if (padded > kMaxLongValueLength) {
            throw DcmError("Pixel data too long to write (" + std::to_string(n) + " bytes)");
        }
        head.insert(head.end(), {0xE0, 0x7F, 0x10, 0x00, 'O', 'W', 0x00, 0x00});
        put_u32(head, static_cast<std::uint32_t>(padded));
        spans.push_back({head.data(), head.size()});
        spans.push_back({file.pixel_data.data(), n});
        if (n % 2 != 0) spans.push_back({&zero, 1});
    } else {
        spans.push_back({head.data(), head.size()});
    }
    if (!tail.empty()) spans.push_back({tail.data(), tail.size()});

    return write_spans_safely(spans, output_path);
}

}  // namespace quandor
