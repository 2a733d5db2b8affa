// Entry functions of this subsystem (placeholders until the subsystem lands).
#include "host/entries.h"

std::string cpp_dcm_to_xml(const std::string&) { Rcpp::stop("not built yet"); }
std::string cpp_dcm_to_json(const std::string&) { Rcpp::stop("not built yet"); }
bool cpp_dcm_extract_pdf(const std::string&, const std::string&) { Rcpp::stop("not built yet"); }
