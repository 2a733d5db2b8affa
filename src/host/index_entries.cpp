// Indexing entry points: the folder walk and the threaded header reads.
// Worker threads fill a plain C++ table; this thread turns the rows they
// have finished into R vectors meanwhile (R is touched on this thread only),
// and raises any error or interrupt once the pool is gone.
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
    for (std::size_t i = 0; i < v.size(); ++i) {
        SET_STRING_ELT(out, static_cast<R_xlen_t>(i), Rf_mkCharLenCE(v[i].data(), static_cast<int>(v[i].size()), CE_NATIVE));
    }
    UNPROTECT(1);
    return out;
}

int worker_count(int workers) { return workers > 0 ? workers : quandor::default_worker_count(); }

// Builds the result's R vectors file by file, from a table (also while its
// later files are still being read) or from packed parts. A cell equal to
// the one above reuses that row's string. Failures and partly read files
// are kept as C++ values and become R vectors in finish(), when their
// number is known. The caller keeps the builder alive and the columns
// start() returns protected until finish().
class ResultBuilder final : public quandor::PackedPartVisitor {
public:
    ResultBuilder(const std::vector<quandor::IndexColumn>& columns, bool raw_text)
        : columns_(columns), text_encoding_(raw_text ? CE_NATIVE : CE_UTF8), column_(columns.size() + 2),
          ints_(columns.size(), nullptr), reals_(columns.size(), nullptr) {}

    // Columns for at most `capacity` rows: file, size, then one per column.
    SEXP start(R_xlen_t capacity) {
        capacity_ = capacity;
        cols_ = quandor_host::build_r([&]() -> SEXP {
            SEXP cols = PROTECT(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(columns_.size() + 2)));
            SET_VECTOR_ELT(cols, 0, Rf_allocVector(STRSXP, capacity));
            SET_VECTOR_ELT(cols, 1, Rf_allocVector(REALSXP, capacity));
            for (std::size_t c = 0; c < columns_.size(); ++c) {
                const quandor::IndexType type = columns_[c].type;
                SET_VECTOR_ELT(cols, static_cast<R_xlen_t>(c + 2),
                               Rf_allocVector(type == quandor::IndexType::Text      ? STRSXP
                                              : type == quandor::IndexType::Integer ? INTSXP
                                                                                    : REALSXP,
                                              capacity));
            }
            UNPROTECT(1);
            return cols;
        });
        for (std::size_t k = 0; k < column_.size(); ++k) column_[k] = VECTOR_ELT(cols_, static_cast<R_xlen_t>(k));
        sizes_ = REAL(column_[1]);
        for (std::size_t c = 0; c < columns_.size(); ++c) {
            if (columns_[c].type == quandor::IndexType::Integer) ints_[c] = INTEGER(column_[c + 2]);
            else if (columns_[c].type != quandor::IndexType::Text) reals_[c] = REAL(column_[c + 2]);
        }
        return cols_;
    }

    // Runs `show`, which shows files to this builder, so that an R error
    // inside it (no memory) skips no C++ destructor and a C++ exception
    // leaves no R frame: both reach the caller as exceptions. `show` itself
    // must own nothing (the table's visit and a PackedPartReader's read do not).
    template <class Show>
    void fill(Show&& show) {
        std::exception_ptr error;
        quandor_host::build_r([&]() -> SEXP {
            try {
                show(*this);
            } catch (...) {
                error = std::current_exception();
            }
            return R_NilValue;
        });
        if (error) std::rethrow_exception(error);
    }

    // The result list: the columns cut to the rows built, Date-classed, the
    // failures and partly read files, and what `listing` (when given) found.
    SEXP finish(const quandor::FileListing* listing = nullptr) {
        return quandor_host::build_r([&]() -> SEXP {
            const R_xlen_t rows = row_ + 1;
            if (rows < capacity_) {
                for (std::size_t k = 0; k < column_.size(); ++k) {
                    SET_VECTOR_ELT(cols_, static_cast<R_xlen_t>(k),
                                   Rf_xlengthgets(VECTOR_ELT(cols_, static_cast<R_xlen_t>(k)), rows));
                }
            }
            SEXP names = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(columns_.size() + 2)));
            SET_STRING_ELT(names, 0, Rf_mkChar("file"));
            SET_STRING_ELT(names, 1, Rf_mkChar("size"));
            SEXP date_class = PROTECT(Rf_mkString("Date"));
            for (std::size_t c = 0; c < columns_.size(); ++c) {
                SET_STRING_ELT(names, static_cast<R_xlen_t>(c + 2), Rf_mkCharCE(columns_[c].name.c_str(), CE_UTF8));
                if (columns_[c].type == quandor::IndexType::Date) {
                    Rf_setAttrib(VECTOR_ELT(cols_, static_cast<R_xlen_t>(c + 2)), R_ClassSymbol, date_class);
                }
            }
            Rf_setAttrib(cols_, R_NamesSymbol, names);
            const int fields = listing ? 10 : 7;
            SEXP out = PROTECT(Rf_allocVector(VECSXP, fields));
            SET_VECTOR_ELT(out, 0, cols_);
            SET_VECTOR_ELT(out, 1, strings(err_file_));
            SET_VECTOR_ELT(out, 2, strings(err_message_));
            SET_VECTOR_ELT(out, 3, Rf_ScalarReal(static_cast<double>(non_dicom_)));
            SET_VECTOR_ELT(out, 4, strings(part_file_));
            SEXP offsets = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(part_offset_.size()));
            SET_VECTOR_ELT(out, 5, offsets);
            std::copy(part_offset_.begin(), part_offset_.end(), REAL(offsets));
            SET_VECTOR_ELT(out, 6, strings(part_reason_));
            if (listing) {
                SET_VECTOR_ELT(out, 7, strings(listing->missing));
                SET_VECTOR_ELT(out, 8, strings(listing->unreadable));
                SET_VECTOR_ELT(out, 9, Rf_ScalarReal(static_cast<double>(listing->other)));
            }
            SEXP out_names = PROTECT(Rf_allocVector(STRSXP, fields));
            const char* const kNames[] = {"columns",        "error_file",     "error_message", "non_dicom",
                                          "partial_file",   "partial_offset", "partial_reason", "missing",
                                          "unreadable",     "other"};
            for (int k = 0; k < fields; ++k) SET_STRING_ELT(out_names, k, Rf_mkChar(kNames[k]));
            Rf_setAttrib(out, R_NamesSymbol, out_names);
            UNPROTECT(4);
            return out;
        });
    }

    void other(std::string_view, quandor::IndexStatus status, double) override {
        if (status == quandor::IndexStatus::NotDicom) ++non_dicom_;
    }
    void failed(std::string_view path, double, quandor::ErrorKind, std::string_view message) override {
        err_file_.emplace_back(path);
        err_message_.emplace_back(message);
    }
    void indexed(std::string_view path, double size, std::string_view stop_reason, double stop_offset) override {
        ++row_;
        SET_STRING_ELT(column_[0], row_, native(path));
        sizes_[row_] = size;
        if (!stop_reason.empty()) {
            part_file_.emplace_back(path);
            part_offset_.push_back(stop_offset);
            part_reason_.emplace_back(stop_reason);
        }
    }
    void text(std::size_t column, quandor::PackedCell cell, std::string_view value) override {
        SEXP col = column_[column + 2];
        switch (cell) {
            case quandor::PackedCell::Missing: SET_STRING_ELT(col, row_, NA_STRING); break;
            case quandor::PackedCell::Same: SET_STRING_ELT(col, row_, STRING_ELT(col, row_ - 1)); break;
            case quandor::PackedCell::Value:
                SET_STRING_ELT(col, row_, Rf_mkCharLenCE(value.data(), static_cast<int>(value.size()), text_encoding_));
                break;
        }
    }
    void number(std::size_t column, quandor::PackedCell cell, double value) override {
        if (int* ip = ints_[column]) {
            // Values may come from another process: only whole numbers R's
            // integers hold are taken (index_file makes no others).
            const bool whole = value == std::floor(value) && std::fabs(value) <= 2147483647.0;
            ip[row_] = cell == quandor::PackedCell::Missing ? NA_INTEGER
                      : cell == quandor::PackedCell::Same  ? ip[row_ - 1]
                      : whole                              ? static_cast<int>(value)
                                                           : NA_INTEGER;
        } else {
            double* p = reals_[column];
            p[row_] = cell == quandor::PackedCell::Missing ? NA_REAL : cell == quandor::PackedCell::Same ? p[row_ - 1] : value;
        }
    }

private:
    const std::vector<quandor::IndexColumn>& columns_;
    cetype_t text_encoding_;
    SEXP cols_ = R_NilValue;
    R_xlen_t capacity_ = 0, row_ = -1;
    std::vector<SEXP> column_;  // file, size, then by column
    double* sizes_ = nullptr;
    std::vector<int*> ints_;      // by column: an integer column's values, else null
    std::vector<double*> reals_;  // by column: a double or Date column's values, else null
    std::size_t non_dicom_ = 0;
    std::vector<std::string> err_file_, err_message_, part_file_, part_reason_;
    std::vector<double> part_offset_;

    static SEXP native(std::string_view v) { return Rf_mkCharLenCE(v.data(), static_cast<int>(v.size()), CE_NATIVE); }
};

// The listing of `paths`, walked on every core; an interrupt is raised once
// the walk's threads are gone.
std::unique_ptr<quandor::FileListing> list_paths(const std::vector<std::string>& paths, bool recursive) {
    std::unique_ptr<quandor::FileListing> listing(new quandor::FileListing());
    if (!quandor::list_files(paths, recursive, *listing, not_interrupted, 0)) {
        listing.reset();
        throw Rcpp::internal::InterruptedException();
    }
    return listing;
}

SEXP raw_vector(const std::vector<std::uint8_t>& bytes) {
    SEXP out = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(bytes.size()));
    if (!bytes.empty()) std::memcpy(RAW(out), bytes.data(), bytes.size());
    return out;
}

// list(<first>, missing, unreadable, other) for a listing; `first` (named
// `first_name`) is what the caller made of its files. Inside build_r.
SEXP listing_result(const quandor::FileListing& listing, SEXP first, const char* first_name) {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
    SET_VECTOR_ELT(out, 0, first);
    SET_VECTOR_ELT(out, 1, strings(listing.missing));
    SET_VECTOR_ELT(out, 2, strings(listing.unreadable));
    SET_VECTOR_ELT(out, 3, Rf_ScalarReal(static_cast<double>(listing.other)));
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, 4));
    SET_STRING_ELT(nm, 0, Rf_mkChar(first_name));
    SET_STRING_ELT(nm, 1, Rf_mkChar("missing"));
    SET_STRING_ELT(nm, 2, Rf_mkChar("unreadable"));
    SET_STRING_ELT(nm, 3, Rf_mkChar("other"));
    Rf_setAttrib(out, R_NamesSymbol, nm);
    UNPROTECT(2);
    return out;
}

}  // namespace

// list(files, missing, unreadable, other): the regular files under `paths`, sorted.
RcppExport SEXP _quandor_cpp_index_list(SEXP pathsSEXP, SEXP recursiveSEXP) {
BEGIN_RCPP
    std::unique_ptr<quandor::FileListing> listing = list_paths(as_strings(pathsSEXP), Rf_asLogical(recursiveSEXP) == TRUE);
    return quandor_host::build_r([&]() -> SEXP {
        SEXP files = PROTECT(strings(listing->files));
        SEXP out = listing_result(*listing, files, "files");
        UNPROTECT(1);
        return out;
    });
QUANDOR_END(Format)
}

// list(chunks, missing, unreadable, other): the files under `paths` split
// into chunks for other sessions, each one packed block of paths (see
// cpp_index_files), so that the listing never becomes R strings; the
// chunks' attribute "files" counts the files in all. Chunks hold
// `chunk_size` files each, or by default (0) at least 2,000 with at most
// `max_chunks` chunks (0: no limit); an empty listing is one empty chunk.
RcppExport SEXP _quandor_cpp_index_list_chunks(SEXP pathsSEXP, SEXP recursiveSEXP, SEXP chunkSizeSEXP,
                                               SEXP maxChunksSEXP) {
BEGIN_RCPP
    std::unique_ptr<quandor::FileListing> listing = list_paths(as_strings(pathsSEXP), Rf_asLogical(recursiveSEXP) == TRUE);
    const std::size_t n = listing->files.size();
    double size = Rf_asReal(chunkSizeSEXP);
    if (!(size >= 1)) {
        double chunks = std::ceil(static_cast<double>(n) / 2000.0);
        const double most = Rf_asReal(maxChunksSEXP);
        if (most >= 1) chunks = std::min(chunks, most);
        size = std::max(1.0, std::ceil(static_cast<double>(n) / std::max(1.0, chunks)));
    }
    const std::size_t per = size >= static_cast<double>(n) ? std::max<std::size_t>(n, 1) : static_cast<std::size_t>(size);
    std::vector<std::vector<std::uint8_t>> chunks;
    for (std::size_t from = 0; from < n || chunks.empty(); from += per) {
        chunks.push_back(quandor::pack_paths(listing->files.data() + from, std::min(n, from + per) - from));
    }
    listing->files.clear();
    return quandor_host::build_r([&]() -> SEXP {
        SEXP list = PROTECT(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(chunks.size())));
        for (std::size_t k = 0; k < chunks.size(); ++k) SET_VECTOR_ELT(list, static_cast<R_xlen_t>(k), raw_vector(chunks[k]));
        SEXP out = PROTECT(listing_result(*listing, list, "chunks"));
        SEXP count = PROTECT(Rf_ScalarReal(static_cast<double>(n)));
        Rf_setAttrib(list, Rf_install("files"), count);
        UNPROTECT(3);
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

}  // namespace

namespace {

// Reads every file of `table` on `workers` threads (0: all cores) and returns
// the R result (with the walk's findings when `listing` is given), or with
// `packed` the table as one raw vector for cpp_index_bind_part (a part indexed
// in another R session). With `stop_on_error`, the first failing file in
// order raises its error and later files are not started.
SEXP index_table(std::unique_ptr<quandor::IndexTable>& table, int workers, bool stop_on_error, bool raw_text,
                 bool packed, const quandor::FileListing* listing) {
    const std::size_t n = table->size();
    std::atomic<std::size_t> first_failure{std::numeric_limits<std::size_t>::max()};
    // Unless the table is packed, its rows become R vectors on this thread
    // while the pool still reads later files (this thread would only wait),
    // in file order, as far as every file has been read. With one worker
    // the rows are built between its batches, so that one worker means one
    // thread at work. Rows built from are freed (all but the one the next
    // rows compare with), so the table and the result are never both held
    // in full.
    std::unique_ptr<ResultBuilder> build;
    std::size_t built = 0, above = n, released = 0;
    auto build_read = [&] {
        const std::size_t upto = table->read_through(built);
        if (upto == built) return;
        build->fill([&](ResultBuilder& b) { table->visit(b, built, upto, above); });
        built = upto;
        if (above != n) {
            table->release(released, above);
            released = above;
        }
    };
    const bool build_while_reading = !packed && quandor::parallel_threads(n, workers) > 1;
    if (!packed) {
        build.reset(new ResultBuilder(table->columns(), raw_text));
        PROTECT(build->start(static_cast<R_xlen_t>(n)));
    }
    // Files [from, from + count) on the pool.
    auto read = [&](std::size_t from, std::size_t count) {
        quandor::ParallelControl control;
        control.poll = [&] {
            if (!not_interrupted()) return false;
            if (build_while_reading) build_read();
            return true;
        };
        control.poll_ms = build_while_reading ? 4 : 20;
        control.skip = [&](std::size_t k) { return from + k > first_failure.load(std::memory_order_relaxed); };
        return quandor::run_parallel(
            count, workers,
            [&](std::size_t k) {
                const std::size_t i = from + k;
                table->index_file(i);
                if (stop_on_error && table->status(i) == quandor::IndexStatus::Failed) {
                    std::size_t seen = first_failure.load();
                    while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
                    }
                }
            },
            control);
    };
    bool finished = true;
    if (packed || build_while_reading) {
        finished = read(0, n);
    } else {
        // One thread reads a batch, then this thread builds from it, so
        // that memory stays as bounded as when both run at once.
        constexpr std::size_t kBatch = 4096;
        const auto none = std::numeric_limits<std::size_t>::max();
        for (std::size_t from = 0; from < n && finished && first_failure.load() == none; from += kBatch) {
            finished = read(from, std::min(kBatch, n - from));
            if (finished && first_failure.load() == none) build_read();
        }
    }
    // An error or interrupt below is raised in R after every C++ object is
    // gone; R's jump then also ends the protection of the columns.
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
    build_read();
    SEXP out = build->finish(listing);
    UNPROTECT(1);
    return out;
}

}  // namespace

// Indexes `files` (already listed) on `workers` threads (0: all cores).
// `tags` adds columns after the default ones. See index_table for the rest.
RcppExport SEXP _quandor_cpp_index_files(SEXP filesSEXP, SEXP tagsSEXP, SEXP workersSEXP, SEXP stopSEXP,
                                         SEXP rawSEXP, SEXP packedSEXP) {
BEGIN_RCPP
    const bool raw_text = Rf_asLogical(rawSEXP) == TRUE;
    // A chunk sent to another session comes as one packed block of paths.
    std::vector<std::string> files =
        TYPEOF(filesSEXP) == RAWSXP
            ? quandor::unpack_paths(RAW(filesSEXP), static_cast<std::size_t>(Rf_xlength(filesSEXP)))
            : as_strings(filesSEXP);
    std::unique_ptr<quandor::IndexTable> table(
        new quandor::IndexTable(std::move(files), index_columns(tagsSEXP), raw_text));
    return index_table(table, worker_count(Rf_asInteger(workersSEXP)), Rf_asLogical(stopSEXP) == TRUE, raw_text,
                       Rf_asLogical(packedSEXP) == TRUE, nullptr);
QUANDOR_END(Format)
}

// Walks `paths` and indexes what it lists in one call: the listing never
// becomes R strings. The result also holds the walk's findings (missing,
// unreadable, other). With `stop_on_error`, a missing path raises its error
// before any file is read.
RcppExport SEXP _quandor_cpp_index_paths(SEXP pathsSEXP, SEXP recursiveSEXP, SEXP tagsSEXP, SEXP workersSEXP,
                                         SEXP stopSEXP, SEXP rawSEXP) {
BEGIN_RCPP
    const bool raw_text = Rf_asLogical(rawSEXP) == TRUE;
    const bool stop_on_error = Rf_asLogical(stopSEXP) == TRUE;
    const int workers = worker_count(Rf_asInteger(workersSEXP));
    std::vector<quandor::IndexColumn> columns = index_columns(tagsSEXP);
    std::unique_ptr<quandor::FileListing> listing = list_paths(as_strings(pathsSEXP), Rf_asLogical(recursiveSEXP) == TRUE);
    if (stop_on_error && !listing->missing.empty()) {
        throw quandor::DcmError(quandor::msg::kCannotOpenDicomFile + listing->missing.front(), quandor::ErrorKind::Open);
    }
    std::unique_ptr<quandor::IndexTable> table(
        new quandor::IndexTable(std::move(listing->files), std::move(columns), raw_text));
    return index_table(table, workers, stop_on_error, raw_text, false, listing.get());
QUANDOR_END(Format)
}

namespace {

// Packed parts (raw vectors from cpp_index_files) bound into one result as
// they arrive, in order, as if their files had been indexed in one call:
// the columns are filled straight from the parts, and a part is bound while
// later ones are still being made elsewhere. Held by an external pointer,
// which also keeps the columns alive.
struct PartBinding {
    std::vector<quandor::IndexColumn> columns;
    quandor::PackedPartReader reader;
    ResultBuilder build;
    std::uint64_t room;     // files the columns were made for
    std::uint64_t used = 0; // files the parts bound so far held
    bool open = true;       // false once finished or after a failure

    PartBinding(std::vector<quandor::IndexColumn> cols, bool raw_text, std::uint64_t files)
        : columns(std::move(cols)), reader(columns, raw_text), build(columns, raw_text), room(files) {}
};

void finalize_binding(SEXP ptr) {
    delete static_cast<PartBinding*>(R_ExternalPtrAddr(ptr));
    R_ClearExternalPtr(ptr);
}

SEXP binding_tag() {
    static SEXP tag = Rf_install("quandor_index_binding");
    return tag;
}

PartBinding& open_binding(SEXP ptr) {
    PartBinding* binding = TYPEOF(ptr) == EXTPTRSXP && R_ExternalPtrTag(ptr) == binding_tag()
                               ? static_cast<PartBinding*>(R_ExternalPtrAddr(ptr))
                               : nullptr;
    if (binding == nullptr || !binding->open) {
        throw quandor::DcmError(quandor::msg::kBadIndexPart, quandor::ErrorKind::Argument);
    }
    return *binding;
}

}  // namespace

// A binding for parts holding `files` files in all, with these columns.
RcppExport SEXP _quandor_cpp_index_bind_start(SEXP tagsSEXP, SEXP rawSEXP, SEXP filesSEXP) {
BEGIN_RCPP
    const double files = Rf_asReal(filesSEXP);
    if (!(files >= 0 && files <= 4503599627370496.0)) {
        throw quandor::DcmError(quandor::msg::kIndexFileCount, quandor::ErrorKind::Argument);
    }
    std::unique_ptr<PartBinding> binding(
        new PartBinding(index_columns(tagsSEXP), Rf_asLogical(rawSEXP) == TRUE, static_cast<std::uint64_t>(files)));
    SEXP cols = PROTECT(binding->build.start(static_cast<R_xlen_t>(files)));
    SEXP ptr = quandor_host::build_r([&]() -> SEXP {
        SEXP p = PROTECT(R_MakeExternalPtr(binding.get(), binding_tag(), cols));
        R_RegisterCFinalizerEx(p, finalize_binding, TRUE);
        UNPROTECT(1);
        return p;
    });
    binding.release();  // the pointer's finalizer owns it now
    UNPROTECT(1);
    return ptr;
QUANDOR_END(Format)
}

// Binds the next part. A part that is damaged, or holds more files than
// the binding has room left for, raises "Not an index part made by this
// version of quandor", and the binding takes no further part.
RcppExport SEXP _quandor_cpp_index_bind_part(SEXP bindingSEXP, SEXP partSEXP) {
BEGIN_RCPP
    PartBinding& b = open_binding(bindingSEXP);
    b.open = false;
    if (TYPEOF(partSEXP) != RAWSXP) throw quandor::DcmError(quandor::msg::kBadIndexPart, quandor::ErrorKind::Argument);
    const std::uint8_t* data = RAW(partSEXP);
    const std::size_t size = static_cast<std::size_t>(Rf_xlength(partSEXP));
    const std::uint64_t files = b.reader.files(data, size);
    if (files > b.room - b.used) throw quandor::DcmError(quandor::msg::kBadIndexPart, quandor::ErrorKind::Argument);
    b.used += files;
    b.build.fill([&](ResultBuilder& build) { b.reader.read(data, size, build); });
    b.open = true;
    return R_NilValue;
QUANDOR_END(Format)
}

// The result of the parts bound (see ResultBuilder::finish); the binding is
// closed.
RcppExport SEXP _quandor_cpp_index_bind_finish(SEXP bindingSEXP) {
BEGIN_RCPP
    PartBinding& b = open_binding(bindingSEXP);
    b.open = false;
    return b.build.finish();
QUANDOR_END(Format)
}

// The number of threads "all cores" means here.
RcppExport SEXP _quandor_cpp_index_default_workers() {
BEGIN_RCPP
    return Rf_ScalarInteger(quandor::default_worker_count());
QUANDOR_END(Format)
}
