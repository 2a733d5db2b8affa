// Conversions shared by the entry functions (errors: see r_error.h). R objects are made so that an R error cannot
// skip a C++ destructor; plain column vectors become data frames without
// going through as.data.frame().
#pragma once
#include <Rcpp.h>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dataset/dataset.h"
#include "common/error.h"

namespace quandor_host {

// Runs `build`, which makes R objects from C++ values, so that an R error
// raised inside it (an allocation failing) becomes a C++ exception at this
// call: every C++ object alive outside `build` is destroyed before R resumes
// the error. `build` itself must hold no C++ object that owns memory and
// throw nothing: raw SEXPs with balanced PROTECTs, reading C++ values by
// reference.
template <class F>
SEXP build_r(F&& build) {
    return Rcpp::unwindProtect(std::function<SEXP(void)>(std::forward<F>(build)));
}

// Inside build_r: makes the protected list `columns` a data frame with these
// column names and `nrow` compact row names.
inline void set_data_frame(SEXP columns, const char* const* names, R_xlen_t nrow) {
    const R_xlen_t n = Rf_xlength(columns);
    SEXP col_names = PROTECT(Rf_allocVector(STRSXP, n));
    for (R_xlen_t i = 0; i < n; ++i) SET_STRING_ELT(col_names, i, Rf_mkChar(names[i]));
    Rf_setAttrib(columns, R_NamesSymbol, col_names);
    SEXP row_names = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(row_names)[0] = NA_INTEGER;
    INTEGER(row_names)[1] = -static_cast<int>(nrow);
    Rf_setAttrib(columns, R_RowNamesSymbol, row_names);
    Rf_setAttrib(columns, R_ClassSymbol, PROTECT(Rf_mkString("data.frame")));
    UNPROTECT(3);
}

// Room for the longest sequence path: a tag and a separator per level.
constexpr std::size_t kPathTextSize = 12 * (quandor::kMaxSequenceNesting + 1) + 1;

// The text DcmParsedFile::sequence_path gives ("(GGGG,EEEE)/..."), written
// into `buf` without allocating, so that build_r may use it.
inline const char* path_text(const quandor::DcmParsedFile& file, std::uint32_t index, char (&buf)[kPathTextSize]) {
    std::uint32_t chain[quandor::kMaxSequenceNesting + 1];
    int levels = 0;
    for (std::uint32_t i = index; i != 0 && i <= file.sequence_nodes.size() && levels <= quandor::kMaxSequenceNesting;
         i = file.sequence_nodes[i - 1].parent) {
        chain[levels++] = i;
        if (file.sequence_nodes[i - 1].parent >= i) break;  // parents come first
    }
    static const char kHex[] = "0123456789ABCDEF";
    char* p = buf;
    for (int k = levels - 1; k >= 0; --k) {
        const quandor::DcmPathNode& node = file.sequence_nodes[chain[k] - 1];
        if (p != buf) *p++ = '/';
        *p++ = '(';
        for (int shift = 12; shift >= 0; shift -= 4) *p++ = kHex[(node.group >> shift) & 0xF];
        *p++ = ',';
        for (int shift = 12; shift >= 0; shift -= 4) *p++ = kHex[(node.element >> shift) & 0xF];
        *p++ = ')';
    }
    *p = '\0';
    return buf;
}

// Inside build_r: the "incomplete" attribute (offset and reason of the stop)
// that marks a result read from a file whose walk ended early; the R side
// gathers these into one warning.
inline void set_incomplete(SEXP result, double offset, const std::string& reason) {
    SEXP info = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(info, 0, Rf_ScalarReal(offset));
    SET_VECTOR_ELT(info, 1, Rf_mkString(reason.c_str()));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(names, 0, Rf_mkChar("offset"));
    SET_STRING_ELT(names, 1, Rf_mkChar("reason"));
    Rf_setAttrib(info, R_NamesSymbol, names);
    Rf_setAttrib(result, Rf_install("incomplete"), info);
    UNPROTECT(2);
}

}  // namespace quandor_host
