#' Is a file DICOM?
#'
#' A quick test that reads at most the first 136 bytes of each file: true when
#' the file has the 128-byte preamble followed by `DICM`, or when it starts like
#' a bare DICOM dataset (a first tag of group 0002 or 0008 with an element
#' number of at most 0100). Missing files, directories, fifos, devices and `NA`
#' paths give `FALSE`; the function never raises an error for a file. It
#' says nothing about whether the rest of the file can be read, or in which
#' transfer syntax: [dicom_read_header()] tells that.
#'
#' @param path Character vector of file paths (`~` is expanded).
#' @return A logical vector, one element per path, named by nothing.
#' @export
#' @examples
#' f <- system.file("extdata", "ct_small.dcm", package = "quandor")
#' is_dicom(c(f, tempfile()))
is_dicom <- function(path) {
  if (!is.character(path)) {
    abort_argument("`path` must be a character vector of file paths.")
  }
  out <- logical(length(path))
  known <- !is.na(path)
  out[known] <- vapply(path.expand(path[known]), function(p) .Call(`_quandor_cpp_is_dicom`, p), logical(1),
                       USE.NAMES = FALSE)
  out
}

#' Read the header of DICOM files as a data frame
#'
#' Lists every element of each file, one row per element, in file order:
#' file meta group first, nested sequence contents directly after their
#' sequence's row. Explicit and implicit VR little endian, explicit VR big
#' endian and bare datasets without preamble are read; malformed content ends
#' the listing at the point where the bytes stop making sense, and so does
#' nesting deeper than 128 sequences. A deflated dataset (Deflated Explicit
#' VR Little Endian) is inflated first, up to 16 times the file's size plus
#' 64 MB (a file that would inflate further is refused); other transfer
#' syntaxes are read as explicit VR little endian.
#'
#' Transfer syntaxes: every file is listed, whatever its transfer syntax, since
#' compressed syntaxes (RLE, JPEG, JPEG 2000, ...) compress only the pixel
#' data, which the listing does not decode; only a deflated dataset cannot be
#' listed past its file meta group.
#'
#' Two columns answer frequent questions. `vr` is the value representation:
#' the one written in the file in explicit VR files; in implicit VR files the
#' data dictionary's, which may be a lower-case token such as `xs` (US or SS)
#' or `ox` (OB or OW) where the dictionary allows more than one (see
#' [dicom_dict()]), and `UN` for tags it does not know. `vm` is the value
#' multiplicity *the dictionary allows* for the element (`"1"`, `"1-n"`,
#' `"2-2n"`, ...; `"1"` for tags it does not know, such as private ones),
#' not the number of values
#' stored: count those with `lengths(strsplit(value, "\\", fixed = TRUE))`.
#'
#' A file whose bytes end early (a truncated value, element or pixel data) or
#' whose reading stops at malformed content still gives the rows read before
#' that point. Such files are named in one warning per call (none with
#' `on_error = "skip"`) and always listed in the `"incomplete"` attribute of
#' the result: a data frame with columns `file`, `offset` (the byte at which
#' reading stopped) and `reason`.
#'
#' Values are shown as text: text elements trimmed, binary numbers in decimal
#' (at most 64 integers or 32 reals, joined by a backslash), other binary
#' values as a hexadecimal dump of their first 16 bytes. Reals (FL, FD) are
#' written with the fewest digits that read back to the same number, with "."
#' as decimal point whatever the locale, and never in exponent form when whole
#' (an exponent appears only below 1e-6 or from 1e21 in magnitude). Elements
#' whose VR is one of the dictionary's pseudo codes (`xs`, `ox`, `px`, `up`,
#' `lt`) keep that code in the `vr` column but show their value as the VR they
#' stand for: `xs` as US, or SS when Pixel Representation (0028,0103) is 1;
#' `ox` and `px` as OB or OW by Bits Allocated; `up` as UL; `lt` as OW.
#' Elements stored as UN whose tag the dictionary knows are shown by the
#' dictionary's VR (the `vr` column says UN). Sequences show
#' `"[Sequence]"` and pixel data `"[Pixel Data]"` (or
#' `"[Encapsulated Pixel Data]"`). Non-finite reals are spelled `NaN`, `Inf`
#' and `-Inf`, so `as.numeric()` reads them back.
#'
#' @param path Character vector of file paths (`~` is expanded). Several paths
#'   give one data frame: the rows of each file in turn, told apart by the
#'   `file` column.
#' @param recursive If `TRUE`, list the contents of sequences too, down to 8
#'   levels deep; if `FALSE`, top-level elements only.
#' @param stop_at_pixel_data If `TRUE` (the default), stop at the top-level
#'   Pixel Data element without reading it: this is what makes reading the
#'   header of a large image cheap.
#' @param on_error What to do when a file cannot be read: `"stop"` (the
#'   default) raises the error, which names the file; `"warn"` warns and goes
#'   on; `"skip"` goes on silently. Failed files contribute no rows; with
#'   `"warn"` or `"skip"` they are listed in the `"errors"` attribute of the
#'   result (a data frame with columns `file` and `message`).
#' @param progress Show a progress bar for batches that take more than a few
#'   seconds (`TRUE` by default in interactive sessions).
#' @param workers Threads that read several paths at once: `NULL` (the
#'   default) for every core, or a number. The result does not depend on it.
#' @param raw_text Values are UTF-8 text decoded by the file's Specific
#'   Character Set (0008,0005) (one given inside a sequence item applies to
#'   that item); bytes the set cannot decode become U+FFFD. Without a declared
#'   set, valid UTF-8 is kept and other bytes are read as ISO 8859-1. `TRUE`
#'   keeps the stored bytes instead, not marked with an encoding.
#' @return A data frame with columns `file`, `tag` (e.g. `(0010,0010)`),
#'   `group`, `element` (four hexadecimal digits each), `vr`, `length`
#'   (double, never negative, since lengths reach 4294967295, beyond R's
#'   integers: the value length; 0 for a sequence of undefined length; for
#'   top-level pixel data not read, its length field, 4294967295 (0xFFFFFFFF)
#'   when undefined; for pixel data read, the bytes kept, or the number of
#'   fragments when encapsulated), `vm`, `keyword`, `name`,
#'   `value`, `depth` (integer nesting level, 0 at the top) and
#'   `sequence_path` (tags of the enclosing sequences joined by `/`).
#' @export
#' @examples
#' f <- system.file("extdata", "ct_small.dcm", package = "quandor")
#' hdr <- dicom_read_header(f)
#' hdr[, c("tag", "vr", "keyword", "value")]
dicom_read_header <- function(path, recursive = TRUE, stop_at_pixel_data = TRUE,
                              on_error = c("stop", "warn", "skip"), progress = interactive(),
                              workers = NULL, raw_text = FALSE) {
  check_paths(path)
  check_flag(recursive)
  check_flag(stop_at_pixel_data)
  check_flag(progress)
  check_flag(raw_text)
  threads <- check_workers(workers)
  on_error <- match_choice(on_error, c("stop", "warn", "skip"))
  results <- if (length(path) == 1L && !raw_text) {
    read_each(path, on_error, progress, "Reading DICOM headers", function(p) {
      .Call(`_quandor_cpp_read_dicom_header`, p, recursive, stop_at_pixel_data)
    })
  } else {
    read_many(path, on_error, progress, "Reading DICOM headers", function(p, stop) {
      .Call(`_quandor_cpp_read_headers`, p, recursive, stop_at_pixel_data, raw_text, threads, stop)
    })
  }
  out <- bind_frames(results$values, header_template)
  attach_incomplete(attach_errors(out, results$errors), results$incomplete)
}

#' Fetch the values of chosen elements
#'
#' Looks up each requested element and returns its value text (as
#' [dicom_read_header()] shows it). A request is a tag text such as
#' `"(0010,0010)"`, `"0010,0010"` or `"00100010"`, a keyword such as
#' `"PatientName"` or a name such as `"Patient's Name"` (keywords and names are
#' matched without regard to case); any other text is compared with the
#' keyword and name of each element read, which finds private elements by
#' `"PrivateTag"`. An element of the file's own top level always wins;
#' elements nested in sequences (searched two levels deep, the first in file
#' order) answer only when no top-level element matches, so a referenced
#' series' UID never stands for the file's own. A request that matches
#' nothing gives `NA`. The file is read once, whatever the number of requests,
#' and pixel data is never read, so files in every transfer syntax are
#' answered (compressed pixel data included), as by [dicom_read_header()].
#' Files read only in part are reported as by [dicom_read_header()] (warning
#' and `"incomplete"` attribute).
#'
#' @param path Character vector of file paths (`~` is expanded).
#' @param tags Character vector of requests (tags, keywords or names).
#' @param on_error As in [dicom_read_header()]. For one path that cannot be
#'   read, `"warn"` and `"skip"` give the requests' names with `NA` values and
#'   the failure in the `"errors"` attribute.
#' @param progress As in [dicom_read_header()].
#' @param workers As in [dicom_read_header()].
#' @param raw_text As in [dicom_read_header()]: `FALSE` gives UTF-8 text
#'   decoded by the file's character set, `TRUE` the stored bytes.
#' @param simplify `TRUE` (the default) gives a named character vector for one
#'   path; `FALSE` gives the data frame of several paths for one path as well,
#'   so code that handles any number of files sees one shape.
#' @return For one path (with `simplify = TRUE`), a character vector named by
#'   the requests. For several paths, or with `simplify = FALSE`, a data frame
#'   with one row per file read and these columns:
#'   \describe{
#'     \item{`file`}{The path read (`~` expanded).}
#'     \item{one per request}{Named by the request's text (`"NA"` for an `NA`
#'       request), in the order given: the value text, `NA` where no element
#'       answers.}
#'   }
#'   Files that fail are left out (see `on_error`) and listed in the
#'   `"errors"` attribute.
#' @export
#' @examples
#' f <- system.file("extdata", "ct_small.dcm", package = "quandor")
#' dicom_tag_values(f, c("PatientName", "(0028,0010)", "Columns", "NoSuchThing"))
dicom_tag_values <- function(path, tags, on_error = c("stop", "warn", "skip"), progress = interactive(),
                             workers = NULL, raw_text = FALSE, simplify = TRUE) {
  check_paths(path)
  if (missing(tags) || !is.atomic(tags)) {
    abort_argument("`tags` must be a character vector of tags, keywords or names.")
  }
  tags <- as.character(tags)
  check_flag(progress)
  check_flag(raw_text)
  check_flag(simplify)
  threads <- check_workers(workers)
  on_error <- match_choice(on_error, c("stop", "warn", "skip"))
  one_file <- function(p) {
    if (!raw_text) return(.Call(`_quandor_cpp_get_tag_values`, p, tags))
    r <- .Call(`_quandor_cpp_tag_values_many`, p, tags, TRUE, 1L, TRUE)
    if (is.null(r$values[[1L]])) quandor_abort(r$messages[[1L]], r$kinds[[1L]])
    r$values[[1L]]
  }
  if (length(path) == 1L && simplify) {
    results <- read_each(path, on_error, FALSE, "", one_file)
    if (length(results$values) == 1L) return(attach_incomplete(results$values[[1L]], results$incomplete))
    failed <- rep(NA_character_, length(tags))
    names(failed) <- query_names(tags)
    return(attach_errors(failed, results$errors))
  }
  results <- read_many(path, on_error, progress, "Reading DICOM tag values", function(p, stop) {
    .Call(`_quandor_cpp_tag_values_many`, p, tags, raw_text, threads, stop)
  })
  values <- results$values
  n <- length(values)
  cols <- vector("list", length(tags) + 1L)
  cols[[1L]] <- as.character(results$paths)
  if (n > 0L) {
    mat <- matrix(unlist(values, use.names = FALSE), nrow = length(tags))
    for (j in seq_along(tags)) cols[[j + 1L]] <- mat[j, ]
  } else {
    for (j in seq_along(tags)) cols[[j + 1L]] <- character()
  }
  names(cols) <- c("file", query_names(tags))
  out <- structure(cols, class = "data.frame", row.names = .set_row_names(n))
  attach_incomplete(attach_errors(out, results$errors), results$incomplete)
}

# The names the library gives query results: each query's text, "NA" for NA.
query_names <- function(tags) {
  tags[is.na(tags)] <- "NA"
  tags
}

# Calls `fun` on each expanded path, honouring `on_error`, with a progress bar
# for long batches. Returns the values of the files read, their paths, the
# failures and the files read only in part (see note_incomplete()).
read_each <- function(path, on_error, progress, label, fun) {
  expanded <- path.expand(path)
  n <- length(expanded)
  values <- vector("list", n)
  ok <- rep(TRUE, n)
  messages <- character(n)
  partial <- NULL
  # cli_progress_along() ticks from C, so the bar costs next to nothing per
  # file (a cli_progress_update() call per file would cost more than a small
  # file's parse).
  along <- if (progress && n > 1L) cli::cli_progress_along(expanded, label, clear = TRUE) else seq_len(n)
  for (i in along) {
    if (on_error == "stop") {
      values[[i]] <- fun(expanded[i])
    } else {
      r <- tryCatch(fun(expanded[i]), error = function(e) e)
      if (inherits(r, "error")) {
        ok[i] <- FALSE
        messages[i] <- conditionMessage(r)
        if (on_error == "warn") warning(conditionMessage(r), call. = FALSE)
      } else {
        values[[i]] <- r
      }
    }
    stopped <- attr(values[[i]], "incomplete", exact = TRUE)
    if (!is.null(stopped)) {
      attr(values[[i]], "incomplete") <- NULL
      partial[[length(partial) + 1L]] <- list(file = expanded[i], offset = stopped$offset, reason = stopped$reason)
    }
  }
  # data.frame() would cost more than reading a small file: the errors frame
  # is built directly, and only when there are errors.
  errors <- NULL
  if (!all(ok)) {
    errors <- structure(list(file = expanded[!ok], message = messages[!ok]), class = "data.frame",
                        row.names = .set_row_names(sum(!ok)))
  }
  list(values = values[ok], paths = expanded[ok], errors = errors,
       incomplete = note_incomplete(partial, on_error))
}

# Files whose walk stopped before the end of their bytes (cut short, or
# malformed content): their partial results are kept, and the caller hears of
# them once per call (not with on_error = "skip") and always finds them in the
# "incomplete" attribute: a data frame of file, offset (the byte where reading
# stopped) and reason.
note_incomplete <- function(partial, on_error) {
  if (is.null(partial)) return(NULL)
  files <- vapply(partial, `[[`, "", "file")
  offsets <- vapply(partial, `[[`, 0, "offset")
  reasons <- vapply(partial, `[[`, "", "reason")
  if (on_error != "skip") {
    shown <- sprintf("%s (byte %.0f: %s)", files, offsets, reasons)[seq_len(min(5L, length(files)))]
    more <- if (length(files) > 5L) sprintf(" and %d more", length(files) - 5L) else ""
    warning(sprintf("%d DICOM file%s read only in part (bytes ended early or malformed content): %s%s",
                    length(files), if (length(files) == 1L) "" else "s", paste(shown, collapse = ", "), more),
            call. = FALSE)
  }
  structure(list(file = files, offset = offsets, reason = reasons), class = "data.frame",
            row.names = .set_row_names(length(files)))
}

# For the one-file readers: warns about `out` read only in part from `path`
# and turns its mark into the "incomplete" data frame.
report_incomplete <- function(out, path) {
  stopped <- attr(out, "incomplete", exact = TRUE)
  if (is.null(stopped)) return(out)
  attr(out, "incomplete") <- note_incomplete(
    list(list(file = path, offset = stopped$offset, reason = stopped$reason)), "warn")
  out
}

attach_incomplete <- function(out, incomplete) {
  if (!is.null(incomplete)) attr(out, "incomplete") <- incomplete
  out
}

# As read_each(), for readers that take many paths in one call (read on the
# thread pool). `fun(paths, stop)` returns list(values, messages, kinds): a
# value per path (NULL when it failed), failure texts and their error kinds
# (NA when read). Calls are made
# a few thousand paths at a time so that a progress bar can advance.
read_many <- function(path, on_error, progress, label, fun) {
  expanded <- path.expand(path)
  n <- length(expanded)
  stop_on_error <- on_error == "stop"
  chunk <- if (progress && n > 4096L) 2048L else max(n, 1L)
  starts <- seq.int(1L, max(n, 1L), by = chunk)
  bar <- if (progress && length(starts) > 1L) cli::cli_progress_bar(label, total = n, clear = TRUE)
  values <- vector("list", n)
  messages <- rep(NA_character_, n)
  kinds <- rep(NA_character_, n)
  for (s in starts) {
    if (n == 0L) break
    at <- s:min(n, s + chunk - 1L)
    part <- fun(expanded[at], stop_on_error)
    values[at] <- part$values
    messages[at] <- part$messages
    kinds[at] <- part$kinds
    if (!is.null(bar)) cli::cli_progress_update(inc = length(at), id = bar)
    if (stop_on_error && !all(is.na(part$messages))) break
  }
  failed <- !is.na(messages)
  if (stop_on_error && any(failed)) quandor_abort(messages[which(failed)[1L]], kinds[which(failed)[1L]])
  if (on_error == "warn") for (m in messages[failed]) warning(m, call. = FALSE)
  errors <- NULL
  if (any(failed)) {
    errors <- structure(list(file = expanded[failed], message = messages[failed]), class = "data.frame",
                        row.names = .set_row_names(sum(failed)))
  }
  ok <- !failed
  values <- values[ok]
  partial <- NULL
  for (i in seq_along(values)) {
    stopped <- attr(values[[i]], "incomplete", exact = TRUE)
    if (!is.null(stopped)) {
      attr(values[[i]], "incomplete") <- NULL
      partial[[length(partial) + 1L]] <- list(file = expanded[ok][i], offset = stopped$offset, reason = stopped$reason)
    }
  }
  list(values = values, paths = expanded[ok], errors = errors, incomplete = note_incomplete(partial, on_error))
}


attach_errors <- function(out, errors) {
  if (!is.null(errors)) attr(out, "errors") <- errors
  out
}

header_template <- structure(
  list(file = character(), tag = character(), group = character(), element = character(),
       vr = character(), length = numeric(), vm = character(), keyword = character(),
       name = character(), value = character(), depth = integer(), sequence_path = character()),
  class = "data.frame", row.names = integer()
)

# Binds data frames of identical columns by concatenating each column once
# (far cheaper than repeated rbind for thousands of files).
bind_frames <- function(frames, template) {
  if (length(frames) == 0L) return(template)
  if (length(frames) == 1L) return(frames[[1L]])
  cols <- lapply(seq_along(template), function(j) unlist(lapply(frames, .subset2, j), use.names = FALSE))
  names(cols) <- names(template)
  structure(cols, class = "data.frame", row.names = .set_row_names(length(cols[[1L]])))
}
