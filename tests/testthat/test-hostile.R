# Hostile input through every reading and writing function. Each hostile file
# goes through all of them in a child R process with a time and a memory
# limit, so that a crash, a hang or runaway memory fails the test instead of
# killing the test run. Every call must give a result (possibly partial) or
# one of the library's documented errors.

# Errors that concern the input name it; these are the documented ones that
# do not.
input_errors_without_path <- c(
  "^stod$", "^stoi$", "^Requested frame [0-9]+ exceeds NumberOfFrames",
  "^Encapsulated transfer syntax \\(.*\\) requires decompressing first",
  "^Unsupported compressed transfer syntax for native decompression",
  "^Cannot RLE-compress", "^Value of \\([0-9A-F]{4},[0-9A-F]{4}\\) is too long to write",
  "^Pixel data (fragment )?too long to write"
)

# Every function that reads or writes a file, called on one input. `out` is a
# fresh output path for the writers.
hostile_calls <- quote(list(
  is_dicom = function(p, out) is_dicom(p),
  header = function(p, out) dicom_read_header(p),
  header_whole = function(p, out) dicom_read_header(p, recursive = FALSE, stop_at_pixel_data = FALSE),
  tag_values = function(p, out) dicom_tag_values(p, c("PatientName", "Rows", "(7FE0,0010)")),
  pixels = function(p, out) dicom_read_pixels(p),
  pixels_frame = function(p, out) dicom_read_pixels(p, frame = 2L, rescale = TRUE),
  xml = function(p, out) dicom_to_xml(p),
  json = function(p, out) dicom_to_json(p),
  json_file = function(p, out) dicom_to_json(p, file = out),
  sr = function(p, out) dicom_read_sr(p),
  pdf = function(p, out) dicom_extract_pdf(p, out),
  modify = function(p, out) dicom_modify(p, out, set = c(PatientName = "Anon")),
  compress = function(p, out) dicom_compress(p, out),
  decompress = function(p, out) dicom_decompress(p, out)
))

# Runs `code` (lines of R that end by saving a result to the path in
# `args[length(args)]`) in a child R with a time and a memory limit, so a
# crash, a hang or runaway memory ends the child, not the test run. Returns
# the saved result, or fails the test with what the child printed.
run_in_child <- function(code, args, what, seconds = 60, memory_mb = 1536) {
  script <- tempfile(fileext = ".R")
  result <- tempfile(fileext = ".rds")
  writeLines(c("suppressPackageStartupMessages(library(quandor))", "args <- commandArgs(TRUE)", code), script)
  libs <- paste(.libPaths(), collapse = ":")
  command <- sprintf("ulimit -v %d; R_LIBS=%s exec timeout -s KILL %d %s --vanilla %s %s 2>&1",
                     memory_mb * 1024L, shQuote(libs), seconds, shQuote(file.path(R.home("bin"), "Rscript")),
                     shQuote(script), paste(shQuote(c(args, result)), collapse = " "))
  log <- suppressWarnings(system2("sh", c("-c", shQuote(command)), stdout = TRUE, stderr = TRUE))
  if (!file.exists(result)) {
    status <- attr(log, "status")
    fail(sprintf("The child R process died on %s (status %s):\n%s", what,
                 if (is.null(status)) "0" else status, paste(utils::tail(log, 20), collapse = "\n")))
    return(NULL)
  }
  readRDS(result)
}

# Runs every call on `path` in a child R. Returns one outcome per call:
# list(error = message or NULL, value = a short description of the result
# (class, length, rows, whether it is TRUE), output / output_is_dicom = what
# the writer left at its output path).
run_hostile <- function(path, seconds = 60) {
  run_in_child(c(
    paste("calls <-", paste(deparse(hostile_calls), collapse = "\n")),
    "outcomes <- lapply(names(calls), function(name) {",
    "  out <- tempfile(fileext = '.out')",
    "  r <- tryCatch(withCallingHandlers(list(value = calls[[name]](args[1], out)),",
    "                                    warning = function(w) invokeRestart('muffleWarning')),",
    "                error = function(e) list(error = conditionMessage(e)))",
    "  r$output <- file.exists(out) && !dir.exists(out)",
    "  r$output_is_dicom <- r$output && is_dicom(out)",
    "  if (!is.null(r$value)) r$value <- list(class = class(r$value)[1], length = length(r$value),",
    "                                         rows = NROW(r$value), flag = isTRUE(r$value))",
    "  r",
    "})",
    "names(outcomes) <- names(calls)",
    "saveRDS(outcomes, args[2])"
  ), path, sprintf("'%s'", basename(path)), seconds = seconds)
}

# Each call gave a result, or an error that names the input or is one of the
# documented texts without a path.
expect_documented_outcomes <- function(outcomes, path, case) {
  for (name in names(outcomes)) {
    o <- outcomes[[name]]
    label <- sprintf("%s on %s", name, case)
    if (!is.null(o$error)) {
      documented <- grepl(path, o$error, fixed = TRUE) ||
        any(vapply(input_errors_without_path, grepl, logical(1), x = o$error))
      expect(documented, sprintf("%s: undocumented error: %s", label, o$error))
    } else if (name %in% c("pdf", "modify", "compress", "decompress", "json_file")) {
      # A writer that reports success has written its output.
      expect(o$output, sprintf("%s: reported success without an output", label))
      if (name %in% c("modify", "compress", "decompress")) {
        expect(o$output_is_dicom, sprintf("%s: the output is not a DICOM file", label))
      }
    }
  }
  expect(is.null(outcomes$is_dicom$error) && identical(outcomes$is_dicom$value$class, "logical"),
         sprintf("is_dicom on %s: not a logical", case))
}

skip_if_no_limits <- function() {
  skip_on_os("windows")
  if (!nzchar(Sys.which("timeout"))) skip("no timeout command")
}

# A small image with a sequence, a document and pixel data, whose pieces the
# hostile files are made from.
hostile_base <- function() {
  c(
    el(0x0008, 0x0016, "UI", txt("1.2.840.10008.5.1.4.1.1.7", "UI")),
    el(0x0008, 0x0018, "UI", txt("1.2.3.4.5", "UI")),
    sq(0x0008, 0x1140, list(item(el(0x0008, 0x1150, "UI", txt("1.2.3", "UI"))))),
    el(0x0010, 0x0010, "PN", "Doe^John"),
    el(0x0028, 0x0002, "US", u16(1)), el(0x0028, 0x0004, "CS", "MONOCHROME2"),
    el(0x0028, 0x0010, "US", u16(4)), el(0x0028, 0x0011, "US", u16(4)),
    el(0x0028, 0x0100, "US", u16(16)), el(0x0028, 0x0101, "US", u16(16)),
    el(0x0028, 0x0102, "US", u16(15)), el(0x0028, 0x0103, "US", u16(0)),
    el(0x0042, 0x0011, "OB", charToRaw("%PDF-1.4\n")),
    el(0x7FE0, 0x0010, "OW", u16(0:15))
  )
}

hostile_cases <- function() {
  whole <- dicom_bytes(hostile_base())
  nested <- el(0x0010, 0x0010, "PN", "Deep^Est")
  # 10,000 levels of undefined-length sequences and items, built as one
  # prefix and one suffix rather than recursively.
  open_level <- c(el(0x0040, 0xA730, "SQ", raw(), len = UNDEFINED), u16(0xFFFE), u16(0xE000), u32(UNDEFINED))
  close_level <- c(u16(0xFFFE), u16(0xE00D), u32(0), seq_delim())
  deep <- c(rep(open_level, 10000), nested, rep(close_level, 10000))
  image_header <- function(rows, cols) {
    c(el(0x0028, 0x0002, "US", u16(1)), el(0x0028, 0x0004, "CS", "MONOCHROME2"),
      el(0x0028, 0x0010, "US", u16(rows)), el(0x0028, 0x0011, "US", u16(cols)),
      el(0x0028, 0x0100, "US", u16(16)), el(0x0028, 0x0101, "US", u16(16)),
      el(0x0028, 0x0102, "US", u16(15)), el(0x0028, 0x0103, "US", u16(0)))
  }
  list(
    truncated_in_meta = whole[1:150],
    truncated_in_sequence = whole[1:(length(whole) - 120)],
    truncated_in_pixels = whole[1:(length(whole) - 7)],
    length_near_2_32 = dicom_bytes(c(el(0x0010, 0x0010, "PN", "Doe^John"),
                                     el(0x0010, 0x4000, "LT", raw(), len = 0xFFFFFFFE - 0x10000),
                                     el(0x0040, 0xA160, "UT", charToRaw("tail"), len = 0xFFFFFFF0))),
    item_length_near_2_32 = dicom_bytes(c(el(0x0008, 0x1140, "SQ", raw(), len = 0xFFFFFFF8),
                                          u16(0xFFFE), u16(0xE000), u32(0xFFFFFFF0),
                                          el(0x0008, 0x1150, "UI", txt("1.2.3", "UI")))),
    pixels_near_2_32 = dicom_bytes(c(image_header(4, 4), el(0x7FE0, 0x0010, "OW", u16(0:15), len = 0xFFFFFFFE))),
    nesting_10000 = dicom_bytes(deep),
    value_of_100_mb = dicom_bytes(c(el(0x0010, 0x0010, "PN", "Doe^John"),
                                    el(0x0042, 0x0011, "OB", charToRaw("%PDF"), len = 100e6))),
    image_of_100_mb = dicom_bytes(c(image_header(7072, 7072), el(0x7FE0, 0x0010, "OW", u16(0:255)))),
    rle_frame_of_100_mb = dicom_bytes(c(image_header(7072, 7072), encapsulated_pixels(list(c(u32(2), raw(60))))),
                                      ts = TS_RLE),
    empty = raw(),
    garbage = as.raw(rep(c(0x02, 0x00, 0xFF, 0xFF), 300))
  )
}

test_that("hostile files give a result or a documented error from every function, within time and memory", {
  skip_if_no_limits()
  cases <- hostile_cases()
  for (case in names(cases)) {
    path <- write_bytes(cases[[case]])
    outcomes <- run_hostile(path)
    if (is.null(outcomes)) next
    expect_documented_outcomes(outcomes, path, case)
    # What can be read before the damage is read.
    if (case %in% c("truncated_in_sequence", "truncated_in_pixels", "length_near_2_32", "nesting_10000",
                    "value_of_100_mb", "image_of_100_mb")) {
      expect(is.null(outcomes$header$error) && outcomes$header$value$rows > 0,
             sprintf("header on %s: no partial result", case))
    }
    if (case == "empty") {
      expect_false(outcomes$is_dicom$value$flag)
      expect_match(outcomes$header$error, "File is too small to be a valid DICOM file", fixed = TRUE)
    }
    if (case %in% c("image_of_100_mb", "rle_frame_of_100_mb")) {
      expect_match(outcomes$pixels$error, "Image dimensions declare far more pixel data than the file holds",
                   fixed = TRUE)
    }
  }
})

test_that("a directory and a fifo are refused by every function without blocking", {
  skip_if_no_limits()
  dir <- tempfile("dir")
  dir.create(dir)
  fifo <- tempfile("fifo")
  if (system2("mkfifo", fifo) != 0) skip("mkfifo not available")
  on.exit(unlink(c(dir, fifo), recursive = TRUE), add = TRUE)
  for (path in c(dir, fifo)) {
    outcomes <- run_hostile(path, seconds = 30)
    if (is.null(outcomes)) next
    expect_false(outcomes$is_dicom$value$flag)
    for (name in setdiff(names(outcomes), "is_dicom")) {
      expect_identical(outcomes[[name]]$error, paste0("Cannot open DICOM file: ", path), info = name)
    }
  }
})

test_that("an output that is a fifo is refused by every writer without blocking", {
  skip_if_no_limits()
  fifo <- tempfile("fifo")
  if (system2("mkfifo", fifo) != 0) skip("mkfifo not available")
  on.exit(unlink(fifo), add = TRUE)
  input <- dicom_file(image_dataset(extra = el(0x0042, 0x0011, "OB", charToRaw("%PDF-1.4\n"))))
  # Each writer gets its own child, so one that blocks names itself.
  writers <- c(
    modify = "dicom_modify(args[1], args[2], set = c(PatientName = 'Anon'))",
    compress = "dicom_compress(args[1], args[2])",
    image = "dicom_write_image(matrix(1:4, 2), args[2])",
    sr = "dicom_create_sr(args[2], 'text')",
    pdf = "dicom_extract_pdf(args[1], args[2])",
    xml = "dicom_to_xml(args[1], file = args[2])"
  )
  for (name in names(writers)) {
    error <- run_in_child(c(
      sprintf("e <- tryCatch({%s; NULL}, error = function(e) conditionMessage(e))", writers[[name]]),
      "saveRDS(e, args[3])"
    ), c(input, fifo), sprintf("the %s writer", name), seconds = 20)
    expect_false(is.null(error), info = name)
    expect_true(grepl(fifo, error, fixed = TRUE), info = name)
  }
  # Still a fifo: nothing was renamed over it.
  expect_identical(system2("test", c("-p", shQuote(fifo))), 0L)
})

test_that("outputs that are a directory or a missing folder are refused before anything is written", {
  input <- dicom_file(image_dataset())
  dir <- tempfile("outdir")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  missing <- file.path(tempfile("missing"), "out.dcm")
  writers <- list(
    modify = function(out) dicom_modify(input, out, set = c(PatientName = "Anon")),
    compress = function(out) dicom_compress(input, out),
    image = function(out) dicom_write_image(matrix(1:4, 2), out),
    sr = function(out) dicom_create_sr(out, "text")
  )
  for (out in c(dir, missing)) {
    for (name in names(writers)) {
      expect_error(writers[[name]](out), paste0("Cannot open output path for writing DICOM: ", out),
                   fixed = TRUE, info = name)
    }
    expect_error(dicom_to_xml(input, file = out), sprintf("Cannot write the export to '%s'", out), fixed = TRUE)
  }
  expect_true(dir.exists(dir) && length(dir(dir)) == 0)
  expect_false(file.exists(dirname(missing)))
})

test_that("non-string path arguments are refused naming the argument", {
  f <- dicom_file(image_dataset())
  out <- tempfile()
  # Function and the argument it must name.
  single <- list(
    list(function(x) dicom_read_pixels(x), "path"),
    list(function(x) dicom_to_xml(x), "path"),
    list(function(x) dicom_to_json(x), "path"),
    list(function(x) dicom_read_sr(x), "path"),
    list(function(x) dicom_extract_pdf(x, out), "input"),
    list(function(x) dicom_extract_pdf(f, x), "output"),
    list(function(x) dicom_modify(x, out), "input"),
    list(function(x) dicom_modify(f, x), "output"),
    list(function(x) dicom_compress(x, out), "input"),
    list(function(x) dicom_decompress(f, x), "output"),
    list(function(x) dicom_write_image(matrix(1, 2, 2), x), "output"),
    list(function(x) dicom_create_sr(x, "text"), "output")
  )
  several <- list(
    list(function(x) dicom_read_header(x), "path"),
    list(function(x) dicom_tag_values(x, "PatientName"), "path")
  )
  not_strings <- list(1, TRUE, list("a"), as.raw(1), factor("a"))
  not_single <- list(NULL, NA_character_, character(), c(f, f))
  for (case in single) {
    for (x in c(not_strings, not_single)) {
      expect_error(case[[1]](x), sprintf("`%s`", case[[2]]), fixed = TRUE)
    }
  }
  for (case in several) {
    for (x in c(not_strings, list(NULL, NA_character_, c(f, NA)))) {
      expect_error(case[[1]](x), sprintf("`%s`", case[[2]]), fixed = TRUE)
    }
  }
  # NULL asks for the text instead of a file.
  for (x in c(not_strings, not_single[-1])) {
    expect_error(dicom_to_xml(f, file = x), "`file`", fixed = TRUE)
  }
  for (x in not_strings) expect_error(is_dicom(x), "`path`", fixed = TRUE)
  expect_false(file.exists(out))
})
