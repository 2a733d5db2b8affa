// Conversions shared by the entry functions: library errors become Rcpp's
// stop() with the same text, and plain column vectors become data frames
// without going through as.data.frame().
#pragma once
#include <Rcpp.h>
#include <string>
#include <utility>
#include <vector>

#include "dataset/dataset.h"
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

// A data frame from already built columns: class and compact row names set
// directly (data.frame() / DataFrame::create are far slower for big batches).
inline Rcpp::List make_data_frame(Rcpp::List columns, const Rcpp::CharacterVector& names, R_xlen_t nrow) {
    columns.attr("names") = names;
    Rcpp::IntegerVector rn = Rcpp::IntegerVector::create(NA_INTEGER, -static_cast<int>(nrow));
    columns.attr("row.names") = rn;
    columns.attr("class") = "data.frame";
    return columns;
}

// Marks a result read from a file whose walk stopped early: the R side
// gathers these into one warning and the "incomplete" attribute.
inline void mark_incomplete(SEXP result, const quandor::DcmParsedFile& file) {
    if (file.complete) return;
    Rcpp::List info = Rcpp::List::create(Rcpp::Named("offset") = static_cast<double>(file.stop_offset),
                                         Rcpp::Named("reason") = file.stop_reason);
    Rf_setAttrib(result, Rf_install("incomplete"), info);
}

// A character vector from library texts, each cut at its first NUL as R strings are.
template <class Range, class Get>
Rcpp::CharacterVector make_strings(const Range& items, R_xlen_t n, Get get) {
    Rcpp::CharacterVector out(n);
    R_xlen_t i = 0;
    for (const auto& item : items) {
        if (i >= n) break;
        const std::string& s = get(item);
        SET_STRING_ELT(out, i++, Rf_mkChar(s.c_str()));
    }
    return out;
}

}  // namespace quandor_host
