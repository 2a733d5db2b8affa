// Indexing entry points: the folder walk and the threaded header reads.
// Worker threads fill a plain C++ table; R objects are made afterwards, on
// this thread, while the pool is already gone.
#include <Rcpp.h>
#include <R_ext/Utils.h>

#include "host/r_error.h"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <exception>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "charset/charset.h"
#include "dataset/dataset.h"
#include "dictionary/dictionary.h"
#include "host/bridge.h"
#include "index/index.h"
#include "common/messages.h"
#include "common/parallel.h"
#include "index/walk.h"

namespace {

void check_interrupt(void*) { R_CheckUserInterrupt(); }

// True while the user has not interrupted. R_ToplevelExec keeps R's jump on
// an interrupt from crossing C++ frames; the caller raises it again once
// every thread is joined and every C++ object is gone.
bool not_interrupted() { return R_ToplevelExec(check_interrupt, nullptr) != FALSE; }

std::vector<std::string> as_strings(SEXP x) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(Rf_xlength(x)));
    for (R_xlen_t i = 0; i < Rf_xlength(x); ++i) out.emplace_back(Rf_translateChar(STRING_ELT(x, i)));
    return out;
}

SEXP strings(const std::vector<std::string>& v) {
    SEXP out = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(v.size())));
    for (std::size_t i = 0; i < v.size(); ++i) SET_STRING_ELT(out, static_cast<R_xlen_t>(i), Rf_mkChar(v[i].c_str()));
    UNPROTECT(1);
    return out;
}

int worker_count(int workers) { return workers > 0 ? workers : quandor::default_worker_count(); }

// The result list of an index run from its parts (all protected by the caller).
SEXP result_list(SEXP cols, SEXP err_file, SEXP err_message, std::size_t non_dicom, SEXP part_file,
                 SEXP part_offset, SEXP part_reason) {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 7));
    SET_VECTOR_ELT(out, 0, cols);
    SET_VECTOR_ELT(out, 1, err_file);
    SET_VECTOR_ELT(out, 2, err_message);
    SET_VECTOR_ELT(out, 3, Rf_ScalarReal(static_cast<double>(non_dicom)));
    SET_VECTOR_ELT(out, 4, part_file);
    SET_VECTOR_ELT(out, 5, part_offset);
    SET_VECTOR_ELT(out, 6, part_reason);
    SEXP out_names = PROTECT(Rf_allocVector(STRSXP, 7));
    const char* const kNames[] = {"columns", "error_file", "error_message", "non_dicom",
                                  "partial_file", "partial_offset", "partial_reason"};
    for (int k = 0; k < 7; ++k) SET_STRING_ELT(out_names, k, Rf_mkChar(kNames[k]));
    Rf_setAttrib(out, R_NamesSymbol, out_names);
    UNPROTECT(2);
    return out;
}

// Column vectors for `n` rows: file, size, then one per column (typed,
// Date-classed), with names; the caller protects the list.
SEXP allocate_columns(const std::vector<quandor::IndexColumn>& columns, R_xlen_t n) {
    SEXP cols = PROTECT(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(columns.size() + 2)));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(columns.size() + 2)));
    SET_VECTOR_ELT(cols, 0, Rf_allocVector(STRSXP, n));
    SET_STRING_ELT(names, 0, Rf_mkChar("file"));
    SET_VECTOR_ELT(cols, 1, Rf_allocVector(REALSXP, n));
    SET_STRING_ELT(names, 1, Rf_mkChar("size"));
    SEXP date_class = PROTECT(Rf_mkString("Date"));
    for (std::size_t c = 0; c < columns.size(); ++c) {
        const R_xlen_t at = static_cast<R_xlen_t>(c + 2);
        SET_STRING_ELT(names, at, Rf_mkCharCE(columns[c].name.c_str(), CE_UTF8));
        switch (columns[c].type) {
            case quandor::IndexType::Text: SET_VECTOR_ELT(cols, at, Rf_allocVector(STRSXP, n)); break;
            case quandor::IndexType::Integer: SET_VECTOR_ELT(cols, at, Rf_allocVector(INTSXP, n)); break;
            case quandor::IndexType::Real:
            case quandor::IndexType::Date: {
                SEXP col = Rf_allocVector(REALSXP, n);
                SET_VECTOR_ELT(cols, at, col);
                if (columns[c].type == quandor::IndexType::Date) Rf_setAttrib(col, R_ClassSymbol, date_class);
                break;
            }
        }
    }
    Rf_setAttrib(cols, R_NamesSymbol, names);
    UNPROTECT(3);
    return cols;
}

// Counts what packed parts hold, reading each in full: any damage is found
// before an R object is made.
class PartCounter final : public quandor::PackedPartVisitor {
public:
    std::size_t rows = 0, failures = 0, non_dicom = 0, partial = 0;
    void other(std::string_view, quandor::IndexStatus status, double) override {
        if (status == quandor::IndexStatus::NotDicom) ++non_dicom;
    }
    void failed(std::string_view, double, quandor::ErrorKind, std::string_view) override { ++failures; }
    void indexed(std::string_view, double, std::string_view stop_reason, double) override {
        ++rows;
        if (!stop_reason.empty()) ++partial;
    }
    void text(std::size_t, quandor::PackedCell, std::string_view) override {}
    void number(std::size_t, quandor::PackedCell, double) override {}
};

// Fills the result's vectors from packed parts, row by row. A cell equal to
// the one above reuses that row's string.
class PartBuilder final : public quandor::PackedPartVisitor {
public:
    PartBuilder(const std::vector<quandor::IndexColumn>& columns, SEXP cols, SEXP err_file, SEXP err_message,
                SEXP part_file, SEXP part_offset, SEXP part_reason, bool raw_text)
        : columns_(columns), cols_(cols), err_file_(err_file), err_message_(err_message), part_file_(part_file),
          part_offset_(part_offset), part_reason_(part_reason),
          text_encoding_(raw_text ? CE_NATIVE : CE_UTF8) {}
    void other(std::string_view, quandor::IndexStatus, double) override {}
    void failed(std::string_view path, double, quandor::ErrorKind, std::string_view message) override {
        SET_STRING_ELT(err_file_, failed_, native(path));
        SET_STRING_ELT(err_message_, failed_, native(message));
        ++failed_;
    }
    void indexed(std::string_view path, double size, std::string_view stop_reason, double stop_offset) override {
        ++row_;
        SET_STRING_ELT(VECTOR_ELT(cols_, 0), row_, native(path));
        REAL(VECTOR_ELT(cols_, 1))[row_] = size;
        if (!stop_reason.empty()) {
            SET_STRING_ELT(part_file_, partial_, native(path));
            REAL(part_offset_)[partial_] = stop_offset;
            SET_STRING_ELT(part_reason_, partial_, native(stop_reason));
            ++partial_;
        }
    }
    void text(std::size_t column, quandor::PackedCell cell, std::string_view value) override {
        SEXP col = VECTOR_ELT(cols_, static_cast<R_xlen_t>(column + 2));
        switch (cell) {
            case quandor::PackedCell::Missing: SET_STRING_ELT(col, row_, NA_STRING); break;
            case quandor::PackedCell::Same: SET_STRING_ELT(col, row_, STRING_ELT(col, row_ - 1)); break;
            case quandor::PackedCell::Value:
                SET_STRING_ELT(col, row_, Rf_mkCharLenCE(value.data(), static_cast<int>(value.size()), text_encoding_));
                break;
        }
    }
    void number(std::size_t column, quandor::PackedCell cell, double value) override {
        SEXP col = VECTOR_ELT(cols_, static_cast<R_xlen_t>(column + 2));
        if (columns_[column].type == quandor::IndexType::Integer) {
            int* p = INTEGER(col);
            // Values come from another process: only whole numbers R's
            // integers hold are taken (index_file makes no others).
            const bool whole = value == std::floor(value) && std::fabs(value) <= 2147483647.0;
            p[row_] = cell == quandor::PackedCell::Missing ? NA_INTEGER
                      : cell == quandor::PackedCell::Same  ? p[row_ - 1]
                      : whole                              ? static_cast<int>(value)
                                                           : NA_INTEGER;
        } else {
            double* p = REAL(col);
            p[row_] = cell == quandor::PackedCell::Missing ? NA_REAL : cell == quandor::PackedCell::Same ? p[row_ - 1] : value;
        }
    }

private:
    const std::vector<quandor::IndexColumn>& columns_;
    SEXP cols_, err_file_, err_message_, part_file_, part_offset_, part_reason_;
    cetype_t text_encoding_;
    R_xlen_t row_ = -1, failed_ = 0, partial_ = 0;

    static SEXP native(std::string_view v) { return Rf_mkCharLenCE(v.data(), static_cast<int>(v.size()), CE_NATIVE); }
};

// The result for what `count` saw, filled row by row by `fill` (which shows
// the same files to a PartBuilder): from a table or from packed parts alike.
// Runs under Rcpp::unwindProtect, so nothing may be thrown across R's
// frames: an exception from `fill` is kept in `error` for the caller.
template <class Fill>
SEXP build_result(const std::vector<quandor::IndexColumn>& columns, const PartCounter& count, bool raw_text,
                  std::exception_ptr& error, Fill&& fill) {
    SEXP cols = PROTECT(allocate_columns(columns, static_cast<R_xlen_t>(count.rows)));
    SEXP err_file = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(count.failures)));
    SEXP err_message = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(count.failures)));
    SEXP part_file = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(count.partial)));
    SEXP part_offset = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(count.partial)));
    SEXP part_reason = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(count.partial)));
    PartBuilder build(columns, cols, err_file, err_message, part_file, part_offset, part_reason, raw_text);
    try {
        fill(build);
    } catch (...) {
        error = std::current_exception();
    }
    SEXP result = result_list(cols, err_file, err_message, count.non_dicom, part_file, part_offset, part_reason);
    UNPROTECT(6);
    return result;
}

}  // namespace

// list(files, missing, unreadable, other): the regular files under `paths`, sorted.
RcppExport SEXP _quandor_cpp_index_list(SEXP pathsSEXP, SEXP recursiveSEXP) {
BEGIN_RCPP
    const std::vector<std::string> paths = as_strings(pathsSEXP);
    const bool recursive = Rf_asLogical(recursiveSEXP) == TRUE;
    std::unique_ptr<quandor::FileListing> listing(new quandor::FileListing());
    int calls = 0;
    const bool finished = quandor::list_files(paths, recursive, *listing, [&] {
        // A directory costs microseconds; checking every 64 keeps the check cheap.
        return ++calls % 64 != 0 || not_interrupted();
    });
    if (!finished) {
        listing.reset();
        throw Rcpp::internal::InterruptedException();
    }
    return Rcpp::unwindProtect([&]() -> SEXP {
        SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
        SET_VECTOR_ELT(out, 0, strings(listing->files));
        SET_VECTOR_ELT(out, 1, strings(listing->missing));
        SET_VECTOR_ELT(out, 2, strings(listing->unreadable));
        SET_VECTOR_ELT(out, 3, Rf_ScalarReal(static_cast<double>(listing->other)));
        SEXP nm = PROTECT(Rf_allocVector(STRSXP, 4));
        SET_STRING_ELT(nm, 0, Rf_mkChar("files"));
        SET_STRING_ELT(nm, 1, Rf_mkChar("missing"));
        SET_STRING_ELT(nm, 2, Rf_mkChar("unreadable"));
        SET_STRING_ELT(nm, 3, Rf_mkChar("other"));
        Rf_setAttrib(out, R_NamesSymbol, nm);
        UNPROTECT(2);
        return out;
    });
QUANDOR_END(Format)
}

namespace {

// The default columns, then one per element `tags` adds (repeats once).
std::vector<quandor::IndexColumn> index_columns(SEXP tagsSEXP) {
    std::vector<quandor::IndexColumn> columns = quandor::default_index_columns();
    for (const std::string& request : as_strings(tagsSEXP)) {
        quandor::IndexColumn column;
        if (!quandor::index_column_for(request, column)) {
            throw quandor::DcmError(quandor::msg::kIndexTagUnknown + request, quandor::ErrorKind::Argument);
        }
        const bool duplicate = std::any_of(columns.begin(), columns.end(), [&](const quandor::IndexColumn& c) {
            return c.group == column.group && c.element == column.element;
        });
        if (!duplicate) columns.push_back(std::move(column));
    }
    return columns;
}

SEXP raw_vector(const std::vector<std::uint8_t>& bytes) {
    SEXP out = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(bytes.size()));
    if (!bytes.empty()) std::memcpy(RAW(out), bytes.data(), bytes.size());
    return out;
}

// The R result of a finished table: rows of indexed files, failures, and
// the count of files that were not DICOM.
SEXP table_result(const quandor::IndexTable& table, bool raw_text) {
    PartCounter count;
    table.visit(count);
    std::exception_ptr error;
    SEXP out = Rcpp::unwindProtect([&]() {
        return build_result(table.columns(), count, raw_text, error, [&](PartBuilder& build) { table.visit(build); });
    });
    if (error) std::rethrow_exception(error);
    return out;
}

}  // namespace

// Indexes `files` (already listed) on `workers` threads (0: all cores).
// `tags` adds columns after the default ones. With `stop_on_error`, the first
// failing file in order raises its error and later files are not started.
// With `packed`, the table comes back as one raw vector for
// cpp_index_unpack (a part indexed in another R session).
RcppExport SEXP _quandor_cpp_index_files(SEXP filesSEXP, SEXP tagsSEXP, SEXP workersSEXP, SEXP stopSEXP,
                                         SEXP rawSEXP, SEXP packedSEXP) {
BEGIN_RCPP
    const bool stop_on_error = Rf_asLogical(stopSEXP) == TRUE;
    const bool raw_text = Rf_asLogical(rawSEXP) == TRUE;
    const bool packed = Rf_asLogical(packedSEXP) == TRUE;
    const int workers = worker_count(Rf_asInteger(workersSEXP));
    // A chunk sent to another session comes as one packed block of paths.
    std::vector<std::string> files =
        TYPEOF(filesSEXP) == RAWSXP
            ? quandor::unpack_paths(RAW(filesSEXP), static_cast<std::size_t>(Rf_xlength(filesSEXP)))
            : as_strings(filesSEXP);
    std::unique_ptr<quandor::IndexTable> table(
        new quandor::IndexTable(std::move(files), index_columns(tagsSEXP), raw_text));

    std::atomic<std::size_t> first_failure{std::numeric_limits<std::size_t>::max()};
    const bool finished = quandor::run_parallel(
        table->size(), workers,
        [&](std::size_t i) {
            table->index_file(i);
            if (stop_on_error && table->status(i) == quandor::IndexStatus::Failed) {
                std::size_t seen = first_failure.load();
                while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
                }
            }
        },
        quandor::ParallelControl{not_interrupted, 20,
                                 [&](std::size_t i) { return i > first_failure.load(std::memory_order_relaxed); }});
    if (!finished && first_failure.load() == std::numeric_limits<std::size_t>::max()) {
        table.reset();
        throw Rcpp::internal::InterruptedException();
    }
    if (stop_on_error && first_failure.load() != std::numeric_limits<std::size_t>::max()) {
        const std::size_t failed = first_failure.load();
        throw quandor::DcmError(std::string(table->message(failed)), table->failure_kind(failed));
    }
    if (packed) {
        std::vector<std::uint8_t> bytes = table->pack();
        table.reset();
        return Rcpp::unwindProtect([&]() { return raw_vector(bytes); });
    }
    return table_result(*table, raw_text);
QUANDOR_END(Format)
}

// `files` as one raw vector for cpp_index_files in another session.
RcppExport SEXP _quandor_cpp_index_pack_paths(SEXP filesSEXP) {
BEGIN_RCPP
    std::vector<std::uint8_t> bytes = quandor::pack_paths(as_strings(filesSEXP));
    return Rcpp::unwindProtect([&]() { return raw_vector(bytes); });
QUANDOR_END(Format)
}

// Binds packed parts (raw vectors from cpp_index_files, in order) into one
// result, as if the files had been indexed in one call. The columns are
// filled straight from the parts: no table is rebuilt in between.
RcppExport SEXP _quandor_cpp_index_unpack(SEXP partsSEXP, SEXP tagsSEXP, SEXP rawSEXP) {
BEGIN_RCPP
    const bool raw_text = Rf_asLogical(rawSEXP) == TRUE;
    const std::vector<quandor::IndexColumn> columns = index_columns(tagsSEXP);
    std::vector<std::pair<const std::uint8_t*, std::size_t>> parts;
    for (R_xlen_t k = 0; k < Rf_xlength(partsSEXP); ++k) {
        SEXP part = VECTOR_ELT(partsSEXP, k);
        if (TYPEOF(part) != RAWSXP) throw quandor::DcmError(quandor::msg::kBadIndexPart, quandor::ErrorKind::Argument);
        parts.emplace_back(RAW(part), static_cast<std::size_t>(Rf_xlength(part)));
    }
    PartCounter count;
    for (const auto& part : parts) quandor::read_packed_part(part.first, part.second, columns, raw_text, count);
    std::exception_ptr damaged;  // cannot happen after the count
    SEXP out = Rcpp::unwindProtect([&]() {
        return build_result(columns, count, raw_text, damaged, [&](PartBuilder& build) {
            for (const auto& part : parts) quandor::read_packed_part(part.first, part.second, columns, raw_text, build);
        });
    });
    if (damaged) throw quandor::DcmError(quandor::msg::kBadIndexPart, quandor::ErrorKind::Argument);
    return out;
QUANDOR_END(Format)
}

// The number of threads "all cores" means here.
RcppExport SEXP _quandor_cpp_index_default_workers() {
BEGIN_RCPP
    return Rf_ScalarInteger(quandor::default_worker_count());
QUANDOR_END(Format)
}
