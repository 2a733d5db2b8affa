# Decoding speed per frame: ours against GDCM's decoder, and ours on one core
# against all cores. Every measurement runs a fresh process that decodes a
# file and writes it uncompressed (gdcmconv --raw; dicom_decompress() for us),
# once on a file of N frames and once on a file of 1 frame; the difference
# divided by N - 1 is the time per frame without process start-up, library
# loading or file set-up. Both elapsed and CPU time are reported. Medians of `runs` repetitions. Run from the
# repository root after installing the package:
#   Rscript bench/gdcm_decode.R [frames] [runs]
library(quandor)
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.integer(args[1]) else 24L
runs <- if (length(args) >= 2) as.integer(args[2]) else 5L
gdcmconv <- Sys.which("gdcmconv")
taskset <- Sys.which("taskset")
rscript <- file.path(R.home("bin"), "Rscript")
if (!nzchar(gdcmconv)) stop("gdcmconv (Debian libgdcm-tools) is needed")

set.seed(1)
rows <- 512; cols <- 512
r <- row(matrix(0, rows, cols)); c <- col(matrix(0, rows, cols))
inside <- sqrt((r - 256)^2 + ((c - 256) * 1.1)^2) < 215
ct <- array(0, c(rows, cols, n))
for (f in seq_len(n)) ct[, , f] <- ifelse(inside, round(1040 + 30 * sin(r * 0.05 + f) + rnorm(rows * cols, 0, 12)), 0)
dir <- tempfile("gdcm-decode")
dir.create(dir)
native <- c(one = file.path(dir, "one.dcm"), many = file.path(dir, "many.dcm"))
dicom_write_image(ct[, , 1, drop = FALSE], native[["one"]])
dicom_write_image(ct, native[["many"]])

# Median elapsed and CPU (user + system of the child) seconds of a command.
# On a busy machine the CPU time still shows the cost; the elapsed time shows
# what the threads gain.
timed <- function(command, args) {
  times <- vapply(seq_len(runs), function(i) {
    t <- system.time(status <- system2(command, args, stdout = FALSE, stderr = FALSE))
    if (status != 0) stop(command, " failed")
    c(t[["elapsed"]], t[["user.child"]] + t[["sys.child"]])
  }, numeric(2))
  c(elapsed = median(times[1, ]), cpu = median(times[2, ]))
}
ours <- function(input, one_core) {
  code <- sprintf("quandor::dicom_decompress('%s', '%s')", input, file.path(dir, "ours-out.dcm"))
  if (one_core) {
    if (!nzchar(taskset)) return(c(elapsed = NA_real_, cpu = NA_real_))
    return(timed(taskset, c("-c", "0", rscript, "-e", shQuote(code))))
  }
  timed(rscript, c("-e", shQuote(code)))
}
gdcm <- function(input) timed(gdcmconv, c("--raw", shQuote(input), shQuote(file.path(dir, "gdcm-out.dcm"))))

frame_mb <- rows * cols * 2 / 1e6
rows_out <- list()
for (syntax in c("jpeg-lossless", "jpeg-ls", "jpeg2000")) {
  files <- vapply(names(native), function(k) {
    out <- file.path(dir, paste0(k, "-", syntax, ".dcm"))
    dicom_compress(native[[k]], out, syntax = syntax)
    out
  }, "")
  per_frame <- function(f) (f(files[["many"]]) - f(files[["one"]])) / (n - 1) * 1000
  g <- per_frame(gdcm)
  all <- per_frame(function(x) ours(x, FALSE))
  single <- per_frame(function(x) ours(x, TRUE))
  rows_out[[syntax]] <- data.frame(
    syntax = syntax, gdcm_cpu_ms = round(g[["cpu"]], 2), ours_cpu_ms = round(single[["cpu"]], 2),
    gdcm_elapsed_ms = round(g[["elapsed"]], 2), ours_1_core_elapsed_ms = round(single[["elapsed"]], 2),
    ours_all_cores_elapsed_ms = round(all[["elapsed"]], 2),
    speed_up_all_cores = round(single[["elapsed"]] / all[["elapsed"]], 2),
    ours_MB_per_cpu_s = round(frame_mb / single[["cpu"]] * 1000))
}
cat(sprintf("%d frames of %dx%d 16-bit, %d cores, load average %s\n", n, rows, cols,
            parallel::detectCores(), paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")))
print(do.call(rbind, rows_out), row.names = FALSE)
unlink(dir, recursive = TRUE)
