// Entry functions of the dictionary: the query frame and the version report.
#include "host/bridge.h"
#include "host/entries.h"
#include "dictionary/dictionary.h"
#include "dictionary/query.h"
#include "dictionary/version.h"

Rcpp::DataFrame cpp_dict_lookup(const std::string& query) {
    return quandor_host::guarded([&]() -> Rcpp::DataFrame {
        const std::vector<const quandor::DcmDictEntry*> hits = quandor::query_dictionary(query);
        const R_xlen_t n = static_cast<R_xlen_t>(hits.size());
        Rcpp::CharacterVector tag(n), name(n), keyword(n), vr(n), vm(n);
        for (R_xlen_t i = 0; i < n; ++i) {
            const quandor::DcmDictEntry& e = *hits[static_cast<std::size_t>(i)];
            SET_STRING_ELT(tag, i, Rf_mkCharLen(quandor::format_tag(e.group, e.element).c_str(), 11));
            SET_STRING_ELT(name, i, Rf_mkChar(e.name));
            SET_STRING_ELT(keyword, i, Rf_mkChar(e.keyword));
            SET_STRING_ELT(vr, i, Rf_mkChar(e.vr));
            SET_STRING_ELT(vm, i, Rf_mkChar(e.vm));
        }
        Rcpp::List columns = Rcpp::List::create(tag, name, keyword, vr, vm);
        const Rcpp::CharacterVector names = Rcpp::CharacterVector::create("tag", "name", "keyword", "vr", "vm");
        return Rcpp::DataFrame(quandor_host::make_data_frame(columns, names, n));
    });
}

void cpp_vexil_init() { quandor::codecs_registered = true; }

void cpp_vexil_cleanup() { quandor::codecs_registered = false; }

Rcpp::List cpp_vexil_version() {
    return Rcpp::List::create(
        Rcpp::Named("vexil_version") = std::string(quandor::kToolkitVersion),
        Rcpp::Named("dictionary_standard") = std::string(quandor::kDictionaryStandard),
        Rcpp::Named("dictionary_entries") = Rcpp::IntegerVector::create(static_cast<int>(quandor::dictionary_size)),
        Rcpp::Named("backend") = std::string(quandor::kBackendDescription),
        Rcpp::Named("codecs_registered") = Rcpp::LogicalVector::create(quandor::codecs_registered));
}
