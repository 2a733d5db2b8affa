// Entry functions of this subsystem (placeholders until the subsystem lands).
#include "host/entries.h"

SEXP cpp_read_dicom_pixels(const std::string&, int, bool) { Rcpp::stop("not built yet"); }
bool cpp_dcm_transcode_rle(const std::string&, const std::string&, bool) { Rcpp::stop("not built yet"); }
