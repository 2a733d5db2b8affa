# dicom_modify() and dicom_write_image() from R. Run after installing the package:
#   Rscript bench/write.R
library(quandor)
source(file.path("tests", "testthat", "helper-dicom.R"))

dir <- file.path(tempdir(), "quandor-bench-write")
dir.create(dir, showWarnings = FALSE)
small <- file.path(dir, "small.dcm")
writeBin(dicom_bytes(image_dataset(rows = 512, cols = 512, pixels = rep_len(0:4095, 512 * 512))), small)
big <- file.path(dir, "big.dcm")
writeBin(dicom_bytes(c(el(0x0010, 0x0010, "PN", "Big^File"), el(0x0028, 0x0008, "IS", "300"),
                       el(0x0028, 0x0010, "US", u16(512)), el(0x0028, 0x0011, "US", u16(512)),
                       el(0x0028, 0x0100, "US", u16(16)), el(0x7FE0, 0x0010, "OW", raw(150e6)))), big)
out <- file.path(dir, "out.dcm")
m512 <- matrix(as.numeric(seq_len(512 * 512) %% 4096), 512, 512)
a100 <- array(as.numeric(seq_len(512 * 512 * 100) %% 4096), c(512, 512, 100))

res <- bench::mark(
  modify_512 = dicom_modify(small, out, set = c(PatientName = "Anon"), remove_private = TRUE,
                            regenerate_uids = TRUE),
  modify_150MB = dicom_modify(big, out, set = c(PatientName = "Anon")),
  write_image_512 = dicom_write_image(m512, out),
  write_image_512x512x100 = dicom_write_image(a100, out),
  check = FALSE, min_iterations = 5
)
print(res[, c("expression", "min", "median", "mem_alloc")])
