// The structure of a parsed file as a writer that keeps sequences writes
// it, for comparing a file with its rewrite (shared by the unit tests and
// the writer fuzz target).
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dataset/dataset.h"

namespace test_structure {

using quandor::DcmElementRecord;
using quandor::DcmParsedFile;

inline bool is_pixel_data(const DcmElementRecord& r) { return r.group == 0x7FE0 && r.element == 0x0010; }

// Elements below the meta group (group lengths aside) as "tag@depth path",
// with their record for the value, and "}" where a sequence closes; the top
// level in tag order, each element with all it holds, as the writer writes
// it. Item boundaries are left out: an element that stood in a sequence
// outside any item is written inside one.
inline std::vector<std::pair<std::string, const DcmElementRecord*>> structure(const DcmParsedFile& p) {
    using Entry = std::pair<std::string, const DcmElementRecord*>;
    std::vector<std::pair<std::uint32_t, std::vector<Entry>>> top;
    bool skipping = false;  // inside a top-level element the writer leaves out
    for (const DcmElementRecord& r : p.elements) {
        const bool marker = r.group == 0xFFFE && r.vr == "na";
        // (Top-level pixel data is compared apart, above.)
        if (r.depth == 0) skipping = r.group <= 0x0002 || r.element == 0x0000 || is_pixel_data(r);
        if (skipping || (r.element == 0x0000 && !marker)) continue;
        if (marker && r.element != 0xE0DD) continue;
        if (r.depth == 0) top.push_back({(std::uint32_t(r.group) << 16) | r.element, {}});
        if (top.empty()) top.push_back({0, {}});
        if (marker) {
            top.back().second.emplace_back("}", nullptr);
        } else {
            top.back().second.emplace_back(std::to_string(r.group) + "," + std::to_string(r.element) + "@" +
                                               std::to_string(r.depth) + " " + p.sequence_path(r),
                                           r.vr == "SQ" ? nullptr : &r);
        }
    }
    std::stable_sort(top.begin(), top.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Entry> out;
    for (const auto& t : top) out.insert(out.end(), t.second.begin(), t.second.end());
    return out;
}

// The same without the records: only what stands where.
inline std::vector<std::string> structure_keys(const DcmParsedFile& p) {
    std::vector<std::string> keys;
    for (const auto& entry : structure(p)) keys.push_back(entry.first);
    return keys;
}

}  // namespace test_structure
