// Reading entry points: DICOM test, header table, tag values.
#include <cstdio>
#include <vector>

#include "charset/charset.h"
#include "dataset/dataset.h"
#include "dataset/depths.h"
#include "dictionary/dictionary.h"
#include "dictionary/query.h"
#include "host/bridge.h"
#include "host/entries.h"
#include "host/read_shared.h"

using quandor::DcmElementRecord;
using quandor::DcmParsedFile;

namespace {

inline SEXP mk(const std::string& s) { return Rf_mkChar(s.c_str()); }

// A value as R sees it: UTF-8 decoded by the record's character set, or the
// stored bytes unmarked when the caller asked for them. Made before any R
// object: the decoders are C++ objects.
class ValueText {
public:
    ValueText(const DcmParsedFile& file, bool raw_text) : raw_(raw_text) {
        if (!raw_) which_ = quandor::record_decoders(file, decoders_);
    }
    SEXP operator()(const DcmParsedFile& file, std::size_t record) {
        const DcmElementRecord& rec = file.elements[record];
        if (raw_) return Rf_mkChar(rec.value.c_str());
        scratch_.clear();
        decoders_[which_[record]].append_utf8(scratch_, rec.vr, rec.value);
        // Cut at the first NUL, as R strings are (and as the stored text was).
        return Rf_mkCharCE(scratch_.c_str(), CE_UTF8);
    }

private:
    bool raw_;
    std::vector<quandor::TextDecoder> decoders_;
    std::vector<std::uint32_t> which_;
    std::string scratch_;
};

void hex4(char* out, unsigned v) {
    static const char kHex[] = "0123456789ABCDEF";
    out[0] = kHex[(v >> 12) & 15];
    out[1] = kHex[(v >> 8) & 15];
    out[2] = kHex[(v >> 4) & 15];
    out[3] = kHex[v & 15];
    out[4] = '\0';
}

// "(GGGG,EEEE)" into out[0..11].
void tag_text(char* out, unsigned group, unsigned element) {
    out[0] = '(';
    hex4(out + 1, group);
    out[5] = ',';
    hex4(out + 6, element);
    out[10] = ')';
    out[11] = '\0';
}

}  // namespace

bool cpp_is_dicom(const std::string& path) { return quandor::check_is_dicom_file(path); }

quandor::DcmParseOptions header_parse_options(bool recursive, bool stop_at_pixel_data) {
    quandor::DcmParseOptions options;
    options.stop_at_pixel_data = stop_at_pixel_data;
    options.max_depth = recursive ? quandor::kHeaderTableDepth : 0;
    // The table shows pixel data as a marker only: its bytes are handed over
    // in place and left there instead of being copied (the records are the
    // same), so listing a large image's trailing elements costs no copy.
    options.on_native_pixels = [](const std::uint8_t*, std::size_t) {};
    options.on_fragment = [](const std::uint8_t*, std::size_t) {};
    return options;
}

SEXP cpp_read_dicom_header(const std::string& path, bool recursive, bool stop_at_pixel_data) {
    const quandor::DcmParseOptions options = header_parse_options(recursive, stop_at_pixel_data);
    DcmParsedFile file = quandor::parse_dicom_file(path, options);
    return header_frame(file, path, recursive, false);
}

SEXP header_frame(const DcmParsedFile& file, const std::string& path, bool recursive, bool raw_text) {
    ValueText value_text(file, raw_text);
    R_xlen_t n = 0;
    for (const DcmElementRecord& rec : file.elements) {
        if (recursive || rec.depth == 0) ++n;
    }
    static const char* const names[] = {"file", "tag",     "group", "element", "vr",    "length",
                                        "vm",   "keyword", "name",  "value",   "depth", "sequence_path"};
    return quandor_host::build_r([&] {
        // Columns by position in `names`: length is a double (a 32-bit length
        // of 2 GiB or more does not fit R's integers), depth an integer.
        SEXP columns = PROTECT(Rf_allocVector(VECSXP, 12));
        for (int c = 0; c < 12; ++c) {
            SET_VECTOR_ELT(columns, c, Rf_allocVector(c == 5 ? REALSXP : c == 10 ? INTSXP : STRSXP, n));
        }
        SEXP file_char = PROTECT(mk(path));
        SEXP empty_char = PROTECT(Rf_mkChar(""));
        double* len_ptr = REAL(VECTOR_ELT(columns, 5));
        int* depth_ptr = INTEGER(VECTOR_ELT(columns, 10));
        char buf[16];
        char path_buf[quandor_host::kPathTextSize];
        // Records of one item share a path: its text is built once per run.
        std::uint32_t last_path = 0;
        SEXP last_path_char = empty_char;
        R_xlen_t i = 0;
        for (std::size_t record = 0; record < file.elements.size(); ++record) {
            const DcmElementRecord& rec = file.elements[record];
            if (!recursive && rec.depth != 0) continue;
            SET_STRING_ELT(VECTOR_ELT(columns, 0), i, file_char);
            tag_text(buf, rec.group, rec.element);
            SET_STRING_ELT(VECTOR_ELT(columns, 1), i, Rf_mkChar(buf));
            hex4(buf, rec.group);
            SET_STRING_ELT(VECTOR_ELT(columns, 2), i, Rf_mkChar(buf));
            hex4(buf, rec.element);
            SET_STRING_ELT(VECTOR_ELT(columns, 3), i, Rf_mkChar(buf));
            SET_STRING_ELT(VECTOR_ELT(columns, 4), i, mk(rec.vr));
            len_ptr[i] = static_cast<double>(rec.length);
            SET_STRING_ELT(VECTOR_ELT(columns, 6), i, mk(rec.vm));
            SET_STRING_ELT(VECTOR_ELT(columns, 7), i, mk(rec.keyword));
            SET_STRING_ELT(VECTOR_ELT(columns, 8), i, mk(rec.name));
            SET_STRING_ELT(VECTOR_ELT(columns, 9), i, value_text(file, record));
            depth_ptr[i] = rec.depth;
            if (rec.path_index != last_path) {
                last_path = rec.path_index;
                last_path_char =
                    rec.path_index == 0 ? empty_char : Rf_mkChar(quandor_host::path_text(file, rec.path_index, path_buf));
            }
            SET_STRING_ELT(VECTOR_ELT(columns, 11), i, last_path_char);  // now protected by the column
            ++i;
        }
        quandor_host::set_data_frame(columns, names, n);
        if (!file.complete) quandor_host::set_incomplete(columns, static_cast<double>(file.stop_offset), file.stop_reason);
        UNPROTECT(3);
        return columns;
    });
}

DcmParsedFile parse_for_tag_values(const std::string& path) {
    return quandor::parse_dicom_file(path, true, quandor::kTagValueDepth);
}

SEXP cpp_get_tag_values(const std::string& path, const Rcpp::CharacterVector& tags) {
    DcmParsedFile file = parse_for_tag_values(path);
    return tag_values_vector(file, tags, false);
}

SEXP tag_values_vector(const DcmParsedFile& file, const Rcpp::CharacterVector& tags, bool raw_text) {
    ValueText value_text(file, raw_text);
    const R_xlen_t n = tags.size();
    // The record each query finds, before any R object is made.
    std::vector<const DcmElementRecord*> found(static_cast<std::size_t>(n), nullptr);
    for (R_xlen_t i = 0; i < n; ++i) {
        // A query is its text; an NA element reads as "NA", as any
        // conversion of it to a string does.
        found[static_cast<std::size_t>(i)] = quandor::find_tag_value_record(file, CHAR(STRING_ELT(tags, i)));
    }
    return quandor_host::build_r([&] {
        SEXP result = PROTECT(Rf_allocVector(STRSXP, n));
        SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
        for (R_xlen_t i = 0; i < n; ++i) {
            SEXP q = STRING_ELT(tags, i);
            SET_STRING_ELT(names, i, q == NA_STRING ? Rf_mkChar("NA") : q);
            const DcmElementRecord* rec = found[static_cast<std::size_t>(i)];
            SET_STRING_ELT(result, i,
                           rec ? value_text(file, static_cast<std::size_t>(rec - file.elements.data())) : NA_STRING);
        }
        Rf_setAttrib(result, R_NamesSymbol, names);
        if (!file.complete) quandor_host::set_incomplete(result, static_cast<double>(file.stop_offset), file.stop_reason);
        UNPROTECT(2);
        return result;
    });
}
