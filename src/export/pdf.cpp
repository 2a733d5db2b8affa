// Extraction of the document held in Encapsulated Document (0042,0011).
#include "dataset/depths.h"
#include "export/export.h"
#include "writer/writer.h"

namespace quandor {

bool extract_encapsulated_document(const std::string& input_path, const std::string& output_path) {
    const DcmParsedFile file = parse_dicom_file(input_path, true, kEncapsulatedDocumentDepth);
    const DcmElementRecord* document = nullptr;
    for (const DcmElementRecord& rec : file.elements) {
        if (rec.group == 0x0042 && rec.element == 0x0011 && !rec.raw_value.empty()) {
            document = &rec;
            break;
        }
    }
    if (!document) throw DcmError("No Encapsulated Document (0042,0011) found in DICOM file: " + input_path);

    // The value is padded to even length with zero bytes; the document's
    // own trailing zero bytes cannot be told apart and go with them.
    std::size_t size = document->raw_value.size();
    while (size > 0 && document->raw_value[size - 1] == 0) --size;

    // Written as the writer writes files: a temporary file renamed over the
    // output once complete, so a failure never leaves half a document.
    try {
        return write_spans_safely({ByteSpan{document->raw_value.data(), size}}, output_path);
    } catch (const DcmError&) {
        // The only failure it raises is that the output cannot be written at
        // all; the system's reason goes with it.
        throw DcmError("Cannot open output PDF file for writing: " + output_path + " (" + last_write_failure() + ")", ErrorKind::Write);
    }
}

}  // namespace quandor
