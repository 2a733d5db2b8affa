// Entry functions of this subsystem (placeholders until the subsystem lands).
#include "host/entries.h"
#include "dictionary/version.h"

Rcpp::DataFrame cpp_dict_lookup(const std::string&) { Rcpp::stop("not built yet"); }
void cpp_vexil_init() { quandor::codecs_registered = true; }
void cpp_vexil_cleanup() { quandor::codecs_registered = false; }
Rcpp::List cpp_vexil_version() { Rcpp::stop("not built yet"); }
