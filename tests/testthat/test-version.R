# The library keeps its version and the identity it writes in one place; the
# package's DESCRIPTION must agree with it.
test_that("the library's version is the package's version, and files written carry it", {
  version <- as.character(utils::packageVersion("quandor"))
  expect_identical(dicom_version()[[1]], version)

  out <- tempfile(fileext = ".dcm")
  on.exit(unlink(out))
  dicom_write_image(matrix(0:5, 2, 3), out)
  id <- unname(dicom_tag_values(out, c("ImplementationClassUID", "ImplementationVersionName")))
  expect_true(endsWith(id[[1]], paste0(".0.", version)))
  expect_identical(id[[2]], paste0("QUANDOR_", gsub(".", "", version, fixed = TRUE)))
})
