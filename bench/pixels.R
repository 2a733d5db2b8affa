# Pixel reading into R: a single-frame 512 x 512 16-bit file; one frame of a
# 300-frame file of such frames (150 MB of stored pixels), native and RLE; all
# frames of it, against R allocating and filling a double vector of that length,
# and all frames as integers.
#   Rscript bench/pixels.R
library(quandor)

# Minimal Explicit VR Little Endian file: meta group, image elements, pixels.
le16 <- function(x) writeBin(as.integer(x), raw(), size = 2, endian = "little")
le32 <- function(x) writeBin(as.integer(x), raw(), size = 4, endian = "little")
element <- function(group, elem, vr, value) {
  if (length(value) %% 2) value <- c(value, if (vr == "UI") as.raw(0) else charToRaw(" "))
  long <- vr %in% c("OB", "OW")
  c(le16(group), le16(elem), charToRaw(vr),
    if (long) c(raw(2), le32(length(value))) else le16(length(value)), value)
}
write_image <- function(path, rows, cols, frames, pixels) {
  meta <- element(0x0002, 0x0010, "UI", charToRaw("1.2.840.10008.1.2.1"))
  head <- c(raw(128), charToRaw("DICM"), element(0x0002, 0x0000, "UL", le32(length(meta))), meta,
            element(0x0028, 0x0002, "US", le16(1)),
            element(0x0028, 0x0008, "IS", charToRaw(as.character(frames))),
            element(0x0028, 0x0010, "US", le16(rows)), element(0x0028, 0x0011, "US", le16(cols)),
            element(0x0028, 0x0100, "US", le16(16)), element(0x0028, 0x0101, "US", le16(12)),
            element(0x0028, 0x0102, "US", le16(11)), element(0x0028, 0x0103, "US", le16(0)))
  con <- file(path, "wb")
  on.exit(close(con))
  writeBin(head, con)
  writeBin(c(as.raw(c(0xE0, 0x7F, 0x10, 0x00)), charToRaw("OW"), raw(2)), con)
  writeBin(as.integer(length(pixels) * 2), con, size = 4, endian = "little")
  writeBin(pixels, con, size = 2, endian = "little")
}

set.seed(1)
rows <- 512L; cols <- 512L; frames <- 300L
n <- rows * cols * frames
slice <- as.integer(pmax(0, round(1000 + 40 * outer(sin(1:rows / 40), cos(1:cols / 50)) + rnorm(rows * cols, 0, 12))))
big <- tempfile(fileext = ".dcm")
write_image(big, rows, cols, frames, rep(slice, frames))
one <- tempfile(fileext = ".dcm")
write_image(one, rows, cols, 1L, slice)
rle <- tempfile(fileext = ".dcm")
dicom_compress(big, rle)
cat(sprintf("native file: %.1f MB, RLE file: %.1f MB\n", file.size(big) / 1e6, file.size(rle) / 1e6))

# R's heap grows during the first few hundred small reads; time after that.
for (i in 1:200) invisible(dicom_read_pixels(one))
single <- bench::mark(
  one_frame_file = dicom_read_pixels(one),
  frame_150_of_300 = dicom_read_pixels(big, frame = 150L),
  rle_frame_150_of_300 = dicom_read_pixels(rle, frame = 150L),
  check = FALSE, min_iterations = 20
)
print(single[, c("expression", "min", "median", "mem_alloc", "n_gc")])

# Each reader next to R allocating and filling a vector of the same type and
# length (goal: at most 1.3 times that): decoding and conversion write
# straight into the R vector, with no full-size buffer in between.
all_frames <- bench::mark(
  dicom_read_pixels = dicom_read_pixels(big),
  r_double_fill = double(n),
  integer_all_frames = dicom_read_pixels(big, as = "integer"),
  r_integer_fill = integer(n),
  rle_all_frames = dicom_read_pixels(rle),
  rle_integer_all_frames = dicom_read_pixels(rle, as = "integer"),
  check = FALSE, iterations = 8, filter_gc = FALSE
)
stored_mb <- n * 2 / 1e6
all_frames$stored_MB_per_s <- stored_mb / as.numeric(all_frames$median)
print(all_frames[, c("expression", "min", "median", "mem_alloc", "stored_MB_per_s")])
med <- as.numeric(all_frames$median)
cat(sprintf("double reader: %.2f times R's allocate-and-fill; integer reader: %.2f times\n",
            med[1] / med[2], med[3] / med[4]))

# File to file, through the safe writer (MB/s of stored pixels).
out <- tempfile(fileext = ".dcm")
transcode <- bench::mark(
  compress = dicom_compress(big, out),
  decompress = dicom_decompress(rle, out),
  check = FALSE, iterations = 5, filter_gc = FALSE
)
transcode$stored_MB_per_s <- stored_mb / as.numeric(transcode$median)
print(transcode[, c("expression", "min", "median", "stored_MB_per_s")])

unlink(c(big, one, rle, out))
