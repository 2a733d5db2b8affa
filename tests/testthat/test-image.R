# Pixel arrays as R users meet them: the class, its summary, integer output,
# and what the display draws (orientation, windows, inversion, colour, aspect).

# A 16-bit monochrome image from a matrix given as it should look (row 1 on top).
mono_file <- function(m, photometric = "MONOCHROME2", spacing = NULL, centers = NULL, widths = NULL,
                      slope = NULL, intercept = NULL, signed = FALSE, frames = NULL) {
  rows <- nrow(m); cols <- ncol(m)
  n_frames <- if (is.null(frames)) 1 else frames
  values <- as.vector(aperm(array(m, c(rows, cols, n_frames)), c(2, 1, 3)))
  dicom_file(c(
    el(0x0008, 0x0016, "UI", txt("1.2.840.10008.5.1.4.1.1.7", "UI")),
    el(0x0008, 0x0018, "UI", txt("1.2.3.4.5", "UI")),
    el(0x0008, 0x0060, "CS", "CT"),
    el(0x0028, 0x0002, "US", u16(1)),
    el(0x0028, 0x0004, "CS", photometric),
    if (!is.null(frames)) el(0x0028, 0x0008, "IS", as.character(frames)),
    el(0x0028, 0x0010, "US", u16(rows)),
    el(0x0028, 0x0011, "US", u16(cols)),
    if (!is.null(spacing)) el(0x0028, 0x0030, "DS", as.character(spacing)),
    el(0x0028, 0x0100, "US", u16(16)),
    el(0x0028, 0x0101, "US", u16(16)),
    el(0x0028, 0x0102, "US", u16(15)),
    el(0x0028, 0x0103, "US", u16(as.integer(signed))),
    if (!is.null(centers)) el(0x0028, 0x1050, "DS", as.character(centers)),
    if (!is.null(widths)) el(0x0028, 0x1051, "DS", as.character(widths)),
    if (!is.null(intercept)) el(0x0028, 0x1052, "DS", as.character(intercept)),
    if (!is.null(slope)) el(0x0028, 0x1053, "DS", as.character(slope)),
    el(0x7FE0, 0x0010, "OW", if (signed) s16(values) else u16(values))
  ))
}

# Grey level 0..255 of each raster cell, as a matrix shaped like the raster.
grey_levels <- function(r) {
  m <- as.matrix(r)
  matrix(grDevices::col2rgb(m)[1, ], nrow(m), ncol(m))
}

# Grey levels within one step of those wanted (rounding of the window).
expect_levels <- function(r, want, info = NULL) {
  got <- grey_levels(r)
  expect_identical(dim(got), dim(want), info = info)
  expect_lte(max(abs(got - want)), 1)
}

test_that("a pixel array prints as one line, formats the same, and subsets to a plain array", {
  path <- mono_file(matrix(c(0, 10, 20, 30, 40, 50), 2, 3, byrow = TRUE))
  x <- dicom_read_pixels(path)
  expect_s3_class(x, "dicom_pixels")
  line <- format(x)
  expect_length(line, 1L)
  for (part in c("2 x 3", "1 frame", "CT MONOCHROME2", "values 0 to 50", basename(path))) {
    expect_true(grepl(part, line, fixed = TRUE), info = part)
  }
  expect_identical(capture.output(print(x)), line)
  expect_identical(capture.output(x), line)

  sub <- x[1:2, 2:3]
  expect_identical(sub, matrix(c(10, 40, 20, 50), 2, 2))
  expect_null(attributes(x[1, ]))
  expect_identical(attributes(x[, , drop = FALSE]), list(dim = c(2L, 3L)))
  expect_identical(x[], matrix(c(0, 30, 10, 40, 20, 50), 2, 3))
  # Arithmetic keeps the summary, and it tells the new values.
  expect_true(grepl("values -1024 to -974", format(x - 1024), fixed = TRUE))

  rescaled <- dicom_read_pixels(mono_file(matrix(1:4, 2), slope = 2, intercept = -1), rescale = TRUE)
  expect_true(grepl("values 1 to 7 (rescaled)", format(rescaled), fixed = TRUE))
})

test_that("as = \"integer\" returns the same numbers as integers, and refuses what an integer cannot hold", {
  stored16 <- matrix(c(0, 1, 4095, 65535), 2)
  signed16 <- matrix(c(-32768, -1, 0, 32767), 2)
  cases <- list(
    list(name = "unsigned 16", path = mono_file(stored16), rescale = FALSE),
    list(name = "signed 16", path = mono_file(signed16, signed = TRUE), rescale = FALSE),
    list(name = "whole rescale", path = mono_file(stored16, slope = 1, intercept = -1024), rescale = TRUE),
    list(name = "multi-frame", path = mono_file(array(1:12, c(2, 3, 2)), frames = 2), rescale = FALSE),
    list(name = "multi-frame rescaled", path = mono_file(array(1:24, c(2, 3, 4)), frames = 4, slope = 2, intercept = -10),
         rescale = TRUE),
    # Fewer pixels than declared: missing frames read as 0 either way.
    list(name = "short multi-frame", path = dicom_file(c(pixel_module(2, 3, frames = 3), el(0x7FE0, 0x0010, "OW", u16(1:8)))),
         rescale = FALSE)
  )
  for (cs in cases) {
    d <- dicom_read_pixels(cs$path, rescale = cs$rescale)
    i <- dicom_read_pixels(cs$path, rescale = cs$rescale, as = "integer")
    expect_identical(typeof(i), "integer", info = cs$name)
    expect_identical(dim(i), dim(d), info = cs$name)
    expect_equal(as.vector(i), as.vector(d), info = cs$name)
    expect_identical(attributes(i), attributes(d), info = cs$name)
  }

  fractional <- mono_file(stored16, slope = 0.5, intercept = 0)
  expect_error(dicom_read_pixels(fractional, rescale = TRUE, as = "integer"), "`as = \"integer\"` cannot hold", fixed = TRUE)
  # Without rescaling the stored values are whole and fit.
  expect_identical(typeof(dicom_read_pixels(fractional, as = "integer")), "integer")
  # RT doses are scaled by Dose Grid Scaling, not by a slope: caught all the same.
  dose <- dicom_file(c(pixel_module(1, 2, modality = "RTDOSE", extra = el(0x3004, 0x000E, "DS", "0.001")),
                       el(0x7FE0, 0x0010, "OW", u16(c(1000, 1234)))))
  expect_equal(as.vector(dicom_read_pixels(dose, rescale = TRUE)), c(1, 1.234))
  expect_error(dicom_read_pixels(dose, rescale = TRUE, as = "integer"), "not whole numbers")

  words32 <- function(values, signed) {
    dicom_file(c(pixel_module(1, 2, bits = 32, signed = signed), el(0x7FE0, 0x0010, "OW",
                                                                      if (signed) s32(values) else u32(values))))
  }
  expect_identical(as.vector(dicom_read_pixels(words32(c(0, 2^31 - 1), FALSE), as = "integer")), c(0L, .Machine$integer.max))
  expect_error(dicom_read_pixels(words32(c(0, 2^31), FALSE), as = "integer"), "cannot hold values from 0 to 2147483648")
  # -2^31 is R's NA_integer_: it must not turn into a missing value.
  expect_error(dicom_read_pixels(words32(c(-2^31, 5), TRUE), as = "integer"), "cannot hold")
  expect_error(dicom_read_pixels(words32(c(0, 1), FALSE), as = "long"), "`as` must be one of \"double\", \"integer\"")
})

test_that("the raster puts row 1 on top and applies the stored window, any stored window, or one given", {
  m <- matrix(c(0, 100, 200, 300, 400, 500), 2, 3, byrow = TRUE)
  path <- mono_file(m, centers = c(250, 100), widths = c(501, 1))
  x <- dicom_read_pixels(path)
  expect_identical(attr(x, "windows"), cbind(center = c(250, 100), width = c(501, 1)))

  cases <- list(
    # window      expected grey levels (255 = white), laid out as the image
    list(window = 1, want = matrix(c(0, 51, 102, 153, 204, 255), 2, 3, byrow = TRUE)),
    list(window = 2, want = matrix(c(0, 255, 255, 255, 255, 255), 2, 3, byrow = TRUE)),
    list(window = c(100, 201), want = matrix(c(0, 128, 255, 255, 255, 255), 2, 3, byrow = TRUE)),
    list(window = "range", want = matrix(c(0, 51, 102, 153, 204, 255), 2, 3, byrow = TRUE))
  )
  for (cs in cases) {
    expect_levels(as.raster(x, window = cs$window), cs$want, info = paste(cs$window, collapse = ","))
  }
  expect_error(as.raster(x, window = 3), "`window` is 3 but the image stores 2 windows")
  expect_error(as.raster(x, window = c(100, 0)), "`window` width must be positive")
})

test_that("windows apply to modality values, MONOCHROME1 is inverted, and no window means the data range", {
  m <- matrix(c(0, 10, 20, 30), 2, 2, byrow = TRUE)
  # Stored 0..30 with slope 10, intercept -100: modality values -100..200; the window covers them.
  stored <- dicom_read_pixels(mono_file(m, slope = 10, intercept = -100, centers = 50, widths = 301))
  rescaled <- dicom_read_pixels(mono_file(m, slope = 10, intercept = -100, centers = 50, widths = 301), rescale = TRUE)
  expect_identical(as.raster(stored), as.raster(rescaled))
  expect_levels(as.raster(stored), matrix(c(0, 170, 85, 255), 2, 2))

  plain <- matrix(c(0, 170, 85, 255), 2, 2)
  expect_levels(as.raster(dicom_read_pixels(mono_file(m))), plain)
  expect_levels(as.raster(dicom_read_pixels(mono_file(m, photometric = "MONOCHROME1"))), 255 - plain)
  # A plain matrix (no attributes) is shown by its data range.
  expect_levels(quandor:::as.raster.dicom_pixels(m), plain)
})

test_that("RGB frames come out in colour and each frame of a cine can be drawn", {
  cine <- system.file("extdata", "cine_rle.dcm", package = "quandor")
  skip_if(cine == "", "example files not installed")
  x <- dicom_read_pixels(cine)
  expect_identical(dim(x), c(40L, 48L, 3L, 6L))
  for (k in c(1L, 6L)) {
    r <- as.matrix(as.raster(x, frame = k))
    rgb <- grDevices::col2rgb(r[cbind(c(1, 40, 20), c(1, 1, 8 + 6 * k))])
    want <- cbind(c(x[1, 1, , k]), c(x[40, 1, , k]), c(x[20, 8 + 6 * k, , k]))
    expect_equal(unname(rgb), unname(want), info = k)
  }
  expect_error(as.raster(x, frame = 7), "`frame` must lie between 1 and 6")

  # YBR_FULL is converted to RGB for display: grey stays grey, pure chroma turns red and blue.
  ybr <- dicom_file(c(
    el(0x0008, 0x0016, "UI", txt("1.2.840.10008.5.1.4.1.1.7", "UI")),
    el(0x0028, 0x0002, "US", u16(3)), el(0x0028, 0x0004, "CS", "YBR_FULL"), el(0x0028, 0x0006, "US", u16(0)),
    el(0x0028, 0x0010, "US", u16(1)), el(0x0028, 0x0011, "US", u16(3)),
    el(0x0028, 0x0100, "US", u16(8)), el(0x0028, 0x0101, "US", u16(8)), el(0x0028, 0x0102, "US", u16(7)),
    el(0x0028, 0x0103, "US", u16(0)),
    el(0x7FE0, 0x0010, "OB", as.raw(c(128, 128, 128, 76, 85, 255, 29, 255, 107)))
  ))
  shown <- grDevices::col2rgb(as.matrix(as.raster(dicom_read_pixels(ybr)))[1, ])
  expect_lte(max(abs(shown - cbind(c(128, 128, 128), c(255, 0, 0), c(0, 0, 255)))), 2)
  # Users call the generics from outside the package: the methods must be registered.
  outside <- function(code) eval(code, list(x = x), globalenv())
  expect_identical(outside(quote(as.raster(x, frame = 2))), as.raster(x, frame = 2))
  expect_identical(outside(quote(format(x))), format(x))
  expect_identical(with_null_device(outside(quote(image(x, frame = 2)))), x)
  expect_identical(with_null_device(outside(quote(plot(x, frame = 2)))), x)
})

test_that("the display sizes pixels by Pixel Spacing and draws a montage of frames", {
  drawn <- function(...) {
    with_null_device({
      dicom_image(...)
      usr <- graphics::par("usr")
      pin <- graphics::par("pin")
      list(xlim = usr[1:2], ylim = usr[3:4],
           # inches per unit across over inches per unit down
           shape = (pin[1] / diff(usr[1:2])) / (pin[2] / diff(usr[3:4])))
    })
  }
  m <- matrix(1:6, 2, 3)
  # Rows 2 mm apart, columns 0.5 mm: each pixel four times as tall as wide.
  tall <- drawn(mono_file(m, spacing = c(2, 0.5)))
  expect_equal(tall$shape, 1 / 4, tolerance = 1e-6)
  expect_equal(drawn(mono_file(m))$shape, 1, tolerance = 1e-6)

  frames <- mono_file(array(1:30, c(2, 3, 5)), frames = 5)
  montage <- drawn(frames, frame = 0)
  # Five frames in a 3 x 2 grid of 2 x 3 tiles.
  expect_true(montage$xlim[1] <= 0 && montage$xlim[2] >= 9 && montage$ylim[1] <= 0 && montage$ylim[2] >= 4)
  expect_true(isTRUE(all.equal(montage$xlim, c(0, 9))) || isTRUE(all.equal(montage$ylim, c(0, 4))))
  expect_error(with_null_device(dicom_image(dicom_read_pixels(frames), frame = 6)), "`frame` must lie between 1 and 5")
  expect_error(with_null_device(dicom_image(frames, frame = 6)), "Requested frame 6 exceeds NumberOfFrames (5)", fixed = TRUE)
  # A path reads only the frames asked for; the array it returns says so.
  one <- with_null_device(dicom_image(frames, frame = 4))
  expect_identical(attr(one, "frames"), 1L)
  expect_equal(one[, ], matrix(c(19, 20, 21, 22, 23, 24), 2, 3))
  two <- with_null_device(dicom_image(frames, frame = c(5, 2)))
  expect_identical(attr(two, "frames"), 2L)
  expect_equal(two[], array(c(25:30, 7:12), c(2, 3, 2)))
})

test_that("reading pixels allocates the array once: the class and attributes added in R copy nothing", {
  skip_if_not(capabilities("profmem"), "R built without memory profiling")
  path <- mono_file(matrix(0:65535 %% 4096, 256, 256))
  big <- 256 * 256 * 8
  allocations <- function(as) {
    log <- tempfile()
    utils::Rprofmem(log, threshold = 256 * 256 * 4 - 1)
    x <- dicom_read_pixels(path, as = as)
    utils::Rprofmem(NULL)
    # Lines other than allocations (such as "new page") are not sizes.
    sizes <- suppressWarnings(as.numeric(sub(" *:.*", "", readLines(log))))
    list(x = x, sizes = sizes[!is.na(sizes)])
  }
  d <- allocations("double")
  expect_s3_class(d$x, "dicom_pixels")
  expect_identical(sum(d$sizes >= big), 1L)
  # Integers: the doubles read, then the integers kept; nothing else of that size.
  i <- allocations("integer")
  expect_identical(typeof(i$x), "integer")
  expect_identical(length(i$sizes), 2L)

  # All frames of a multi-frame image as integers: never the doubles of all
  # frames at once, only the integers and one frame of doubles at a time.
  path <- mono_file(array(0:(256 * 256 * 4 - 1) %% 4096, c(256, 256, 4)), frames = 4)
  profile <- allocations("integer")
  expect_identical(dim(profile$x), c(256L, 256L, 4L))
  expect_equal(as.vector(profile$x[, , 4]), as.vector(dicom_read_pixels(path, frame = 4)[, ]))
  expect_lt(max(profile$sizes), 256 * 256 * 4 * 8)
})
