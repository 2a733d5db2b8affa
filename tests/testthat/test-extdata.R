# The example files the man pages, README and vignette rely on.

example <- function(name) {
  path <- system.file("extdata", name, package = "quandor")
  skip_if(path == "", "example files not installed")
  path
}

test_that("the CT slice has rescale, two windows, a sequence and its spine at the bottom", {
  ct <- example("ct_small.dcm")
  hu <- dicom_read_pixels(ct, rescale = TRUE)
  expect_identical(dim(hu), c(64L, 64L))
  expect_identical(attr(hu, "windows"), cbind(center = c(40, -600), width = c(400, 1500)))
  expect_identical(attr(hu, "rescale_intercept"), -1024)
  # Air on top, bone (vertebra) in the lower half, as an axial CT is shown.
  expect_equal(hu[2, 32], -1000)
  expect_gt(hu[47, 32], 800)
  hdr <- dicom_read_header(ct)
  expect_true(any(hdr$depth > 0))
  expect_true("PrivateTag" %in% hdr$keyword)
})

test_that("the cine loop is six RLE frames in colour, and the report and document read back", {
  cine <- example("cine_rle.dcm")
  expect_identical(unname(dicom_tag_values(cine, "TransferSyntaxUID")), "1.2.840.10008.1.2.5")
  x <- dicom_read_pixels(cine)
  expect_identical(dim(x), c(40L, 48L, 3L, 6L))
  # The red disc moves right by 6 columns a frame.
  expect_identical(as.vector(x[20, 14, , 1]), c(230, 30, 30))
  expect_identical(as.vector(x[20, 44, , 6]), c(230, 30, 30))

  sr <- dicom_read_sr(example("report_sr.dcm"))
  expect_identical(sr$value[sr$keyword == "TextValue"], c("No focal lesion. Lungs clear.", "Normal chest CT."))

  pdf <- tempfile(fileext = ".pdf")
  expect_true(dicom_extract_pdf(example("document_pdf.dcm"), pdf))
  bytes <- readBin(pdf, "raw", file.size(pdf))
  expect_identical(rawToChar(bytes[1:8]), "%PDF-1.4")
  expect_identical(rawToChar(tail(bytes, 6)), "%%EOF\n")
})
