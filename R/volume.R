#' Read a series of DICOM images as a volume
#'
#' Reads the images of one series as a single 3-D array (or 4-D when the
#' series holds several images at each position, such as time points or
#' echoes) together with its geometry: where each voxel lies in the patient.
#'
#' Slices are put in anatomical order by their Image Position (Patient)
#' projected on the slice normal (the cross product of the two direction
#' cosines of Image Orientation (Patient)), never by file name or Instance
#' Number. The slice spacing is the median distance between neighbouring slice
#' positions, not Slice Thickness. Images at the same position are ordered by
#' time point, echo, trigger time, acquisition time, then Instance Number.
#' A multi-frame image (enhanced CT or MR) is read as one volume from the
#' positions, orientations, pixel spacing and rescale values of its per-frame
#' functional groups, falling back to the shared functional groups and then
#' the top level.
#'
#' Files are checked before any pixel is read. Files from different series,
#' with different orientations, sizes or pixel spacing, colour images, and
#' localizer images mixed into the series give an error that names the first
#' file that differs and why. Uneven slice spacing (a gap that differs from
#' the median by more than 1%), missing slices, duplicate positions, the same
#' image given twice, images without positions and gantry tilt give a warning
#' that says what and where, and the attributes stay truthful: the real
#' position of every slice is in `slice_positions`, and for a tilted stack the
#' affine describes the sheared grid. Headers and pixels are read on all
#' cores; `options(quandor.threads = n)` sets another number of threads.
#'
#' @param files Character vector of the series' file paths (`~` is expanded),
#'   in any order; or a data frame with a `file` column (such as a table of
#'   files), whose rows are used.
#' @param rescale If `TRUE` (the default), each slice's values are returned as
#'   `value * RescaleSlope + RescaleIntercept` with that slice's own slope and
#'   intercept (Hounsfield units for CT); if `FALSE`, the stored values.
#' @return A double array `rows x columns x slices` (or `rows x columns x
#'   slices x volumes`), where `x[i, j, k]` is row `i`, column `j` of the
#'   `k`-th slice along the normal. Attributes:
#'   * `spacing`: row spacing, column spacing and slice spacing in mm;
#'   * `origin`: the patient position (mm) of voxel `[1, 1, 1]`;
#'   * `direction`: 3 x 3 matrix whose columns are the unit directions in
#'     which the row, column and slice indices grow;
#'   * `affine`: 4 x 4 matrix taking 0-based voxel indices to patient
#'     coordinates in DICOM's LPS convention (x to the patient's left, y to the
#'     back, z to the head): `affine %*% c(i - 1, j - 1, k - 1, 1)` is the
#'     position of `x[i, j, k]`. For an untilted stack it equals
#'     `direction %*% diag(spacing)` plus `origin`;
#'   * `tilt`: gantry tilt in degrees (0 for an ordinary stack); when it is not
#'     0, the third column of `affine` is the sheared step from slice to slice,
#'     while `direction` and `spacing` describe the slice planes;
#'   * `slice_positions`: one row per slice (in the array's order, location
#'     fastest) with its Image Position (Patient);
#'   * `files` and `frames`: the file and frame each slice came from;
#'   * `warnings`: the texts of the warnings given;
#'   * `incomplete`, only when some file's bytes ended early (its missing
#'     pixels read as 0, with a warning): a data frame of those files, the
#'     byte where reading stopped and why;
#'   * the usual pixel attributes: `rows`, `columns`, `modality`,
#'     `photometric`, `bits_allocated`, `bits_stored`, `pixel_representation`,
#'     `rescaled`, `rescale_slope` and `rescale_intercept` (one per slice),
#'     `window_center`, `window_width`, `pixel_spacing`, `slice_thickness`.
#' @seealso [dicom_to_nifti()] writes the volume as a NIfTI file;
#'   [dicom_read_pixels()] reads one image.
#' @export
#' @examples
#' # A small axial series of four slices, 2.5 mm apart, written in shuffled order.
#' dir <- file.path(tempdir(), "volume-example")
#' dir.create(dir, showWarnings = FALSE)
#' files <- character()
#' for (k in c(3, 1, 4, 2)) {
#'   f <- file.path(dir, sprintf("slice%d.dcm", k))
#'   dicom_write_image(matrix(k * 100 + 1:12, 3, 4), f, tags = c(
#'     SeriesInstanceUID = "1.2.826.0.1.3680043.2.1125.99.1",
#'     ImagePositionPatient = sprintf("-10\\-20\\%g", 2.5 * k),
#'     ImageOrientationPatient = "1\\0\\0\\0\\1\\0",
#'     PixelSpacing = "0.5\\0.8", InstanceNumber = k))
#'   files <- c(files, f)
#' }
#' vol <- dicom_read_volume(files)
#' dim(vol)
#' vol[1, 1, ]
#' attr(vol, "spacing")
#' attr(vol, "affine") %*% c(2, 3, 1, 1)  # patient position of vol[3, 4, 2]
dicom_read_volume <- function(files, rescale = TRUE) {
  files <- volume_files(files)
  check_flag(rescale)
  out <- .Call(`_quandor_cpp_read_volume`, files, rescale, volume_threads())
  for (w in attr(out, "warnings")) warning(w, call. = FALSE)
  stopped <- attr(out, "incomplete", exact = TRUE)
  if (!is.null(stopped)) attr(out, "incomplete") <- report_incomplete_volume(stopped)
  out
}

#' Convert a DICOM series to a NIfTI file
#'
#' Reads the series as [dicom_read_volume()] does (same ordering, checks and
#' warnings) and writes it as a NIfTI-1 single file, uncompressed (`.nii`) or
#' gzip-compressed (`.nii.gz`), for the neuroimaging tools that read NIfTI.
#'
#' The voxel type is chosen from the data: when every slice shares one
#' rescale slope and intercept and the stored values are integers, they are
#' written as they are (`int16`, or `uint16` when they need it, or `int32` for
#' wider integers) with the slope and intercept in `scl_slope`/`scl_inter`,
#' which keeps them exact; otherwise the rescaled values are written, as
#' integers when they all are and fit, else as `float32`. Voxel sizes go into
#' `pixdim`; the geometry goes into both the qform and the sform, converted
#' from DICOM's LPS patient coordinates to NIfTI's RAS+ (both with code 1,
#' scanner coordinates). A tilted stack's sheared grid cannot be written as a
#' qform, so only its sform is set; images without positions get neither
#' (codes 0). The array axes are written as [dicom_read_volume()] returns
#' them: the first NIfTI axis runs down the image rows.
#'
#' Gzip compression runs on all cores and yields one ordinary gzip stream.
#' Files are written under a temporary name beside the output and renamed once
#' complete, so a failed write leaves any existing file untouched.
#'
#' @param files As in [dicom_read_volume()].
#' @param output Path of the NIfTI file (`~` is expanded). Without a `.nii` or
#'   `.nii.gz` ending, the ending that `compress` asks for is added; with
#'   `compress = TRUE` a name ending in `.nii` gets `.gz` added.
#' @param compress `NA` (the default) compresses when `output` ends in `.gz`;
#'   `TRUE` or `FALSE` decide explicitly. `FALSE` with a name ending in
#'   `.nii.gz` is an error.
#' @param sidecar If `TRUE`, also writes a JSON sidecar in the style of the
#'   neuroimaging data standard (BIDS) beside the image, with the same name
#'   ending in `.json`: Modality, Manufacturer, SeriesDescription,
#'   SliceThickness, RepetitionTime and EchoTime (in seconds), FlipAngle,
#'   MagneticFieldStrength, ImageType, AcquisitionTime and the other
#'   acquisition parameters the files hold.
#' @return Invisibly, the path written (with `sidecar = TRUE`, the `sidecar`
#'   attribute holds the JSON file's path; the `datatype`, `scl_slope` and
#'   `scl_inter` attributes tell how the voxels were stored). When writing
#'   failed part-way, a warning and `FALSE`.
#' @seealso [dicom_read_volume()].
#' @export
#' @examples
#' dir <- file.path(tempdir(), "nifti-example")
#' dir.create(dir, showWarnings = FALSE)
#' files <- character()
#' for (k in 1:3) {
#'   f <- file.path(dir, sprintf("slice%d.dcm", k))
#'   dicom_write_image(matrix(1:6 + 10 * k, 2, 3), f, tags = c(
#'     SeriesInstanceUID = "1.2.826.0.1.3680043.2.1125.99.2",
#'     ImagePositionPatient = sprintf("0\\0\\%d", 3 * k),
#'     ImageOrientationPatient = "1\\0\\0\\0\\1\\0", PixelSpacing = "1\\1",
#'     Modality = "MR", RepetitionTime = "2000", EchoTime = "30"))
#'   files <- c(files, f)
#' }
#' out <- dicom_to_nifti(files, file.path(dir, "series.nii.gz"), sidecar = TRUE)
#' out
#' readLines(attr(out, "sidecar"))
dicom_to_nifti <- function(files, output, compress = NA, sidecar = FALSE) {
  files <- volume_files(files)
  check_string(output)
  if (!is.logical(compress) || length(compress) != 1L) {
    abort_argument("`compress` must be NA, TRUE or FALSE.")
  }
  check_flag(sidecar)
  output <- path.expand(output)
  gz_name <- grepl("\\.gz$", output, ignore.case = TRUE)
  nii_name <- grepl("\\.nii$", output, ignore.case = TRUE)
  if (is.na(compress)) compress <- gz_name
  if (!compress && gz_name) {
    abort_argument("`compress` is FALSE but `output` ends in .gz.")
  }
  if (compress && !gz_name) output <- paste0(output, if (nii_name) ".gz" else ".nii.gz")
  if (!compress && !nii_name) output <- paste0(output, ".nii")
  json <- if (sidecar) sub("\\.nii(\\.gz)?$", ".json", output, ignore.case = TRUE) else ""
  if (sidecar && json == output) json <- paste0(output, ".json")
  res <- .Call(`_quandor_cpp_dicom_to_nifti`, files, output, compress, json, volume_threads())
  for (w in res$warnings) warning(w, call. = FALSE)
  if (!is.null(res$incomplete)) report_incomplete_volume(res$incomplete)
  if (!res$ok) {
    warning(sprintf("Writing '%s' failed part-way; an existing file at that path is unchanged.", output),
            call. = FALSE)
    return(FALSE)
  }
  if (!res$sidecar_ok) {
    warning(sprintf("Writing '%s' failed part-way; an existing file at that path is unchanged.", json),
            call. = FALSE)
  }
  out <- output
  if (sidecar && res$sidecar_ok) attr(out, "sidecar") <- json
  attr(out, "datatype") <- res$datatype
  attr(out, "scl_slope") <- res$scl_slope
  attr(out, "scl_inter") <- res$scl_inter
  invisible(out)
}

# Files whose bytes ended early (their missing pixels read as 0): warned
# about as the other readers do, and kept as a data frame.
report_incomplete_volume <- function(stopped) {
  note_incomplete(lapply(seq_along(stopped$file), function(i) {
    list(file = stopped$file[i], offset = stopped$offset[i], reason = stopped$reason[i])
  }), "warn")
}

# The series' paths from a character vector or a table with a `file` column.
volume_files <- function(files) {
  if (is.data.frame(files)) {
    if (!"file" %in% names(files)) {
      abort_argument("`files` must be a character vector of file paths or a data frame with a `file` column.")
    }
    files <- unique(as.character(files$file))
  }
  check_paths(files, "files")
  if (length(files) == 0L) abort_argument("`files` must name at least one file.")
  path.expand(files)
}

# Threads for reading a series: the `quandor.threads` option, else every core.
volume_threads <- function() {
  n <- getOption("quandor.threads", 0L)
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 0) n <- 0L
  as.integer(n)
}
