# Header-table and tag-value throughput over many small files, and the header
# of one large multi-frame file. Run after installing the package:
#   Rscript bench/read.R
library(quandor)
source(file.path("tests", "testthat", "helper-dicom.R"))

dir <- file.path(tempdir(), "quandor-bench")
dir.create(dir, showWarnings = FALSE)
n_files <- 2000L
# About 125 elements per file.
body <- c(el(0x0008, 0x0005, "CS", "ISO_IR 100"), el(0x0008, 0x0016, "UI", txt("1.2.840.10008.5.1.4.1.1.2", "UI")))
for (g in seq(0x0011, 0x0011 + 23, by = 2)) {
  body <- c(body, el(g, 0x0010, "LO", "VENDOR"))
  for (e in 1:9) body <- c(body, el(g, 0x1000 + e, "LO", sprintf("value %d", e)))
}
body <- c(body, el(0x0010, 0x0010, "PN", "Bench^Mark"), el(0x0010, 0x0020, "LO", "ID"),
          el(0x0028, 0x0010, "US", u16(64)), el(0x0028, 0x0011, "US", u16(64)),
          el(0x7FE0, 0x0010, "OW", raw(64 * 64 * 2)))
bytes <- dicom_bytes(body)
paths <- file.path(dir, sprintf("f%05d.dcm", seq_len(n_files)))
for (p in paths) writeBin(bytes, p)
cat("rows per file:", nrow(dicom_read_header(paths[1])), "\n")

big <- file.path(dir, "big.dcm")
writeBin(dicom_bytes(c(el(0x0010, 0x0010, "PN", "Big^File"), el(0x0028, 0x0008, "IS", "300"),
                       el(0x0028, 0x0010, "US", u16(512)), el(0x0028, 0x0011, "US", u16(512)),
                       el(0x7FE0, 0x0010, "OW", raw(150e6)))), big)
private <- file.path(dir, "private.dcm")
pbody <- raw()
for (g in seq(0x0011, by = 2, length.out = 50)) for (e in 1:100) pbody <- c(pbody, el(g, 0x1000 + e, "LO", "x"))
writeBin(dicom_bytes(pbody), private)

res <- bench::mark(
  header_2000 = dicom_read_header(paths),
  tag_values_2000 = dicom_tag_values(paths, c("PatientName", "PatientID", "Rows", "Columns", "SOPClassUID")),
  header_150MB = dicom_read_header(big),
  header_150MB_through_pixels = dicom_read_header(big, stop_at_pixel_data = FALSE),
  header_5000_private = dicom_read_header(private),
  check = FALSE, min_iterations = 5
)
print(res[, c("expression", "min", "median", "mem_alloc")])
med <- as.numeric(res$median)
cat(sprintf("wall clock (median): header table %.0f files/s; tag values %.0f files/s\n",
            n_files / med[1], n_files / med[2]))

# CPU time of the process per call, less sensitive than the wall clock to
# other work on a shared machine. The best of a few rounds is reported.
cpu_per_call <- function(fun, reps, rounds = 5L) {
  fun()
  best <- Inf
  for (r in seq_len(rounds)) {
    t <- bench::bench_time(for (i in seq_len(reps)) fun())
    best <- min(best, as.numeric(t[["process"]]) / reps)
  }
  best
}
tags5 <- c("PatientName", "PatientID", "Rows", "Columns", "SOPClassUID")
cpu <- c(
  header_2000 = cpu_per_call(function() dicom_read_header(paths), 3L),
  header_2000_progress_bar = cpu_per_call(function() dicom_read_header(paths, progress = TRUE), 3L),
  tag_values_2000 = cpu_per_call(function() dicom_tag_values(paths, tags5), 5L),
  header_150MB = cpu_per_call(function() dicom_read_header(big), 2000L),
  header_5000_private = cpu_per_call(function() dicom_read_header(private), 50L)
)
cat("CPU time per call:\n")
print(signif(cpu * 1000, 3))  # milliseconds
cat(sprintf("CPU: header table %.0f files/s (with progress bar %.0f); tag values %.0f files/s\n",
            n_files / cpu[["header_2000"]], n_files / cpu[["header_2000_progress_bar"]],
            n_files / cpu[["tag_values_2000"]]))
