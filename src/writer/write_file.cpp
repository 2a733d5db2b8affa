// Serialising a file record as a DICOM Part 10 file.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "writer/writer.h"
#include "writer/writer_internal.h"
#include "common/messages.h"

namespace quandor {

namespace {

// Group and element of Pixel Data. write_dicom_file leaves this record out of the selected
// elements and writes the pixel data separately, from a DcmPixelOutput.
constexpr std::uint16_t kPixelGroup = 0x7FE0;
constexpr std::uint16_t kPixelElement = 0x0010;

// Packed the same way as tag_key, so the lower_bound in write_dicom_file can split the sorted
// dataset at the pixel data. Tags below it go in the head, and the rest in the tail.
constexpr std::uint32_t kPixelKey = (static_cast<std::uint32_t>(kPixelGroup) << 16) | kPixelElement;


}  // namespace

// Cases are tried in order: sequence, then pseudo-VR, then even raw bytes, then encoding from the
// value text. Odd-length raw bytes are not written as they are; they go to encode_element_value,
// whose result is of even length.
void append_record(std::vector<std::uint8_t>& out, const DcmElementRecord& record, bool signed_pixels,
                   const DcmParsedFile& file) {
    // When the file's items were not kept, a sequence record produces no bytes at all.
    if (record.vr == "SQ") {
        if (file.items_kept) append_sequence(out, file, record, signed_pixels);
        return;
    }
    // A pseudo-VR is written under its standard VR; "xs", for example, becomes SS for signed
    // pixels and US otherwise. The copy carries only the tag, the mapped VR and the text, so
    // encoding follows the mapped VR.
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

// Orders records by packed tag. Used with stable_sort, so records sharing a tag keep their order
// in the file.
bool by_tag(const DcmElementRecord* a, const DcmElementRecord* b) {
    return tag_key(a->group, a->element) < tag_key(b->group, b->element);
}

using RecordIt = std::vector<const DcmElementRecord*>::const_iterator;

// Only a reservation hint: the larger of raw and text size per record, plus a fixed 13 bytes. A
// wrong estimate costs reallocations, never correctness.
std::size_t estimated_size(RecordIt first, RecordIt last) {
    std::size_t n = 0;
    for (; first != last; ++first) n += 13 + std::max((*first)->raw_value.size(), (*first)->value.size());
    return n;
}

// Sizes from 0xFFFFFFFE up are refused. The largest accepted size, 0xFFFFFFFD, pads to 0xFFFFFFFE,
// so an item length never becomes 0xFFFFFFFF (undefined).
void check_fragment_size(std::uint64_t size) {
    if (size >= kMaxLongValueLength) {
        throw DcmError("Pixel data fragment too long to write (" + std::to_string(size) + " bytes)");
    }
}

// A failed write of the temporary file: unwinds the producer, and the write
// returns false (the reason is in last_write_failure()).
struct WriteFailed {};

// Puts produced pixel data into the temporary file: native bytes as they
// come, fragments each in its item (padded to even length).
class FileSink final : public DcmPixelSink {
public:
    // Holds a reference to the output, so it must not outlive it.
    explicit FileSink(DcmSafeOutput& out) : out_(out) {}
    void native(const std::uint8_t* data, std::size_t size) override {
        if (!out_.write(data, size)) throw WriteFailed{};
        native_written += size;
    }
    void native_in_file(const std::uint8_t* data, std::size_t size, const DcmFileSpan& from) override {
        copy(data, size, from);
        native_written += size;
    }
    void fragment(const std::uint8_t* data, std::size_t size) override {
        item_header(size);
        if (!out_.write(data, size)) throw WriteFailed{};
        item_padding(size);
    }
    void fragment_in_file(const std::uint8_t* data, std::size_t size, const DcmFileSpan& from) override {
        item_header(size);
        copy(data, size, from);
        item_padding(size);
    }
    // Only the native calls add to this count, so write_dicom_file can compare it with the size
    // the pixel data header already promised. Fragments are not counted.
    std::uint64_t native_written = 0;

private:
    DcmSafeOutput& out_;

    // A failed write unwinds as WriteFailed, which becomes a false return. A source cut short
    // becomes a DcmError naming the source path.
    void copy(const std::uint8_t* data, std::size_t size, const DcmFileSpan& from) {
        switch (out_.write_copy(data, size, from)) {
            case DcmSafeOutput::Copy::Done:
                return;
            case DcmSafeOutput::Copy::Failed:
                throw WriteFailed{};
            case DcmSafeOutput::Copy::Short:
                throw DcmError(msg::kFileTruncatedWhileRead + *from.path, ErrorKind::Open);
        }
    }
    void item_header(std::size_t size) {
        check_fragment_size(size);
        // Item tag (FFFE,E000) in little-endian byte order, followed by the padded length. For
        // example, size 5 pads to 6 and gives the length bytes 06 00 00 00.
        std::uint8_t item[8] = {0xFE, 0xFF, 0x00, 0xE0, 0, 0, 0, 0};
        const std::uint64_t padded = size + size % 2;
        for (int i = 0; i < 4; ++i) item[4 + i] = static_cast<std::uint8_t>(padded >> (8 * i));
        if (!out_.write(item, 8)) throw WriteFailed{};
    }
    void item_padding(std::size_t size) {
        static const std::uint8_t zero = 0x00;
        if (size % 2 != 0 && !out_.write(&zero, 1)) throw WriteFailed{};
    }
};

}  // namespace

// Width 0 or 1 hands the bytes over in one call. Otherwise they pass through one reused buffer, so
// the caller's bytes stay unchanged.
void write_native_swapped(DcmPixelSink& sink, const std::uint8_t* data, std::uint64_t size, std::size_t width) {
    if (width < 2) {
        if (size > 0) sink.native(data, static_cast<std::size_t>(size));
        return;
    }
    // 4 MiB rounded down to a whole number of units, so no unit is split across chunks. For width
    // 6, 4194304 / 6 * 6 = 4194300.
    const std::size_t chunk = (std::size_t{4} << 20) / width * width;
    // The buffer is no larger than the data, and a size of 0 runs no iterations.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(chunk, size)));
    for (std::uint64_t at = 0; at < size; at += chunk) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, size - at));
        std::memcpy(buffer.data(), data + at, n);
        swap_units(buffer.data(), n, width);
        sink.native(buffer.data(), n);
    }
}

void swap_units(std::uint8_t* bytes, std::size_t size, std::size_t width) {
    if (width < 2) return;
    // For size 7 and width 2, whole is 6 and the seventh byte stays as it is.
    const std::size_t whole = size - size % width;
    for (std::size_t i = 0; i < whole; i += width) std::reverse(bytes + i, bytes + i + width);
}

bool has_signed_pixels(const DcmParsedFile& file) {
    const DcmElementRecord* r = first_top_level(file, 0x0028, 0x0103);
    if (r == nullptr) return false;
    // Raw bytes are read as a little-endian 16-bit value. Otherwise the text is parsed after
    // leading spaces, and non-numeric text gives 0, which means unsigned.
    if (r->raw_value.size() >= 2) return (r->raw_value[0] | (r->raw_value[1] << 8)) == 1;
    const char* p = r->value.c_str();
    while (*p == ' ') ++p;
    return std::strtol(p, nullptr, 10) == 1;
}

// Each SOP UID is set both in the meta group and in the dataset. The meta transfer syntax element
// repeats file.transfer_syntax.
DcmParsedFile new_instance_file(const std::string& sop_class_uid, const std::string& sop_instance_uid) {
    DcmParsedFile file;
    file.has_preamble = true;
    file.transfer_syntax = ts::ExplicitVRLittleEndian;
    file.explicit_vr = true;
    file.big_endian = false;
    file.encapsulated = false;
    set_element_value(file, 0x0002, 0x0002, sop_class_uid);
    set_element_value(file, 0x0002, 0x0003, sop_instance_uid);
    set_element_value(file, 0x0002, 0x0010, file.transfer_syntax);
    set_element_value(file, 0x0002, 0x0012, kImplementationClassUid);
    set_element_value(file, 0x0002, 0x0013, kImplementationVersionName);
    set_element_value(file, 0x0008, 0x0016, sop_class_uid);
    set_element_value(file, 0x0008, 0x0018, sop_instance_uid);
    return file;
}

// Everything is encoded in memory before DcmSafeOutput is created, so encoding errors throw before
// the disk is touched. The output is head, then pixel data, then tail.
bool write_dicom_file(const DcmParsedFile& file, const std::string& output_path, const DcmPixelOutput& pixels) {
    // Last guard for any path that parsed a file: never write a partial walk.
    require_complete(file);
    // Selection: top-level, non-sequence elements; group lengths are
    // recomputed (the meta one) or left out; pixel data comes from the file
    // record; pseudo-VR "na" (item tags) has no value to write.
    std::vector<const DcmElementRecord*> meta;
    std::vector<const DcmElementRecord*> data;
    // Nested records come only through append_sequence. Records of groups below 0002 are never
    // written.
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
    // Each meta record with element 0010 is replaced by the local record. It stays in scope for
    // the whole write, so the pointer stays valid.
    for (const DcmElementRecord*& r : meta) {
        if (r->element == 0x0010) {
            r = &syntax;
            syntax_present = true;
        }
    }
    if (!syntax_present) {
        // upper_bound keeps meta sorted after the insertion.
        meta.insert(std::upper_bound(meta.begin(), meta.end(), &syntax, by_tag), &syntax);
    }

    const bool signed_pixels = has_signed_pixels(file);

    std::vector<std::uint8_t> meta_bytes;
    meta_bytes.reserve(estimated_size(meta.begin(), meta.end()));
    for (const DcmElementRecord* r : meta) append_record(meta_bytes, *r, signed_pixels, file);
    // The meta group length must fit its 32-bit UL value.
    if (meta_bytes.size() > 0xFFFFFFFFu) throw DcmError(msg::kMetaTooLong);

    // Head: preamble, magic, meta group and the dataset up to the pixel data.
    // Tail: elements whose tags sort after the pixel data.
    const RecordIt split = std::lower_bound(data.cbegin(), data.cend(), kPixelKey,
                                        [](const DcmElementRecord* r, std::uint32_t key) {
                                            return tag_key(r->group, r->element) < key;
                                        });
    std::vector<std::uint8_t> head;
    // 144 is the 128-byte preamble, 4 magic bytes and the 12-byte group length element. The extra
    // 12 covers the pixel data element header.
    head.reserve(144 + meta_bytes.size() + estimated_size(data.cbegin(), split) + 12);
    // The preamble is always 128 zero bytes, whatever file.has_preamble says.
    head.assign(128, 0x00);
    head.insert(head.end(), {'D', 'I', 'C', 'M'});
    // (0002,0000) with VR UL and value length 4; its value is the meta length that follows.
    head.insert(head.end(), {0x02, 0x00, 0x00, 0x00, 'U', 'L', 0x04, 0x00});
    put_u32(head, static_cast<std::uint32_t>(meta_bytes.size()));
    head.insert(head.end(), meta_bytes.begin(), meta_bytes.end());
    for (auto it = data.cbegin(); it != split; ++it) append_record(head, **it, signed_pixels, file);

    std::vector<std::uint8_t> tail;
    tail.reserve(estimated_size(split, data.cend()));
    for (auto it = split; it != data.cend(); ++it) append_record(tail, **it, signed_pixels, file);

    // Checked before the output exists. For example, an odd native_size of 0xFFFFFFFF pads to
    // 0x100000000, which is above the largest length, so it is refused.
    if (pixels.kind == DcmPixelOutput::Kind::Native && pixels.native_size + pixels.native_size % 2 > kMaxLongValueLength) {
        throw DcmError(msg::kPixelDataTooLong + std::to_string(pixels.native_size) + " bytes)");
    }

    // Everything is checked: from here on bytes go to the temporary file as
    // they are produced.
    DcmSafeOutput out(output_path);
    if (pixels.kind == DcmPixelOutput::Kind::Encapsulated) {
        // Pixel Data with VR OB and undefined length, followed by an empty Basic Offset Table item
        // of length 0.
        head.insert(head.end(), {0xE0, 0x7F, 0x10, 0x00, 'O', 'B', 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
        head.insert(head.end(), {0xFE, 0xFF, 0x00, 0xE0, 0x00, 0x00, 0x00, 0x00});
    } else if (pixels.kind == DcmPixelOutput::Kind::Native) {
        const std::uint64_t padded = pixels.native_size + pixels.native_size % 2;
        head.insert(head.end(), {0xE0, 0x7F, 0x10, 0x00, 'O', 'W', 0x00, 0x00});
        // The length includes the pad byte written after the data when native_size is odd.
        put_u32(head, static_cast<std::uint32_t>(padded));
    }
    if (!out.write(head.data(), head.size())) return false;
    if (pixels.kind != DcmPixelOutput::Kind::None) {
        FileSink sink(out);
        try {
            // Only WriteFailed is caught here. A DcmError from the producer or the sink
            // propagates, and the temporary file is discarded.
            pixels.produce(sink);
        } catch (const WriteFailed&) {
            return false;
        }
        static const std::uint8_t zero = 0x00;
        if (pixels.kind == DcmPixelOutput::Kind::Encapsulated) {
            // Sequence Delimitation Item (FFFE,E0DD) with length 0, which closes the
            // undefined-length pixel data.
            static const std::uint8_t end[8] = {0xFE, 0xFF, 0xDD, 0xE0, 0x00, 0x00, 0x00, 0x00};
            if (!out.write(end, 8)) return false;
        } else {
            // The header promised this many bytes: anything else is a fault
            // of the producer, never a file to publish.
            if (sink.native_written != pixels.native_size) {
                throw DcmError("Pixel data produced " + std::to_string(sink.native_written) + " bytes instead of " +
                               std::to_string(pixels.native_size));
            }
            if (pixels.native_size % 2 != 0 && !out.write(&zero, 1)) return false;
        }
    }
    if (!tail.empty() && !out.write(tail.data(), tail.size())) return false;
    // Checked after every byte is written but before commit, so output made from a truncated
    // source is never published.
    if (pixels.lost != nullptr && pixels.lost->load(std::memory_order_acquire)) {
        throw DcmError(msg::kFileTruncatedWhileRead + pixels.source, ErrorKind::Open);
    }
    // False when any write, the sync or the rename failed.
    return out.commit();
}

bool write_dicom_file(const DcmParsedFile& file, const std::string& output_path) {
    // Pixel data is written straight from the file record, never copied.
    DcmPixelOutput pixels;
    // An encapsulated record without fragments falls to the native branch. With no native bytes
    // either, the kind stays None and no Pixel Data element is written.
    if (file.encapsulated && !file.fragments.empty()) {
        // Every fragment is checked before anything is written, so an oversized fragment throws
        // before the output is opened.
        for (const auto& fragment : file.fragments) check_fragment_size(fragment.size());
        pixels.kind = DcmPixelOutput::Kind::Encapsulated;
        // Captures the record by reference. This holds only because produce runs inside the write
        // call below.
        pixels.produce = [&file](DcmPixelSink& sink) {
            for (const auto& fragment : file.fragments) sink.fragment(fragment.data(), fragment.size());
        };
    } else if (!file.pixel_data.empty()) {
        pixels.kind = DcmPixelOutput::Kind::Native;
        pixels.native_size = file.pixel_data.size();
        pixels.produce = [&file](DcmPixelSink& sink) { sink.native(file.pixel_data.data(), file.pixel_data.size()); };
    }
    return write_dicom_file(file, output_path, pixels);
}

}  // namespace quandor
