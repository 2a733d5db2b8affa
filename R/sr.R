#' List the content of a DICOM Structured Report
#'
#' Lists the elements in which a Structured Report keeps its identification,
#' patient, study and content data: every element of groups 0008, 0010, 0020
#' and 0040, at every nesting depth (content items are followed 12 levels of
#' sequences deep), in file order, each sequence's row before the rows of its
#' items' elements. The content tree is not interpreted: value types,
#' relationships and coded concepts appear as the elements that hold them.
#' Any DICOM file is listed the same way; the file meta group is not listed.
#'
#' @param path Path of a DICOM file, a single string (`~` is expanded).
#' @return A data frame with columns `depth` (integer, 0 at the top level),
#'   `sequence_path` (the tags of the enclosing sequences joined by `/`,
#'   empty at the top level), `tag` (as `"(0040,A730)"`), `keyword`, `vr`
#'   (`"SQ"` for a sequence) and `value` (`"[Sequence]"` for a sequence),
#'   one row per element; zero rows when the file has none of those groups.
#' @seealso [dicom_create_sr()], [dicom_read_header()]
#' @export
#' @examples
#' sr <- tempfile(fileext = ".dcm")
#' dicom_create_sr(sr, "No acute findings.", patient_name = "Doe^Jane", patient_id = "P123")
#' dicom_read_sr(sr)
dicom_read_sr <- function(path) {
  check_string(path)
  .Call(`_quandor_cpp_read_dicom_sr`, path.expand(path))
}

#' Create a Basic Text Structured Report
#'
#' Writes a new, minimal Basic Text SR document (SOP class
#' 1.2.840.10008.5.1.4.1.1.88.11) holding one free text, with the patient and
#' series identification given. The root content item is of value type TEXT;
#' the document is marked COMPLETE and UNVERIFIED and has Instance Number 1.
#' New UIDs (under the 2.25 root) are made for the SOP instance, the series
#' and, unless `study_uid` is given, the study. The file is Explicit VR
#' Little Endian with the character set declared as UTF-8 (`ISO_IR 192`);
#' the texts are converted to UTF-8 before they are stored.
#'
#' The output is written to a temporary file beside `output` and renamed
#' over it once complete, so a failed write leaves an existing `output`
#' untouched.
#'
#' @param output Path of the file to write, a single string; an existing
#'   file is replaced.
#' @param text The report text, a single string (may be empty).
#' @param patient_name Patient's Name, in DICOM form (`"Family^Given"`).
#' @param patient_id Patient ID.
#' @param series_description Series Description.
#' @param study_uid Study Instance UID of the study the report belongs to;
#'   `""` (the default) makes a new one. A malformed UID (anything but digits
#'   and dots, a component with a leading zero, more than 64 characters) is an
#'   error.
#' @return `TRUE`, invisibly, when the file was written completely; `FALSE`
#'   with a warning when writing failed part-way. An `output` that cannot be
#'   created raises an error.
#' @seealso [dicom_read_sr()] to list what was written.
#' @export
#' @examples
#' sr <- tempfile(fileext = ".dcm")
#' dicom_create_sr(sr, "Findings: none.\nImpression: normal study.",
#'                 patient_name = "Doe^Jane", patient_id = "P123",
#'                 series_description = "Reading report")
#' dicom_read_sr(sr)[, c("tag", "keyword", "value")]
dicom_create_sr <- function(output, text, patient_name = "", patient_id = "",
                            series_description = "", study_uid = "") {
  check_string(output)
  check_string(text)
  check_string(patient_name)
  check_string(patient_id)
  check_string(series_description)
  check_string(study_uid)
  ok <- .Call(`_quandor_cpp_create_dicom_sr`, path.expand(output), enc2utf8(series_description),
              enc2utf8(text), enc2utf8(patient_name), enc2utf8(patient_id), study_uid)
  if (!ok) {
    warning(sprintf("Writing the report to '%s' failed (%s); the file was left unchanged.", output,
                    write_failure_reason()),
            call. = FALSE)
  }
  invisible(ok)
}
