// Entry functions of the Structured Reports: listing and Basic Text SR creation.
#include "dictionary/dictionary.h"
#include "host/bridge.h"
#include "host/entries.h"
#include "sr/sr.h"

Rcpp::DataFrame cpp_read_dicom_sr(const std::string& path) {
    const quandor::DcmParsedFile file = quandor_host::guarded([&] { return quandor::parse_sr_file(path); });
    const std::vector<const quandor::DcmElementRecord*> rows = quandor::select_sr_records(file);
    const R_xlen_t n = static_cast<R_xlen_t>(rows.size());
    Rcpp::IntegerVector depth(n);
    Rcpp::CharacterVector sequence_path(n), tag(n), keyword(n), vr(n), value(n);
    int* depth_ptr = INTEGER(depth);
    for (R_xlen_t i = 0; i < n; ++i) {
        const quandor::DcmElementRecord& rec = *rows[static_cast<std::size_t>(i)];
        depth_ptr[i] = rec.depth;
        SET_STRING_ELT(sequence_path, i, Rf_mkChar(file.sequence_path(rec).c_str()));
        SET_STRING_ELT(tag, i, Rf_mkChar(quandor::format_tag(rec.group, rec.element).c_str()));
        SET_STRING_ELT(keyword, i, Rf_mkChar(rec.keyword.c_str()));
        SET_STRING_ELT(vr, i, Rf_mkChar(rec.vr.c_str()));
        SET_STRING_ELT(value, i, Rf_mkChar(rec.value.c_str()));
    }
    Rcpp::List columns = Rcpp::List::create(depth, sequence_path, tag, keyword, vr, value);
    const Rcpp::CharacterVector names =
        Rcpp::CharacterVector::create("depth", "sequence_path", "tag", "keyword", "vr", "value");
    return quandor_host::make_data_frame(columns, names, n);
}

bool cpp_create_dicom_sr(const std::string& output_path, const std::string& series_description,
                         const std::string& text, const std::string& patient_name,
                         const std::string& patient_id, const std::string& study_uid) {
    return quandor_host::guarded([&] {
        return quandor::create_basic_text_sr(output_path, series_description, text, patient_name, patient_id,
                                             study_uid);
    });
}
