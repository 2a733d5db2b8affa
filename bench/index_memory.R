# Peak memory of dicom_index() over many small files, beside its floor: the
# same result read back from serialized bytes in a fresh session. Each
# figure is the growth of the process's peak resident size (VmHWM, Linux)
# over its size just before, measured in a fresh R session of its own.
#   Rscript bench/index_memory.R [files]        (default 100,000)
files <- as.integer(commandArgs(TRUE)[1])
if (is.na(files)) files <- 100000L
per_series <- 1000L
dir <- file.path(tempdir(), sprintf("quandor-bench-memory-%d", files))
saved <- file.path(tempdir(), "quandor-bench-memory.bin")

library(quandor)
source(file.path("tests", "testthat", "helper-dicom.R"))
source(file.path("tests", "testthat", "helper-index.R"))
if (!dir.exists(dir)) {
  dir.create(dir)
  for (s in seq_len(ceiling(files / per_series))) {
    sub <- file.path(dir, sprintf("series%03d", s))
    dir.create(sub)
    one <- file.path(sub, "IM00001")
    for (i in seq_len(min(per_series, files - (s - 1L) * per_series))) {
      writeBin(dicom_bytes(index_instance(s %% 7 + 1, 1, s, i, charset = "ISO_IR 100")),
               file.path(sub, sprintf("IM%05d", i)))
    }
  }
}

# Runs `what` in a fresh session; returns the peak growth in MB.
measure <- function(what) {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "suppressMessages(library(quandor))",
    "kb <- function(field) as.numeric(gsub('[^0-9]', '', grep(field, readLines('/proc/self/status'), value = TRUE)))",
    sprintf("dir <- %s; saved <- %s", deparse(dir), deparse(saved)),
    "invisible(dicom_index(file.path(dir, 'series001'), workers = 2))  # code and dictionary loaded",
    if (what == "floor") "bytes <- readBin(saved, 'raw', file.size(saved))",
    "invisible(gc()); before <- kb('VmRSS')",
    switch(what,
           floor = "x <- unserialize(bytes)",
           one = "x <- dicom_index(dir, workers = 1)",
           all = "x <- dicom_index(dir)",
           save = "x <- dicom_index(dir); writeBin(serialize(x, NULL), saved)"),
    "cat((kb('VmHWM') - before) / 1024)"
  ), script)
  as.numeric(system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE))
}

invisible(measure("save"))
floor <- measure("floor")
cat(sprintf("%d files: the result read back %.1f MB; dicom_index() on one thread %.1f MB, on every core %.1f MB (peak growth)\n",
            files, floor, measure("one"), measure("all")))
