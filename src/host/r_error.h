// How a failure in C++ becomes an R error. Every registered routine ends with
// QUANDOR_END(kind) instead of END_RCPP: the library's own errors, Rcpp's
// conversion errors and anything else thrown are raised in R by
// quandor:::raise_library_error(), a classed condition
// c("quandor_error_<kind>", "quandor_error", "error", "condition") whose
// message is the library's text. `kind` is the routine's own kind (what its
// failures are, unless the error says otherwise).
#pragma once
#include <Rcpp.h>

#include <exception>
#include <new>
#include <string>

#include "common/error.h"

namespace quandor_host {

// The failure being reported. Static, so that nothing owning memory lives in
// the frame that raises the R error (R's error jumps over C++ destructors).
struct PendingError {
    std::string message;
    quandor::ErrorKind kind = quandor::ErrorKind::Format;
};

inline PendingError& pending_error() {
    static PendingError error;
    return error;
}

// Inside a catch block: records the exception being handled.
inline void keep_error(quandor::ErrorKind routine_kind) {
    PendingError& out = pending_error();
    out.kind = routine_kind;
    try {
        throw;
    } catch (const quandor::DcmError& e) {
        out.message = e.what();
        if (e.kind != quandor::ErrorKind::Unspecified) out.kind = e.kind;
    } catch (const Rcpp::not_compatible& e) {
        // An argument R could not convert to the type the routine takes.
        out.message = e.what();
        out.kind = quandor::ErrorKind::Argument;
    } catch (const std::bad_alloc&) {
        out.message = "Not enough memory";
    } catch (const std::exception& e) {
        out.message = e.what();
    } catch (...) {
        out.message = "Unknown failure in the native library";
    }
}

inline const char* kind_name(quandor::ErrorKind kind) {
    switch (kind) {
        case quandor::ErrorKind::Open: return "open";
        case quandor::ErrorKind::Pixels: return "pixels";
        case quandor::ErrorKind::Write: return "write";
        case quandor::ErrorKind::Argument: return "argument";
        case quandor::ErrorKind::Format:
        case quandor::ErrorKind::Unspecified: break;
    }
    return "format";
}

// Outside every catch block: raises the recorded error in R. Does not return.
inline void raise_kept_error() {
    const PendingError& error = pending_error();
    SEXP message = PROTECT(Rf_mkString(error.message.c_str()));
    SEXP kind = PROTECT(Rf_mkString(kind_name(error.kind)));
    SEXP call = PROTECT(Rf_lang3(Rf_install("raise_library_error"), message, kind));
    SEXP ns = PROTECT(R_FindNamespace(PROTECT(Rf_mkString("quandor"))));
    Rf_eval(call, ns);
    UNPROTECT(5);
}

}  // namespace quandor_host

// Pairs with BEGIN_RCPP; as END_RCPP (interrupts and R's own jumps pass
// through unchanged), with classed errors.
#define QUANDOR_END(kind)                                                \
    }                                                                    \
    catch (Rcpp::internal::InterruptedException&) {                      \
        rcpp_output_type = 1;                                            \
    }                                                                    \
    catch (Rcpp::LongjumpException & jump) {                             \
        rcpp_output_type = 3;                                            \
        rcpp_output_condition = jump.token;                              \
    }                                                                    \
    catch (...) {                                                        \
        rcpp_output_type = 2;                                            \
        quandor_host::keep_error(quandor::ErrorKind::kind);              \
    }                                                                    \
    if (rcpp_output_type == 1) Rf_onintr();                              \
    if (rcpp_output_type == 2) quandor_host::raise_kept_error();         \
    if (rcpp_output_type == 3) Rcpp::internal::resumeJump(rcpp_output_condition); \
    (void)stop_sym;                                                      \
    UNPROTECT(nprot);                                                    \
    return R_NilValue;
