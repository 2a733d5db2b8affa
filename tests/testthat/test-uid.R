# dicom_uid_name(): the UID registry compiled into the package.

test_that("well-known UIDs give their registry names, others NA", {
  uids <- c("1.2.840.10008.1.2.1", "1.2.840.10008.1.2.4.50", "1.2.840.10008.5.1.4.1.1.2", "1.2.840.10008.1.2.5",
            "1.2.3.4", NA, "", "1.2.840.10008.1.2.1.")
  expect_identical(dicom_uid_name(uids), setNames(
    c("Explicit VR Little Endian", "JPEG Baseline (Process 1)", "CT Image Storage", "RLE Lossless",
      NA, NA, NA, NA), uids))
  # Padding of a value read from a file is not part of the UID.
  expect_identical(unname(dicom_uid_name(c("1.2.840.10008.1.2 ", "1.2.840.10008.1.2   "))),
                   rep("Implicit VR Little Endian", 2))
  expect_identical(dicom_uid_name(character()), setNames(character(), character()))
  expect_identical(unname(dicom_uid_name(NA)), NA_character_)
})

test_that("details give type, keyword, retirement and remark", {
  d <- dicom_uid_name(c("1.2.840.10008.1.2.2", "1.2.840.10008.1.2", "1.2.840.10008.1.1", "9.9"), details = TRUE)
  expect_named(d, c("uid", "name", "type", "keyword", "retired", "info"))
  expect_identical(d$type, c("Transfer Syntax", "Transfer Syntax", "SOP Class", NA))
  expect_identical(d$keyword, c("ExplicitVRBigEndian", "ImplicitVRLittleEndian", "Verification", NA))
  expect_identical(d$retired, c(TRUE, FALSE, FALSE, NA))
  expect_identical(d$info[2], "Default Transfer Syntax for DICOM")
  expect_identical(d$uid[4], "9.9")
})

test_that("the UIDs of written files are named", {
  out <- tempfile(fileext = ".dcm")
  dicom_write_image(matrix(1, 2, 2), out)
  v <- dicom_tag_values(out, c("TransferSyntaxUID", "SOPClassUID", "SOPInstanceUID"))
  expect_identical(unname(dicom_uid_name(v)),
                   c("Explicit VR Little Endian", "Secondary Capture Image Storage", NA))
})

test_that("arguments are checked", {
  expect_error(dicom_uid_name(1.2), "`uid`", fixed = TRUE)
  expect_error(dicom_uid_name(list("1.2")), "`uid`", fixed = TRUE)
  expect_error(dicom_uid_name("1.2", details = NA), "`details`", fixed = TRUE)
})
