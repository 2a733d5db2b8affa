// libFuzzer target: the whole reading road on arbitrary bytes, under every
// combination of the parser's options: stop at the pixel data or not, nesting
// depths 0, 1 and beyond the nesting limit, raw values kept or not, pixel data
// copied or handed over in place.
//
// Besides memory errors it traps on
//  - a walk that visits bytes more than once: every record stands on at least
//    8 bytes of header of its own, and raw values never overlap, so neither
//    can outgrow the input;
//  - records that depend on options they must not depend on: handing pixel
//    data over in place and keeping raw values change no record (raw bytes
//    aside), and a walk that stops at the pixel data sees a prefix of the
//    walk that goes on.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dataset/dataset.h"

namespace {

using quandor::DcmElementRecord;
using quandor::DcmParsedFile;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void check_bounds(const std::uint8_t* data, std::size_t size, const std::uint8_t* p, std::size_t n) {
    check(p >= data && n <= size && static_cast<std::size_t>(p - data) <= size - n);
}

bool same_record(const DcmParsedFile& fa, const DcmElementRecord& a, const DcmParsedFile& fb,
                 const DcmElementRecord& b) {
    return a.group == b.group && a.element == b.element && a.vr == b.vr && a.length == b.length &&
           a.name == b.name && a.keyword == b.keyword && a.vm == b.vm && a.value == b.value &&
           a.depth == b.depth && fa.sequence_path(a) == fb.sequence_path(b);
}

bool same_records(const DcmParsedFile& a, const DcmParsedFile& b) {
    if (a.elements.size() != b.elements.size()) return false;
    for (std::size_t i = 0; i < a.elements.size(); ++i)
        if (!same_record(a, a.elements[i], b, b.elements[i])) return false;
    return a.transfer_syntax == b.transfer_syntax && a.explicit_vr == b.explicit_vr &&
           a.big_endian == b.big_endian && a.has_preamble == b.has_preamble && a.complete == b.complete &&
           a.stop_offset == b.stop_offset && a.stop_reason == b.stop_reason;
}

struct Outcome {
    bool ok = false;
    DcmParsedFile file;
    std::vector<std::uint8_t> handed_native;  // last native pixel data handed over
    std::vector<std::vector<std::uint8_t>> handed_fragments;
};

Outcome parse(const std::uint8_t* data, std::size_t size, bool stop, std::int32_t depth, bool keep_raw,
              bool in_place) {
    Outcome out;
    quandor::DcmParseOptions options;
    options.stop_at_pixel_data = stop;
    options.max_depth = depth;
    options.keep_all_raw = keep_raw;
    std::size_t handed_over = 0;
    if (in_place) {
        options.on_native_pixels = [&](const std::uint8_t* p, std::size_t n) {
            check_bounds(data, size, p, n);
            handed_over += n;
            out.handed_native.assign(p, p + n);
        };
        options.on_fragment = [&](const std::uint8_t* p, std::size_t n) {
            check_bounds(data, size, p, n);
            handed_over += n;
            out.handed_fragments.emplace_back(p, p + n);
        };
    }
    try {
        out.file = quandor::parse_dicom_buffer(data, size, "fuzz", options);
        out.ok = true;
    } catch (const quandor::DcmError&) {
        return out;
    }
    const DcmParsedFile& file = out.file;
    check(file.elements.size() <= size / 8 + 1);
    std::size_t raw = file.pixel_data.size() + handed_over;
    for (const DcmElementRecord& rec : file.elements) raw += rec.raw_value.size();
    for (const auto& fragment : file.fragments) raw += fragment.size();
    check(raw <= size);
    if (in_place) check(file.pixel_data.empty() && file.fragments.empty());
    // Where a walk stopped lies inside the input; every record's path names a
    // sequence entry that exists, and path texts stay bounded.
    check(file.complete || (file.stop_offset <= size && !file.stop_reason.empty()));
    check(file.sequence_nodes.size() <= file.elements.size());
    for (const DcmElementRecord& rec : file.elements) {
        check(rec.path_index <= file.sequence_nodes.size());
        check(rec.depth <= quandor::kMaxSequenceNesting && rec.depth <= std::max(depth, 0));
        check(file.sequence_path(rec).size() <= 12u * static_cast<std::size_t>(rec.depth));
        check(!quandor::value_vr(rec, file).empty() || rec.vr.empty());
    }
    if (stop) check(file.pixel_data.empty() && file.fragments.empty() && handed_over == 0);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Beyond kMaxSequenceNesting, so that only the nesting limit bounds the walk.
    static const std::int32_t depths[] = {0, 1, quandor::kMaxSequenceNesting + 2};
    for (bool stop : {true, false}) {
        for (std::int32_t depth : depths) {
            const Outcome base = parse(data, size, stop, depth, false, false);
            for (bool keep_raw : {false, true}) {
                for (bool in_place : {false, true}) {
                    if (!keep_raw && !in_place) continue;
                    const Outcome other = parse(data, size, stop, depth, keep_raw, in_place);
                    check(other.ok == base.ok);
                    if (!base.ok) continue;
                    check(same_records(base.file, other.file));
                    check(other.file.encapsulated == base.file.encapsulated);
                    if (in_place) {
                        // In place, the same bytes are handed over as a copy would hold.
                        check(other.handed_fragments == base.file.fragments);
                        if (!base.file.pixel_data.empty()) check(other.handed_native == base.file.pixel_data);
                    } else {
                        check(other.file.pixel_data == base.file.pixel_data);
                        check(other.file.fragments == base.file.fragments);
                    }
                    if (keep_raw) {
                        // Every value record holds its bytes: its length is what it holds.
                        for (const DcmElementRecord& rec : other.file.elements) {
                            if (rec.vr == "SQ" || (rec.group == 0x7FE0 && rec.element == 0x0010 && rec.depth == 0))
                                continue;
                            check(rec.raw_value.size() == rec.length);
                        }
                    }
                }
            }
            if (base.ok) {
                // A tag filter without names keeps exactly the base records it
                // asks for (with nested ones, Transfer Syntax and Pixel Data),
                // values and bytes unchanged; the encoding is read the same.
                std::vector<std::uint32_t> wanted;
                for (std::size_t i = 0; i < base.file.elements.size(); i += 2) {
                    const DcmElementRecord& rec = base.file.elements[i];
                    if (rec.depth == 0) wanted.push_back((std::uint32_t(rec.group) << 16) | rec.element);
                }
                std::sort(wanted.begin(), wanted.end());
                quandor::DcmParseOptions options;
                options.stop_at_pixel_data = stop;
                options.max_depth = depth;
                options.only_tags = &wanted;
                options.names = false;
                DcmParsedFile some;
                try {
                    some = quandor::parse_dicom_buffer(data, size, "fuzz", options);
                } catch (const quandor::DcmError&) {
                    check(false);
                }
                check(some.transfer_syntax == base.file.transfer_syntax && some.big_endian == base.file.big_endian &&
                      some.explicit_vr == base.file.explicit_vr && some.complete == base.file.complete);
                std::size_t k = 0;
                for (const DcmElementRecord& rec : base.file.elements) {
                    const std::uint32_t key = (std::uint32_t(rec.group) << 16) | rec.element;
                    const bool kept = rec.depth > 0 || key == 0x00020010u || key == 0x7FE00010u ||
                                      std::binary_search(wanted.begin(), wanted.end(), key);
                    if (!kept) continue;
                    check(k < some.elements.size());
                    const DcmElementRecord& got = some.elements[k++];
                    check(got.group == rec.group && got.element == rec.element && got.vr == rec.vr &&
                          got.length == rec.length && got.value == rec.value && got.raw_value == rec.raw_value &&
                          got.depth == rec.depth && got.name.empty() && got.keyword.empty() && got.vm.empty());
                }
                check(k == some.elements.size());
            }
            if (!stop && base.ok) {
                // Stopping at the pixel data sees a prefix of the whole walk.
                const Outcome stopped = parse(data, size, true, depth, false, false);
                check(stopped.ok);
                const auto& a = stopped.file.elements;
                const auto& b = base.file.elements;
                check(a.size() <= b.size());
                for (std::size_t i = 0; i < a.size(); ++i) {
                    if (i + 1 == a.size() && a[i].group == 0x7FE0 && a[i].element == 0x0010 && a[i].depth == 0) {
                        check(b[i].group == 0x7FE0 && b[i].element == 0x0010);
                    } else {
                        check(same_record(stopped.file, a[i], base.file, b[i]));
                    }
                }
            }
        }
    }
    return 0;
}
