// De-identification by the Basic Application Level Confidentiality Profile,
// at every depth of a file parsed with its items kept.
#include <algorithm>
#include <string>
#include <vector>

#include "common/vr.h"
#include "dictionary/deid.h"
#include "writer/writer.h"
#include "writer/writer_internal.h"

namespace quandor {

namespace {

// The dummy value for action D, by VR (documented in dicom_anonymize()).
void set_dummy(DcmElementRecord& r, bool signed_pixels) {
    const char* mapped = standard_vr_for_pseudo(r.vr, signed_pixels);
    const std::string vr = mapped ? mapped : r.vr;
    const VrInfo* info = find_vr(vr);
    r.raw_value.clear();
    r.value.clear();
    const VrKind kind = info ? info->kind : VrKind::Binary;
    if (kind == VrKind::Text) {
        // Dates, times, ages and numbers need a value of their form.
        static const struct {
            const char* vr;
            const char* dummy;
        } formed[] = {{"DA", "19000101"}, {"TM", "000000"}, {"DT", "19000101000000"},
                      {"AS", "000Y"},     {"DS", "0"},      {"IS", "0"}};
        r.value = "ANONYMIZED";
        for (const auto& f : formed)
            if (vr == f.vr) r.value = f.dummy;
    } else if (kind == VrKind::Number && vr_is_number_text(vr)) {
        r.value = "0";
    } else if (kind == VrKind::Tag) {
        r.value = "(0000,0000)";
    } else {
        // Other binary values: one zero of the VR's unit (two bytes at least).
        r.raw_value.assign(std::max<std::size_t>(2, vr_swap_width(vr)), 0);
    }
}

}  // namespace

char deid_basic_action(std::uint16_t group, std::uint16_t element) {
    if (group & 1u) return 'X';
    const std::uint32_t key = tag_key(group, element);
    const DcmDeidEntry* first = kDeidBasic;
    const DcmDeidEntry* last = kDeidBasic + kDeidBasicExactCount;
    const DcmDeidEntry* hit = std::lower_bound(first, last, key, [](const DcmDeidEntry& e, std::uint32_t k) {
        return tag_key(e.group, e.element) < k;
    });
    if (hit != last && tag_key(hit->group, hit->element) == key) return hit->action;
    for (const DcmDeidEntry* e = last; e != kDeidBasic + kDeidBasicCount; ++e) {
        if ((group & e->group_mask) == e->group && (element & e->element_mask) == e->element) return e->action;
    }
    return 0;
}

namespace {

void anonymize_in_place(DcmParsedFile& file, const std::vector<std::uint32_t>& keep, DcmUidMap& uids) {
    const bool signed_pixels = has_signed_pixels(file);
    std::vector<DcmElementRecord>& el = file.elements;
    std::vector<DcmElementRecord> out;
    out.reserve(el.size() + 2);
    for (std::size_t i = 0; i < el.size();) {
        DcmElementRecord& r = el[i];
        const bool sequence = r.vr == "SQ";
        // One past everything the record holds (found only when skipped).
        auto next = [&] { return sequence && file.items_kept ? sequence_end(el, i) : i + 1; };
        const bool marker = r.group == 0xFFFE && r.vr == "na";
        const char action = marker || std::binary_search(keep.begin(), keep.end(), tag_key(r.group, r.element))
                                ? 0
                                : deid_basic_action(r.group, r.element);
        if (action == 'X') {
            i = next();
            continue;
        }
        if (action == 'Z' && sequence) {
            // An empty sequence: the record and its closing marker only.
            DcmElementRecord closing;
            closing.group = 0xFFFE;
            closing.element = 0xE0DD;
            closing.vr = "na";
            closing.depth = r.depth + 1;
            closing.path_index = r.path_index;
            const std::size_t after = next();
            r.length = 0;
            out.push_back(std::move(r));
            if (file.items_kept) out.push_back(std::move(closing));
            i = after;
            continue;
        }
        if (!sequence && action != 0) {
            if (action == 'Z') {
                r.value.clear();
                r.raw_value.clear();
            } else if (r.vr == "UI") {
                // D or U on a UID: a new one, the same for the same old UID.
                map_uid_record(r, uids, true);
            } else {
                set_dummy(r, signed_pixels);
            }
        }
        // Sequences kept (D, U, or not named) have their items treated
        // record by record.
        out.push_back(std::move(r));
        ++i;
    }
    el = std::move(out);
    // The meta group names the instance the output holds, whether its UID
    // was mapped or kept (without one in the dataset, its own was mapped).
    const DcmElementRecord* sop = first_top_level(file, 0x0008, 0x0018);
    if (sop != nullptr && sop->vr != "SQ") {
        const std::string uid = sop->value;
        set_element_value(file, 0x0002, 0x0003, uid);
    }
    set_element_value(file, 0x0012, 0x0062, "YES");
    set_element_value(file, 0x0012, 0x0063, "Basic Application Level Confidentiality Profile");
}

}  // namespace

bool anonymize_dicom(const std::string& input_path, const std::string& output_path,
                     const std::vector<std::uint32_t>& keep, DcmUidMap& uids) {
    DcmRewriteInput rewrite = open_for_rewrite(input_path, true);
    DcmParsedFile& file = rewrite.input.file;
    anonymize_in_place(file, keep, uids);
    complete_file_meta(file);
    const bool ok = write_dicom_file(file, output_path, rewrite.pixel_output());
    release_input(rewrite.input);
    return ok;
}

}  // namespace quandor
