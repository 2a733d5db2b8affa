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
    return quandor_host::guarded([&] {
        return quandor::modify_dicom(input_path, output_path, tag_texts, value_texts, remove_texts,
                                     remove_private, regenerate_uids);
    });
}

bool cpp_write_dicom_matrix(const Rcpp::NumericVector& pixels, const std::string& output_path,
                            const Rcpp::CharacterVector& tags, const Rcpp::CharacterVector& values) {
    std::vector<int> dims;
    SEXP dim = Rf_getAttrib(pixels, R_DimSymbol);
    if (!Rf_isNull(dim)) {
        const Rcpp::IntegerVector d(dim);
        dims.assign(d.begin(), d.end());
    }
    const std::vector<std::string> tag_texts = to_strings(tags);
    const std::vector<std::string> value_texts = to_strings(values);
    const double* data = pixels.begin();
    const std::size_t count = static_cast<std::size_t>(pixels.size());
    return quandor_host::guarded([&] {
        return quandor::write_dicom_matrix(data, count, dims, output_path, tag_texts, value_texts);
    });
}
