// Entry functions of this subsystem (placeholders until the subsystem lands).
#include "host/entries.h"

Rcpp::DataFrame cpp_read_dicom_sr(const std::string&) { Rcpp::stop("not built yet"); }
bool cpp_create_dicom_sr(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, const std::string&) { Rcpp::stop("not built yet"); }
