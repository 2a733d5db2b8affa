// Entry functions of the export formats: XML and JSON texts, document extraction.
#include "export/export.h"
#include "host/bridge.h"
#include "host/entries.h"

namespace {

// The text as a one-string R vector, made while the text is still owned here.
SEXP one_string(const std::string& text) {
    return quandor_host::build_r([&] { return Rf_mkString(text.c_str()); });
}

}  // namespace

SEXP cpp_dcm_to_xml(const std::string& path) {
    return one_string(quandor_host::guarded([&] { return quandor::export_dicom_xml(path); }));
}

SEXP cpp_dcm_to_json(const std::string& path) {
    return one_string(quandor_host::guarded([&] { return quandor::export_dicom_json(path); }));
}

bool cpp_dcm_extract_pdf(const std::string& input_path, const std::string& output_path) {
    return quandor_host::guarded([&] { return quandor::extract_encapsulated_document(input_path, output_path); });
}
