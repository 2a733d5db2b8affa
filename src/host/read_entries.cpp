// Reading entry points: DICOM test, header table, tag values.
#include <cstdio>

#include "dataset/dataset.h"
#include "dictionary/dictionary.h"
#include "host/bridge.h"
#include "host/entries.h"

using quandor::DcmElementRecord;
using quandor::DcmParsedFile;

namespace {

inline SEXP mk(const std::string& s) { return Rf_mkChar(s.c_str()); }

void hex4(char* out, unsigned v) {
    static const char kHex[] = "0123456789ABCDEF";
    out[0] = kHex[(v >> 12) & 15];
    out[1] = kHex[(v >> 8) & 15];
    out[2] = kHex[(v >> 4) & 15];
    out[3] = kHex[v & 15];
    out[4] = '\0';
}

}  // namespace

bool cpp_is_dicom(const std::string& path) { return quandor::check_is_dicom_file(path); }

namespace {

// Marks a result read from a file whose walk stopped early: the R side
// gathers these into one warning and the "incomplete" attribute.
void mark_incomplete(SEXP result, const DcmParsedFile& file) {
    if (file.complete) return;
    Rcpp::List info = Rcpp::List::create(Rcpp::Named("offset") = static_cast<double>(file.stop_offset),
                                         Rcpp::Named("reason") = file.stop_reason);
    Rf_setAttrib(result, Rf_install("incomplete"), info);
}

}  // namespace

Rcpp::DataFrame cpp_read_dicom_header(const std::string& path, bool recursive, bool stop_at_pixel_data) {
    quandor::DcmParseOptions options;
    options.stop_at_pixel_data = stop_at_pixel_data;
    options.max_depth = recursive ? 8 : 0;
    // The table shows pixel data as a marker only: its bytes are handed over
    // in place and left there instead of being copied (the records are the
    // same), so listing a large image's trailing elements costs no copy.
    options.on_native_pixels = [](const std::uint8_t*, std::size_t) {};
    options.on_fragment = [](const std::uint8_t*, std::size_t) {};
    DcmParsedFile file = quandor_host::guarded([&] { return quandor::parse_dicom_file(path, options); });

    R_xlen_t n = 0;
    for (const DcmElementRecord& rec : file.elements) {
        if (recursive || rec.depth == 0) ++n;
    }
    Rcpp::CharacterVector col_file(n), col_tag(n), col_group(n), col_element(n), col_vr(n), col_vm(n),
        col_keyword(n), col_name(n), col_value(n), col_path(n);
    // Lengths are doubles: a 32-bit length of 2 GiB or more does not fit R's integers.
    Rcpp::NumericVector col_length(n);
    Rcpp::IntegerVector col_depth(n);
    SEXP file_char = PROTECT(mk(path));
    SEXP empty_char = PROTECT(Rf_mkChar(""));
    double* len_ptr = REAL(col_length);
    int* depth_ptr = INTEGER(col_depth);
    char buf[8];
    // Records of one item share a path: its text is built once per run.
    std::uint32_t last_path = 0;
    SEXP last_path_char = empty_char;
    R_xlen_t i = 0;
    for (const DcmElementRecord& rec : file.elements) {
        if (!recursive && rec.depth != 0) continue;
        SET_STRING_ELT(col_file, i, file_char);
        SET_STRING_ELT(col_tag, i, mk(quandor::format_tag(rec.group, rec.element)));
        hex4(buf, rec.group);
        SET_STRING_ELT(col_group, i, Rf_mkChar(buf));
        hex4(buf, rec.element);
        SET_STRING_ELT(col_element, i, Rf_mkChar(buf));
        SET_STRING_ELT(col_vr, i, mk(rec.vr));
        len_ptr[i] = static_cast<double>(rec.length);
        SET_STRING_ELT(col_vm, i, mk(rec.vm));
        SET_STRING_ELT(col_keyword, i, mk(rec.keyword));
        SET_STRING_ELT(col_name, i, mk(rec.name));
        SET_STRING_ELT(col_value, i, mk(rec.value));
        depth_ptr[i] = rec.depth;
        if (rec.path_index != last_path) {
            last_path = rec.path_index;
            last_path_char = rec.path_index == 0 ? empty_char : mk(file.sequence_path(rec));
        }
        SET_STRING_ELT(col_path, i, last_path_char);  // now protected by the column
        ++i;
    }
    UNPROTECT(2);
    Rcpp::List columns = Rcpp::List::create(col_file, col_tag, col_group, col_element, col_vr, col_length, col_vm,
                                            col_keyword, col_name, col_value, col_depth, col_path);
    Rcpp::CharacterVector names = Rcpp::CharacterVector::create("file", "tag", "group", "element", "vr", "length",
                                                                "vm", "keyword", "name", "value", "depth",
                                                                "sequence_path");
    Rcpp::List frame = quandor_host::make_data_frame(columns, names, n);
    mark_incomplete(frame, file);
    return frame;
}

Rcpp::CharacterVector cpp_get_tag_values(const std::string& path, const Rcpp::CharacterVector& tags) {
    DcmParsedFile file = quandor_host::guarded([&] { return quandor::parse_dicom_file(path, true, 2); });
    const R_xlen_t n = tags.size();
    Rcpp::CharacterVector result(n, NA_STRING);
    Rcpp::CharacterVector names(n);
    for (R_xlen_t i = 0; i < n; ++i) {
        // A query is its text; an NA element reads as "NA", as any
        // conversion of it to a string does.
        SEXP q = STRING_ELT(tags, i);
        const std::string query = CHAR(q);
        names[i] = q == NA_STRING ? Rf_mkChar(query.c_str()) : q;
        std::uint16_t group = 0, element = 0;
        bool by_tag = quandor::parse_tag_string(query, group, element);
        if (!by_tag) {
            if (const quandor::DcmDictEntry* entry = quandor::lookup_dict_keyword(query)) {
                group = entry->group;
                element = entry->element;
                by_tag = true;
            }
        }
        auto matches = [&](const DcmElementRecord& rec) {
            return by_tag ? (rec.group == group && rec.element == element)
                          : (rec.keyword == query || rec.name == query);
        };
        // The file's own element wins over a copy nested in a sequence
        // (a referenced series' UID must not stand for the file's own).
        const DcmElementRecord* found = nullptr;
        for (const DcmElementRecord& rec : file.elements) {
            if (rec.depth == 0 && matches(rec)) {
                found = &rec;
                break;
            }
        }
        if (found == nullptr) {
            for (const DcmElementRecord& rec : file.elements) {
                if (rec.depth != 0 && matches(rec)) {
                    found = &rec;
                    break;
                }
            }
        }
        if (found != nullptr) result[i] = mk(found->value);
    }
    result.attr("names") = names;
    mark_incomplete(result, file);
    return result;
}
