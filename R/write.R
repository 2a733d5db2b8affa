#' Modify a DICOM file: set, add and remove elements
#'
#' Reads `input`, removes elements, sets or adds element values, optionally
#' gives the instance new UIDs, and writes the result to `output` as an
#' Explicit VR Little Endian Part 10 file. The input is read completely before
#' anything is written, so `output` may be `input`. The new file is written
#' beside `output` under a temporary name and renamed over it only once it is
#' complete: an error, or a write that fails part-way (a full disk), leaves an
#' existing `output` as it was.
#'
#' **Sequences are dropped unless `keep_sequences = TRUE`.** By default a
#' written file holds top-level elements only:
#' every sequence of the input (for example Referenced Image Sequence), with
#' everything inside it, is absent from the output. `dicom_modify()` warns
#' when this happens, naming the first sequence dropped (sequences you remove
#' yourself, by `remove` or `remove_private`, are not reported). Why: the
#' writer encodes a flat list of elements and does not re-encode the items
#' nested in a sequence; rather than write a sequence with items missing or
#' wrong, it leaves the sequence out and says so. Check what a workflow
#' needs with `dicom_read_header(input)` (rows with `depth > 0`). The pixel
#' data and all other top-level elements are kept byte for byte, values of any
#' length included. Input in Implicit VR Little Endian or Explicit VR Big
#' Endian is converted (big-endian numbers and native pixel samples are
#' byte-swapped, so they keep their values); encapsulated (compressed) pixel
#' data keeps its transfer syntax and fragments. A file whose dataset is
#' deflated (Deflated Explicit VR Little Endian) is written inflated, as
#' Explicit VR Little Endian; the JPIP-referenced syntaxes with a deflated
#' dataset are refused with an error.
#'
#' Values are given as text and encoded by the element's value
#' representation: text as it is, `US`/`SS`/`UL`/`SL`/`FL`/`FD` as numbers
#' separated by backslashes (`"1\\2"`), `AT` as tag texts (`"(0028,0009)"`).
#' An element that does not exist yet is created with the value
#' representation of the data dictionary (`LO` for tags it does not know).
#' A new SOP Class UID or SOP Instance UID is also written to its copy in the
#' file meta group (Media Storage SOP Class/Instance UID), unless `set` names
#' that element too, so the file stays consistent.
#'
#' **Keeping sequences.** With `keep_sequences = TRUE` the output keeps every
#' sequence, item and nested element of the input at its place, and no
#' sequence warning is given. Nested elements are re-encoded in Explicit VR
#' Little Endian like the top level: where the input was implicit, each gets
#' the VR of the data dictionary, or `UN` when the dictionary does not know
#' it; big-endian values are byte-swapped. A sequence or item keeps the kind
#' of length it had: an undefined length stays undefined (closed by its
#' delimiter), a defined one is recomputed for the bytes written. Group
#' length elements inside items are left out (they would no longer be
#' right), as at the top level. Then:
#' * `set` and `remove` also take the path of a nested element, written
#'   `Sequence/item/Element`, with as many `Sequence/item/` steps as the
#'   nesting has: each sequence and the element by tag text or keyword, each
#'   item by its number counted from 1, or `*` for every item, e.g.
#'   `"ReferencedStudySequence/1/ReferencedSOPInstanceUID"` or
#'   `"(0008,1110)/*/(0008,1155)"`. (The header table's `sequence_path`
#'   lists only the sequences' tags, which is ambiguous when a sequence has
#'   several items, so the path adds the item.) Setting creates the element
#'   in tag order in each item the path names when it is absent; a path that
#'   names no existing item is an error. A plain tag or keyword in `remove`
#'   removes that element wherever it occurs, and `remove_private = TRUE`
#'   removes private elements (and private sequences with all they hold) at
#'   every depth.
#' * `regenerate_uids = TRUE` also maps the UIDs that refer to instances,
#'   series and studies wherever they occur: SOP Instance, Referenced SOP
#'   Instance, Study Instance, Series Instance, Media Storage SOP Instance and
#'   Referenced SOP Instance UID in File elements get new UIDs through
#'   `uid_map`, and any other UID value that the map already holds is
#'   replaced too. The same old UID always becomes the same new UID, so the
#'   references stay consistent within the file and, when the same `uid_map`
#'   is passed, across a batch.
#'
#' Transfer Syntax UID, the file meta group length and Pixel Data are always
#' written from the data itself and cannot be set (an error).
#'
#' A value that cannot be stored as given is refused with an error naming the
#' element and the value, before anything is written: for `US`, `SS`, `UL`
#' and `SL` every value must be a whole number in the VR's range (`US` 0 to
#' 65535, ...), for `FL` and `FD` a finite number, for `DS` a decimal and for
#' `IS` a whole number, for `UI` a UID (digits and dots, no leading zeros in a
#' component, at most 64 characters); texts may not exceed the length the
#' standard fixes for their VR (`LO` 64 characters, `SH` 16, `CS` 16, `DA` 8,
#' `PN` 64 per component group, `LT` 10240, `ST` 1024, ...).
#'
#' @param input Path of the DICOM file to read (`~` is expanded).
#' @param output Path of the file to write (`~` is expanded); may equal `input`.
#' @param set A named character vector of new values: each name is a tag text
#'   (`"(0010,0020)"`, `"0010,0020"`, `"00100020"`), a keyword
#'   (`"PatientName"`) or a dictionary name (`"Patient's Name"`), matched
#'   without regard to case, or with `keep_sequences = TRUE` an element path
#'   (see "Keeping sequences"). An unknown name is an error and nothing is
#'   written. Sequences cannot be set (an error): set elements inside them.
#'   Text is stored in the file's Specific Character Set (0008,0005) (a value
#'   that set cannot hold is an error naming the element and the set); a file
#'   without one that receives non-ASCII text is declared `"ISO_IR 192"`
#'   (UTF-8). A character set given in `set` applies to the other values.
#' @param remove A character vector of tags or keywords to remove, wherever
#'   they occur (with `keep_sequences = TRUE` also element paths, see
#'   "Keeping sequences"). Names that match nothing are ignored. Pixel Data and the
#'   Transfer Syntax UID cannot be removed (they are always written).
#' @param remove_private If `TRUE`, remove every element of an odd-numbered
#'   (private) group.
#' @param regenerate_uids If `TRUE`, give the instance new SOP Instance (also
#'   written as Media Storage SOP Instance UID), Study Instance and Series
#'   Instance UIDs under the UUID root `2.25`; they replace values given in
#'   `set` for these tags. Old UIDs are mapped through `uid_map`, so files of
#'   one series sharing a map stay one series.
#' @param keep_sequences If `TRUE`, write every sequence with all it holds
#'   (see "Keeping sequences"); `FALSE` (the default) drops them with a
#'   warning.
#' @param uid_map A UID map made by [dicom_uid_map()], shared by the calls
#'   of a batch, or `NULL` for a new one used by this call only. The pairs
#'   this call creates are added to it.
#' @return `invisible(TRUE)` when the file was written. When writing failed
#'   part-way, a warning naming the system's reason and `FALSE` (the existing
#'   `output`, if any, is unchanged). An output that cannot be written at all
#'   (a missing folder, a folder, a fifo or device, no permission) is an error
#'   that gives the system's reason.
#' @seealso [dicom_read_header()] and [dicom_tag_values()] to check the result.
#' @export
#' @examples
#' f <- system.file("extdata", "ct_small.dcm", package = "quandor")
#' out <- tempfile(fileext = ".dcm")
#' # The example file holds a sequence, so this warns that it is dropped.
#' dicom_modify(f, out,
#'   set = c(PatientName = "Anonymous", "(0010,0020)" = "ANON-1"),
#'   remove = c("PatientBirthDate", "StudyDate"),
#'   remove_private = TRUE,
#'   regenerate_uids = TRUE
#' )
#' dicom_tag_values(out, c("PatientName", "PatientID", "StudyDate", "SOPInstanceUID"))
#' # Keeping the sequence, with a value changed inside its first item.
#' h <- dicom_read_header(f)
#' h[h$depth > 0, c("sequence_path", "keyword", "value")]
#' dicom_modify(f, out, keep_sequences = TRUE,
#'   set = c("ReferencedImageSequence/1/ReferencedSOPInstanceUID" = "1.2.3.4"))
dicom_modify <- function(input, output, set = character(), remove = character(),
                         remove_private = FALSE, regenerate_uids = FALSE, keep_sequences = FALSE,
                         uid_map = NULL) {
  check_string(input)
  check_string(output)
  set <- check_named_values(set)
  remove <- check_tag_texts(remove)
  check_flag(remove_private)
  check_flag(regenerate_uids)
  check_flag(keep_sequences)
  check_uid_map(uid_map)
  input <- path.expand(input)
  output <- path.expand(output)

  # Found before writing: the output may replace the input.
  dropped <- if (keep_sequences) data.frame() else dropped_sequences(input, remove, remove_private)
  pairs <- uid_map_pairs(uid_map)
  ok <- .Call(`_quandor_cpp_modify_dicom`, input, output, as.character(names(set)), unname(set), remove,
              remove_private, regenerate_uids, keep_sequences, pairs$old, pairs$new)
  uid_map_add(uid_map, ok)
  report_write(as.logical(ok), input, output, dropped)
}

# The warning for a write that failed after it had started, with the
# system's reason ("No space left on device", ...).
warn_write_failed <- function(output) {
  warning(sprintf("Writing '%s' failed part-way (%s); an existing file at that path is unchanged.",
                  output, write_failure_reason()), call. = FALSE)
}

write_failure_reason <- function() {
  reason <- .Call(`_quandor_cpp_last_write_failure`)
  if (nzchar(reason)) reason else "reason unknown"
}

# The result of a file-writing routine as the R functions return it: FALSE
# with a warning when the write failed (the old output stands), otherwise
# invisible TRUE, with a warning naming the first top-level sequence of the
# input that the written file could not keep.
report_write <- function(ok, input, output, dropped) {
  if (!ok) {
    warn_write_failed(output)
    return(FALSE)
  }
  if (nrow(dropped) > 0L) {
    first <- dropped[1L, ]
    warning(sprintf(
      "%d top-level sequence%s of '%s' %s not written (written files hold top-level elements only), the first being %s %s.",
      nrow(dropped), if (nrow(dropped) == 1L) "" else "s", input,
      if (nrow(dropped) == 1L) "is" else "are", first$tag, first$keyword
    ), call. = FALSE)
  }
  invisible(TRUE)
}

#' Write a numeric matrix or array as a DICOM image
#'
#' Writes `pixels` as a new 16-bit monochrome (`MONOCHROME2`) Secondary Capture
#' image in Explicit VR Little Endian, with fresh SOP Instance, Study and
#' Series UIDs. A matrix gives one frame; a `rows x cols x frames` array gives a
#' multi-frame image. The image shows the matrix as R prints it: `pixels[1, 1]`
#' is the top-left pixel, rows go down and columns go right.
#'
#' Values are stored as they are, rounded to the nearest integer (halves away
#' from zero); nothing is rescaled and no rescale or window elements are
#' written. When every value is non-negative the samples are unsigned and
#' values above 65535 become 65535; when any value is negative the samples are
#' signed (Pixel Representation 1) and values outside -32768..32767 are clamped
#' to that range. `NA`, `NaN` and infinite values are stored as 0. A warning
#' says how many values were changed in these ways. Rows and columns are
#' limited to 65535 each; a matrix or array without values is refused.
#'
#' @param pixels A numeric (or logical) matrix `[rows, cols]` or array
#'   `[rows, cols, frames]`.
#' @param output Path of the file to write (`~` is expanded). An existing file
#'   is replaced only once the new one is complete.
#' @param tags A named character vector of further elements to write, named by
#'   tag text or keyword as in [dicom_modify()], e.g.
#'   `c(PatientName = "Doe^Jane", Modality = "MR")`. A name the dictionary does
#'   not know is skipped with a warning. Elements that describe the pixel data
#'   written (Rows, Columns, Number of Frames, Samples per Pixel, Photometric
#'   Interpretation, Planar Configuration, Bits Allocated, Bits Stored, High
#'   Bit, Pixel Representation, Pixel Data, Transfer Syntax UID) cannot be
#'   given: naming one is an error. Values are checked as in [dicom_modify()].
#'   A SOP Class or Instance UID given is also written to its file meta copy.
#'   Non-ASCII text makes the file declare `"ISO_IR 192"` (UTF-8), unless
#'   `tags` sets another Specific Character Set.
#' @return `invisible(TRUE)` when the file was written; a warning and `FALSE`
#'   when writing failed part-way (the warning gives the system's reason).
#' @seealso [dicom_read_pixels()] to read the image back.
#' @export
#' @examples
#' m <- outer(1:16, 1:16, function(r, c) (r - 1) * 16 + (c - 1))
#' out <- tempfile(fileext = ".dcm")
#' dicom_write_image(m, out, tags = c(PatientName = "Test^Ramp", SeriesDescription = "ramp"))
#' dicom_tag_values(out, c("Rows", "Columns", "PixelRepresentation", "PatientName"))
dicom_write_image <- function(pixels, output, tags = character()) {
  if (!(is.numeric(pixels) || is.logical(pixels)) || length(dim(pixels)) < 2L) {
    abort_argument("`pixels` must be a numeric matrix [rows, cols] or array [rows, cols, frames].")
  }
  d <- dim(pixels)
  if (length(d) > 3L && any(d[-(1:3)] != 1L)) {
    abort_argument("`pixels` must have at most three dimensions [rows, cols, frames].")
  }
  if (d[1L] > 65535L || d[2L] > 65535L) {
    abort_argument("`pixels` may have at most 65535 rows and 65535 columns.")
  }
  if (length(pixels) == 0L) {
    abort_argument("`pixels` has no values: an image needs at least one row, one column and one frame.")
  }
  check_string(output)
  tags <- check_named_values(tags)
  unknown <- names(tags)[is.na(resolve_tags(names(tags)))]
  if (length(unknown) > 0L) {
    warning(sprintf("Unknown tag or keyword in `tags`, skipped: %s.", paste(unknown, collapse = ", ")),
            call. = FALSE)
  }
  # Only convert when needed: a replacement on the caller's array would copy it.
  if (!is.double(pixels)) storage.mode(pixels) <- "double"
  ok <- .Call(`_quandor_cpp_write_dicom_matrix`, pixels, path.expand(output), as.character(names(tags)),
              unname(tags))
  changed <- attr(ok, "changed")
  if (sum(changed) > 0) {
    parts <- c(
      if (changed[["rounded"]] > 0) sprintf("%.0f rounded to whole numbers", changed[["rounded"]]),
      if (changed[["clamped"]] > 0) sprintf("%.0f clamped to the sample range", changed[["clamped"]]),
      if (changed[["not_finite"]] > 0) sprintf("%.0f missing or infinite stored as 0", changed[["not_finite"]])
    )
    warning(sprintf("%.0f pixel value%s changed to fit 16-bit samples: %s.", sum(changed),
                    if (sum(changed) == 1) " was" else "s were", paste(parts, collapse = ", ")), call. = FALSE)
  }
  if (!ok) {
    warn_write_failed(output)
    return(FALSE)
  }
  invisible(TRUE)
}

# The tag each text names, as the library reads tag texts, keywords and names
# everywhere: eight upper-case hexadecimal digits, or NA.
resolve_tags <- function(texts) .Call(`_quandor_cpp_resolve_tags`, as.character(texts))

# Top-level sequences of `input` that a modification does not remove on
# request, as rows of the header table.
dropped_sequences <- function(input, remove = character(), remove_private = FALSE) {
  # Read through the pixel data (which the header table takes in place, so
  # this costs no copy): sequences may follow it, a Digital Signatures
  # Sequence say.
  h <- .Call(`_quandor_cpp_read_dicom_header`, input, FALSE, FALSE)
  sq <- h[h$depth == 0L & h$vr == "SQ", c("tag", "group", "element", "keyword", "name"), drop = FALSE]
  if (nrow(sq) == 0L) return(sq)
  gone <- rep(FALSE, nrow(sq))
  if (remove_private) gone <- gone | strtoi(sq$group, 16L) %% 2L == 1L
  if (length(remove) > 0L) {
    # What the modification removes: the tags the texts resolve to.
    keys <- resolve_tags(remove)
    gone <- gone | paste0(sq$group, sq$element) %in% keys[!is.na(keys)]
  }
  sq[!gone, , drop = FALSE]
}
