// How deep into sequences each reader reads: the DcmParseOptions::max_depth
// of every reader, side by side. Depth 0 is the top level; an element inside
// one sequence item has depth 1. Records deeper than the bound are not made;
// defined-length sequences below it are stepped over unread, undefined-length
// ones are still walked to find their end (kMaxSequenceNesting bounds that).
#pragma once
#include <cstdint>

namespace quandor {

// dicom_read_header(recursive = TRUE): deep enough for what headers nest in
// practice (functional groups, code sequences, referenced series), while a
// hostile file's thousand levels do not make a thousand-level table.
constexpr std::int32_t kHeaderTableDepth = 8;

// dicom_tag_values(): a nested element answers only when no top-level one
// matches; two levels reach the values of the functional-group macros
// (group sequence > item > macro sequence > item > Pixel Spacing).
constexpr std::int32_t kTagValueDepth = 2;

// dicom_read_sr(): the content tree nests one sequence per level; twelve
// levels hold the trees reports are made of.
constexpr std::int32_t kStructuredReportDepth = 12;

// dicom_extract_pdf(): the document is found in the first items of a
// sequence as well as at the top level.
constexpr std::int32_t kEncapsulatedDocumentDepth = 1;

// XML/JSON export and the archive index list top-level elements only, so
// nothing inside a sequence can change how the elements after it are read.
constexpr std::int32_t kExportDepth = 0;
constexpr std::int32_t kIndexDepth = 0;

// Pixel reading uses top-level elements; it walks one level into sequences
// so that content damaged inside a defined-length sequence is still reported
// as an incomplete read.
constexpr std::int32_t kPixelReadDepth = 1;

// Volume assembly: position, orientation and spacing of multi-frame images
// sit in functional groups (sequence, item, macro sequence, value).
constexpr std::int32_t kVolumeDepth = 3;

}  // namespace quandor
