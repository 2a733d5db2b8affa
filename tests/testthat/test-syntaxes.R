# Transfer syntaxes are answered by one registry: what it says a syntax is
# (deflated, pixels referenced elsewhere) decides what the readers and the
# writers do with its files.

test_that("files of a deflated JPIP-referenced syntax are read whole, but never rewritten under another syntax", {
  for (syntax in c("1.2.840.10008.1.2.4.95", "1.2.840.10008.1.2.4.205")) {
    # The dataset deflated with a zlib header, which the reader accepts too.
    input <- dicom_file(memCompress(image_dataset(), "gzip"), ts = syntax)
    expect_identical(unname(dicom_tag_values(input, c("Rows", "Columns", "PatientName"))),
                     c("2", "3", "Doe^John"))
    before <- readBin(input, "raw", file.size(input))
    out <- tempfile(fileext = ".dcm")
    name <- dicom_uid_name(syntax)
    expect_error(dicom_decompress(input, out),
                 paste0("Cannot decompress a DICOM file whose pixel data is referenced outside it, in transfer ",
                        "syntax ", syntax, " (", name, "): ", input), fixed = TRUE)
    expect_error(dicom_compress(input, out),
                 paste0("Cannot compress a DICOM file whose pixel data is referenced outside it, in transfer ",
                        "syntax ", syntax, " (", name, "): ", input), fixed = TRUE)
    expect_error(dicom_modify(input, out, set = c(PatientName = "A")),
                 paste0("Cannot modify a DICOM file with a deflated dataset: ", input), fixed = TRUE)
    expect_false(file.exists(out))
    expect_equal(readBin(input, "raw", file.size(input)), before)
  }
})

test_that("Deflated Explicit VR Little Endian is inflated and written out as Explicit VR Little Endian", {
  input <- dicom_file(memCompress(image_dataset(), "gzip"), ts = "1.2.840.10008.1.2.1.99")
  out <- tempfile(fileext = ".dcm")
  expect_true(dicom_decompress(input, out))
  expect_identical(unname(dicom_tag_values(out, c("TransferSyntaxUID", "PatientName"))),
                   c(TS_EXPLICIT_LE, "Doe^John"))
  expect_identical(pixels_of(out), pixels_of(input))
})
