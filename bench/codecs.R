# dicom_read_pixels() on compressed files from R: 16 frames of 512x512 16-bit
# CT-like data in each lossless syntax, all frames (decoded on all cores) and
# one frame. Run from the repository root after installing the package:
#   Rscript bench/codecs.R
library(quandor)

set.seed(1)
rows <- 512; cols <- 512; frames <- 16
r <- row(matrix(0, rows, cols)); c <- col(matrix(0, rows, cols))
inside <- sqrt((r - 256)^2 + ((c - 256) * 1.1)^2) < 215
ct <- array(0, c(rows, cols, frames))
for (f in seq_len(frames)) ct[, , f] <- ifelse(inside, round(1040 + 30 * sin(r * 0.05) + rnorm(rows * cols, 0, 12)), 0)
native <- tempfile(fileext = ".dcm")
dicom_write_image(ct, native)

files <- c(native = native)
for (syntax in c("rle", "jpeg-ls", "jpeg2000", "jpeg-lossless")) {
  files[[syntax]] <- tempfile(fileext = ".dcm")
  dicom_compress(native, files[[syntax]], syntax = syntax)
}
stored_mb <- rows * cols * frames * 2 / 1e6
res <- do.call(rbind, lapply(names(files), function(name) {
  m <- bench::mark(
    all = dicom_read_pixels(files[[name]]),
    one = dicom_read_pixels(files[[name]], frame = 8L),
    check = FALSE, iterations = 5, filter_gc = FALSE
  )
  data.frame(file = name, MB_on_disk = round(file.size(files[[name]]) / 1e6, 1),
             all_frames_ms = round(as.numeric(m$median[1]) * 1000, 1),
             one_frame_ms = round(as.numeric(m$median[2]) * 1000, 1),
             all_frames_MB_per_s = round(stored_mb / as.numeric(m$median[1])))
}))
print(res)
unlink(files)
