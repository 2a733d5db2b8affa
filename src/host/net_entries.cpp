// Network verification entries: the core's echo outcome as R's status list.
#include "host/entries.h"

#include "host/bridge.h"
#include "net/echo.h"

namespace {

// The status list, made inside build_r while `r` owns its texts; `port` is
// added when not negative.
SEXP echo_list(const quandor::DcmEchoResult& r, int port = -1) {
    const int n = port >= 0 ? 5 : 4;
    SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
    SET_VECTOR_ELT(out, 0, Rf_ScalarLogical(r.success));
    SET_VECTOR_ELT(out, 1, Rf_mkString(r.status.c_str()));
    SET_VECTOR_ELT(out, 2, Rf_mkString(r.message.c_str()));
    SET_VECTOR_ELT(out, 3, Rf_ScalarReal(r.has_elapsed ? r.elapsed_ms : NA_REAL));
    if (port >= 0) SET_VECTOR_ELT(out, 4, Rf_ScalarInteger(port));
    static const char* const names[] = {"success", "status", "message", "elapsed_ms", "port"};
    SEXP out_names = PROTECT(Rf_allocVector(STRSXP, n));
    for (int i = 0; i < n; ++i) SET_STRING_ELT(out_names, i, Rf_mkChar(names[i]));
    Rf_setAttrib(out, R_NamesSymbol, out_names);
    UNPROTECT(2);
    return out;
}

}  // namespace

SEXP cpp_dicom_echo(const std::string& host, int port, const std::string& called_ae,
                    const std::string& calling_ae, int timeout_ms) {
    const quandor::DcmEchoResult r =
        quandor_host::guarded([&] { return quandor::dicom_echo(host, port, called_ae, calling_ae, timeout_ms); });
    return quandor_host::build_r([&] { return echo_list(r); });
}

SEXP cpp_dicom_echo_loopback_test(const std::string& called_ae, const std::string& calling_ae) {
    const quandor::DcmEchoLoopbackResult r =
        quandor_host::guarded([&] { return quandor::dicom_echo_loopback_test(called_ae, calling_ae); });
    if (!r.bound) {
        return Rcpp::List::create(Rcpp::Named("success") = false, Rcpp::Named("status") = "BIND_FAILED");
    }
    return quandor_host::build_r([&] { return echo_list(r.echo, r.port); });
}
