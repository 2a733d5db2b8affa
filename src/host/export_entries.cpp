// Entry functions of the export formats: XML and JSON texts, document extraction.
#include "export/export.h"
#include "host/bridge.h"
#include "host/entries.h"

namespace {

// The text, marked when the file was read only in part.
template <class Text>
Rcpp::CharacterVector export_text(const std::string& path, Text text_of) {
    quandor::DcmParsedFile status;  // only the completeness fields are used
    std::string text = quandor_host::guarded([&] {
        quandor::DcmParsedFile file = quandor::parse_export_file(path);
        std::string out = text_of(file);
        status.complete = file.complete;
        status.stop_offset = file.stop_offset;
        status.stop_reason = file.stop_reason;
        return out;
    });
    Rcpp::CharacterVector out = Rcpp::CharacterVector::create(text);
    quandor_host::mark_incomplete(out, status);
    return out;
}

}  // namespace

Rcpp::CharacterVector cpp_dcm_to_xml(const std::string& path) {
    return export_text(path, [](const quandor::DcmParsedFile& f) { return quandor::dicom_xml_text(f); });
}

Rcpp::CharacterVector cpp_dcm_to_json(const std::string& path) {
    return export_text(path, [](const quandor::DcmParsedFile& f) { return quandor::dicom_json_text(f); });
}

bool cpp_dcm_extract_pdf(const std::string& input_path, const std::string& output_path) {
    return quandor_host::guarded([&] { return quandor::extract_encapsulated_document(input_path, output_path); });
}
