// Entry function of the UID registry: names and types of well-known UIDs.
#include <string_view>
#include <vector>

#include "host/bridge.h"
#include "host/entries.h"
#include "dictionary/uid_registry.h"

SEXP cpp_uid_lookup(const Rcpp::CharacterVector& uids) {
    const R_xlen_t n = uids.size();
    std::vector<const quandor::DcmUidEntry*> hits(static_cast<std::size_t>(n), nullptr);
    for (R_xlen_t i = 0; i < n; ++i) {
        SEXP text = STRING_ELT(uids, i);
        if (text == NA_STRING) continue;
        // A value read from a file may keep its padding.
        std::string_view key(CHAR(text));
        while (!key.empty() && (key.back() == ' ' || key.back() == '\0')) key.remove_suffix(1);
        hits[static_cast<std::size_t>(i)] = quandor::lookup_uid(key);
    }
    static const char* const names[] = {"uid", "name", "type", "keyword", "retired", "info"};
    SEXP input = uids;
    return quandor_host::build_r([&] {
        SEXP columns = PROTECT(Rf_allocVector(VECSXP, 6));
        for (int c = 0; c < 6; ++c) SET_VECTOR_ELT(columns, c, Rf_allocVector(c == 4 ? LGLSXP : STRSXP, n));
        for (R_xlen_t i = 0; i < n; ++i) {
            SET_STRING_ELT(VECTOR_ELT(columns, 0), i, STRING_ELT(input, i));
            const quandor::DcmUidEntry* e = hits[static_cast<std::size_t>(i)];
            if (e == nullptr) {
                for (int c : {1, 2, 3, 5}) SET_STRING_ELT(VECTOR_ELT(columns, c), i, NA_STRING);
                LOGICAL(VECTOR_ELT(columns, 4))[i] = NA_LOGICAL;
                continue;
            }
            SET_STRING_ELT(VECTOR_ELT(columns, 1), i, Rf_mkChar(e->name));
            SET_STRING_ELT(VECTOR_ELT(columns, 2), i, Rf_mkChar(e->type));
            SET_STRING_ELT(VECTOR_ELT(columns, 3), i, Rf_mkChar(e->keyword));
            SET_STRING_ELT(VECTOR_ELT(columns, 5), i, Rf_mkChar(e->info));
            LOGICAL(VECTOR_ELT(columns, 4))[i] = e->retired ? TRUE : FALSE;
        }
        quandor_host::set_data_frame(columns, names, n);
        UNPROTECT(1);
        return columns;
    });
}
