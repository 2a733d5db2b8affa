archive <- make_index_archive()

test_that("an archive indexes the same with one and two threads, in path order", {
  expect_warning(one <- dicom_index(archive$root, workers = 1), "1 DICOM file read only in part.*truncated")
  two <- dicom_index(archive$root, workers = 2, on_error = "skip")
  expect_identical(one, two)
  expect_identical(basename(attr(one, "incomplete")$file), "truncated")
  expect_equal(nrow(one), archive$dicom)
  expect_identical(one$file, sort(one$file, method = "radix"))
  expect_equal(attr(one, "non_dicom"), archive$non_dicom)
  expect_null(attr(one, "errors"))
  # Nested folders are walked; the symlink loop adds no second copy of p2.
  expect_true(any(grepl("deeper/deepest/lonely$", one$file)))
  expect_false(any(grepl("/loop/", one$file)))
  expect_equal(sum(one$PatientID == "P001", na.rm = TRUE), 2 * 3 * 12)
  expect_setequal(unique(one$transfer_syntax), c(TS_EXPLICIT_LE, TS_IMPLICIT_LE))
  # Without recursion only the top folder's own files are tried.
  top <- dicom_index(archive$root, recursive = FALSE, workers = 1, on_error = "skip")
  expect_equal(basename(top$file), "truncated")
})

test_that("more files than one thread reads in a batch, with a failure and others between, index alike", {
  # One thread reads 4,096 files at a time and the result is built between
  # batches; two threads build while they read and free what is built.
  dir <- tempfile("batches")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  one_file <- file.path(dir, "f00000")
  writeBin(dicom_bytes(index_instance(1, 1, 1, 1)), one_file)
  names <- file.path(dir, sprintf("f%05d", seq_len(5000)))
  file.copy(one_file, names)
  writeBin(as.raw(1:64), names[4500])
  writeBin(dicom_bytes(index_instance(2, 1, 1, 7)), names[2500])
  Sys.chmod(names[4097], "000")
  readable <- unname(file.access(names[4097], 4) == 0)
  one <- dicom_index(dir, workers = 1, on_error = "skip")
  expect_identical(dicom_index(dir, workers = 2, on_error = "skip"), one)
  expect_equal(nrow(one), 5001 - 1 - !readable)
  expect_equal(attr(one, "non_dicom"), 1)
  expect_identical(one$PatientID[one$file == names[2500]], "P002")
  if (!readable) expect_identical(attr(one, "errors")$file, names[4097])
})

test_that("columns are typed, named by keyword and NA where an element is missing", {
  idx <- dicom_index(archive$root, workers = 2, on_error = "skip")
  expect_identical(names(idx)[1:5], c("file", "size", "transfer_syntax", "PatientID", "PatientName"))
  row <- idx[grepl("p2/study1/s3_0003.dcm$", idx$file), ]
  expect_equal(nrow(row), 1)
  expect_identical(row$Rows, 4L)
  expect_identical(row$Columns, 6L)
  expect_identical(row$InstanceNumber, 3L)
  expect_identical(row$SeriesNumber, 3L)
  expect_identical(row$SliceThickness, 1.25)
  expect_identical(row$RescaleSlope, 0.5)
  expect_identical(row$StudyDate, as.Date("2024-01-02"))
  expect_identical(row$ImagePositionPatient, "0\\0\\7.5")
  expect_identical(row$PatientName, "Patient^2")
  expect_identical(row$size, file.size(row$file))
  expect_true(is.na(row$NumberOfFrames) && is.integer(row$NumberOfFrames))
  expect_true(is.na(row$Manufacturer))
  # The truncated file keeps what precedes the cut.
  cut <- idx[basename(idx$file) == "truncated", ]
  expect_identical(cut$PatientID, "P008")
  expect_true(is.na(cut$Rows) && is.na(cut$Columns))
})

test_that("numbers and dates that do not parse are NA, never wrong", {
  ds <- c(
    el(0x0008, 0x0020, "DA", "20240231"),            # no such day
    el(0x0008, 0x0021, "DA", "1999.12.31"),          # old dotted form
    el(0x0018, 0x0050, "DS", "1e1"),
    el(0x0020, 0x0011, "IS", "3\\4"),                # two values in a single-valued element
    el(0x0020, 0x0013, "IS", " +12 "),
    el(0x0020, 0x1041, "DS", "abc"),
    el(0x0028, 0x0008, "IS", "99999999999"),         # beyond R's integers
    el(0x0028, 0x0010, "US", u16(c(1, 2)))           # two binary values
  )
  f <- dicom_file(ds)
  row <- dicom_index(f, tags = "SeriesDate", workers = 1)
  expect_true(is.na(row$StudyDate))
  expect_identical(row$SeriesDate, as.Date("1999-12-31"))
  expect_identical(row$SliceThickness, 10)
  expect_true(is.na(row$SeriesNumber))
  expect_identical(row$InstanceNumber, 12L)
  expect_true(is.na(row$SliceLocation))
  expect_true(is.na(row$NumberOfFrames))
  expect_true(is.na(row$Rows))
})

test_that("tags add columns by keyword, name or tag; unknown ones are refused", {
  ds <- c(el(0x0018, 0x0015, "CS", "HEAD"), el(0x0018, 0x0088, "DS", "3"),
          el(0x0029, 0x1010, "LO", "vendor"), el(0x0028, 0x0010, "US", u16(8)))
  f <- dicom_file(ds)
  idx <- dicom_index(f, tags = c("Spacing Between Slices", "(0029,1010)", "Rows"), workers = 1)
  expect_identical(idx$SpacingBetweenSlices, 3)
  expect_identical(idx[["(0029,1010)"]], "vendor")
  expect_equal(sum(names(idx) == "Rows"), 1)
  expect_identical(idx$BodyPartExamined, "HEAD")
  expect_error(dicom_index(f, tags = "NoSuchKeyword"), "`tags` names no known element: NoSuchKeyword")
  expect_error(dicom_index(f, workers = 0), "`workers`")
  expect_error(dicom_index(f, tags = NA), "`tags`")
})

test_that("failures follow on_error and are listed; the rest is still indexed", {
  gone <- file.path(archive$root, "no-such-file")
  paths <- c(archive$root, gone)
  expect_warning(expect_warning(idx <- dicom_index(paths, workers = 2), "Cannot open DICOM file: .*no-such-file"),
                 "read only in part")
  expect_equal(nrow(idx), archive$dicom)
  expect_identical(attr(idx, "errors")$file, gone)
  expect_silent(skipped <- dicom_index(paths, workers = 2, on_error = "skip"))
  expect_identical(attr(skipped, "errors"), attr(idx, "errors"))
  expect_error(dicom_index(paths, on_error = "stop"), "Cannot open DICOM file: .*no-such-file")
  # With a progress bar the listing goes through R first; the answers are the same.
  expect_identical(dicom_index(paths, workers = 2, on_error = "skip", progress = TRUE), skipped)
  for (progress in c(FALSE, TRUE)) {
    expect_error(dicom_index(paths, on_error = "stop", progress = progress), class = "quandor_error_open")
  }
  if (.Platform$OS.type == "unix" && Sys.info()[["effective_user"]] != "root") {
    locked <- file.path(archive$root, "p3", "study2", "IM10002")
    Sys.chmod(locked, "000")
    on.exit(Sys.chmod(locked, "644"), add = TRUE)
    expect_warning(expect_warning(idx <- dicom_index(archive$root, workers = 2), "Cannot open DICOM file"),
                   "read only in part")
    expect_identical(attr(idx, "errors")$file, locked)
    expect_equal(nrow(idx), archive$dicom - 1)
  }
})

test_that("fifos are never opened and an empty folder gives an empty typed table", {
  skip_on_os("windows")
  dir <- tempfile("fifo")
  dir.create(dir)
  skip_if(system2("mkfifo", file.path(dir, "pipe")) != 0, "mkfifo unavailable")
  writeBin(dicom_bytes(index_instance(1, 1, 1, 1)), file.path(dir, "one"))
  idx <- dicom_index(dir, workers = 2)
  expect_equal(nrow(idx), 1)
  expect_equal(attr(idx, "non_dicom"), 1)
  unlink(file.path(dir, "one"))
  empty <- dicom_index(dir, workers = 2)
  expect_equal(nrow(empty), 0)
  expect_s3_class(empty$StudyDate, "Date")
  expect_type(empty$Rows, "integer")
})

test_that("dicom_series gives one row per series with counts and stack spacing", {
  idx <- dicom_index(archive$root, workers = 2, on_error = "skip")
  series <- dicom_series(idx)
  expect_equal(nrow(series), 3 * 2 * 3 + 1 + 1)
  first <- series[series$PatientID == "P001" & series$SeriesNumber == 2L & series$StudyDate == as.Date("2024-01-01"), ]
  expect_equal(first$instances, 12)
  expect_equal(first$frames, 12)
  expect_equal(c(first$rows, first$columns), c(4L, 6L))
  expect_equal(first$slice_spacing, 2.5)
  expect_identical(first$Modality, "MR")
  # A gap in the stack, or a single slice, gives no spacing.
  uneven <- idx[idx$SeriesInstanceUID %in% first$SeriesInstanceUID & idx$InstanceNumber != 5L, ]
  expect_true(is.na(dicom_series(uneven)$slice_spacing))
  expect_true(is.na(dicom_series(idx[1, ])$slice_spacing))
  expect_error(dicom_series(data.frame(x = 1)), "`index`")
})

test_that("the future path gives the local table, chunk by chunk", {
  skip_if_not_installed("future")
  local <- dicom_index(archive$root, workers = 2, on_error = "skip")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  expect_identical(dicom_index(archive$root, workers = "future", chunk_size = 50, on_error = "skip"), local)
  # Extra columns and stored bytes travel in the packed parts too.
  expect_identical(
    dicom_index(archive$root, tags = c("PatientWeight", "(0008,0005)"), raw_text = TRUE, workers = "future",
                chunk_size = 7, on_error = "skip"),
    dicom_index(archive$root, tags = c("PatientWeight", "(0008,0005)"), raw_text = TRUE, workers = 2,
                on_error = "skip")
  )
  future::plan(future::multisession, workers = 2)
  expect_identical(dicom_index(archive$root, workers = "future", on_error = "skip"), local)
  # An error raised in a worker session reaches the caller as the local one does.
  local_error <- tryCatch(dicom_index(archive$root, tags = "NoSuchKeyword", workers = 2), error = identity)
  future_error <- tryCatch(dicom_index(archive$root, tags = "NoSuchKeyword", workers = "future"), error = identity)
  expect_s3_class(local_error, "quandor_error_argument")
  expect_identical(conditionMessage(future_error), conditionMessage(local_error))
  expect_identical(class(future_error), class(local_error))
})

test_that("a part cut short or foreign is refused, also once rows have been built from it", {
  files <- .Call(quandor:::`_quandor_cpp_index_list`, archive$root, TRUE)$files
  part <- .Call(quandor:::`_quandor_cpp_index_files`, files, character(), 1L, FALSE, FALSE, TRUE)
  bind <- function(parts, room = length(files) * length(parts)) {
    binding <- .Call(quandor:::`_quandor_cpp_index_bind_start`, character(), FALSE, room)
    for (p in parts) .Call(quandor:::`_quandor_cpp_index_bind_part`, binding, p)
    .Call(quandor:::`_quandor_cpp_index_bind_finish`, binding)
  }
  local <- dicom_index(archive$root, workers = 1, on_error = "skip")
  expect_identical(bind(list(part))$columns$file, local$file)
  expect_identical(bind(list(part, part), room = 3 * length(files))$columns$file, c(local$file, local$file))
  for (bad in list(part[seq_len(length(part) - 3L)], part[1:40], as.raw(1:10), "text")) {
    expect_error(bind(list(part, bad)), "Not an index part made by this version of quandor",
                 class = "quandor_error_argument")
  }
  # More files than the binding was made for; a binding that failed or finished takes nothing more.
  expect_error(bind(list(part, part), room = length(files) + 1), "Not an index part")
  binding <- .Call(quandor:::`_quandor_cpp_index_bind_start`, character(), FALSE, length(files))
  expect_error(.Call(quandor:::`_quandor_cpp_index_bind_part`, binding, part[1:40]), "Not an index part")
  expect_error(.Call(quandor:::`_quandor_cpp_index_bind_part`, binding, part), "Not an index part")
  expect_error(.Call(quandor:::`_quandor_cpp_index_bind_finish`, NULL), "Not an index part")
})
