// libFuzzer target: the writer's round trip. Arbitrary bytes are modified
// without changes (as dicom_modify() writes them), the output is parsed again
// and written once more. Besides memory errors it traps when
//  - the output cannot be parsed, or is not Explicit VR Little Endian under
//    the transfer syntax the writer chose;
//  - a top-level element the writer keeps is lost, added, reordered within
//    its tag, or changes bytes. Kept are the elements of group 0002 and above
//    that are not group lengths or sequences; they come back sorted by tag,
//    values padded to even length, dictionary pseudo-VRs as real ones and
//    values too long for a 16-bit length as UN. What is left out is so by
//    design: sequences, group lengths, groups 0000/0001;
//  - the pixel data changes (native bytes after byte order conversion, or the
//    fragments, each padded to even length);
//  - writing the output again does not give the same bytes;
//  - with sequences kept, the output does not read completely, or an
//    element (nested ones included) is lost, added, moved or changes bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dataset/dataset.h"
#include "fuzz_support.h"
#include "record_structure.h"
#include "writer/writer.h"
#include "writer/writer_internal.h"

namespace {

using fuzz_support::check;
using test_structure::is_pixel_data;
using test_structure::structure;
using quandor::DcmElementRecord;
using quandor::DcmParsedFile;
using Bytes = std::vector<std::uint8_t>;

quandor::DcmParseOptions writer_options() {
    quandor::DcmParseOptions options;
    options.stop_at_pixel_data = false;
    options.max_depth = 0;
    options.keep_all_raw = true;
    return options;
}


quandor::DcmParseOptions nested_options() {
    quandor::DcmParseOptions options = writer_options();
    options.max_depth = quandor::kMaxSequenceNesting;
    options.keep_items = true;
    return options;
}

// The top-level records the writer keeps, in the order it writes them.
std::vector<const DcmElementRecord*> kept(const DcmParsedFile& file) {
    std::vector<const DcmElementRecord*> out;
    for (const DcmElementRecord& r : file.elements) {
        if (r.depth != 0 || r.element == 0x0000 || r.vr == "SQ" || r.vr == "na" || r.group < 0x0002) continue;
        if (is_pixel_data(r)) continue;
        if (r.group == 0x0002 && r.element == 0x0010) continue;  // always restated by the writer
        out.push_back(&r);
    }
    std::stable_sort(out.begin(), out.end(), [](const DcmElementRecord* a, const DcmElementRecord* b) {
        return (std::uint32_t(a->group) << 16 | a->element) < (std::uint32_t(b->group) << 16 | b->element);
    });
    return out;
}

bool has_tag(const std::vector<const DcmElementRecord*>& records, std::uint16_t group, std::uint16_t element) {
    for (const DcmElementRecord* r : records)
        if (r->group == group && r->element == element) return true;
    return false;
}

// Bytes padded to even length with a NUL or a space, as the writer pads.
bool padded_equal(const Bytes& original, const Bytes& written) {
    if (original.size() % 2 == 0) return written == original;
    return written.size() == original.size() + 1 && std::equal(original.begin(), original.end(), written.begin()) &&
           (written.back() == 0x00 || written.back() == 0x20);
}

std::string written_vr(const DcmElementRecord& r) {
    std::string vr = r.vr.size() == 2 ? r.vr : "UN";
    if (const char* mapped = quandor::standard_vr_for_pseudo(vr, false)) vr = mapped;
    const std::size_t length = r.raw_value.size() + r.raw_value.size() % 2;
    if (!quandor::vr_has_long_length(vr) && length > quandor::kMaxShortValueLength) vr = "UN";
    return vr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string in_path = fuzz_support::scratch_file("in.dcm");
    const std::string out_path = fuzz_support::scratch_file("out.dcm");
    const std::string again_path = fuzz_support::scratch_file("again.dcm");
    fuzz_support::write_file(in_path, data, size);
    std::remove(out_path.c_str());

    bool written = false;
    try {
        written = quandor::modify_dicom(in_path, out_path, {}, {}, {}, false, false);
    } catch (const quandor::DcmError&) {
        return 0;  // refused before writing
    }
    check(written);

    // What the writer started from, as it saw it.
    // Loaded as the writer loads it (a deflated dataset is inflated first).
    DcmParsedFile before = quandor::parse_dicom_file(in_path, writer_options());
    quandor::convert_to_little_endian(before);
    std::string syntax = before.transfer_syntax;
    if (!before.encapsulated || before.fragments.empty() || syntax.empty() || syntax == "1.2.840.10008.1.2" ||
        syntax == "1.2.840.10008.1.2.1") {
        syntax = "1.2.840.10008.1.2.1";
    }

    const DcmParsedFile after = quandor::parse_dicom_file(out_path, writer_options());
    check(after.has_preamble && after.explicit_vr && !after.big_endian);
    check(after.transfer_syntax == syntax);

    const auto a = kept(before);
    const auto b = kept(after);
    // The meta elements every written file has are added where missing.
    std::vector<const DcmElementRecord*> b_without_added;
    for (const DcmElementRecord* r : b) {
        const bool added = r->group == 0x0002 &&
                           (r->element == 0x0001 || r->element == 0x0002 || r->element == 0x0003 ||
                            r->element == 0x0012 || r->element == 0x0013) &&
                           !has_tag(a, r->group, r->element);
        if (!added) b_without_added.push_back(r);
    }
    check(a.size() == b_without_added.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        const DcmElementRecord& x = *a[i];
        const DcmElementRecord& y = *b_without_added[i];
        check(x.group == y.group && x.element == y.element);
        check(padded_equal(x.raw_value, y.raw_value));
        const std::string vr = written_vr(x);
        if (x.vr == "xs") {
            check(y.vr == "US" || y.vr == "SS");  // "xs" follows the pixel signedness
        } else {
            check(y.vr == vr);
        }
    }

    if (before.encapsulated && !before.fragments.empty()) {
        check(after.encapsulated && after.pixel_data.empty());
        check(after.fragments.size() == before.fragments.size());
        for (std::size_t i = 0; i < before.fragments.size(); ++i)
            check(padded_equal(before.fragments[i], after.fragments[i]));
    } else {
        check(after.fragments.empty());
        check(padded_equal(before.pixel_data, after.pixel_data));
    }

    // A written file is written again unchanged.
    check(quandor::modify_dicom(out_path, again_path, {}, {}, {}, false, false));
    check(fuzz_support::read_file(out_path) == fuzz_support::read_file(again_path));

    // With sequences kept (the walk then also enters defined-length
    // sequences, which may refuse a file the flat write took).
    bool kept_written = false;
    try {
        kept_written = quandor::modify_dicom(in_path, out_path, {}, {}, {}, false, false, true);
    } catch (const quandor::DcmError&) {
        return 0;
    }
    check(kept_written);
    DcmParsedFile nested_before = quandor::parse_dicom_file(in_path, nested_options());
    quandor::convert_to_little_endian(nested_before);
    const DcmParsedFile nested_after = quandor::parse_dicom_file(out_path, nested_options());
    check(nested_after.complete);
    const auto x = structure(nested_before);
    const auto y = structure(nested_after);
    check(x.size() == y.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        check(x[i].first == y[i].first);
        if (x[i].second && y[i].second) check(padded_equal(x[i].second->raw_value, y[i].second->raw_value));
    }
    check(quandor::modify_dicom(out_path, again_path, {}, {}, {}, false, false, true));
    check(fuzz_support::read_file(out_path) == fuzz_support::read_file(again_path));
    return 0;
}
