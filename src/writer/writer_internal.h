// Helpers shared by the writer's source files; not part of its interface.
#include "writer/writer.h"
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dataset/dataset.h"

namespace quandor {

// Largest even length a 16-bit length field holds, and the largest defined
// 32-bit length (0xFFFFFFFF means undefined).
constexpr std::size_t kMaxShortValueLength = 0xFFFE;
constexpr std::size_t kMaxLongValueLength = 0xFFFFFFFE;

// Little-endian numbers appended to a byte buffer.
inline void put_u16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}
inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put_u16(out, v & 0xFFFF);
    put_u16(out, v >> 16);
}

// The standard VR a dictionary pseudo-code is written as, or nullptr when
// `vr` is not one: xs -> SS/US by pixel signedness, ox/lt/px -> OW, up -> UL,
// na -> UN.
const char* standard_vr_for_pseudo(const std::string& vr, bool signed_pixels);

// append_element over a byte range, so large values need no intermediate copy.
void append_element_bytes(std::vector<std::uint8_t>& out, std::uint16_t group, std::uint16_t element,
                          const std::string& vr, const std::uint8_t* data, std::size_t size);

// Encodes one record (its VR mapped to a standard one) onto `out`; a
// sequence with everything nested in it when `file` kept its items, else
// nothing. `record` must be one of file.elements for a sequence.
void append_record(std::vector<std::uint8_t>& out, const DcmElementRecord& record, bool signed_pixels,
                   const DcmParsedFile& file);

// A sequence record of a file parsed with its items kept, re-encoded in
// Explicit VR Little Endian with all it holds: items keep undefined or
// defined lengths as the input had them (defined ones recomputed); group
// lengths inside items are left out.
void append_sequence(std::vector<std::uint8_t>& out, const DcmParsedFile& file, const DcmElementRecord& sq,
                     bool signed_pixels);

// One past the marker that closes the sequence at `index` (its subtree's end).
std::size_t sequence_end(const std::vector<DcmElementRecord>& elements, std::size_t index);

// Maps each UID of a UI record through `uids`: creating new ones when
// `create`, else only those the map already holds.
void map_uid_record(DcmElementRecord& r, DcmUidMap& uids, bool create);

// A new record for the tag as the dictionary describes it (VR, name,
// keyword, VM); unknown tags are LO "Custom Tag".
DcmElementRecord dictionary_record(std::uint16_t group, std::uint16_t element);

// The first top-level record with this tag that the writer writes (it
// leaves sequence records and item markers out): the one a value is set
// on, or nullptr.
const DcmElementRecord* written_top_level(const DcmParsedFile& file, std::uint16_t group, std::uint16_t element);
DcmElementRecord* written_top_level(DcmParsedFile& file, std::uint16_t group, std::uint16_t element);

// Pixel Representation of the top-level dataset: 1 means signed samples.
bool has_signed_pixels(const DcmParsedFile& file);

inline std::uint32_t tag_key(std::uint16_t group, std::uint16_t element) {
    return (static_cast<std::uint32_t>(group) << 16) | element;
}

// check_value_fits_vr on the top-level record of every tag in `keys` (tags a
// caller set), by the VR it will be written as.
void check_values_set(const DcmParsedFile& file, const std::vector<std::uint32_t>& keys);

// A SOP Class or Instance UID set by the caller is copied to its file meta
// counterpart, unless the caller set that too: both must name the same object.
void mirror_sop_uids(DcmParsedFile& file, const std::vector<std::uint32_t>& keys);

// The width by which a big-endian file's native samples are swapped to
// little endian (1: none, for 8-bit or encapsulated data).
std::size_t sample_swap_width(const DcmParsedFile& file);

}  // namespace quandor
