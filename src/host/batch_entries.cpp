// Header tables and tag values of many files: files are parsed on the thread
// pool a batch at a time, then turned into R objects here, on R's thread.
// Batches bound the parsed files held at once.
#include <Rcpp.h>
#include <R_ext/Utils.h>

#include <memory>
#include <string>
#include <vector>

#include "dataset/dataset.h"
#include "host/r_error.h"
#include "host/read_shared.h"
#include "common/parallel.h"

namespace {

constexpr std::size_t kBatch = 256;

void check_interrupt(void*) { R_CheckUserInterrupt(); }
bool not_interrupted() { return R_ToplevelExec(check_interrupt, nullptr) != FALSE; }

struct Parsed {
    bool ok = false;
    std::string message;
    quandor::ErrorKind kind = quandor::ErrorKind::Unspecified;
    quandor::DcmParsedFile file;
};

// Runs `parse` on every path, `build` on each file read, in path order.
// Returns list(values, messages, kinds): a value per path (NULL when it
// failed), the failure texts and their error kinds (NA when it was read). With `stop_on_error`, batches after
// the first failure are not read.
template <class Parse, class Build>
SEXP read_batches(SEXP pathsSEXP, int workers, bool stop_on_error, Parse parse, Build build) {
    const R_xlen_t n = Rf_xlength(pathsSEXP);
    std::vector<std::string> paths;
    paths.reserve(static_cast<std::size_t>(n));
    for (R_xlen_t i = 0; i < n; ++i) paths.emplace_back(Rf_translateChar(STRING_ELT(pathsSEXP, i)));
    if (workers <= 0) workers = quandor::default_worker_count();

    Rcpp::List values(n);
    Rcpp::CharacterVector messages(n, NA_STRING);
    Rcpp::CharacterVector kinds(n, NA_STRING);
    bool interrupted = false;
    for (std::size_t start = 0; start < paths.size() && !interrupted; start += kBatch) {
        const std::size_t count = std::min(kBatch, paths.size() - start);
        std::unique_ptr<std::vector<Parsed>> batch(new std::vector<Parsed>(count));
        const bool done = quandor::run_parallel(
            count, workers,
            [&](std::size_t k) {
                Parsed& p = (*batch)[k];
                try {
                    p.file = parse(paths[start + k]);
                    p.ok = true;
                } catch (const quandor::DcmError& e) {
                    p.message = e.what();
                    p.kind = e.kind;
                }
            },
            quandor::ParallelControl{not_interrupted});
        if (!done) {
            interrupted = true;
            break;
        }
        bool failed = false;
        for (std::size_t k = 0; k < count; ++k) {
            const Parsed& p = (*batch)[k];
            const R_xlen_t at = static_cast<R_xlen_t>(start + k);
            if (p.ok) {
                values[at] = build(p.file, paths[start + k]);
            } else {
                messages[at] = Rf_mkChar(p.message.c_str());
                kinds[at] = quandor_host::kind_name(p.kind);
                failed = true;
            }
        }
        if (failed && stop_on_error) break;
    }
    if (interrupted) throw Rcpp::internal::InterruptedException();
    Rcpp::List out = Rcpp::List::create(Rcpp::Named("values") = values, Rcpp::Named("messages") = messages,
                                         Rcpp::Named("kinds") = kinds);
    return out;
}

}  // namespace

RcppExport SEXP _quandor_cpp_read_headers(SEXP pathsSEXP, SEXP recursiveSEXP, SEXP stopAtPixelsSEXP, SEXP rawSEXP,
                                          SEXP workersSEXP, SEXP stopSEXP) {
BEGIN_RCPP
    const bool recursive = Rf_asLogical(recursiveSEXP) == TRUE;
    const bool raw_text = Rf_asLogical(rawSEXP) == TRUE;
    const quandor::DcmParseOptions options = header_parse_options(recursive, Rf_asLogical(stopAtPixelsSEXP) == TRUE);
    return read_batches(
        pathsSEXP, Rf_asInteger(workersSEXP), Rf_asLogical(stopSEXP) == TRUE,
        [&](const std::string& path) { return quandor::parse_dicom_file(path, options); },
        [&](const quandor::DcmParsedFile& file, const std::string& path) -> SEXP {
            return header_frame(file, path, recursive, raw_text);
        });
QUANDOR_END(Format)
}

RcppExport SEXP _quandor_cpp_tag_values_many(SEXP pathsSEXP, SEXP tagsSEXP, SEXP rawSEXP, SEXP workersSEXP,
                                             SEXP stopSEXP) {
BEGIN_RCPP
    const Rcpp::CharacterVector tags(tagsSEXP);
    const bool raw_text = Rf_asLogical(rawSEXP) == TRUE;
    return read_batches(
        pathsSEXP, Rf_asInteger(workersSEXP), Rf_asLogical(stopSEXP) == TRUE,
        [](const std::string& path) { return parse_for_tag_values(path); },
        [&](const quandor::DcmParsedFile& file, const std::string&) -> SEXP {
            return tag_values_vector(file, tags, raw_text);
        });
QUANDOR_END(Format)
}
