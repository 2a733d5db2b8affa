# Series built here slice by slice: slice k of a written series holds the
# values k * 100 + 1, 2, ... so the order a volume comes back in is visible
# in its first voxel.

ds <- function(x) paste(formatC(x, digits = 10, format = "g"), collapse = "\\")
cross3 <- function(a, b) c(a[2] * b[3] - a[3] * b[2], a[3] * b[1] - a[1] * b[3], a[1] * b[2] - a[2] * b[1])

SERIES_UID <- "1.2.826.0.1.3680043.2.1125.77.1"

write_slice <- function(path, k, position, iop = c(1, 0, 0, 0, 1, 0), spacing = c(0.5, 0.8), rows = 3,
                        cols = 4, tags = character()) {
  base <- c(SeriesInstanceUID = SERIES_UID, ImageOrientationPatient = ds(iop), PixelSpacing = ds(spacing),
            InstanceNumber = as.character(k), SOPInstanceUID = paste0("1.2.826.0.1.3680043.2.1125.77.2.", k))
  if (!is.null(position)) base["ImagePositionPatient"] <- ds(position)
  base[names(tags)] <- tags
  dicom_write_image(matrix(k * 100 + seq_len(rows * cols), rows, cols), path, tags = base)
  path
}

# One file per row of `positions`; file k is slice k (k = 1, 2, ...).
write_series <- function(positions, ..., tags = NULL) {
  dir <- tempfile("series")
  dir.create(dir)
  vapply(seq_len(nrow(positions)), function(k) {
    write_slice(file.path(dir, sprintf("f%02d.dcm", k)), k, positions[k, ], ...,
                tags = if (is.null(tags)) character() else tags[[k]])
  }, "")
}

axial_positions <- function(z, x = 0, y = 0) cbind(x, y, z)

test_that("stacks of any orientation come back in order along the normal with their geometry", {
  cases <- list(
    axial = c(1, 0, 0, 0, 1, 0),
    sagittal = c(0, 1, 0, 0, 0, -1),
    coronal = c(1, 0, 0, 0, 0, -1),
    oblique = c(0.6, 0.8, 0, -0.48, 0.36, 0.8)
  )
  orders <- list(shuffled = c(3, 1, 4, 2), reversed = c(4, 3, 2, 1))
  origin <- c(-12.5, 30, 7.25)
  dz <- 2.5
  for (name in names(cases)) for (order_name in names(orders)) {
    iop <- cases[[name]]
    X <- iop[1:3]
    Y <- iop[4:6]
    n <- cross3(X, Y)
    slot <- orders[[order_name]]  # file k lies at position slot[k] along the normal
    positions <- t(vapply(slot, function(m) origin + (m - 1) * dz * n, numeric(3)))
    files <- write_series(positions, iop = iop)
    vol <- dicom_read_volume(sample(files))
    info <- paste(name, order_name)
    expect_equal(dim(vol), c(3L, 4L, 4L), info = info)
    expect_equal(vol[1, 1, ], 100 * match(1:4, slot) + 1, info = info)
    expect_equal(attr(vol, "spacing"), c(0.5, 0.8, dz), info = info)
    expect_equal(attr(vol, "origin"), origin, info = info)
    expect_equal(attr(vol, "direction"), cbind(Y, X, n), ignore_attr = TRUE, info = info)
    # Voxel [2, 3, 4] by hand: two rows down the column cosine, three columns
    # along the row cosine, three slices along the normal.
    by_hand <- origin + 1 * 0.5 * Y + 2 * 0.8 * X + 3 * dz * n
    expect_equal(as.vector(attr(vol, "affine") %*% c(1, 2, 3, 1)), c(by_hand, 1), info = info)
    expect_equal(attr(vol, "slice_positions")[4, ], by_hand - 1 * 0.5 * Y - 2 * 0.8 * X, info = info)
    expect_equal(attr(vol, "files"), files[match(1:4, slot)], info = info)
    expect_equal(attr(vol, "tilt"), 0, info = info)
  }
})

test_that("rescale applies each slice's own slope and intercept", {
  files <- write_series(axial_positions(c(0, 3, 6)), tags = list(
    c(RescaleSlope = "1", RescaleIntercept = "-1024"),
    c(RescaleSlope = "2", RescaleIntercept = "0"),
    c(RescaleSlope = "0.5", RescaleIntercept = "10")))
  raw <- dicom_read_volume(files, rescale = FALSE)
  hu <- dicom_read_volume(files)
  expect_equal(hu[, , 1], raw[, , 1] - 1024, ignore_attr = TRUE)
  expect_equal(hu[, , 2], raw[, , 2] * 2, ignore_attr = TRUE)
  expect_equal(hu[, , 3], raw[, , 3] * 0.5 + 10, ignore_attr = TRUE)
  expect_equal(attr(hu, "rescale_slope"), c(1, 2, 0.5))
  expect_false(attr(raw, "rescaled"))
})

test_that("files that do not form one stack are refused, naming the first that differs", {
  cases <- list(
    series = list(tags = c(SeriesInstanceUID = "1.2.826.0.1.3680043.2.1125.77.9"), message = "different series: .*%s"),
    orientation = list(tags = c(ImageOrientationPatient = "0\\1\\0\\0\\0\\-1"),
                       message = "image orientation: .*%s has 0.1.0.0.0.-1"),
    spacing = list(tags = c(PixelSpacing = "0.6\\0.8"), message = "pixel spacing: .*%s"),
    localizer = list(tags = c(ImageType = "ORIGINAL\\PRIMARY\\LOCALIZER"), message = "Localizer images.*%s"),
    size = list(rows = 5, message = "image size: .*%s is 5 x 4")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    files <- write_series(axial_positions(c(0, 2, 4, 6)))
    odd <- files[3]
    write_slice(odd, 3, c(0, 0, 4), rows = if (is.null(case$rows)) 3 else case$rows,
                tags = if (is.null(case$tags)) character() else case$tags)
    expect_error(dicom_read_volume(files), sprintf(case$message, basename(odd)), info = name)
  }
  # A colour image is no slice of a volume.
  rgb <- write_bytes(dicom_bytes(c(pixel_module(2, 2, bits = 8, spp = 3, planar = 0),
                                   el(0x7FE0, 0x0010, "OB", as.raw(1:12)))))
  expect_error(dicom_read_volume(rgb), "Colour images")
  # A tiny file declaring a 20000 x 20000 image is refused before the volume is allocated.
  huge <- dicom_file(image_dataset(rows = 20000, cols = 20000, pixels = 1:4))
  expect_error(dicom_read_volume(huge), "far more pixel data than their files hold")
  expect_error(dicom_to_nifti(huge, tempfile(fileext = ".nii")), "far more pixel data")
})

test_that("uneven, missing and duplicate slices and gantry tilt are reported and shown truthfully", {
  expect_warning(vol <- dicom_read_volume(write_series(axial_positions(c(0, 2, 4, 6.5, 8.5)))),
                 "Uneven slice spacing: 1 gap.*median spacing of 2 mm.*slice 3 .*slice 4 .*: 2.5 mm")
  expect_equal(attr(vol, "spacing")[3], 2)
  expect_equal(attr(vol, "slice_positions")[, 3], c(0, 2, 4, 6.5, 8.5))

  expect_warning(vol <- dicom_read_volume(write_series(axial_positions(c(0, 2, 4, 10, 12)))),
                 "Missing slices: about 2 slice")
  expect_equal(dim(vol)[3], 5L)

  files <- write_series(axial_positions(c(0, 2, 2, 4)))
  expect_warning(vol <- dicom_read_volume(files), "Duplicate slice positions: 1 image.*f02.dcm and .*f03.dcm")
  expect_equal(vol[1, 1, ], c(101, 201, 401))

  files <- write_series(axial_positions(c(0, 2, 4)))
  expect_warning(vol <- dicom_read_volume(files[c(1, 2, 2, 3)]), "more than once.*f02.dcm")
  expect_equal(vol[1, 1, ], c(101, 201, 301))

  # Tilted stack: each slice 2 mm further along z and 0.5 mm further along y.
  files <- write_series(axial_positions(c(0, 2, 4, 6), y = c(0, 0.5, 1, 1.5)))
  expect_warning(vol <- dicom_read_volume(rev(files)), "Gantry tilt of 14.04 degrees")
  expect_equal(attr(vol, "tilt"), atan(0.25) * 180 / pi)
  expect_equal(attr(vol, "affine")[1:3, 3], c(0, 0.5, 2))
  expect_equal(attr(vol, "spacing")[3], 2)
  # The sheared grid puts the last slice where the file says it is.
  expect_equal(as.vector(attr(vol, "affine") %*% c(0, 0, 3, 1))[1:3], c(0, 1.5, 6))

  files <- write_series(axial_positions(c(0, 0, 0)))
  for (k in 1:3) write_slice(files[k], 4 - k, NULL, tags = c(SliceThickness = "3"))
  expect_warning(vol <- dicom_read_volume(files), "no position of their own.*3 mm apart.*Slice Thickness")
  expect_equal(vol[1, 1, ], c(101, 201, 301))
})

test_that("several images per position make a 4-D volume ordered in time", {
  z <- c(0, 4, 8)
  positions <- axial_positions(rep(z, 2))
  tags <- lapply(1:6, function(k) c(TemporalPositionIdentifier = as.character((k - 1) %/% 3 + 1)))
  files <- write_series(positions, tags = tags)
  vol <- dicom_read_volume(rev(files))
  expect_equal(dim(vol), c(3L, 4L, 3L, 2L))
  expect_equal(vol[1, 1, , 1], c(101, 201, 301))
  expect_equal(vol[1, 1, , 2], c(401, 501, 601))
  expect_equal(attr(vol, "spacing")[3], 4)
})

# An enhanced multi-frame image: orientation and pixel spacing in the shared
# functional groups, each frame's position and rescale in its own.
enhanced_file <- function(z, slopes, intercepts, rows = 2, cols = 3, frames = length(z)) {
  ds_el <- function(element_group, element, value) el(element_group, element, "DS", value)
  shared <- sq(0x5200, 0x9229, list(item(
    sq(0x0020, 0x9116, list(item(ds_el(0x0020, 0x0037, "0\\1\\0\\0\\0\\-1")))),
    sq(0x0028, 0x9110, list(item(ds_el(0x0018, 0x0050, "1.5"), ds_el(0x0028, 0x0030, "0.7\\0.9"))))
  )))
  frame_items <- lapply(seq_along(z), function(f) item(
    sq(0x0020, 0x9113, list(item(ds_el(0x0020, 0x0032, ds(c(z[f], -5, 12)))))),
    sq(0x0028, 0x9145, list(item(ds_el(0x0028, 0x1052, ds(intercepts[f])), ds_el(0x0028, 0x1053, ds(slopes[f])))))
  ))
  per_frame <- sq(0x5200, 0x9230, frame_items, undefined = TRUE)
  pixels <- unlist(lapply(seq_along(z), function(f) u16(f * 100 + seq_len(rows * cols))))
  # Row-major in the file: value f*100 + (r - 1) * cols + c.
  write_bytes(dicom_bytes(c(
    pixel_module(rows, cols, frames = frames, modality = "MR", sop_class = "1.2.840.10008.5.1.4.1.1.4.1",
                 extra = c(shared, per_frame)),
    el(0x7FE0, 0x0010, "OW", pixels))))
}

test_that("an enhanced multi-frame image is read from its functional groups", {
  # Sagittal frames (normal -x) stored in a shuffled order along x.
  x <- c(-3, 3, 0, -6)
  f <- enhanced_file(x, slopes = c(1, 2, 1, 0.5), intercepts = c(0, 10, -5, 0))
  vol <- dicom_read_volume(f)
  expect_equal(dim(vol), c(2L, 3L, 4L))
  along <- order(-x)  # frames in increasing order along the normal (-x)
  expect_equal(attr(vol, "frames"), along)
  first_voxel <- (along * 100 + 1) * c(1, 2, 1, 0.5)[along] + c(0, 10, -5, 0)[along]
  expect_equal(vol[1, 1, ], first_voxel)
  expect_equal(attr(vol, "spacing"), c(0.7, 0.9, 3))
  expect_equal(attr(vol, "origin"), c(3, -5, 12))
  # Voxel [2, 3, 2]: one row down (-z), two columns along +y, one slice along -x.
  expect_equal(as.vector(attr(vol, "affine") %*% c(1, 2, 1, 1))[1:3], c(3 - 3, -5 + 2 * 0.9, 12 - 0.7))
  expect_equal(dicom_read_volume(f, rescale = FALSE)[2, 3, 1], along[1] * 100 + 6)

  # Frames stored in volume order (read straight into the result) get their own rescale too.
  ordered <- enhanced_file(c(6, 3, 0, -3), slopes = c(1, 2, 1, 0.5), intercepts = c(0, 10, -5, 0))
  in_order <- dicom_read_volume(ordered)
  expect_equal(attr(in_order, "frames"), 1:4)
  expect_equal(in_order[1, 1, ], (1:4 * 100 + 1) * c(1, 2, 1, 0.5) + c(0, 10, -5, 0))

  # Per-frame groups that do not match the frame count are refused.
  broken <- enhanced_file(x, slopes = rep(1, 4), intercepts = rep(0, 4), frames = 3)
  expect_error(dicom_read_volume(broken), "describe 4 frames, but the image has 3")
})

nifti_header <- function(path) {
  con <- if (grepl("gz$", path)) gzfile(path, "rb") else file(path, "rb")
  on.exit(close(con))
  bytes <- readBin(con, "raw", 1e7)
  int16 <- function(at, n = 1) readBin(bytes[at + seq_len(2 * n)], "integer", n, size = 2, endian = "little")
  int32 <- function(at) readBin(bytes[at + 1:4], "integer", 1, size = 4, endian = "little")
  f32 <- function(at, n = 1) readBin(bytes[at + seq_len(4 * n)], "double", n, size = 4, endian = "little")
  list(sizeof_hdr = int32(0), dim = int16(40, 8), datatype = int16(70), bitpix = int16(72),
       pixdim = f32(76, 8), vox_offset = f32(108), scl = f32(112, 2), xyzt_units = as.integer(bytes[124]),
       codes = int16(252, 2), quatern = f32(256, 3), qoffset = f32(268, 3),
       srow = matrix(f32(280, 12), 3, byrow = TRUE), magic = bytes[345:348], bytes = bytes)
}

test_that("NIfTI files carry the volume, its voxel type and both affines in RAS", {
  files <- write_series(axial_positions(c(4, 1.5, -1, -3.5), x = 2, y = -3),
                        iop = c(0.6, 0.8, 0, -0.8, 0.6, 0), spacing = c(0.7, 1.3),
                        tags = rep(list(c(RescaleSlope = "2", RescaleIntercept = "-50")), 4))
  vol <- dicom_read_volume(files, rescale = FALSE)
  out <- dicom_to_nifti(files, tempfile(fileext = ".nii"))
  h <- nifti_header(out)
  expect_equal(h$sizeof_hdr, 348L)
  expect_equal(h$dim, c(3L, 3L, 4L, 4L, 1L, 1L, 1L, 1L))
  expect_equal(c(h$datatype, h$bitpix), c(4L, 16L))
  expect_equal(h$vox_offset, 352)
  expect_equal(h$scl, c(2, -50))
  expect_equal(h$pixdim[2:4], c(0.7, 1.3, 2.5), tolerance = 1e-6)
  expect_equal(h$codes, c(1L, 1L))
  expect_equal(h$xyzt_units, 10L)
  expect_equal(h$magic, as.raw(c(0x6e, 0x2b, 0x31, 0)))
  lps_to_ras <- diag(c(-1, -1, 1))
  expect_equal(h$srow, (lps_to_ras %*% attr(vol, "affine")[1:3, ]), tolerance = 1e-6, ignore_attr = TRUE)
  expect_equal(h$qoffset, c(-2, 3, -3.5), tolerance = 1e-6)
  # The quaternion gives back the rotation part of the sform.
  q <- h$quatern
  a <- sqrt(max(0, 1 - sum(q^2)))
  b <- q[1]; c <- q[2]; d <- q[3]
  R <- matrix(c(a^2 + b^2 - c^2 - d^2, 2 * (b * c + a * d), 2 * (b * d - a * c),
                2 * (b * c - a * d), a^2 + c^2 - b^2 - d^2, 2 * (c * d + a * b),
                2 * (b * d + a * c), 2 * (c * d - a * b), a^2 + d^2 - c^2 - b^2), 3)
  R[, 3] <- R[, 3] * h$pixdim[1]
  expect_equal(R %*% diag(h$pixdim[2:4]), h$srow[, 1:3], tolerance = 1e-5)
  data <- readBin(h$bytes[353:length(h$bytes)], "integer", 48, size = 2, endian = "little")
  expect_equal(data, as.vector(vol))

  gz <- dicom_to_nifti(files, tempfile(), compress = TRUE)
  expect_match(gz, "\\.nii\\.gz$")
  expect_identical(nifti_header(gz)$bytes, h$bytes)
  expect_error(dicom_to_nifti(files, tempfile(fileext = ".nii.gz"), compress = FALSE), "`compress` is FALSE")

  # A sheared grid has no qform; images without positions have neither transform.
  tilted <- write_series(axial_positions(c(0, 2, 4), y = c(0, 0.5, 1)))
  expect_warning(out <- dicom_to_nifti(tilted, tempfile(fileext = ".nii")), "Gantry tilt")
  h <- nifti_header(out)
  expect_equal(h$codes, c(0L, 1L))
  expect_equal(h$srow[, 3], c(0, -0.5, 2), tolerance = 1e-6)
  unplaced <- write_series(axial_positions(c(0, 1)))
  for (k in 1:2) write_slice(unplaced[k], k, NULL)
  expect_warning(out <- dicom_to_nifti(unplaced, tempfile(fileext = ".nii")), "no position of their own")
  expect_equal(nifti_header(out)$codes, c(0L, 0L))
})

test_that("the voxel type follows the data", {
  cases <- list(
    int16_scaled = list(values = -3, tags = c(RescaleSlope = "1", RescaleIntercept = "0"), type = "int16",
                        scl = c(1, 0)),
    uint16 = list(values = 40000, tags = c(RescaleSlope = "1", RescaleIntercept = "-1024"), type = "uint16",
                  scl = c(1, -1024)),
    float32 = list(values = 7, slopes = c("0.25", "0.5"), type = "float32", scl = c(1, 0)),
    rescaled_int = list(values = 7, slopes = c("1", "3"), type = "int16", scl = c(1, 0))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    dir <- tempfile()
    dir.create(dir)
    files <- vapply(1:2, function(k) {
      tags <- c(SeriesInstanceUID = SERIES_UID, ImagePositionPatient = ds(c(0, 0, k)),
                ImageOrientationPatient = "1\\0\\0\\0\\1\\0", PixelSpacing = "1\\1")
      if (!is.null(case$tags)) tags <- c(tags, case$tags)
      if (!is.null(case$slopes)) tags <- c(tags, RescaleSlope = case$slopes[k])
      f <- file.path(dir, paste0(k, ".dcm"))
      dicom_write_image(matrix(c(case$values, 1:3), 2, 2), f, tags = tags)
      f
    }, "")
    out <- dicom_to_nifti(files, file.path(dir, "v.nii"))
    expect_equal(attr(out, "datatype"), case$type, info = name)
    h <- nifti_header(out)
    expect_equal(h$scl, case$scl, info = name)
    expected <- dicom_read_volume(files)
    size <- if (case$type %in% c("int16", "uint16")) 2 else 4
    body <- h$bytes[353:length(h$bytes)]
    stored <- if (case$type == "float32") {
      readBin(body, "double", 8, size = 4, endian = "little")
    } else {
      readBin(body, "integer", 8, size = size, signed = case$type == "int16", endian = "little")
    }
    expect_equal(stored * h$scl[1] + h$scl[2], as.vector(expected), info = name)
  }
})

test_that("a sidecar lists the acquisition parameters in the usual units", {
  skip_if_not_installed("jsonlite")
  files <- write_series(axial_positions(c(0, 5)), tags = rep(list(c(
    Modality = "MR", Manufacturer = "Acme", SeriesDescription = "T1 \"mprage\"", RepetitionTime = "2300",
    EchoTime = "2.98", FlipAngle = "9", MagneticFieldStrength = "3", ImageType = "ORIGINAL\\PRIMARY\\M",
    AcquisitionTime = "101502.5")), 2))
  out <- dicom_to_nifti(files, tempfile(fileext = ".nii"), sidecar = TRUE)
  expect_equal(attr(out, "sidecar"), sub("nii$", "json", out), ignore_attr = TRUE)
  side <- jsonlite::fromJSON(attr(out, "sidecar"))
  expect_equal(side[c("Modality", "Manufacturer", "SeriesDescription", "RepetitionTime", "EchoTime", "FlipAngle",
                      "MagneticFieldStrength", "AcquisitionTime")],
               list(Modality = "MR", Manufacturer = "Acme", SeriesDescription = "T1 \"mprage\"",
                    RepetitionTime = 2.3, EchoTime = 0.00298, FlipAngle = 9, MagneticFieldStrength = 3,
                    AcquisitionTime = "10:15:02.500000"))
  expect_equal(side$ImageType, c("ORIGINAL", "PRIMARY", "M"))
})

test_that("nibabel reads the written files with the same affine and data", {
  python <- "/usr/bin/python3"
  skip_if_not(file.exists(python) && system2(python, c("-c", shQuote("import nibabel")),
                                              stdout = FALSE, stderr = FALSE) == 0, "nibabel is not available")
  iop <- c(0.6, 0.8, 0, -0.48, 0.36, 0.8)
  n <- cross3(iop[1:3], iop[4:6])
  positions <- t(vapply(c(2, 0, 1), function(m) c(10, -20, 5) + m * 1.75 * n, numeric(3)))
  files <- write_series(positions, iop = iop, spacing = c(0.9, 1.1), tags = rep(list(c(RescaleSlope = "3",
                        RescaleIntercept = "-7")), 3))
  vol <- dicom_read_volume(files)
  for (ext in c(".nii", ".nii.gz")) {
    out <- dicom_to_nifti(files, tempfile(fileext = ext))
    script <- sprintf(paste(
      "import nibabel as nib, numpy as np",
      "i = nib.load('%s')",
      "np.savetxt('%s', i.affine)",
      "np.savetxt('%s', np.asarray(i.get_fdata()).ravel(order='F'))", sep = "\n"),
      out, paste0(out, ".affine"), paste0(out, ".data"))
    expect_equal(system2(python, c("-c", shQuote(script))), 0L)
    affine <- as.matrix(read.table(paste0(out, ".affine")))
    expect_equal(affine, diag(c(-1, -1, 1, 1)) %*% attr(vol, "affine"), tolerance = 1e-5, ignore_attr = TRUE)
    expect_equal(scan(paste0(out, ".data"), quiet = TRUE), as.vector(vol), info = ext)
  }
})

test_that("arguments are checked before any file is read", {
  expect_error(dicom_read_volume(character()), "`files` must name at least one file")
  expect_error(dicom_read_volume(NA_character_), "`files`")
  expect_error(dicom_read_volume(data.frame(path = "a")), "`file` column")
  expect_error(dicom_read_volume("x.dcm", rescale = NA), "`rescale`")
  expect_error(dicom_to_nifti("x.dcm", 1), "`output`")
  expect_error(dicom_to_nifti("x.dcm", "x.nii", compress = "yes"), "`compress`")
  files <- write_series(axial_positions(c(0, 1)))
  vol <- dicom_read_volume(data.frame(file = files, stringsAsFactors = FALSE))
  expect_equal(dim(vol), c(3L, 4L, 2L))
})

test_that("a failed NIfTI write leaves an existing file untouched", {
  files <- write_series(axial_positions(c(0, 1)))
  expect_error(dicom_to_nifti(files, file.path(tempfile(), "missing", "x.nii")),
               "Cannot open output path for writing NIfTI")
  out <- tempfile(fileext = ".nii")
  writeLines("old", out)
  broken <- c(files, tempfile())
  expect_error(dicom_to_nifti(broken, out))
  expect_equal(readLines(out), "old")
})

test_that("RLE files and a single thread give the same volume", {
  files <- write_series(axial_positions(c(6, 0, 3, 9, 12)))
  packed <- vapply(files, function(f) {
    out <- tempfile(fileext = ".dcm")
    dicom_compress(f, out)
    out
  }, "", USE.NAMES = FALSE)
  expect_equal(dicom_tag_values(packed[1], "TransferSyntaxUID")[[1]], "1.2.840.10008.1.2.5")
  vol <- dicom_read_volume(files)
  expect_equal(as.vector(dicom_read_volume(packed)), as.vector(vol))
  serial <- withr::with_options(list(quandor.threads = 1L), dicom_read_volume(files))
  expect_identical(serial, vol)
})

test_that("a slice whose file ends early is read with zeros and reported", {
  files <- write_series(axial_positions(c(0, 1, 2)))
  bytes <- readBin(files[2], "raw", file.size(files[2]))
  writeBin(bytes[seq_len(length(bytes) - 6)], files[2])  # the last three pixels are gone
  expect_warning(vol <- dicom_read_volume(files), "1 DICOM file read only in part.*f02.dcm")
  expect_equal(attr(vol, "incomplete")$file, files[2])
  expected <- matrix(200 + 1:12, 3, 4)
  expected[3, 2:4] <- 0  # the file holds rows one after another
  expect_equal(vol[, , 2], expected, ignore_attr = TRUE)
  expect_warning(dicom_to_nifti(files, tempfile(fileext = ".nii")), "read only in part")
})

test_that("a volume shows in any anatomical plane, turned as radiologists view it, with its spacing", {
  # For each plane: the patient axis that must stay constant, the one that
  # grows down the screen (sign), and the one that grows across it.
  planes <- list(
    axial = list(fixed = 3, down = c(2, 1), across = c(1, 1)),
    coronal = list(fixed = 2, down = c(3, -1), across = c(1, 1)),
    sagittal = list(fixed = 1, down = c(3, -1), across = c(2, 1))
  )
  stacks <- list(
    axial = c(1, 0, 0, 0, 1, 0),
    sagittal = c(0, 1, 0, 0, 0, -1),
    coronal = c(1, 0, 0, 0, 0, -1),
    axial_flipped = c(-1, 0, 0, 0, -1, 0)
  )
  dz <- 2.5
  for (stack in names(stacks)) {
    iop <- stacks[[stack]]
    n <- cross3(iop[1:3], iop[4:6])
    files <- write_series(t(vapply(1:5, function(m) c(4, -3, 9) + (m - 1) * dz * n, numeric(3))), iop = iop)
    vol <- dicom_read_volume(files)
    # The patient coordinates of every voxel, as arrays shaped like the volume.
    idx <- arrayInd(seq_along(vol), dim(vol))
    pos <- attr(vol, "affine") %*% rbind(t(idx - 1), 1)
    coord <- lapply(1:3, function(axis) { a <- vol; a[] <- pos[axis, ]; a })
    for (plane in names(planes)) {
      p <- planes[[plane]]
      info <- paste(stack, plane)
      axis_cut <- which.max(abs(attr(vol, "direction")[p$fixed, ]))
      for (s in c(1L, dim(vol)[axis_cut])) {
        view <- lapply(coord, dicom_volume_slice, plane = plane, slice = s)
        expect_equal(attr(view[[1]], "slice"), s, info = info)
        expect_equal(diff(range(view[[p$fixed]])), 0, info = info)
        down <- view[[p$down[1]]]
        across <- view[[p$across[1]]]
        # Rows step by the first pixel spacing, columns by the second.
        expect_true(all(abs(diff(down) - p$down[2] * attr(down, "pixel_spacing")[1]) < 1e-9), info = info)
        expect_true(all(abs(t(diff(t(across))) - p$across[2] * attr(across, "pixel_spacing")[2]) < 1e-9), info = info)
        expect_true(all(abs(diff(across)) < 1e-9) && all(abs(t(diff(t(down)))) < 1e-9), info = info)
      }
      # The voxel values follow the same cut.
      v <- dicom_volume_slice(vol, plane)
      at <- vapply(1:3, function(axis) as.vector(dicom_volume_slice(coord[[axis]], plane)), numeric(length(v)))
      hit <- apply(at, 1, function(q) which(colSums(abs(pos[1:3, ] - q)) < 1e-6))
      expect_equal(as.vector(v), as.vector(vol)[hit], info = info)
    }
  }

  # Drawn: 2.5 mm slices against 0.8 mm columns make each coronal pixel of
  # the axial stack 2.5 / 0.8 times as tall as it is wide.
  files <- write_series(axial_positions(dz * 0:4), rows = 3, cols = 4)
  vol <- dicom_read_volume(files)
  shape <- with_null_device({
    shown <- dicom_image(vol, plane = "coronal", slice = 2, window = "range")
    usr <- graphics::par("usr")
    pin <- graphics::par("pin")
    list(dim = dim(shown), shape = (pin[1] / diff(usr[1:2])) / (pin[2] / diff(usr[3:4])))
  })
  expect_equal(shape$dim, c(5L, 4L))
  expect_equal(shape$shape, 0.8 / 2.5, tolerance = 1e-6)
  expect_equal(with_null_device(dim(dicom_image(vol, plane = "sagittal", slice = c(1, 4)))), c(5L, 3L, 2L))

  expect_error(dicom_volume_slice(vol, "coronal", slice = 4), "between 1 and 3 for the coronal plane")
  expect_error(dicom_volume_slice(vol, "oblique"), "`plane` must be one of")
  expect_error(dicom_volume_slice(vol[, , 1], "axial"), "3 or 4 dimensions")
  expect_error(with_null_device(dicom_image(vol, slice = 2)), "`slice` needs `plane`")
  expect_error(dicom_image(files[1], plane = "axial"), "not a file path")
  # In a 4-D series `frame` picks the volume shown in a plane; 0 names none.
  series <- array(seq_len(5 * 4 * 3 * 2), c(5, 4, 3, 2))
  expect_error(with_null_device(dicom_image(series, plane = "axial", frame = 0)), "`frame` must be a single whole number")
})
