#' A UID map shared by the files of a batch
#'
#' `dicom_uid_map()` makes an empty map from old UIDs to new ones. Pass the
#' same map to [dicom_modify()] (`regenerate_uids = TRUE`) or
#' [dicom_anonymize()] for every file of a batch: a UID seen before gets the
#' same new UID again, so the files of a series stay one series and
#' references between files stay consistent. The map is an environment, so
#' each call adds to it in place, without the map being returned; keep it
#' (for example with `saveRDS(as.data.frame(map), ...)`) to continue a batch
#' later or to trace a new UID back to the old one.
#'
#' @param x A UID map.
#' @param ... Unused.
#' @return `dicom_uid_map()` an empty map (an environment of class
#'   `dicom_uid_map`, old UIDs as names, new UIDs as values);
#'   `as.data.frame()` its pairs as columns `old` and `new`, sorted by `old`.
#' @export
#' @examples
#' map <- dicom_uid_map()
#' f <- system.file("extdata", "ct_small.dcm", package = "quandor")
#' dicom_modify(f, tempfile(fileext = ".dcm"), regenerate_uids = TRUE, keep_sequences = TRUE,
#'   uid_map = map)
#' as.data.frame(map)
dicom_uid_map <- function() {
  map <- new.env(parent = emptyenv())
  class(map) <- "dicom_uid_map"
  map
}

#' @rdname dicom_uid_map
#' @export
as.data.frame.dicom_uid_map <- function(x, ...) {
  pairs <- uid_map_pairs(x)
  o <- order(pairs$old)
  data.frame(old = pairs$old[o], new = pairs$new[o], stringsAsFactors = FALSE)
}

#' @rdname dicom_uid_map
#' @export
print.dicom_uid_map <- function(x, ...) {
  n <- length(ls(x, all.names = TRUE, sorted = FALSE))
  cat(sprintf("<dicom_uid_map: %d UID%s mapped>\n", n, if (n == 1L) "" else "s"))
  invisible(x)
}

check_uid_map <- function(x, arg = deparse(substitute(x))) {
  if (!is.null(x) && !inherits(x, "dicom_uid_map")) {
    abort_argument(sprintf("`%s` must be NULL or a map made by dicom_uid_map().", arg))
  }
  invisible(x)
}

# The map's pairs as parallel character vectors (none for NULL).
uid_map_pairs <- function(map) {
  if (is.null(map)) return(list(old = character(), new = character()))
  old <- ls(map, all.names = TRUE, sorted = FALSE)
  new <- if (length(old) > 0L) unlist(mget(old, envir = map), use.names = FALSE) else character()
  list(old = old, new = as.character(new))
}

# Adds the pairs a library call reported (attributes of its result).
uid_map_add <- function(map, result) {
  old <- attr(result, "uid_old")
  if (is.null(map) || length(old) == 0L) return(invisible(map))
  list2env(stats::setNames(as.list(attr(result, "uid_new")), old), envir = map)
  invisible(map)
}

#' De-identify DICOM files with the Basic Application Level Confidentiality Profile
#'
#' Applies the attribute actions of the DICOM Basic Application Level
#' Confidentiality Profile (PS3.15 Annex E, Table E.1-1) at every depth of
#' each file, and writes the result with every sequence kept (as
#' [dicom_modify()] does with `keep_sequences = TRUE`). The profile's table
#' ships with the package as generated data. Afterwards Patient Identity
#' Removed (0012,0062) is `"YES"` and De-identification Method (0012,0063) is
#' `"Basic Application Level Confidentiality Profile"`.
#'
#' The actions, for each element the table names, inside sequences too:
#' * **X** remove the element (a sequence with all it holds);
#' * **Z** keep it with an empty value (a sequence without items);
#' * **D** replace the value with a dummy value of its VR: `"ANONYMIZED"` for
#'   AE, CS, LO, LT, PN, SH, ST, UC, UR and UT; `19000101` for DA, `000000` for
#'   TM, `19000101000000` for DT, `000Y` for AS, `0` for DS, IS and the binary
#'   numbers (US, SS, UL, SL, FL, FD), `(0000,0000)` for AT, and a single zero value for other binary data (OB, OW, UN, ...); a
#'   UID gets a new UID as for U; a sequence is kept and its items treated
#'   element by element;
#' * **U** replace each UID with a new one under the root `2.25`, through
#'   `uid_map`: the same old UID always becomes the same new UID, so
#'   references (Referenced SOP Instance UID, Media Storage SOP Instance UID,
#'   ...) stay consistent within a file and across the batch.
#'
#' Where the profile's action depends on the element's type in its IOD, the
#' table cannot know the IOD and the action that keeps every IOD valid while
#' keeping the least is taken: `X/Z` becomes Z (an empty value satisfies a
#' Type 2 element, and a Type 3 one), `X/D`, `Z/D` and `X/Z/D` become D (a
#' dummy value also satisfies Type 1), and `X/Z/U*` (Referenced Image and
#' Source Image Sequence) becomes U: the sequence stays and its UIDs are
#' mapped. Private elements (odd groups) are removed at every depth, and so
#' are curve data (50xx,xxxx) and overlay data and comments (60xx,3000/4000).
#' Elements the table does not name are kept as they are, and so is the
#' pixel data: text burned into the pixels is not touched.
#'
#' `keep` names elements to leave as they are wherever they occur; a kept
#' sequence's items are still treated element by element.
#'
#' @param input A DICOM file, or a folder: then every DICOM file under it
#'   (recursively; see [is_dicom()]) is de-identified and other files are
#'   skipped.
#' @param output The file to write, or for a folder the folder to write into:
#'   each file goes to the same relative path under it (folders are created).
#' @param profile The profile: only `"basic"`.
#' @param keep Tags or keywords of elements to keep unchanged.
#' @param uid_map A map made by [dicom_uid_map()], to share the new UIDs with
#'   other calls; by default a new map for this call (which all the files of
#'   a folder share).
#' @return Invisibly, the paths written. When writing a file failed part-way
#'   a warning names it (an existing file at its path is unchanged). A file
#'   that cannot be read completely is an error naming it; files of a folder
#'   before it are written.
#' @seealso [dicom_modify()], [dicom_uid_map()].
#' @export
#' @examples
#' f <- system.file("extdata", "ct_small.dcm", package = "quandor")
#' out <- tempfile(fileext = ".dcm")
#' dicom_anonymize(f, out)
#' dicom_tag_values(out, c("PatientName", "PatientIdentityRemoved", "DeidentificationMethod"))
dicom_anonymize <- function(input, output, profile = "basic", keep = character(), uid_map = dicom_uid_map()) {
  check_string(input)
  check_string(output)
  profile <- check_choice(profile, "basic")
  keep <- check_tag_texts(keep)
  check_uid_map(uid_map)
  if (is.null(uid_map)) uid_map <- dicom_uid_map()
  input <- path.expand(input)
  output <- path.expand(output)
  if (dir.exists(input)) {
    rel <- list.files(input, recursive = TRUE, all.files = TRUE, no.. = TRUE)
    rel <- rel[is_dicom(file.path(input, rel))]
    inputs <- file.path(input, rel)
    outputs <- file.path(output, rel)
    for (d in unique(dirname(outputs))) dir.create(d, recursive = TRUE, showWarnings = FALSE)
  } else {
    inputs <- input
    outputs <- output
  }
  pairs <- uid_map_pairs(uid_map)
  ok <- .Call(`_quandor_cpp_anonymize_dicom`, inputs, outputs, as.character(keep), pairs$old, pairs$new)
  uid_map_add(uid_map, ok)
  # A file that failed stops the batch; the map already holds the UIDs of
  # the files written before it.
  failure <- attr(ok, "error_message")
  if (!is.null(failure)) quandor_abort(failure, attr(ok, "error_kind"))
  for (o in outputs[!as.logical(ok)]) warn_write_failed(o)
  invisible(outputs[as.logical(ok)])
}
