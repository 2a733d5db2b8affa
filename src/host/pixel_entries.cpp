// Entry functions of the pixel subsystem: the pixel reader and transcoding.
#include "host/bridge.h"
#include "host/entries.h"
#include "pixel/pixels.h"
#include "pixel/transcode.h"

namespace {

// Inside build_r only.
void set_attr(SEXP x, const char* name, SEXP value) {
    PROTECT(value);
    Rf_setAttrib(x, Rf_install(name), value);
    UNPROTECT(1);
}
SEXP real_or_na(const std::optional<double>& v) { return Rf_ScalarReal(v ? *v : NA_REAL); }
SEXP reals(const std::vector<double>& v) {
    SEXP out = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(v.size()));
    for (std::size_t i = 0; i < v.size(); ++i) REAL(out)[i] = v[i];
    return out;
}

void set_pixel_attributes(SEXP out, const quandor::DcmPixelAttributes& a);

}  // namespace

SEXP cpp_read_dicom_pixels(const std::string& path, int frame, bool rescale) {
    Rcpp::NumericVector out;
    const quandor::DcmPixelAttributes a = quandor::read_pixel_array(
        path, frame, rescale,
        [&](std::uint64_t n) {
            // Not zero-filled: the reader writes every value. A failed
            // allocation unwinds through C++ so the parsed file is freed.
            // Handed out through the capture, not as the callback's
            // result: R keeps that result referenced from the unwind
            // token, and R code would then copy the whole array on its
            // first attribute change. Nothing allocates before `out`
            // takes it.
            SEXP fresh = R_NilValue;
            Rcpp::unwindProtect([&] {
                fresh = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n));
                return R_NilValue;
            });
            out = fresh;
            return REAL(out);
        },
        static_cast<std::uint64_t>(R_XLEN_T_MAX));
    set_pixel_attributes(out, a);
    return out;
}

// The same read into an R integer vector, decoded and converted in one pass;
// NULL when the values might not all be integers (the R side then reads
// doubles and says why).
SEXP cpp_read_dicom_pixels_int(const std::string& path, int frame, bool rescale) {
    Rcpp::IntegerVector out;
    const quandor::DcmPixelAttributes a = quandor::read_pixel_array_int(
        path, frame, rescale,
        [&](std::uint64_t n) {
            // As for doubles: not zero-filled, handed out through the capture.
            SEXP fresh = R_NilValue;
            Rcpp::unwindProtect([&] {
                fresh = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(n));
                return R_NilValue;
            });
            out = fresh;
            return INTEGER(out);
        },
        static_cast<std::uint64_t>(R_XLEN_T_MAX));
    if (a.integer_declined) return R_NilValue;
    set_pixel_attributes(out, a);
    return out;
}

namespace {

void set_pixel_attributes(SEXP out, const quandor::DcmPixelAttributes& a) {
    // The attributes are made while `a` still owns its texts and vectors.
    // The array is not the protected call's result: R would keep that
    // referenced from the unwind token, and R code would then copy the whole
    // array on its first attribute change.
    quandor_host::build_r([&]() -> SEXP {
        SEXP dim = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(a.dim.size())));
        for (std::size_t i = 0; i < a.dim.size(); ++i) INTEGER(dim)[i] = a.dim[i];
        Rf_setAttrib(out, R_DimSymbol, dim);
        UNPROTECT(1);
        set_attr(out, "rows", Rf_ScalarInteger(a.rows));
        set_attr(out, "columns", Rf_ScalarInteger(a.columns));
        set_attr(out, "frames", Rf_ScalarInteger(a.frames));
        set_attr(out, "samples_per_pixel", Rf_ScalarInteger(a.samples_per_pixel));
        set_attr(out, "photometric", Rf_mkString(a.photometric.c_str()));
        set_attr(out, "modality", Rf_mkString(a.modality.c_str()));
        set_attr(out, "bits_allocated", Rf_ScalarInteger(a.bits_allocated));
        set_attr(out, "bits_stored", Rf_ScalarInteger(a.bits_stored));
        set_attr(out, "pixel_representation", Rf_ScalarInteger(a.pixel_representation));
        set_attr(out, "rescale_slope", Rf_ScalarReal(a.rescale_slope));
        set_attr(out, "rescale_intercept", Rf_ScalarReal(a.rescale_intercept));
        set_attr(out, "window_center", real_or_na(a.window_center));
        set_attr(out, "window_width", real_or_na(a.window_width));
        set_attr(out, "pixel_spacing", reals(a.pixel_spacing));
        set_attr(out, "slice_thickness", real_or_na(a.slice_thickness));
        set_attr(out, "image_position", reals(a.image_position));
        set_attr(out, "instance_number", Rf_ScalarInteger(a.instance_number ? *a.instance_number : NA_INTEGER));
        // Read in part: the R side warns and lists the file.
        if (!a.complete) quandor_host::set_incomplete(out, static_cast<double>(a.stop_offset), a.stop_reason);
        return R_NilValue;
    });
}

}  // namespace

// `syntax` is the transfer syntax UID to compress to (R maps its names).
bool cpp_dcm_transcode_rle(const std::string& input_path, const std::string& output_path, bool compress,
                           const std::string& syntax, bool keep_sequences) {
    return quandor::transcode_file(input_path, output_path, compress ? syntax : std::string(), keep_sequences);
}
