// Entry functions of the export formats: XML and JSON texts, document extraction.
#include "export/export.h"
#include "host/bridge.h"
#include "host/entries.h"

namespace {

// The text of a file's export as a one-string R vector, marked when the file
// was read only in part; made while the text is still owned here.
template <class Text>
SEXP export_text(const std::string& path, Text text_of) {
    bool complete = true;
    double stop_offset = 0;
    std::string stop_reason;
    const std::string text = [&] {
        const quandor::DcmParsedFile file = quandor::parse_export_file(path);
        complete = file.complete;
        stop_offset = static_cast<double>(file.stop_offset);
        stop_reason = file.stop_reason;
        return text_of(file);
    }();
    return quandor_host::build_r([&] {
        SEXP out = PROTECT(Rf_mkString(text.c_str()));
        if (!complete) quandor_host::set_incomplete(out, stop_offset, stop_reason);
        UNPROTECT(1);
        return out;
    });
}

}  // namespace

SEXP cpp_dcm_to_xml(const std::string& path) {
    return export_text(path, [](const quandor::DcmParsedFile& f) { return quandor::dicom_xml_text(f); });
}

SEXP cpp_dcm_to_json(const std::string& path) {
    return export_text(path, [](const quandor::DcmParsedFile& f) { return quandor::dicom_json_text(f); });
}

bool cpp_dcm_extract_pdf(const std::string& input_path, const std::string& output_path) {
    return quandor::extract_encapsulated_document(input_path, output_path);
}
