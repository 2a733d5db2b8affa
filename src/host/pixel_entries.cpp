// Entry functions of the pixel subsystem: the pixel reader and transcoding.
#include "host/bridge.h"
#include "host/entries.h"
#include "pixel/pixels.h"
#include "pixel/transcode.h"

namespace {

// Attribute values as Rcpp objects, so they stay protected until set.
Rcpp::IntegerVector int1(int v) { return Rcpp::IntegerVector::create(v); }
Rcpp::NumericVector real1(double v) { return Rcpp::NumericVector::create(v); }
Rcpp::NumericVector real_or_na(const std::optional<double>& v) { return real1(v ? *v : NA_REAL); }
Rcpp::NumericVector reals(const std::vector<double>& v) { return Rcpp::NumericVector(v.begin(), v.end()); }

}  // namespace

SEXP cpp_read_dicom_pixels(const std::string& path, int frame, bool rescale) {
    Rcpp::NumericVector out;
    const quandor::DcmPixelAttributes a = quandor_host::guarded([&] {
        return quandor::read_pixel_array(
            path, frame, rescale,
            [&](std::uint64_t n) {
                // Not zero-filled: the reader writes every value. A failed
                // allocation unwinds through C++ so the parsed file is freed.
                out = Rcpp::unwindProtect([&] { return Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n)); });
                return REAL(out);
            },
            static_cast<std::uint64_t>(R_XLEN_T_MAX));
    });
    out.attr("dim") = Rcpp::IntegerVector(a.dim.begin(), a.dim.end());
    out.attr("rows") = int1(a.rows);
    out.attr("columns") = int1(a.columns);
    out.attr("frames") = int1(a.frames);
    out.attr("samples_per_pixel") = int1(a.samples_per_pixel);
    out.attr("photometric") = Rcpp::CharacterVector::create(a.photometric);
    out.attr("modality") = Rcpp::CharacterVector::create(a.modality);
    out.attr("bits_allocated") = int1(a.bits_allocated);
    out.attr("bits_stored") = int1(a.bits_stored);
    out.attr("pixel_representation") = int1(a.pixel_representation);
    out.attr("rescale_slope") = real1(a.rescale_slope);
    out.attr("rescale_intercept") = real1(a.rescale_intercept);
    out.attr("window_center") = real_or_na(a.window_center);
    out.attr("window_width") = real_or_na(a.window_width);
    out.attr("pixel_spacing") = reals(a.pixel_spacing);
    out.attr("slice_thickness") = real_or_na(a.slice_thickness);
    out.attr("image_position") = reals(a.image_position);
    out.attr("instance_number") = int1(a.instance_number ? *a.instance_number : NA_INTEGER);
    if (!a.complete) {
        // Read in part: the R side warns and lists the file.
        out.attr("incomplete") = Rcpp::List::create(Rcpp::Named("offset") = static_cast<double>(a.stop_offset),
                                                    Rcpp::Named("reason") = a.stop_reason);
    }
    return out;
}

// `syntax` is the transfer syntax UID to compress to (R maps its names).
bool cpp_dcm_transcode_rle(const std::string& input_path, const std::string& output_path, bool compress,
                           const std::string& syntax) {
    return quandor_host::guarded(
        [&] { return quandor::transcode_file(input_path, output_path, compress ? syntax : std::string()); });
}
