// Entry functions of the volume subsystem: a series as one array with its
// geometry, and as a NIfTI file.
#include <memory>

#include "host/bridge.h"
#include "host/entries.h"
#include "volume/nifti.h"
#include "volume/volume.h"

namespace {

// Copies the R paths into std::strings so the planning and reading code works without R objects.
std::vector<std::string> paths_of(const Rcpp::CharacterVector& files) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(files.size()));
    for (R_xlen_t i = 0; i < files.size(); ++i) out.emplace_back(Rcpp::as<std::string>(files[i]));
    return out;
}

// A length-one numeric that is NA when the fact is absent.
Rcpp::NumericVector real_or_na(const std::optional<double>& v) { return Rcpp::NumericVector::create(v ? *v : NA_REAL); }

// Copies n*n values in order into R's column-major matrix, so values[k] lands in row k % n, column
// k / n. With n = 3, values[1] goes to row 2, column 1, and values[3] to row 1, column 2.
Rcpp::NumericMatrix square(const double* values, int n) {
    Rcpp::NumericMatrix m(n, n);
    std::copy(values, values + n * n, m.begin());
    return m;
}

// Attributes describing the volume; every value is copied out of the plan
// into R objects before the plan is released by the caller.
// Files read only in part, as columns (file, offset, reason); NULL when none.
SEXP incomplete_columns(const std::vector<quandor::VolumeIncompleteFile>& incomplete) {
    // Otherwise a list of three parallel columns with one entry per file.
    if (incomplete.empty()) return R_NilValue;
    const R_xlen_t n = static_cast<R_xlen_t>(incomplete.size());
    Rcpp::CharacterVector files(n), reasons(n);
    Rcpp::NumericVector offsets(n);
    for (R_xlen_t i = 0; i < n; ++i) {
        const auto& p = incomplete[static_cast<std::size_t>(i)];
        files[i] = p.path;
        // A double holds any offset exactly up to 2^53, and R has no 64-bit integer.
        offsets[i] = static_cast<double>(p.offset);
        reasons[i] = p.reason;
    }
    return Rcpp::List::create(Rcpp::Named("file") = files, Rcpp::Named("offset") = offsets,
                              Rcpp::Named("reason") = reasons);
}

// Sets the array's shape and geometry, one entry per slice for the per-slice facts, and the plan's
// file-level facts, all as attributes of `out`.
void set_volume_attributes(SEXP out_sexp, const quandor::VolumePlan& plan, bool rescale,
                           const std::vector<quandor::VolumeIncompleteFile>& incomplete) {
    Rcpp::NumericVector out(out_sexp);
    // A fourth dimension appears only for several volumes. One volume of 100 slices of 512 by 512
    // gives c(512, 512, 100); two volumes give c(512, 512, 100, 2).
    if (plan.volumes > 1) {
        out.attr("dim") = Rcpp::IntegerVector::create(plan.rows, plan.columns, plan.locations, plan.volumes);
    } else {
        out.attr("dim") = Rcpp::IntegerVector::create(plan.rows, plan.columns, plan.locations);
    }
    // All three spacing values. The pixel_spacing attribute further down takes only the first two.
    out.attr("spacing") = Rcpp::NumericVector(plan.spacing, plan.spacing + 3);
    out.attr("origin") = Rcpp::NumericVector(plan.origin, plan.origin + 3);
    out.attr("direction") = square(plan.direction, 3);
    out.attr("affine") = square(plan.affine, 4);
    out.attr("tilt") = Rcpp::NumericVector::create(plan.tilt_degrees);
    const std::size_t n = plan.slices.size();
    Rcpp::NumericMatrix positions(static_cast<int>(n), 3);
    Rcpp::CharacterVector files(static_cast<R_xlen_t>(n));
    Rcpp::IntegerVector frames(static_cast<R_xlen_t>(n));
    Rcpp::NumericVector slopes(static_cast<R_xlen_t>(n)), intercepts(static_cast<R_xlen_t>(n));
    for (std::size_t k = 0; k < n; ++k) {
        const quandor::VolumeSlice& s = plan.slices[k];
        // A slice with no position gets a row of three NAs.
        for (int j = 0; j < 3; ++j) positions(static_cast<int>(k), j) = s.has_position ? s.position[j] : NA_REAL;
        // `s.file` is an index into `plan.files`.
        files[static_cast<R_xlen_t>(k)] = plan.files[s.file];
        // Frames are stored 0-based and returned 1-based for R.
        frames[static_cast<R_xlen_t>(k)] = s.frame + 1;
        slopes[static_cast<R_xlen_t>(k)] = s.slope;
        intercepts[static_cast<R_xlen_t>(k)] = s.intercept;
    }
    out.attr("slice_positions") = positions;
    out.attr("files") = files;
    out.attr("frames") = frames;
    const quandor::VolumeFileFacts& f = plan.facts;
    out.attr("rows") = Rcpp::IntegerVector::create(plan.rows);
    out.attr("columns") = Rcpp::IntegerVector::create(plan.columns);
    out.attr("modality") = Rcpp::CharacterVector::create(f.modality);
    out.attr("photometric") = Rcpp::CharacterVector::create(f.photometric);
    out.attr("bits_allocated") = Rcpp::IntegerVector::create(f.bits_allocated);
    out.attr("bits_stored") = Rcpp::IntegerVector::create(f.bits_stored);
    out.attr("pixel_representation") = Rcpp::IntegerVector::create(f.pixel_representation);
    out.attr("rescaled") = Rcpp::LogicalVector::create(rescale);
    out.attr("rescale_slope") = slopes;
    out.attr("rescale_intercept") = intercepts;
    out.attr("window_center") = real_or_na(f.window_center);
    out.attr("window_width") = real_or_na(f.window_width);
    out.attr("pixel_spacing") = Rcpp::NumericVector(plan.spacing, plan.spacing + 2);
    out.attr("slice_thickness") = real_or_na(f.slice_thickness);
    Rcpp::CharacterVector warnings(static_cast<R_xlen_t>(plan.warnings.size()));
    for (std::size_t i = 0; i < plan.warnings.size(); ++i) warnings[static_cast<R_xlen_t>(i)] = plan.warnings[i];
    out.attr("warnings") = warnings;
    // The attribute is absent, not NULL, when every file was read whole.
    if (!incomplete.empty()) out.attr("incomplete") = incomplete_columns(incomplete);
}

}  // namespace

// Plans the series and allocates one double per value. The pixels are read straight into the R
// vector, and the attributes describing the plan are added afterwards.
SEXP cpp_read_volume(const Rcpp::CharacterVector& files, bool rescale, int threads) {
    const std::vector<std::string> paths = paths_of(files);
    // A thread count of zero or less becomes 0 and is passed on as is to both the planner and the
    // reader.
    const unsigned workers = threads > 0 ? static_cast<unsigned>(threads) : 0u;
    // The plan lives on the heap under unique_ptr, so a C++ exception thrown later also frees it.
    auto plan = std::make_unique<quandor::VolumePlan>(quandor::plan_volume(paths, workers));
    const std::uint64_t total = plan->total_values();
    // Checked before allocating, because R_xlen_t could not hold a larger length.
    if (total > static_cast<std::uint64_t>(R_XLEN_T_MAX)) {
        throw quandor::DcmError("The volume holds more values than R can", quandor::ErrorKind::Pixels);
    }
    // R errors raised below unwind through C++ (unwindProtect), so the plan is freed.
    Rcpp::NumericVector out(Rcpp::unwindProtect([&] { return Rf_allocVector(REALSXP, static_cast<R_xlen_t>(total)); }));
    // Returns the files it read only in part. They are kept for the "incomplete" attribute.
    const auto incomplete = quandor::read_volume_pixels(*plan, rescale, REAL(out), workers);
    // Attributes allocate in R; under unwindProtect an R error here still unwinds past the plan
    // and `incomplete`.
    Rcpp::unwindProtect([&] {
        set_volume_attributes(out, *plan, rescale, incomplete);
        return R_NilValue;
    });
    return out;
}

// Plans, reads and writes the NIfTI file entirely in C++. Only after that does it build an R list
// with the success flags, the data type and scaling chosen, the warnings and the partly read
// files.
Rcpp::List cpp_dicom_to_nifti(const Rcpp::CharacterVector& files, const std::string& output, bool gzip,
                              const std::string& sidecar, int threads) {
    const std::vector<std::string> paths = paths_of(files);
    const unsigned workers = threads > 0 ? static_cast<unsigned>(threads) : 0u;
    // Holds every result that outlives the plan, as plain C++ values only.
    struct Outcome {
        bool ok = false;
        bool sidecar_ok = true;
        quandor::NiftiEncoding encoding;
        std::vector<std::string> warnings;
        std::vector<quandor::VolumeIncompleteFile> incomplete;
    };
    // When the lambda returns, the plan and the pixel buffer are freed, before any R object is
    // made.
    const Outcome outcome = [&] {
        Outcome o;
        const quandor::VolumePlan plan = quandor::plan_volume(paths, workers);
        // Not zero-filled: the reader writes every value.
        const std::unique_ptr<double[]> stored(new double[static_cast<std::size_t>(plan.total_values())]);
        // Not rescaled: the stored values go to write_nifti, which reports the encoding it chose
        // through `o.encoding`.
        o.incomplete = quandor::read_volume_pixels(plan, false, stored.get(), workers);
        o.ok = quandor::write_nifti(plan, stored.get(), output, gzip, workers, &o.encoding);
        // The sidecar is written only after the image succeeds and only when a path is given;
        // otherwise `sidecar_ok` stays true.
        if (o.ok && !sidecar.empty()) o.sidecar_ok = quandor::write_nifti_sidecar(plan, sidecar);
        o.warnings = plan.warnings;
        return o;
    }();
    // The encoding's datatype code becomes a name, and any code other than the three listed is
    // reported as "float32".
    const char* type = outcome.encoding.datatype == quandor::kNiftiInt16    ? "int16"
                       : outcome.encoding.datatype == quandor::kNiftiUint16 ? "uint16"
                       : outcome.encoding.datatype == quandor::kNiftiInt32  ? "int32"
                                                                            : "float32";
    // The outcome's texts are freed even if building the result fails in R.
    return Rcpp::List(Rcpp::unwindProtect([&] {
        Rcpp::CharacterVector warnings(static_cast<R_xlen_t>(outcome.warnings.size()));
        for (std::size_t i = 0; i < outcome.warnings.size(); ++i) {
            warnings[static_cast<R_xlen_t>(i)] = outcome.warnings[i];
        }
        // `incomplete` is NULL in the list when every file was read whole.
        Rcpp::List result = Rcpp::List::create(
            Rcpp::Named("ok") = outcome.ok, Rcpp::Named("sidecar_ok") = outcome.sidecar_ok,
            Rcpp::Named("datatype") = type, Rcpp::Named("scl_slope") = outcome.encoding.scl_slope,
            Rcpp::Named("scl_inter") = outcome.encoding.scl_inter, Rcpp::Named("warnings") = warnings,
            Rcpp::Named("incomplete") = incomplete_columns(outcome.incomplete));
        return static_cast<SEXP>(result);
    }));
}
