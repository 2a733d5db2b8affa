// Entry functions of the dictionary: tag texts resolved, the query frame and
// the version report.
#include <cstdio>
#include <vector>

#include "host/bridge.h"
#include "host/entries.h"
#include "dictionary/deid.h"
#include "dictionary/dictionary.h"
#include "dictionary/query.h"
#include "common/version.h"

// Every text is resolved before build_r into plain vectors, which the R-building lambda only reads
// by reference, so an R allocation error inside it leaves no C++ object undestroyed. An NA text or
// one resolve_tag_text rejects keeps known false and comes out as NA.
SEXP cpp_resolve_tags(const Rcpp::CharacterVector& texts) {
    const R_xlen_t n = texts.size();
    std::vector<std::uint32_t> keys(static_cast<std::size_t>(n), 0);
    std::vector<bool> known(static_cast<std::size_t>(n), false);
    for (R_xlen_t i = 0; i < n; ++i) {
        if (STRING_ELT(texts, i) == NA_STRING) continue;
        std::uint16_t group = 0, element = 0;
        if (quandor::resolve_tag_text(CHAR(STRING_ELT(texts, i)), group, element)) {
            // Packs the group into the high 16 bits and the element into the low 16: group 0x0010
            // with element 0x0020 gives 0x00100020, printed below as "00100020".
            keys[static_cast<std::size_t>(i)] = (static_cast<std::uint32_t>(group) << 16) | element;
            known[static_cast<std::size_t>(i)] = true;
        }
    }
    return quandor_host::build_r([&] {
        SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
        // Eight hex digits and the terminator; "%08X" never writes more for a 32-bit key.
        char buf[9];
        for (R_xlen_t i = 0; i < n; ++i) {
            if (!known[static_cast<std::size_t>(i)]) {
                SET_STRING_ELT(out, i, NA_STRING);
                continue;
            }
            // The zero-padding keeps small groups at eight digits: key 0x00080018 prints as
            // "00080018", not "80018".
            std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(keys[static_cast<std::size_t>(i)]));
            SET_STRING_ELT(out, i, Rf_mkChar(buf));
        }
        UNPROTECT(1);
        return out;
    });
}

SEXP cpp_dict_lookup(const std::string& query) {
    // The query runs outside build_r; only the pointer vector is read inside, and its entries are
    // dereferenced without a null check.
    const std::vector<const quandor::DcmDictEntry*> hits = quandor::query_dictionary(query);
    static const char* const names[] = {"tag", "name", "keyword", "vr", "vm"};
    return quandor_host::build_r([&] {
        const R_xlen_t n = static_cast<R_xlen_t>(hits.size());
        SEXP columns = PROTECT(Rf_allocVector(VECSXP, 5));
        // Each string column is stored straight into the protected list, which keeps it alive
        // without its own PROTECT.
        for (int c = 0; c < 5; ++c) SET_VECTOR_ELT(columns, c, Rf_allocVector(STRSXP, n));
        for (R_xlen_t i = 0; i < n; ++i) {
            const quandor::DcmDictEntry& e = *hits[static_cast<std::size_t>(i)];
            // The table's tag texts are 11 characters in a small-string buffer: no allocation.
            SET_STRING_ELT(VECTOR_ELT(columns, 0), i, Rf_mkCharLen(quandor::format_tag(e.group, e.element).c_str(), 11));
            SET_STRING_ELT(VECTOR_ELT(columns, 1), i, Rf_mkChar(e.name));
            SET_STRING_ELT(VECTOR_ELT(columns, 2), i, Rf_mkChar(e.keyword));
            SET_STRING_ELT(VECTOR_ELT(columns, 3), i, Rf_mkChar(e.vr));
            SET_STRING_ELT(VECTOR_ELT(columns, 4), i, Rf_mkChar(e.vm));
        }
        // The names array must list the columns in the order they were filled above.
        quandor_host::set_data_frame(columns, names, n);
        UNPROTECT(1);
        return columns;
    });
}

SEXP cpp_deid_table() {
    static const char* const names[] = {"group", "group_mask", "element", "element_mask", "code", "action", "name"};
    return quandor_host::build_r([] {
        // One row per entry of the basic profile table, taken in table order.
        const R_xlen_t n = static_cast<R_xlen_t>(quandor::kDeidBasicCount);
        SEXP columns = PROTECT(Rf_allocVector(VECSXP, 7));
        // The first four columns (group, group_mask, element, element_mask) are integers and the
        // last three are strings, matching the order of names.
        for (int c = 0; c < 4; ++c) SET_VECTOR_ELT(columns, c, Rf_allocVector(INTSXP, n));
        for (int c = 4; c < 7; ++c) SET_VECTOR_ELT(columns, c, Rf_allocVector(STRSXP, n));
        for (R_xlen_t i = 0; i < n; ++i) {
            const quandor::DcmDeidEntry& e = quandor::kDeidBasic[i];
            INTEGER(VECTOR_ELT(columns, 0))[i] = e.group;
            INTEGER(VECTOR_ELT(columns, 1))[i] = e.group_mask;
            INTEGER(VECTOR_ELT(columns, 2))[i] = e.element;
            INTEGER(VECTOR_ELT(columns, 3))[i] = e.element_mask;
            SET_STRING_ELT(VECTOR_ELT(columns, 4), i, Rf_mkChar(e.code));
            // The action is a single character, so it becomes a one-character string.
            const char action[2] = {e.action, '\0'};
            SET_STRING_ELT(VECTOR_ELT(columns, 5), i, Rf_mkChar(action));
            SET_STRING_ELT(VECTOR_ELT(columns, 6), i, Rf_mkChar(e.name));
        }
        quandor_host::set_data_frame(columns, names, n);
        UNPROTECT(1);
        return columns;
    });
}

// Only sets the flag that the version report shows as "initialized".
void cpp_vexil_init() { quandor::codecs_registered = true; }

void cpp_vexil_cleanup() { quandor::codecs_registered = false; }

SEXP cpp_vexil_version() {
    return quandor_host::build_r([] {
        static const char* const names[] = {"library_version", "dictionary_release", "dictionary_entries",
                                            "description", "initialized"};
        SEXP out = PROTECT(Rf_allocVector(VECSXP, 5));
        SET_VECTOR_ELT(out, 0, Rf_mkString(quandor::kLibraryVersion));
        SET_VECTOR_ELT(out, 1, Rf_mkString(quandor::kDictionaryStandard));
        // The dictionary size is narrowed to int, since R integers are 32-bit.
        SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(static_cast<int>(quandor::dictionary_size)));
        SET_VECTOR_ELT(out, 3, Rf_mkString(quandor::kBackendDescription));
        SET_VECTOR_ELT(out, 4, Rf_ScalarLogical(quandor::codecs_registered));
        SEXP out_names = PROTECT(Rf_allocVector(STRSXP, 5));
        for (int i = 0; i < 5; ++i) SET_STRING_ELT(out_names, i, Rf_mkChar(names[i]));
        Rf_setAttrib(out, R_NamesSymbol, out_names);
        // Balances the two PROTECTs of out and out_names; the values stored in out are kept alive
        // through it.
        UNPROTECT(2);
        return out;
    });
}
