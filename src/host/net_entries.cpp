// Network verification entries: the core's echo outcome as R's status list.
#include "host/entries.h"

#include "host/bridge.h"
#include "net/echo.h"

namespace {

Rcpp::List echo_list(const quandor::DcmEchoResult& r) {
    return Rcpp::List::create(Rcpp::Named("success") = r.success, Rcpp::Named("status") = r.status,
                              Rcpp::Named("message") = r.message,
                              Rcpp::Named("elapsed_ms") = r.has_elapsed ? r.elapsed_ms : NA_REAL);
}

}  // namespace

Rcpp::List cpp_dicom_echo(const std::string& host, int port, const std::string& called_ae,
                          const std::string& calling_ae, int timeout_ms) {
    return quandor_host::guarded([&] { return echo_list(quandor::dicom_echo(host, port, called_ae, calling_ae, timeout_ms)); });
}

Rcpp::List cpp_dicom_echo_loopback_test(const std::string& called_ae, const std::string& calling_ae) {
    return quandor_host::guarded([&] {
        quandor::DcmEchoLoopbackResult r = quandor::dicom_echo_loopback_test(called_ae, calling_ae);
        if (!r.bound) {
            return Rcpp::List::create(Rcpp::Named("success") = false, Rcpp::Named("status") = "BIND_FAILED");
        }
        Rcpp::List out = echo_list(r.echo);
        out.push_back(r.port, "port");
        return out;
    });
}
