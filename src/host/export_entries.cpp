// Entry functions of the export formats: XML and JSON texts, document extraction.
#include "export/export.h"
#include "host/bridge.h"
#include "host/entries.h"

std::string cpp_dcm_to_xml(const std::string& path) {
    return quandor_host::guarded([&] { return quandor::export_dicom_xml(path); });
}

std::string cpp_dcm_to_json(const std::string& path) {
    return quandor_host::guarded([&] { return quandor::export_dicom_json(path); });
}

bool cpp_dcm_extract_pdf(const std::string& input_path, const std::string& output_path) {
    return quandor_host::guarded([&] { return quandor::extract_encapsulated_document(input_path, output_path); });
}
