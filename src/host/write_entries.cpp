// Entry functions of this subsystem (placeholders until the subsystem lands).
#include "host/entries.h"

bool cpp_modify_dicom(const std::string&, const std::string&, const Rcpp::CharacterVector&, const Rcpp::CharacterVector&, const Rcpp::CharacterVector&, bool, bool) { Rcpp::stop("not built yet"); }
bool cpp_write_dicom_matrix(const Rcpp::NumericVector&, const std::string&, const Rcpp::CharacterVector&, const Rcpp::CharacterVector&) { Rcpp::stop("not built yet"); }
