# Errors are classed by kind, carry the library's text unchanged, and keep
# their kind when a file fails inside a batch read on the thread pool.

test_that("each kind of failure can be caught by its class", {
  image <- dicom_file(image_dataset())
  no_pixels <- dicom_file(el(0x0010, 0x0010, "PN", txt("Doe^John", "PN")))
  not_dicom <- write_bytes(as.raw(rep(0x41, 64)))
  missing <- file.path(tempdir(), "no-such-dir", "missing.dcm")
  cases <- list(
    open = quote(dicom_read_header(missing)),
    format = quote(dicom_read_header(not_dicom)),
    pixels = quote(dicom_read_pixels(no_pixels)),
    write = quote(dicom_modify(image, file.path(tempdir(), "no-such-dir", "out.dcm"))),
    argument = quote(dicom_read_header(1))
  )
  for (kind in names(cases)) {
    handlers <- list(function(e) kind, function(e) "other")
    names(handlers) <- c(paste0("quandor_error_", kind), "quandor_error")
    caught <- do.call(tryCatch, c(list(cases[[kind]]), handlers))
    expect_identical(caught, kind)
    err <- tryCatch(eval(cases[[kind]]), error = identity)
    expect_identical(class(err),
                     c(paste0("quandor_error_", kind), "quandor_error", "rlang_error", "error", "condition"))
  }
})

test_that("messages are the library's texts, braces and white space included", {
  dir <- file.path(tempdir(), "a {b}  c {.emph d}")
  dir.create(dir, showWarnings = FALSE)
  path <- file.path(dir, paste0(strrep("long-name-", 12), "\u00e9.dcm"))
  writeBin(as.raw(rep(0x41, 64)), path)
  expected <- paste0("File does not appear to be a valid DICOM file (missing DICM magic or valid initial tag): ",
                     path)
  err <- tryCatch(dicom_read_header(path), error = identity)
  expect_identical(conditionMessage(err), expected)
  expect_error(dicom_read_header(path), expected, fixed = TRUE, class = "quandor_error_format")
})

test_that("batch reads and the index raise a failing file's error with its kind", {
  image <- dicom_file(image_dataset())
  not_dicom <- write_bytes(as.raw(rep(0x41, 64)))
  missing <- file.path(tempdir(), "no-such-dir", "missing.dcm")
  expect_error(dicom_read_header(c(image, missing), workers = 2), paste0("Cannot open DICOM file: ", missing),
               fixed = TRUE, class = "quandor_error_open")
  expect_error(dicom_tag_values(c(image, not_dicom), "Rows", workers = 2), not_dicom, fixed = TRUE,
               class = "quandor_error_format")
  dir <- tempfile("index-")
  expect_error(dicom_index(file.path(dir, "nothing-here"), on_error = "stop"), class = "quandor_error_open")
})
