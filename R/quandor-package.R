#' quandor: read, write and convert DICOM files
#'
#' A self-contained native DICOM toolkit. `vignette("getting-started",
#' package = "quandor")` walks through a first session on the example files
#' in `inst/extdata/` (`system.file("extdata", package = "quandor")`).
#'
#' * Metadata: [dicom_read_header()], [dicom_tag_values()], [is_dicom()], and
#'   [dicom_dict()] for the built-in data dictionary.
#' * Images: [dicom_read_pixels()] and [dicom_image()] (`plot()` of a pixel
#'   array); [dicom_write_image()] writes a matrix as an image;
#'   [dicom_compress()] and [dicom_decompress()] for RLE Lossless.
#' * Changing files: [dicom_modify()] (anonymisation, new UIDs). Written files
#'   hold top-level elements only: sequences are dropped, with a warning.
#' * Export and documents: [dicom_to_json()], [dicom_to_xml()],
#'   [dicom_extract_pdf()], [dicom_read_sr()], [dicom_create_sr()].
#' * Network: [dicom_echo()], and [dicom_echo_test()] offline.
#'
#' Transfer syntaxes: headers are read from files in any transfer syntax
#' whose dataset is not deflated; pixel data in Implicit and Explicit VR
#' Little Endian, Explicit VR Big Endian and RLE Lossless. Files are written
#' in Explicit VR Little Endian (or RLE Lossless by [dicom_compress()]).
#'
#' @keywords internal
#' @useDynLib quandor, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"

.onLoad <- function(libname, pkgname) {
  .Call(`_quandor_cpp_vexil_init`)
  invisible(NULL)
}

.onUnload <- function(libpath) {
  # The routine may already be gone if loading failed half-way.
  try(.Call(`_quandor_cpp_vexil_cleanup`), silent = TRUE)
  library.dynam.unload("quandor", libpath)
  invisible(NULL)
}
