// Entry functions of this subsystem (placeholders until the subsystem lands).
#include "host/entries.h"

bool cpp_is_dicom(const std::string&) { Rcpp::stop("not built yet"); }
Rcpp::DataFrame cpp_read_dicom_header(const std::string&, bool, bool) { Rcpp::stop("not built yet"); }
Rcpp::CharacterVector cpp_get_tag_values(const std::string&, const Rcpp::CharacterVector&) { Rcpp::stop("not built yet"); }
