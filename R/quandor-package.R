#' quandor: read, write and convert DICOM files
#'
#' A self-contained native DICOM toolkit. Start with [dicom_read_header()]
#' and [dicom_tag_values()] for metadata, [dicom_read_pixels()] for images,
#' [dicom_dict()] to browse the built-in data dictionary.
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
