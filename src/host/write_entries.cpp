// Entry functions of the writing subsystem: R values in, core calls, R values out.
#include <algorithm>
#include <string>
#include <vector>

#include "common/messages.h"
#include "dictionary/query.h"

#include "host/bridge.h"
#include "host/entries.h"
#include "host/r_error.h"
#include "writer/writer.h"
#include "writer/writer_internal.h"

namespace {

std::vector<std::string> to_strings(const Rcpp::CharacterVector& x) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(x.size()));
    for (R_xlen_t i = 0; i < x.size(); ++i) out.emplace_back(CHAR(STRING_ELT(x, i)));
    return out;
}

// The map given as old and new UIDs, parallel vectors.
quandor::DcmUidMap to_uid_map(const Rcpp::CharacterVector& old_uids, const Rcpp::CharacterVector& new_uids) {
    quandor::DcmUidMap map;
    const R_xlen_t n = std::min(old_uids.size(), new_uids.size());
    map.map.reserve(static_cast<std::size_t>(n));
    for (R_xlen_t i = 0; i < n; ++i) {
        map.map.emplace(CHAR(STRING_ELT(old_uids, i)), CHAR(STRING_ELT(new_uids, i)));
    }
    return map;
}

// `ok` with the pairs the call added to the map as attributes "uid_old" and
// "uid_new" (what R adds to its map object), and a failure that stopped the
// call part-way as "error_message" and "error_kind" (R raises it once the
// pairs of the files already written are in its map).
SEXP result_with_added(SEXP ok, const quandor::DcmUidMap& map, const std::string* error_message = nullptr,
                       quandor::ErrorKind error_kind = quandor::ErrorKind::Write) {
    return quandor_host::build_r([&]() -> SEXP {
        SEXP result = PROTECT(ok);
        const R_xlen_t n = static_cast<R_xlen_t>(map.added.size());
        SEXP old_uids = PROTECT(Rf_allocVector(STRSXP, n));
        SEXP new_uids = PROTECT(Rf_allocVector(STRSXP, n));
        for (R_xlen_t i = 0; i < n; ++i) {
            SET_STRING_ELT(old_uids, i, Rf_mkChar(map.added[static_cast<std::size_t>(i)].first.c_str()));
            SET_STRING_ELT(new_uids, i, Rf_mkChar(map.added[static_cast<std::size_t>(i)].second.c_str()));
        }
        Rf_setAttrib(result, Rf_install("uid_old"), old_uids);
        Rf_setAttrib(result, Rf_install("uid_new"), new_uids);
        if (error_message != nullptr) {
            Rf_setAttrib(result, Rf_install("error_message"), Rf_mkString(error_message->c_str()));
            Rf_setAttrib(result, Rf_install("error_kind"), Rf_mkString(quandor_host::kind_name(error_kind)));
        }
        UNPROTECT(3);
        return result;
    });
}

}  // namespace

SEXP cpp_modify_dicom(const std::string& input_path, const std::string& output_path,
                      const Rcpp::CharacterVector& tags, const Rcpp::CharacterVector& values,
                      const Rcpp::CharacterVector& remove_tags, bool remove_private, bool regenerate_uids,
                      bool keep_sequences, const Rcpp::CharacterVector& map_old,
                      const Rcpp::CharacterVector& map_new) {
    // The result is built under build_r (result_with_added), which unwinds
    // these containers before an R error could skip them.
    Rcpp::LogicalVector ok(1);
    const std::vector<std::string> tag_texts = to_strings(tags);
    const std::vector<std::string> value_texts = to_strings(values);
    const std::vector<std::string> remove_texts = to_strings(remove_tags);
    quandor::DcmUidMap map = to_uid_map(map_old, map_new);
    ok[0] = quandor::modify_dicom(input_path, output_path, tag_texts, value_texts, remove_texts, remove_private,
                                  regenerate_uids, keep_sequences, &map);
    return result_with_added(ok, map);
}

SEXP cpp_anonymize_dicom(const Rcpp::CharacterVector& inputs, const Rcpp::CharacterVector& outputs,
                         const Rcpp::CharacterVector& keep, const Rcpp::CharacterVector& map_old,
                         const Rcpp::CharacterVector& map_new) {
    Rcpp::LogicalVector ok(inputs.size());
    const std::vector<std::string> in = to_strings(inputs);
    const std::vector<std::string> out = to_strings(outputs);
    const std::vector<std::string> keep_texts = to_strings(keep);
    quandor::DcmUidMap map = to_uid_map(map_old, map_new);
    {
        std::vector<std::uint32_t> keys;
        for (const std::string& text : keep_texts) {
            std::uint16_t group = 0;
            std::uint16_t element = 0;
            if (!quandor::resolve_tag_text(text, group, element)) {
                throw quandor::DcmError(quandor::msg::kAnonymizeTagUnknown + text,
                                        quandor::ErrorKind::Argument);
            }
            keys.push_back((static_cast<std::uint32_t>(group) << 16) | element);
        }
        std::sort(keys.begin(), keys.end());
        for (std::size_t i = 0; i < in.size() && i < out.size(); ++i) {
            try {
                ok[static_cast<R_xlen_t>(i)] = quandor::anonymize_dicom(in[i], out[i], keys, map);
            } catch (const quandor::DcmError& e) {
                // Files already written carry new UIDs: their pairs must
                // still reach the caller's map before the error does.
                const std::string message = e.what();
                const quandor::ErrorKind kind = e.kind == quandor::ErrorKind::Unspecified ? quandor::ErrorKind::Write : e.kind;
                return result_with_added(ok, map, &message, kind);
            }
        }
    }
    return result_with_added(ok, map);
}


Rcpp::LogicalVector cpp_write_dicom_matrix(const Rcpp::NumericVector& pixels, const std::string& output_path,
                                           const Rcpp::CharacterVector& tags, const Rcpp::CharacterVector& values) {
    SEXP dim = Rf_getAttrib(pixels, R_DimSymbol);
    // The dimensions are read before any C++ container exists: coercing them
    // may allocate in R.
    const Rcpp::IntegerVector d = Rf_isNull(dim) ? Rcpp::IntegerVector() : Rcpp::IntegerVector(dim);
    bool ok = false;
    quandor::SampleChanges changes;
    {
        // The C++ containers are gone before any R object is made below.
        const std::vector<int> dims(d.begin(), d.end());
        const std::vector<std::string> tag_texts = to_strings(tags);
        const std::vector<std::string> value_texts = to_strings(values);
        const double* data = pixels.begin();
        const std::size_t count = static_cast<std::size_t>(pixels.size());
        ok = quandor::write_dicom_matrix(data, count, dims, output_path, tag_texts, value_texts, &changes);
    }
    Rcpp::LogicalVector result = Rcpp::LogicalVector::create(ok);
    Rcpp::NumericVector changed = Rcpp::NumericVector::create(
        Rcpp::Named("rounded") = static_cast<double>(changes.rounded),
        Rcpp::Named("clamped") = static_cast<double>(changes.clamped),
        Rcpp::Named("not_finite") = static_cast<double>(changes.not_finite));
    result.attr("changed") = changed;
    return result;
}

bool cpp_write_bytes_safely(const Rcpp::RawVector& bytes, const std::string& output_path) {
    const quandor::ByteSpan span{RAW(bytes), static_cast<std::size_t>(Rf_xlength(bytes))};
    return quandor::write_spans_safely({span}, output_path);
}

Rcpp::CharacterVector cpp_last_write_failure() {
    // A thread-local text of the core, not a temporary: nothing to release
    // if making the R string fails.
    return Rcpp::CharacterVector::create(quandor::last_write_failure());
}
