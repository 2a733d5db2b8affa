// Entry function of the UID registry: names and types of well-known UIDs.
#include <string_view>

#include "host/bridge.h"
#include "host/entries.h"
#include "dictionary/uid_registry.h"

// One row per input UID. The `uid` column returns the input as given. An NA input, or one missing
// from the registry, gets NA in every other column, including `retired`.
Rcpp::DataFrame cpp_uid_lookup(const Rcpp::CharacterVector& uids) {
    const R_xlen_t n = uids.size();
    Rcpp::CharacterVector uid(n), name(n), type(n), keyword(n), info(n);
    Rcpp::LogicalVector retired(n);
    for (R_xlen_t i = 0; i < n; ++i) {
        SEXP text = STRING_ELT(uids, i);
        // The element itself is copied, so NA stays NA and a padded input is returned with its
        // padding.
        SET_STRING_ELT(uid, i, text);
        const quandor::DcmUidEntry* e = nullptr;
        if (text != NA_STRING) {
            // A value read from a file may keep its padding.
            std::string_view key(CHAR(text));
            while (!key.empty() && (key.back() == ' ' || key.back() == '\0')) key.remove_suffix(1);
            e = quandor::lookup_uid(key);
        }
        if (e == nullptr) {
            SET_STRING_ELT(name, i, NA_STRING);
            SET_STRING_ELT(type, i, NA_STRING);
            SET_STRING_ELT(keyword, i, NA_STRING);
            SET_STRING_ELT(info, i, NA_STRING);
            retired[i] = NA_LOGICAL;
            continue;
        }
        SET_STRING_ELT(name, i, Rf_mkChar(e->name));
        SET_STRING_ELT(type, i, Rf_mkChar(e->type));
        SET_STRING_ELT(keyword, i, Rf_mkChar(e->keyword));
        SET_STRING_ELT(info, i, Rf_mkChar(e->info));
        // The entry's flag becomes TRUE or FALSE; NA is used only for an unmatched row.
        retired[i] = e->retired;
    }
    // The column order must match `names` on the next line.
    Rcpp::List columns = Rcpp::List::create(uid, name, type, keyword, retired, info);
    const Rcpp::CharacterVector names = Rcpp::CharacterVector::create("uid", "name", "type", "keyword", "retired", "info");
    return Rcpp::DataFrame(quandor_host::make_data_frame(columns, names, n));
}
