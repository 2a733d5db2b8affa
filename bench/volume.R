# A 512 x 512 x 300 16-bit CT series (300 files) read as a volume, against
# reading the same pixels with dicom_read_pixels() file by file (goal: at most
# 1.3 times that, using all cores); its NIfTI file written uncompressed
# against writing the same bytes with writeBin() (disk speed), and gzipped
# against R's own gzfile().
#   Rscript bench/volume.R
library(quandor)

le16 <- function(x) writeBin(as.integer(x), raw(), size = 2, endian = "little")
le32 <- function(x) writeBin(as.integer(x), raw(), size = 4, endian = "little")
element <- function(group, elem, vr, value) {
  if (is.character(value)) value <- charToRaw(value)
  if (length(value) %% 2) value <- c(value, if (vr == "UI") as.raw(0) else charToRaw(" "))
  long <- vr %in% c("OB", "OW")
  c(le16(group), le16(elem), charToRaw(vr),
    if (long) c(raw(2), le32(length(value))) else le16(length(value)), value)
}
write_slice <- function(path, k, pixels) {
  meta <- element(0x0002, 0x0010, "UI", "1.2.840.10008.1.2.1")
  head <- c(raw(128), charToRaw("DICM"), element(0x0002, 0x0000, "UL", le32(length(meta))), meta,
            element(0x0008, 0x0018, "UI", paste0("1.2.826.0.1.3680043.2.1125.5.", k)),
            element(0x0008, 0x0060, "CS", "CT"),
            element(0x0020, 0x000E, "UI", "1.2.826.0.1.3680043.2.1125.5"),
            element(0x0020, 0x0013, "IS", as.character(k)),
            element(0x0020, 0x0032, "DS", sprintf("-160\\-170\\%.2f", -300 + 0.75 * k)),
            element(0x0020, 0x0037, "DS", "1\\0\\0\\0\\1\\0"),
            element(0x0028, 0x0002, "US", le16(1)),
            element(0x0028, 0x0010, "US", le16(512)), element(0x0028, 0x0011, "US", le16(512)),
            element(0x0028, 0x0030, "DS", "0.65\\0.65"),
            element(0x0028, 0x0100, "US", le16(16)), element(0x0028, 0x0101, "US", le16(12)),
            element(0x0028, 0x0102, "US", le16(11)), element(0x0028, 0x0103, "US", le16(0)),
            element(0x0028, 0x1052, "DS", "-1024"), element(0x0028, 0x1053, "DS", "1"))
  con <- file(path, "wb")
  on.exit(close(con))
  writeBin(head, con)
  writeBin(c(as.raw(c(0xE0, 0x7F, 0x10, 0x00)), charToRaw("OW"), raw(2)), con)
  writeBin(as.integer(length(pixels) * 2), con, size = 4, endian = "little")
  writeBin(pixels, con, size = 2, endian = "little")
}

set.seed(1)
dir <- file.path(tempdir(), "bench-volume")
dir.create(dir, showWarnings = FALSE)
base <- 1000 + 40 * outer(sin(1:512 / 40), cos(1:512 / 50))
files <- file.path(dir, sprintf("ct%03d.dcm", 1:300))
for (k in seq_along(files)) {
  write_slice(files[k], k, as.integer(pmax(0, round(base + 300 * sin(k / 30) + rnorm(512 * 512, 0, 12)))))
}
files <- sample(files)
cat(sprintf("series: %d files, %.1f MB, %d cores\n", length(files), sum(file.size(files)) / 1e6,
            parallel::detectCores()))

read_each <- function() {
  out <- array(0, c(512, 512, 300))
  for (k in seq_along(files)) out[, , k] <- dicom_read_pixels(files[k], rescale = TRUE)
  out
}
reads <- bench::mark(
  volume = dicom_read_volume(files),
  volume_one_thread = withr::with_options(list(quandor.threads = 1L), dicom_read_volume(files)),
  pixels_file_by_file = read_each(),
  check = FALSE, min_iterations = 5, filter_gc = FALSE
)
print(reads[, c("expression", "min", "median", "mem_alloc")])
cat(sprintf("volume / file by file (median): %.2f\n",
            as.numeric(reads$median[1]) / as.numeric(reads$median[3])))

# Writing: the NIfTI file against the same number of bytes through writeBin()
# and through gzfile() (R's default compression level, 6).
nii <- file.path(dir, "ct.nii")
niigz <- file.path(dir, "ct.nii.gz")
vol <- dicom_read_volume(files, rescale = FALSE)
payload <- as.integer(vol)
raw_out <- file.path(dir, "plain.bin")
gz_out <- file.path(dir, "plain.gz")
writes <- bench::mark(
  nifti = dicom_to_nifti(files, nii),
  read_then_writeBin = {
    v <- dicom_read_volume(files, rescale = FALSE)
    con <- file(raw_out, "wb"); writeBin(as.integer(v), con, size = 2); close(con)
  },
  writeBin_only = {
    con <- file(raw_out, "wb"); writeBin(payload, con, size = 2); close(con)
  },
  nifti_gz = dicom_to_nifti(files, niigz),
  gzfile_only = {
    con <- gzfile(gz_out, "wb"); writeBin(payload, con, size = 2); close(con)
  },
  read_then_gzfile = {
    v <- dicom_read_volume(files, rescale = FALSE)
    con <- gzfile(gz_out, "wb"); writeBin(as.integer(v), con, size = 2); close(con)
  },
  check = FALSE, min_iterations = 3, filter_gc = FALSE
)
print(writes[, c("expression", "min", "median", "mem_alloc")])
med <- setNames(as.numeric(writes$median), as.character(writes$expression))
cat(sprintf("nii.gz (read + convert + gzip) / gzfile() alone: %.2f; / read + gzfile(): %.2f; load average %s\n",
            med[["nifti_gz"]] / med[["gzfile_only"]], med[["nifti_gz"]] / med[["read_then_gzfile"]],
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")))
cat(sprintf("sizes: nii %.1f MB, nii.gz %.1f MB, gzfile %.1f MB\n", file.size(nii) / 1e6, file.size(niigz) / 1e6,
            file.size(gz_out) / 1e6))
unlink(dir, recursive = TRUE)
