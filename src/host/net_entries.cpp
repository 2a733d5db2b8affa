// Network verification entries: the core's echo outcome as R's status list.
#include "host/entries.h"

#include <Rinternals.h>

#include "host/bridge.h"
#include "net/echo.h"

namespace {

void check_interrupt(void*) { R_CheckUserInterrupt(); }

// Asked by the core between short waits. R_ToplevelExec keeps R's jump for
// a pending interrupt inside this call, so no C++ frame is skipped; the
// interrupt is raised again once the core has returned and cleaned up.
bool interrupt_pending() { return R_ToplevelExec(check_interrupt, nullptr) == FALSE; }

// The loopback test's port when its server could not listen (NA in R).
constexpr int kNoPort = -2;

// Built under unwindProtect: an R allocation error then unwinds through the
// C++ frames instead of jumping over the result's destructor. The loopback
// test appends its port (port >= 0, or kNoPort).
Rcpp::List echo_list(const quandor::DcmEchoResult& r, int port = -1) {
    if (r.interrupted) throw Rcpp::internal::InterruptedException();
    SEXP out = Rcpp::unwindProtect([&] {
        Rcpp::List list = Rcpp::List::create(
            Rcpp::Named("success") = r.success, Rcpp::Named("status") = r.status, Rcpp::Named("message") = r.message,
            Rcpp::Named("elapsed_ms") = r.has_elapsed ? r.elapsed_ms : NA_REAL,
            Rcpp::Named("reject") = r.reject.empty() ? Rcpp::CharacterVector::create(NA_STRING)
                                                     : Rcpp::CharacterVector::create(r.reject));
        if (port >= 0 || port == kNoPort) list.push_back(port == kNoPort ? NA_INTEGER : port, "port");
        return static_cast<SEXP>(list);
    });
    return Rcpp::List(out);
}

}  // namespace

Rcpp::List cpp_dicom_echo(const std::string& host, int port, const std::string& called_ae,
                          const std::string& calling_ae, int timeout_ms) {
    return echo_list(quandor::dicom_echo(host, port, called_ae, calling_ae, timeout_ms, interrupt_pending));
}

Rcpp::List cpp_dicom_echo_loopback_test(const std::string& called_ae, const std::string& calling_ae) {
    quandor::DcmEchoLoopbackResult r = quandor::dicom_echo_loopback_test(called_ae, calling_ae, interrupt_pending);
    if (!r.bound) {
        // The same fields as a round trip's, NA where there is nothing to tell.
        r.echo.success = false;
        r.echo.status = "BIND_FAILED";
        r.echo.message = "Could not start the test server on 127.0.0.1";
        r.echo.has_elapsed = false;
        r.echo.reject.clear();
        return echo_list(r.echo, kNoPort);
    }
    return echo_list(r.echo, r.port);
}
