// Export of a file's top-level elements as XML (Native DICOM Model shape) or
// JSON (DICOM JSON Model shape), and extraction of an encapsulated document.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dataset/dataset.h"
#include "charset/charset.h"

namespace quandor {

// The whole documents. Only depth-0 records are written; every value text is
// made valid UTF-8 by the file's Specific Character Set. The JSON text throws
// DcmError("stod") for a numeric-VR value piece that holds no number.
std::string dicom_xml_text(const DcmParsedFile& file);
std::string dicom_json_text(const DcmParsedFile& file);

// Escaping of text already valid UTF-8.
void append_xml_escaped(std::string& out, std::string_view text);
void append_json_escaped(std::string& out, std::string_view text);

// One value piece of a numeric VR as an exact JSON number: integers digit for
// digit, reals in their shortest round-trip form; not-a-number
// and infinities as the strings "NaN", "Infinity", "-Infinity".
void append_json_number(std::string& out, std::string_view piece);

// Parses `path` as the exports read it (top level only, up to the pixel data).
DcmParsedFile parse_export_file(const std::string& path);
// Writes the value of the first (0042,0011) holding bytes, without its
// trailing zero bytes, to `output_path`, replacing the file only once the new
// content is complete. True when every byte was written; throws DcmError when
// the input has no document or the output cannot be created.
bool extract_encapsulated_document(const std::string& input_path, const std::string& output_path);

}  // namespace quandor
