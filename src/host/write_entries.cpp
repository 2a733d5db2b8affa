// Entry functions of the writing subsystem: R values in, core calls, R values out.
#include <string>
#include <vector>

#include "host/bridge.h"
#include "host/entries.h"
#include "writer/writer.h"

namespace {

std::vector<std::string> to_strings(const Rcpp::CharacterVector& x) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(x.size()));
    for (R_xlen_t i = 0; i < x.size(); ++i) out.emplace_back(CHAR(STRING_ELT(x, i)));
    return out;
}

}  // namespace

bool cpp_modify_dicom(const std::string& input_path, const std::string& output_path,
                      const Rcpp::CharacterVector& tags, const Rcpp::CharacterVector& values,
                      const Rcpp::CharacterVector& remove_tags, bool remove_private, bool regenerate_uids) {
    const std::vector<std::string> tag_texts = to_strings(tags);
    const std::vector<std::string> value_texts = to_strings(values);
    const std::vector<std::string> remove_texts = to_strings(remove_tags);
    return quandor::modify_dicom(input_path, output_path, tag_texts, value_texts, remove_texts, remove_private,
                                 regenerate_uids);
}

Rcpp::LogicalVector cpp_write_dicom_matrix(const Rcpp::NumericVector& pixels, const std::string& output_path,
                                           const Rcpp::CharacterVector& tags, const Rcpp::CharacterVector& values) {
    SEXP dim = Rf_getAttrib(pixels, R_DimSymbol);
    // The dimensions are read before any C++ container exists: coercing them
    // may allocate in R.
    const Rcpp::IntegerVector d = Rf_isNull(dim) ? Rcpp::IntegerVector() : Rcpp::IntegerVector(dim);
    bool ok = false;
    quandor::SampleChanges changes;
    {
        // The C++ containers are gone before any R object is made below.
        const std::vector<int> dims(d.begin(), d.end());
        const std::vector<std::string> tag_texts = to_strings(tags);
        const std::vector<std::string> value_texts = to_strings(values);
        const double* data = pixels.begin();
        const std::size_t count = static_cast<std::size_t>(pixels.size());
        ok = quandor::write_dicom_matrix(data, count, dims, output_path, tag_texts, value_texts, &changes);
    }
    Rcpp::LogicalVector result = Rcpp::LogicalVector::create(ok);
    Rcpp::NumericVector changed = Rcpp::NumericVector::create(
        Rcpp::Named("rounded") = static_cast<double>(changes.rounded),
        Rcpp::Named("clamped") = static_cast<double>(changes.clamped),
        Rcpp::Named("not_finite") = static_cast<double>(changes.not_finite));
    result.attr("changed") = changed;
    return result;
}

bool cpp_write_bytes_safely(const Rcpp::RawVector& bytes, const std::string& output_path) {
    const quandor::ByteSpan span{RAW(bytes), static_cast<std::size_t>(Rf_xlength(bytes))};
    return quandor::write_spans_safely({span}, output_path);
}

Rcpp::CharacterVector cpp_last_write_failure() {
    // A thread-local text of the core, not a temporary: nothing to release
    // if making the R string fails.
    return Rcpp::CharacterVector::create(quandor::last_write_failure());
}
