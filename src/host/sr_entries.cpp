// Entry functions of the Structured Reports: listing and Basic Text SR creation.
#include "dictionary/dictionary.h"
#include "host/bridge.h"
#include "host/entries.h"
#include "sr/sr.h"

// Parses the file, keeps the records select_sr_records picks and returns them as a six-column data
// frame, one row per record. The pointers in `rows` point at records held by `file`, so `file`
// must outlive them.
SEXP cpp_read_dicom_sr(const std::string& path) {
    const quandor::DcmParsedFile file = quandor::parse_sr_file(path);
    const std::vector<const quandor::DcmElementRecord*> rows = quandor::select_sr_records(file);
    static const char* const names[] = {"depth", "sequence_path", "tag", "keyword", "vr", "value"};
    return quandor_host::build_r([&] {
        const R_xlen_t n = static_cast<R_xlen_t>(rows.size());
        // Only the list is protected: each column is stored in it as soon as it is allocated, so
        // it is already reachable when the next allocation runs.
        SEXP columns = PROTECT(Rf_allocVector(VECSXP, 6));
        SET_VECTOR_ELT(columns, 0, Rf_allocVector(INTSXP, n));
        for (int c = 1; c < 6; ++c) SET_VECTOR_ELT(columns, c, Rf_allocVector(STRSXP, n));
        int* depth_ptr = INTEGER(VECTOR_ELT(columns, 0));
        // One fixed-size buffer serves every row's sequence path. Rf_mkChar copies the text, so
        // the next row may overwrite the buffer.
        char path[quandor_host::kPathTextSize];
        for (R_xlen_t i = 0; i < n; ++i) {
            const quandor::DcmElementRecord& rec = *rows[static_cast<std::size_t>(i)];
            depth_ptr[i] = rec.depth;
            SET_STRING_ELT(VECTOR_ELT(columns, 1), i, Rf_mkChar(quandor_host::path_text(file, rec.path_index, path)));
            // Tag texts are 11 characters in a small-string buffer: no allocation.
            SET_STRING_ELT(VECTOR_ELT(columns, 2), i, Rf_mkChar(quandor::format_tag(rec.group, rec.element).c_str()));
            SET_STRING_ELT(VECTOR_ELT(columns, 3), i, Rf_mkChar(rec.keyword.c_str()));
            SET_STRING_ELT(VECTOR_ELT(columns, 4), i, Rf_mkChar(rec.vr.c_str()));
            SET_STRING_ELT(VECTOR_ELT(columns, 5), i, Rf_mkChar(rec.value.c_str()));
        }
        quandor_host::set_data_frame(columns, names, n);
        // A file parsed only in part still returns its rows. The stop offset is stored as a double
        // because R has no 64-bit integers.
        if (!file.complete) quandor_host::set_incomplete(columns, static_cast<double>(file.stop_offset), file.stop_reason);
        // Balances the single PROTECT of the list.
        UNPROTECT(1);
        return columns;
    });
}

// Forwards every argument unchanged and returns the core's success flag.
bool cpp_create_dicom_sr(const std::string& output_path, const std::string& series_description,
                         const std::string& text, const std::string& patient_name,
                         const std::string& patient_id, const std::string& study_uid) {
    return quandor::create_basic_text_sr(output_path, series_description, text, patient_name, patient_id,
                                         study_uid);
}
