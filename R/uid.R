#' Look up well-known DICOM UIDs
#'
#' Gives the name of each UID that the DICOM UID registry lists: transfer
#' syntaxes (`"1.2.840.10008.1.2.4.50"` is JPEG Baseline), SOP classes
#' (`"1.2.840.10008.5.1.4.1.1.2"` is CT Image Storage), well-known frames of
#' reference, coding schemes and the like. The registry is compiled into the
#' package (the same DICOM release as the data dictionary, see
#' [dicom_version()]); UIDs made by devices and software for their own
#' studies, series and instances are not in it and give `NA`.
#'
#' A UID is matched exactly, after removing the padding (trailing spaces or
#' NUL) a value read from a file may carry.
#'
#' @param uid A character vector of UIDs. `NA` gives `NA`.
#' @param details `FALSE` (the default) for the names only; `TRUE` for a data
#'   frame with every field of the registry.
#' @return With `details = FALSE`, a character vector of names, one per `uid`,
#'   named by the UIDs, `NA` where the registry does not list one. With
#'   `details = TRUE`, a data frame with one row per `uid` and the columns
#'   `uid`, `name`, `type` (such as `"Transfer Syntax"`, `"SOP Class"`,
#'   `"Well-known frame of reference"`), `keyword`, `retired` (logical) and
#'   `info` (the registry's remark, often empty); all but `uid` are `NA` for
#'   an unlisted UID.
#' @seealso [dicom_dict()] for data elements (tags).
#' @export
#' @examples
#' dicom_uid_name(c("1.2.840.10008.1.2.1", "1.2.840.10008.1.2.5", "1.2.3.4"))
#' dicom_uid_name("1.2.840.10008.5.1.4.1.1.7", details = TRUE)
#'
#' f <- system.file("extdata", "ct_small.dcm", package = "quandor")
#' dicom_uid_name(dicom_tag_values(f, c("TransferSyntaxUID", "SOPClassUID")))
dicom_uid_name <- function(uid, details = FALSE) {
  if (!(is.character(uid) || (is.atomic(uid) && all(is.na(uid))))) {
    abort_argument("`uid` must be a character vector of UIDs.")
  }
  check_flag(details)
  table <- .Call(`_quandor_cpp_uid_lookup`, as.character(uid))
  if (details) return(table)
  stats::setNames(table$name, table$uid)
}
