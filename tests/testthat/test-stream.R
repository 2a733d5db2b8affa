# Writers stream pixel data from the mapped input to the output: a child R
# whose data segment is smaller than the file still compresses it,
# decompresses it again and changes one of its elements. (The data limit
# counts the heap and private writable memory, not the read-only mapping of
# the input, which is the page cache.)

stream_child <- function(code, limit_mb, seconds = 300) {
  bash <- Sys.which("bash")
  if (!nzchar(bash) || .Platform$OS.type != "unix") skip("needs bash and a Unix data limit")
  probe <- suppressWarnings(system2(bash, c("-c", shQuote("ulimit -d 1000000 && echo ok")), stdout = TRUE, stderr = TRUE))
  if (!identical(probe, "ok")) skip("the shell cannot limit the data segment")
  script <- tempfile(fileext = ".R")
  writeLines(c("suppressPackageStartupMessages(library(quandor))", code), script)
  libs <- paste(.libPaths(), collapse = ":")
  cmd <- sprintf("ulimit -d %d; R_LIBS=%s exec %s --vanilla %s 2>&1", as.integer(limit_mb * 1024), shQuote(libs),
                 shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script))
  # A hung child is killed: R's own time limit cannot interrupt system2().
  suppressWarnings(system2(bash, c("-c", shQuote(cmd)), stdout = TRUE, stderr = TRUE, timeout = seconds))
}

# A native 16-bit file of `frames` frames of 512 x 512, written a frame at a
# time; frame k holds (k * 7 + row + column) %% 4096, so every frame differs.
write_big_native <- function(path, frames) {
  head <- dicom_bytes(c(el(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7"),
                        el(0x0010, 0x0010, "PN", "Big^Stream"),
                        el(0x0028, 0x0002, "US", u16(1)), el(0x0028, 0x0004, "CS", "MONOCHROME2"),
                        el(0x0028, 0x0008, "IS", as.character(frames)),
                        el(0x0028, 0x0010, "US", u16(512)), el(0x0028, 0x0011, "US", u16(512)),
                        el(0x0028, 0x0100, "US", u16(16)), el(0x0028, 0x0101, "US", u16(12)),
                        el(0x0028, 0x0102, "US", u16(11)), el(0x0028, 0x0103, "US", u16(0))))
  con <- file(path, "wb")
  on.exit(close(con))
  writeBin(head, con)
  writeBin(c(as.raw(c(0xE0, 0x7F, 0x10, 0x00)), charToRaw("OW"), raw(2)), con)
  writeBin(as.integer(frames * 512 * 512 * 2), con, size = 4, endian = "little")
  base <- outer(0:511, 0:511, "+")
  for (k in seq_len(frames)) writeBin(as.integer(t((base + k * 7) %% 4096)), con, size = 2, endian = "little")
}

expected_frame <- function(k) as.vector((outer(0:511, 0:511, "+") + k * 7) %% 4096)
frame_values <- function(path, k) as.vector(unclass(dicom_read_pixels(path, frame = k)))

test_that("a file larger than the memory limit is compressed, decompressed and modified under it", {
  dir <- tempfile("stream")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  native <- file.path(dir, "native.dcm")
  rle <- file.path(dir, "rle.dcm")
  back <- file.path(dir, "back.dcm")
  named <- file.path(dir, "named.dcm")
  frames <- 500L  # 262 MB of pixel data
  write_big_native(native, frames)
  limit_mb <- 200
  expect_gt(file.size(native), limit_mb * 2^20)

  log <- stream_child(c(
    sprintf("cat('COMPRESS', dicom_compress(%s, %s), '\\n')", deparse(native), deparse(rle)),
    sprintf("cat('DECOMPRESS', dicom_decompress(%s, %s), '\\n')", deparse(rle), deparse(back)),
    sprintf("cat('MODIFY', dicom_modify(%s, %s, set = c(PatientName = 'Anon')), '\\n')", deparse(native),
            deparse(named)),
    # The limit holds: the file could not be held in memory here.
    sprintf("cat('WHOLE', tryCatch({ x <- readBin(%s, 'raw', file.size(%s)); 'read' }, error = function(e) 'refused'), '\\n')",
            deparse(native), deparse(native))
  ), limit_mb)
  info <- paste(log, collapse = "\n")
  expect_true(any(grepl("COMPRESS TRUE", log, fixed = TRUE)), info = info)
  expect_true(any(grepl("DECOMPRESS TRUE", log, fixed = TRUE)), info = info)
  expect_true(any(grepl("MODIFY TRUE", log, fixed = TRUE)), info = info)
  expect_true(any(grepl("WHOLE refused", log, fixed = TRUE)), info = info)

  expect_identical(dicom_tag_values(rle, "(0002,0010)")[[1]], "1.2.840.10008.1.2.5")
  expect_lt(file.size(rle), file.size(native))
  for (k in c(1L, 250L, frames)) {
    expect_equal(frame_values(back, k), expected_frame(k), info = paste("frame", k))
  }
  expect_equal(frame_values(rle, frames), expected_frame(frames))
  expect_equal(frame_values(named, frames), expected_frame(frames))
  expect_identical(dicom_tag_values(named, "PatientName")[[1]], "Anon")
  # Same pixel bytes at the end of every native output as in the input.
  tail_of <- function(path, n = 1e6) {
    con <- file(path, "rb")
    on.exit(close(con))
    seek(con, file.size(path) - n)
    readBin(con, "raw", n)
  }
  expect_identical(tail_of(back), tail_of(native))
  expect_identical(tail_of(named), tail_of(native))
})
