// Helpers shared by the writer's source files; not part of its interface.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quandor {

// Largest even length a 16-bit length field holds, and the largest defined
// 32-bit length (0xFFFFFFFF means undefined).
constexpr std::size_t kMaxShortValueLength = 0xFFFE;
constexpr std::size_t kMaxLongValueLength = 0xFFFFFFFE;

// The standard VR a dictionary pseudo-code is written as, or nullptr when
// `vr` is not one: xs -> SS/US by pixel signedness, ox/lt/px -> OW, up -> UL,
// na -> UN.
const char* standard_vr_for_pseudo(const std::string& vr, bool signed_pixels);

// append_element over a byte range, so large values need no intermediate copy.
void append_element_bytes(std::vector<std::uint8_t>& out, std::uint16_t group, std::uint16_t element,
                          const std::string& vr, const std::uint8_t* data, std::size_t size);

struct DcmParsedFile;

// Adds the Type 1 file meta elements a Part 10 file needs when the record
// lacks them: (0002,0001) version 00 01, (0002,0002)/(0002,0003) from the
// dataset's SOP Class/Instance UIDs when those exist, and this library's
// implementation identity. Elements already present are left as they are.
void complete_file_meta(DcmParsedFile& file);

struct ByteSpan {
    const std::uint8_t* data;
    std::size_t size;
};

// Writes the spans in order to a temporary file beside `output_path` and
// renames it over the output once everything reached the file. False (and
// the output untouched, the temporary removed) when writing fails; throws the
// "Cannot open output path" error when the output cannot be written at all.
bool write_spans_safely(const std::vector<ByteSpan>& spans, const std::string& output_path);

}  // namespace quandor
