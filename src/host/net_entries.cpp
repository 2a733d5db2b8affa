// Entry functions of this subsystem (placeholders until the subsystem lands).
#include "host/entries.h"

Rcpp::List cpp_dicom_echo(const std::string&, int, const std::string&, const std::string&, int) { Rcpp::stop("not built yet"); }
Rcpp::List cpp_dicom_echo_loopback_test(const std::string&, const std::string&) { Rcpp::stop("not built yet"); }
