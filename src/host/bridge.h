// Conversions shared by the entry functions: library errors become Rcpp's
// stop() with the same text; R objects are made so that an R error cannot
// skip a C++ destructor; plain column vectors become data frames without
// going through as.data.frame().
#pragma once
#include <Rcpp.h>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dataset/error.h"

namespace quandor_host {

// Runs `f`, turning the library's own error into Rcpp::stop with its text.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const quandor::DcmError& e) {
        Rcpp::stop(e.what());
    }
}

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

}  // namespace quandor_host
