#' Export a DICOM file's elements as XML or JSON
#'
#' `dicom_to_xml()` writes the top-level elements of a file in the shape of
#' the Native DICOM Model (DICOM PS3.19): a `NativeDicomModel` root with one
#' `DicomAttribute` per element (attributes `tag`, `vr` and `keyword`) and
#' one numbered `Value` child per value. `dicom_to_json()` writes them in the
#' shape of the DICOM JSON Model (PS3.18): one object whose members are keyed
#' by the eight-digit tag, each holding `"vr"` and a `"Value"` array.
#'
#' Both work from the value texts that [dicom_read_header()] shows, split at
#' backslashes: elements inside sequences are left out (a sequence appears
#' with its VR only), as are Pixel Data and, in JSON, group length elements.
#' JSON writes the values of US, SS, UL, SL, FL and FD elements as exact
#' numbers (integers digit for digit, reals with the fewest digits that read
#' back to the same value), except that not-a-number and infinite values
#' become the strings `"NaN"`, `"Infinity"` and `"-Infinity"`; every other
#' value is a string. The `vr` given is the one the value is shown by: an
#' element with one of the dictionary's pseudo VRs (`xs`, `ox`, `px`, `up`,
#' `lt`) or stored as UN with a tag the dictionary knows carries the VR its
#' value stands for (e.g. `SS` for a signed Pixel Padding Value).
#'
#' The JSON follows the JSON Model's shape but not all of its rules: person
#' names (PN) are plain strings, not objects with an `"Alphabetic"` member;
#' attribute tags (AT) are the tag texts `dicom_read_header()` shows; binary
#' values (OB, OW, UN, ...) are the hexadecimal text of their first 16 bytes
#' split into values, never `"InlineBinary"` or `"BulkDataURI"`; and
#' sequences carry no items. It is meant for reading the header elsewhere,
#' not for sending to a DICOMweb server.
#'
#' Transfer syntaxes: as [dicom_read_header()], any file whose dataset is
#' not deflated; compressed pixel data is left out anyway.
#'
#' Both texts are UTF-8. Values already valid UTF-8 are copied as stored;
#' other values are decoded by the file's Specific Character Set (0008,0005)
#' when it names a single-byte ISO 8859 repertoire (`ISO_IR 100`, `101`,
#' `109`, `110`, `126`, `127`, `138`, `144`, `148` or `203`), and as
#' ISO 8859-1 (Latin-1) otherwise.
#'
#' @param path Path of a DICOM file, a single string (`~` is expanded).
#' @param file `NULL` (the default) to return the text, or a path to write
#'   it to. The bytes written are exactly the text. An existing file is
#'   replaced only once the new text is completely written and synced to
#'   disk, keeping its permissions; a failure raises an error naming the
#'   system's reason and leaves it as it was. A path that is not a regular
#'   file (a folder, a fifo, a device) is refused.
#' @return The document as a single string marked as UTF-8; when `file` is
#'   given, the same string, invisibly. A file read only in part (bytes ending
#'   early, or malformed content) gives a warning naming it and an
#'   `"incomplete"` attribute, as [dicom_read_header()] describes.
#' @seealso [dicom_read_header()] for the same elements as a data frame.
#' @export
#' @examples
#' f <- system.file("extdata", "ct_small.dcm", package = "quandor")
#' cat(substr(dicom_to_xml(f), 1, 400))
#' cat(substr(dicom_to_json(f), 1, 300))
#'
#' out <- tempfile(fileext = ".json")
#' dicom_to_json(f, file = out)
#' file.size(out)
dicom_to_xml <- function(path, file = NULL) {
  check_string(path)
  check_output_file(file)
  path <- path.expand(path)
  text <- report_incomplete(.Call(`_quandor_cpp_dcm_to_xml`, path), path)
  export_result(text, file)
}

#' @rdname dicom_to_xml
#' @export
dicom_to_json <- function(path, file = NULL) {
  check_string(path)
  check_output_file(file)
  path <- path.expand(path)
  text <- report_incomplete(.Call(`_quandor_cpp_dcm_to_json`, path), path)
  export_result(text, file)
}

#' Extract an encapsulated document (PDF) from a DICOM file
#'
#' Writes the document held in the Encapsulated Document element (0042,0011)
#' of a DICOM file, typically an Encapsulated PDF instance, to a file of its
#' own, byte for byte. Zero bytes at the end of the stored value (the padding
#' DICOM adds to reach an even length) are removed. The bytes are not checked
#' for being a PDF, and the MIME type (0042,0012) is not consulted.
#'
#' The output is written to a temporary file in the same directory and
#' renamed over `output` only once every byte is written, so a failed
#' extraction never leaves a partial document and never damages an existing
#' `output`.
#'
#' Any transfer syntax whose dataset is not deflated is read.
#'
#' @param input Path of the DICOM file, a single string (`~` is expanded).
#' @param output Path of the document to write, a single string; an existing
#'   file is replaced.
#' @return `TRUE`, invisibly, when the document was written completely.
#'   When writing fails part-way (for instance on a full disk) the result is
#'   `FALSE` with a warning, and `output` is left as it was. A file without
#'   an Encapsulated Document, or an `output` that cannot be created, raises
#'   an error.
#' @export
#' @examples
#' f <- system.file("extdata", "document_pdf.dcm", package = "quandor")
#' dicom_tag_values(f, c("MIMETypeOfEncapsulatedDocument", "DocumentTitle"))
#' output <- tempfile(fileext = ".pdf")
#' dicom_extract_pdf(f, output)
#' readLines(output, n = 1)
dicom_extract_pdf <- function(input, output) {
  check_string(input)
  check_string(output)
  ok <- .Call(`_quandor_cpp_dcm_extract_pdf`, path.expand(input), path.expand(output))
  if (!ok) {
    warning(sprintf("Writing the document to '%s' failed (%s); the file was left unchanged.", output,
                    write_failure_reason()),
            call. = FALSE)
  }
  invisible(ok)
}

check_output_file <- function(file) {
  if (!is.null(file)) check_string(file)
  invisible(file)
}

# The native text is UTF-8 whatever the session's locale: mark it so, and
# write its bytes unchanged when a file is asked for.
export_result <- function(text, file) {
  Encoding(text) <- "UTF-8"
  if (is.null(file)) return(text)
  write_replacing(charToRaw(text), path.expand(file))
  invisible(text)
}

# Written by the package's own safe writer: a temporary file beside the
# target, created with the target's final permissions, synced to disk and
# renamed over the target once every byte is there, so a failed write never
# leaves a truncated export in place of a good one, and a private export is
# never readable by others while it is written. A link is followed and the
# file it names replaced.
write_replacing <- function(bytes, file) {
  ok <- tryCatch(.Call(`_quandor_cpp_write_bytes_safely`, bytes, file), error = function(e) FALSE)
  if (!isTRUE(ok)) cannot_write_export(file, .Call(`_quandor_cpp_last_write_failure`))
  invisible(file)
}

cannot_write_export <- function(file, reason = "") {
  shown <- if (nzchar(reason)) sprintf(" (%s)", reason) else ""
  quandor_abort(sprintf("Cannot write the export to '%s'%s.", file, shown), "write")
}
