#' Index a folder tree of DICOM files
#'
#' Walks files and folders and returns one row per DICOM file with the
#' elements needed to group files into patients, studies and series and to
#' choose what to read. Every regular file is tested by its content (not its
#' extension); files that are not DICOM are skipped and counted. Folders are
#' listed and headers read on a pool of native threads; with more than one,
#' the R session turns the files already read into the result while the
#' threads read the rest. Pixel data is never read, and large files are read
#' only as far as their header.
#'
#' Folders are walked recursively by default, following symbolic links; a
#' folder reached twice (a link loop, or two links to one folder) is walked
#' once, under its path with the fewest levels below `path`. Fifos, sockets
#' and devices are never opened, and folders that cannot be listed are
#' reported in the `"errors"` attribute without stopping the walk.
#'
#' Cells come from top-level elements only (a copy of an element inside a
#' sequence describes another object). Text is returned as UTF-8, decoded by
#' the file's Specific Character Set (0008,0005): the single-byte sets, UTF-8,
#' GB18030, GBK and the ISO 2022 code extensions (Japanese, Korean, Chinese);
#' bytes a set cannot decode become U+FFFD. Without a declared set, valid
#' UTF-8 is kept and other bytes are read as ISO 8859-1.
#'
#' @param path Character vector of files and/or folders (`~` is expanded).
#' @param tags Extra columns: tags, keywords or names, as [dicom_tag_values()]
#'   accepts them (private elements by tag). Each adds a column named by the
#'   element's keyword (by its tag text when the dictionary has no keyword).
#' @param recursive Walk folders below the given ones too.
#' @param workers Threads that list and read: `NULL` (the default) for every
#'   core, a number, or `"future"` to map chunks of files, one future each, on
#'   whatever [future::plan()] is set (several R sessions, or a
#'   cluster through `future.batchtools`). The result is the same either way.
#'   Each chunk is read on the cores its worker may use
#'   ([future::availableCores()]: one in a multisession worker, the job's
#'   CPUs on a cluster node) and comes back as one packed block. For local sessions,
#'   `options(socketOptions = "no-delay")` before [future::plan()] saves
#'   some 40 ms of network delay per chunk.
#' @param on_error What to do with a file that cannot be read: `"warn"` (the
#'   default) warns and goes on, `"skip"` goes on silently, `"stop"` raises the
#'   first failure (in path order). Failures are listed in the `"errors"`
#'   attribute (a data frame with columns `file` and `message`).
#' @param progress Show a progress bar for large local batches.
#' @param raw_text Keep text values as stored (bytes in the file's character
#'   set, not marked as UTF-8) instead of decoding them.
#' @param chunk_size With `workers = "future"`: files per chunk (one future
#'   each). By default the files are split into as many chunks as the plan has
#'   workers (at most one chunk per 2,000 files), since every chunk costs a
#'   scheduling round trip.
#' @return A data frame, one row per DICOM file sorted by path (byte order):
#'   `file`, `size` (bytes), `transfer_syntax` (`NA` for a dataset without a
#'   file meta group), then one column per element, named by keyword:
#'   `PatientID`, `PatientName`, `PatientBirthDate`, `PatientSex`,
#'   `StudyInstanceUID`, `StudyDate`, `StudyTime`, `StudyDescription`,
#'   `AccessionNumber`, `SeriesInstanceUID`, `SeriesNumber`,
#'   `SeriesDescription`, `Modality`, `BodyPartExamined`, `SOPClassUID`,
#'   `SOPInstanceUID`, `InstanceNumber`, `AcquisitionNumber`, `Rows`, `Columns`,
#'   `NumberOfFrames`, `BitsAllocated`, `SamplesPerPixel`,
#'   `PhotometricInterpretation`, `ImagePositionPatient`,
#'   `ImageOrientationPatient`, `PixelSpacing`, `SliceThickness`,
#'   `SliceLocation`, `RescaleSlope`, `RescaleIntercept`, `Manufacturer`,
#'   `ManufacturerModelName`, then the columns of `tags`.
#'   Single-valued numbers (US, SS, UL, SL, FL, FD, IS, DS) are integer or
#'   double columns, dates (DA) are `Date`, everything else character
#'   (multi-valued numbers keep their backslash-separated text). A missing
#'   element, or a value that is not a valid number or date, is `NA`.
#'   Attributes: `"non_dicom"` (the number of files and other entries skipped
#'   because they are not DICOM); when something failed, `"errors"`; and when
#'   files were read only in part (their rows hold what was read),
#'   `"incomplete"` as [dicom_read_header()] describes it, with one warning
#'   unless `on_error = "skip"`.
#' @seealso [dicom_series()] to summarise the index by series.
#' @export
#' @examples
#' dir <- system.file("extdata", package = "quandor")
#' idx <- dicom_index(dir, workers = 1)
#' idx[, c("file", "Modality", "Rows", "Columns", "StudyDate")]
#' attr(idx, "non_dicom")
dicom_index <- function(path, tags = NULL, recursive = TRUE, workers = NULL,
                        on_error = c("warn", "stop", "skip"), progress = interactive(),
                        raw_text = FALSE, chunk_size = NULL) {
  check_paths(path)
  if (!is.null(tags) && (!is.atomic(tags) || anyNA(tags))) {
    abort_argument("`tags` must be NULL or a character vector of tags, keywords or names.")
  }
  tags <- as.character(tags)
  check_flag(recursive)
  check_flag(progress)
  check_flag(raw_text)
  on_error <- match_choice(on_error, c("warn", "stop", "skip"))
  use_future <- identical(workers, "future")
  threads <- if (use_future) 1L else check_workers(workers)
  if (!is.null(chunk_size)) chunk_size <- check_whole_number(chunk_size, "chunk_size", min = 1)
  if (use_future) {
    if (!requireNamespace("future", quietly = TRUE)) {
      abort_argument("`workers = \"future\"` needs the future package.")
    }
  }

  stop_on_error <- on_error == "stop"
  if (use_future) {
    # The listing stays in C++ up to the chunks: one packed block of paths each.
    n_workers <- future::nbrOfWorkers()
    listing <- .Call(`_quandor_cpp_index_list_chunks`, path.expand(path), recursive,
                     if (is.null(chunk_size)) 0 else chunk_size, if (is.finite(n_workers)) n_workers else 0)
    missing <- stop_on_missing(listing$missing, stop_on_error)
    futures <- index_future(listing$chunks, tags, stop_on_error, raw_text)
    # Each part is bound as it arrives, while later chunks are still read.
    out <- bind_parts(length(futures), function(k) future::value(futures[[k]]), attr(listing$chunks, "files"),
                      tags, raw_text)
  } else if (progress) {
    # The listing comes to R, to be counted for the bar.
    listing <- .Call(`_quandor_cpp_index_list`, path.expand(path), recursive)
    missing <- stop_on_missing(listing$missing, stop_on_error)
    files <- listing$files
    out <- if (length(files) > 10000L) {
      # The bar advances between batches: one call per batch keeps the
      # threads busy. Each batch comes back packed and is bound at once.
      bar <- cli::cli_progress_bar("Indexing DICOM files", total = length(files), clear = TRUE)
      batches <- split_chunks(files, 5000L)
      bind_parts(length(batches), function(k) {
        part <- .Call(`_quandor_cpp_index_files`, batches[[k]], tags, threads, stop_on_error, raw_text, TRUE)
        cli::cli_progress_update(inc = length(batches[[k]]), id = bar)
        part
      }, length(files), tags, raw_text)
    } else {
      .Call(`_quandor_cpp_index_files`, files, tags, threads, stop_on_error, raw_text, FALSE)
    }
  } else {
    # Walked and read in one call: the paths never become R strings on the way.
    out <- .Call(`_quandor_cpp_index_paths`, path.expand(path), recursive, tags, threads, stop_on_error, raw_text)
    listing <- out[c("missing", "unreadable", "other")]
    missing <- listing$missing
  }
  errors <- c(
    lapply(missing, function(p) c(p, paste0("Cannot open DICOM file: ", p))),
    lapply(listing$unreadable, function(p) c(p, paste0("Cannot list folder: ", p)))
  )
  err_file <- c(vapply(errors, `[`, "", 1L), out$error_file)
  err_message <- c(vapply(errors, `[`, "", 2L), out$error_message)
  if (on_error != "skip") for (m in err_message) warning(m, call. = FALSE)
  partial <- NULL
  if (length(out$partial_file)) {
    partial <- lapply(seq_along(out$partial_file), function(k) {
      list(file = out$partial_file[k], offset = out$partial_offset[k], reason = out$partial_reason[k])
    })
  }
  incomplete <- note_incomplete(partial, on_error)
  result <- structure(out$columns, class = "data.frame", row.names = .set_row_names(length(out$columns[[1L]])))
  attr(result, "non_dicom") <- out$non_dicom + listing$other
  if (length(err_file)) {
    attr(result, "errors") <- structure(list(file = err_file, message = err_message), class = "data.frame",
                                        row.names = .set_row_names(length(err_file)))
  }
  attach_incomplete(result, incomplete)
}

# The paths given that do not exist; with on_error = "stop", the first raises.
stop_on_missing <- function(missing, stop_on_error) {
  if (length(missing) && stop_on_error) quandor_abort(paste0("Cannot open DICOM file: ", missing[1L]), "open")
  missing
}

# One result from `n` packed parts holding `files` files in all, bound in
# order as `part(k)` gives each.
bind_parts <- function(n, part, files, tags, raw_text) {
  binding <- .Call(`_quandor_cpp_index_bind_start`, tags, raw_text, files)
  for (k in seq_len(n)) .Call(`_quandor_cpp_index_bind_part`, binding, part(k))
  .Call(`_quandor_cpp_index_bind_finish`, binding)
}

split_chunks <- function(x, size) {
  n <- length(x)
  if (n == 0L) return(list(x))
  starts <- seq.int(1L, n, by = size)
  lapply(starts, function(s) x[s:min(n, s + size - 1L)])
}

# Indexes one chunk of listed files (packed paths); what a future evaluates,
# on as many threads as the worker may use (one in a local multisession
# worker; the job's cores on a cluster node). The part travels back packed.
index_chunk <- function(files, tags, stop_on_error, raw_text) {
  .Call(`_quandor_cpp_index_files`, files, tags, chunk_threads(), stop_on_error, raw_text, TRUE)
}

# future::availableCores() costs milliseconds (it reads the system's limits),
# so a worker session asks once; keyed by process, since a forked worker
# may use fewer cores than its parent.
chunk_cores <- new.env(parent = emptyenv())
chunk_threads <- function() {
  pid <- Sys.getpid()
  if (!identical(chunk_cores$pid, pid)) {
    chunk_cores$n <- max(1L, as.integer(future::availableCores()))
    chunk_cores$pid <- pid
  }
  chunk_cores$n
}

# Maps the chunks (packed blocks of paths) on the plan set; their futures, in
# order. index_chunk's environment is the package namespace, so a worker
# session loads quandor as it reads the job: no attaching per future.
index_future <- function(chunks, tags, stop_on_error, raw_text) {
  # One future per chunk, its job inside the expression itself (the function
  # and its arguments as values) and no globals: a worker session receives
  # each global in a round trip of its own before the future can start,
  # while the expression is sent in one go. The chunks print nothing and
  # warn of nothing (failures come back in the parts; errors are always
  # relayed), so neither is captured. The caller waits for each value in
  # turn, which blocks on that future alone instead of polling all of them.
  lapply(chunks, function(chunk) {
    job <- as.call(list(index_chunk, chunk, tags, stop_on_error, raw_text))
    future::future(job, substitute = FALSE, globals = FALSE, seed = NULL, stdout = NA, conditions = character())
  })
}

#' Summarise an index by series
#'
#' One row per series of a [dicom_index()] result, to choose series with
#' ordinary data frame verbs. Files without a Series Instance UID form one
#' series per study.
#'
#' @param index A data frame made by [dicom_index()].
#' @return A data frame with columns `PatientID`, `PatientName`,
#'   `StudyInstanceUID`, `StudyDate`, `StudyDescription`, `SeriesInstanceUID`,
#'   `SeriesNumber`, `SeriesDescription`, `Modality` (each the series' first
#'   file's value), `instances` (files), `frames` (sum of Number of Frames,
#'   counting 1 for a file without it), `rows` and `columns` (`NA` when the
#'   files differ), and `slice_spacing`: the distance between neighbouring
#'   slices along the slice normal when every file has the same orientation
#'   and the positions form an evenly spaced stack (within 1e-3 relative), else
#'   `NA`. Rows are in the order series first appear in the index.
#' @export
#' @examples
#' dir <- system.file("extdata", package = "quandor")
#' dicom_series(dicom_index(dir, workers = 1))
dicom_series <- function(index) {
  needed <- c("PatientID", "PatientName", "StudyInstanceUID", "StudyDate", "StudyDescription",
              "SeriesInstanceUID", "SeriesNumber", "SeriesDescription", "Modality", "Rows", "Columns",
              "NumberOfFrames", "ImagePositionPatient", "ImageOrientationPatient")
  if (!is.data.frame(index) || !all(needed %in% names(index))) {
    abort_argument("`index` must be a data frame made by dicom_index().")
  }
  key <- paste(index$StudyInstanceUID, index$SeriesInstanceUID, sep = "\r")
  groups <- split(seq_len(nrow(index)), factor(key, levels = unique(key)))
  first <- vapply(groups, `[`, 0L, 1L)
  same_or_na <- function(x) vapply(groups, function(g) {
    v <- unique(x[g])
    if (length(v) == 1L) v else NA_integer_
  }, integer(1), USE.NAMES = FALSE)
  frames <- index$NumberOfFrames
  frames[is.na(frames)] <- 1L
  out <- list(
    PatientID = index$PatientID[first],
    PatientName = index$PatientName[first],
    StudyInstanceUID = index$StudyInstanceUID[first],
    StudyDate = index$StudyDate[first],
    StudyDescription = index$StudyDescription[first],
    SeriesInstanceUID = index$SeriesInstanceUID[first],
    SeriesNumber = index$SeriesNumber[first],
    SeriesDescription = index$SeriesDescription[first],
    Modality = index$Modality[first],
    instances = lengths(groups, use.names = FALSE),
    frames = vapply(groups, function(g) sum(as.numeric(frames[g])), 0, USE.NAMES = FALSE),
    rows = same_or_na(as.integer(index$Rows)),
    columns = same_or_na(as.integer(index$Columns)),
    slice_spacing = vapply(groups, function(g) {
      stack_spacing(index$ImagePositionPatient[g], index$ImageOrientationPatient[g])
    }, 0, USE.NAMES = FALSE)
  )
  structure(out, class = "data.frame", row.names = .set_row_names(length(first)))
}

# Backslash-separated decimal texts as a numeric matrix, one row per text;
# NULL unless every text holds exactly `n` numbers.
decimal_rows <- function(x, n) {
  if (anyNA(x)) return(NULL)
  parts <- strsplit(x, "\\", fixed = TRUE)
  if (any(lengths(parts) != n)) return(NULL)
  m <- matrix(suppressWarnings(as.numeric(unlist(parts))), ncol = n, byrow = TRUE)
  if (anyNA(m)) NULL else m
}

# The spacing of an evenly spaced stack of slices, else NA.
stack_spacing <- function(positions, orientations) {
  if (length(positions) < 2L || anyNA(orientations) || length(unique(orientations)) != 1L) return(NA_real_)
  o <- decimal_rows(orientations[1L], 6L)
  p <- decimal_rows(positions, 3L)
  if (is.null(o) || is.null(p)) return(NA_real_)
  r <- o[1:3]
  c <- o[4:6]
  normal <- c(r[2] * c[3] - r[3] * c[2], r[3] * c[1] - r[1] * c[3], r[1] * c[2] - r[2] * c[1])
  len <- sqrt(sum(normal^2))
  if (len < 1e-6) return(NA_real_)
  d <- sort(as.vector(p %*% (normal / len)))
  steps <- diff(d)
  spacing <- mean(steps)
  if (spacing <= 0 || any(abs(steps - spacing) > 1e-3 * max(1, spacing))) return(NA_real_)
  spacing
}
