#' Read the pixel data of a DICOM image
#'
#' Reads one frame or all frames of a DICOM image as a numeric array. Native
#' (uncompressed) pixel data is read in every transfer syntax the reader
#' understands (Implicit and Explicit VR Little Endian, Explicit VR Big
#' Endian, Deflated Explicit VR Little Endian), and compressed pixel data is
#' decoded: RLE Lossless, JPEG Baseline and 8-bit JPEG Extended, JPEG
#' Lossless (any predictor, 2 to 16 bits), JPEG-LS (lossless and
#' near-lossless), JPEG 2000 and High-Throughput JPEG 2000. Other syntaxes
#' (12-bit lossy JPEG, JPEG XL, MPEG and HEVC video, ...) are refused with an
#' error naming the file and the transfer syntax; a frame that cannot be
#' decoded gives an error naming the file and the frame.
#'
#' Frames may span several fragments: they are found by the Extended or
#' Basic Offset Table, or, when the table is empty, by where each codestream
#' starts. Asking for one frame decodes only that frame; asking for several
#' decodes them on all cores. Lossy JPEG colour (YBR_FULL_422, YBR_FULL) and
#' JPEG 2000 colour with a component transform (YBR_ICT, YBR_RCT) come back
#' as RGB, and the `photometric` attribute says `"RGB"`.
#'
#' Values are the stored sample values: 8-bit samples as they are, 16-bit
#' samples shifted and masked by Bits Stored and High Bit (and sign-extended
#' when Pixel Representation is 1), 32-bit samples as unsigned or signed
#' integers. 1-bit samples (Bits Allocated 1: segmentations, overlays stored
#' as images) are unpacked into 0 and 1, least significant bit first, with
#' rows and frames running on across byte boundaries as they are stored.
#' Samples of other widths (for example Bits Allocated 24) read as 0.
#' Pixel data shorter than the image it declares is not an error: the missing
#' samples read as 0. An image whose declared size cannot be represented in R,
#' or that declares far more pixels than the file holds (over 256 MB of output
#' from less than half that in data), is refused before memory is allocated.
#'
#' Colour images come back as `rows x columns x samples` whatever their Planar
#' Configuration; RLE images are always read as the colour planes their
#' segments hold, which is the same picture.
#'
#' @param path Path of a DICOM file (`~` is expanded).
#' @param frame Frame to read, counting from 1; `0` (the default) or a
#'   negative number reads all frames. A frame beyond Number of Frames is an
#'   error.
#' @param rescale If `TRUE` and the image has one sample per pixel, values are
#'   returned as `value * RescaleSlope + RescaleIntercept` (for example
#'   Hounsfield units for CT). An image without Rescale Slope but with Dose
#'   Grid Scaling (3004,000E), as RT Dose images store it, is scaled by that
#'   value instead (doses in the file's Dose Units). Colour images are never
#'   rescaled.
#' @param as `"double"` (the default) or `"integer"`. Integers take half the
#'   memory of doubles, which counts for a stack of hundreds of slices. They
#'   hold every stored value up to 31 bits unsigned and 32 bits signed, and
#'   rescaled values when they are whole numbers (Rescale Slope and Intercept
#'   whole, as for most CT). Values an R integer cannot hold (after a
#'   fractional slope, intercept or Dose Grid Scaling, unsigned 32-bit values
#'   from 2^31, the signed value -2^31, which is R's `NA`) are an error
#'   naming `as`, never a silent change.
#'   Samples of up to 16 bits (with whole rescale values that keep them in
#'   range) are decoded straight into the integer array, with no doubles at
#'   all; 32-bit samples are read through doubles, one frame at a time for a
#'   native multi-frame image, so the doubles of every frame never exist at once.
#' @return A pixel array of class `"dicom_pixels"`: a double (or integer)
#'   array with the image laid out as R prints it (`x[r, c]`
#'   is row `r`, column `c`): a `rows x columns` matrix for one frame of one
#'   sample, `rows x columns x samples` for colour, `rows x columns x frames`
#'   for several frames, `rows x columns x samples x frames` for both. The
#'   attributes carry the imaging parameters as read from the file (whether
#'   or not `rescale` was applied): `rows`, `columns`, `frames` (frames
#'   returned), `samples_per_pixel`, `photometric`, `modality`,
#'   `bits_allocated`, `bits_stored`, `pixel_representation`, `rescale_slope`,
#'   `rescale_intercept`, `window_center`, `window_width` (`NA` when absent),
#'   `pixel_spacing` (row and column spacing, length 0 when absent),
#'   `slice_thickness`, `image_position` and `instance_number`. A file whose
#'   bytes end early (pixel data cut short: the missing values read as 0) or
#'   whose reading stops at malformed content gives a warning naming it, and
#'   an `"incomplete"` attribute as [dicom_read_header()] describes. This
#'   function adds `windows` (every stored window as a two-column matrix,
#'   `center` and `width`, one row per window), `rescaled` (whether the values
#'   are rescaled) and `file` (the path read). It prints as a one-line
#'   summary ([print.dicom_pixels()]); subsetting (`x[, , 1]`) gives a plain
#'   array and `unclass(x)` the array with its attributes. Show it with
#'   `plot(x)` or [dicom_image()]: R's own `image()` on a plain matrix puts
#'   row 1 at the bottom and turns the picture by 90 degrees.
#' @seealso [dicom_image()] to show it, [dicom_decompress()],
#'   [dicom_write_image()].
#' @export
#' @examples
#' f <- system.file("extdata", "ct_small.dcm", package = "quandor")
#' img <- dicom_read_pixels(f)
#' dim(img)
#' attr(img, "bits_stored")
#' hu <- dicom_read_pixels(f, rescale = TRUE)
#' range(hu)
#' plot(hu)
#' # Integers: half the memory; rescaled CT values stay whole numbers.
#' typeof(dicom_read_pixels(f, rescale = TRUE, as = "integer"))
#' cine <- dicom_read_pixels(system.file("extdata", "cine_rle.dcm", package = "quandor"))
#' cine                                   # rows x columns x samples x frames
#' dim(cine[, , , 2])                     # frame 2 as a plain array
dicom_read_pixels <- function(path, frame = 0L, rescale = FALSE, as = c("double", "integer")) {
  check_string(path)
  frame <- check_whole_number(frame, min = -.Machine$integer.max, max = .Machine$integer.max)
  check_flag(rescale)
  as <- check_choice(as, c("double", "integer"))
  path <- path.expand(path)
  # The pixel reader keeps the first window only; the display may ask for any.
  windows <- .Call(`_quandor_cpp_get_tag_values`, path, c("(0028,1050)", "(0028,1051)"))
  windows <- window_table(windows[[1]], windows[[2]])
  x <- if (as == "integer") {
    read_integer_pixels(path, frame, rescale)
  } else {
    .Call(`_quandor_cpp_read_dicom_pixels`, path, frame, rescale)
  }
  stopped <- attr(x, "incomplete", exact = TRUE)
  if (!is.null(stopped)) {
    # Missing pixel bytes read as zeros: say so, and keep the values.
    attr(x, "incomplete") <- note_incomplete(list(list(file = path, offset = stopped$offset,
                                                        reason = stopped$reason)), "warn")
  }
  attr(x, "windows") <- windows
  attr(x, "rescaled") <- rescale && attr(x, "samples_per_pixel") == 1L
  attr(x, "file") <- path
  class(x) <- "dicom_pixels"
  x
}

read_integer_pixels <- function(path, frame, rescale) {
  # Straight into an integer vector, unless some value might not be one
  # (fractional rescale, 32-bit samples): then through doubles, which say why.
  x <- .Call(`_quandor_cpp_read_dicom_pixels_int`, path, frame, rescale)
  if (!is.null(x)) return(x)
  if (frame <= 0L) {
    stack <- read_integer_frames(path, rescale)
    if (!is.null(stack)) return(stack)
  }
  as_integer_pixels(.Call(`_quandor_cpp_read_dicom_pixels`, path, frame, rescale), rescale)
}

# All frames of a native multi-frame image, one frame at a time: only one
# frame exists as doubles beside the integers, so a 300-frame CT never needs
# the doubles of all 300. NULL for anything else (one frame, RLE, a file
# that declares more frames than it holds, a Number of Frames read otherwise
# than here): the whole read then applies the reader's own rules and checks.
read_integer_frames <- function(path, rescale) {
  declared <- .Call(`_quandor_cpp_get_tag_values`, path, c("(0028,0008)", "(0002,0010)"))
  frames <- suppressWarnings(as.integer(sub("^\\s*\\+?([0-9]+).*$", "\\1", declared[[1]])))
  if (is.na(frames) || frames < 2L || identical(declared[[2]], "1.2.840.10008.1.2.5")) return(NULL)
  first <- .Call(`_quandor_cpp_read_dicom_pixels`, path, 1L, rescale)
  per_frame <- length(first)
  total <- as.double(per_frame) * frames
  bytes <- max(1, ceiling(attr(first, "bits_allocated") / 8))
  if (file.size(path) < total * bytes / 2) return(NULL)
  out <- integer(total)
  ok <- tryCatch({
    for (k in seq_len(frames)) {
      v <- if (k == 1L) first else .Call(`_quandor_cpp_read_dicom_pixels`, path, k, rescale)
      # A frame read in part is reported by the whole read, once.
      if (!is.null(attr(v, "incomplete", exact = TRUE))) stop("incomplete")
      out[seq.int((k - 1) * per_frame + 1, length.out = per_frame)] <- as_integer_pixels(v, rescale)
    }
    TRUE
  }, error = function(e) FALSE)
  if (!ok) return(NULL)
  attrs <- attributes(first)
  attrs$dim <- c(attrs$dim, frames)
  attrs$frames <- frames
  attributes(out) <- attrs
  out
}

# Stored values are whole numbers by construction, so only a rescale with a
# fractional slope or intercept, or values beyond R's integer range (whose
# smallest value is NA), keep them from being integers.
as_integer_pixels <- function(x, rescale) {
  if (rescale && attr(x, "samples_per_pixel") == 1L) {
    slope <- attr(x, "rescale_slope")
    intercept <- attr(x, "rescale_intercept")
    if (slope != round(slope) || intercept != round(intercept)) {
      abort_argument(sprintf(paste0("`as = \"integer\"` cannot hold values rescaled by slope %s and intercept %s; ",
                          "use `as = \"double\"` or `rescale = FALSE`."), format(slope), format(intercept)))
    }
  }
  if (rescale && !all_whole(x)) {
    abort_argument("`as = \"integer\"` cannot hold rescaled values that are not whole numbers; ",
         "use `as = \"double\"` or `rescale = FALSE`.")
  }
  if (length(x)) {
    # min() and max() read in place; range() would copy the array first.
    r <- c(min(x), max(x))
    if (r[1] <= -.Machine$integer.max - 1 || r[2] > .Machine$integer.max) {
      abort_argument(sprintf("`as = \"integer\"` cannot hold values from %s to %s; use `as = \"double\"`.",
                   format(r[1], scientific = FALSE), format(r[2], scientific = FALSE)))
    }
  }
  storage.mode(x) <- "integer"
  x
}

# Whether every value is a whole number, looked at a million values at a
# time so that a large array is not copied whole to find out.
all_whole <- function(x) {
  n <- length(x)
  if (n == 0) return(TRUE)
  for (start in seq.int(1, n, by = 1e6)) {
    v <- .subset(x, seq.int(start, min(n, start + 1e6 - 1)))
    if (any(v != trunc(v), na.rm = TRUE)) return(FALSE)
  }
  TRUE
}

# Window Center and Width texts (values separated by backslashes) as a
# two-column matrix, one row per window; pairs with a missing half are dropped.
window_table <- function(centers, widths) {
  split <- function(v) {
    if (is.na(v) || !nzchar(v)) return(numeric())
    suppressWarnings(as.numeric(strsplit(v, "\\", fixed = TRUE)[[1]]))
  }
  c <- split(centers)
  w <- split(widths)
  n <- min(length(c), length(w))
  m <- cbind(center = c[seq_len(n)], width = w[seq_len(n)])
  m[stats::complete.cases(m) & m[, "width"] > 0, , drop = FALSE]
}

#' Compress or decompress the pixel data of a DICOM file
#'
#' `dicom_compress()` writes `input` to `output` with its pixel data
#' compressed frame by frame, losslessly, in the transfer syntax `syntax`
#' names: `"rle"` (RLE Lossless, 1.2.840.10008.1.2.5, the default),
#' `"jpeg-ls"` (JPEG-LS Lossless, 1.2.840.10008.1.2.4.80), `"jpeg2000"` (JPEG
#' 2000 Lossless, 1.2.840.10008.1.2.4.90) or `"jpeg-lossless"` (JPEG Lossless
#' with first-order prediction, 1.2.840.10008.1.2.4.70). `dicom_decompress()`
#' writes it with native pixel data in Explicit VR Little Endian
#' (1.2.840.10008.1.2.1).
#'
#' Both decode every compressed syntax [dicom_read_pixels()] reads; others
#' (12-bit lossy JPEG, JPEG XL, video) fail with an error naming the file and
#' the transfer syntax, and nothing is written. Decompressed lossy JPEG colour
#' is written as RGB with Photometric Interpretation `RGB`. A file with a
#' deflated dataset is inflated and written as Explicit VR Little Endian. An
#' image without valid Rows and Columns is refused, since its frames cannot be
#' decoded without them, and so is a file without pixel data, as
#' `dicom_compress()` refuses it. A file whose pixel data is already native is
#' rewritten in Explicit VR Little Endian with its pixel data unchanged
#' (big-endian samples are byte-swapped, so the values stay the same).
#' Compressing a file that is compressed in another syntax decodes it first.
#' JPEG-LS, JPEG 2000 and JPEG Lossless take samples of at most 16 bits and at
#' most 4 samples per pixel, and no subsampled colour (`YBR_FULL_422`).
#'
#' Images of 1-bit pixel data (Bits Allocated 1) are refused in both
#' directions, with an error naming the file: the codecs store whole bytes per
#' sample and could not keep their packed bits byte for byte.
#'
#' Compression is lossless: decompressing the result gives back the same
#' pixel values. A file that is already in the syntax asked for is written out
#' again with its compressed frames untouched. Input in Implicit VR or Explicit VR Big
#' Endian is converted, byte-swapping big-endian samples and numbers so that
#' they keep their values. Colour images are compressed from either Planar
#' Configuration and carry Planar Configuration 1 when compressed to RLE (RLE
#' stores colour planes), 0 for the other syntaxes and when decompressed
#' (pixel-interleaved); an image is refused for RLE when it has more than 15
#' byte planes per frame (bytes per sample times samples per pixel), which RLE
#' cannot hold. A trailing frame that the
#' pixel data holds only in part is compressed padded with zeros, as
#' [dicom_read_pixels()] shows it, unless the file holds less than half of a
#' frame of more than 32 million samples: such dimensions are refused, as the
#' pixel reader refuses them.
#'
#' **Sequences are dropped unless `keep_sequences = TRUE`.** By default written
#' files hold top-level elements only, so every sequence of the input is
#' absent from the output; a warning names the first one ([dicom_modify()]
#' says why). With `keep_sequences = TRUE` every sequence, item and nested
#' element is written at its place, re-encoded as [dicom_modify()] describes,
#' and nothing is dropped. The output is written under a temporary name beside `output` and
#' renamed over it only once it is complete; `output` may equal `input`.
#'
#' @param input Path of the DICOM file to read (`~` is expanded).
#' @param output Path of the file to write (`~` is expanded).
#' @param syntax The compression to write: `"rle"`, `"jpeg-ls"`,
#'   `"jpeg2000"` or `"jpeg-lossless"`.
#' @param keep_sequences If `TRUE`, keep every sequence with all it holds;
#'   `FALSE` (the default) drops them with a warning.
#' @return `invisible(TRUE)` when the file was written; a warning and `FALSE`
#'   when writing failed part-way (an existing `output` is then unchanged).
#' @seealso [dicom_read_pixels()] reads compressed files directly.
#' @export
#' @examples
#' f <- system.file("extdata", "ct_small.dcm", package = "quandor")
#' rle <- tempfile(fileext = ".dcm")
#' back <- tempfile(fileext = ".dcm")
#' # The example file holds a sequence, so each call warns that it is dropped.
#' suppressWarnings(dicom_compress(f, rle))
#' dicom_tag_values(rle, "TransferSyntaxUID")
#' suppressWarnings(dicom_decompress(rle, back))
#' identical(dicom_read_pixels(f), dicom_read_pixels(back))
#' j2k <- tempfile(fileext = ".dcm")
#' suppressWarnings(dicom_compress(f, j2k, syntax = "jpeg2000"))
#' identical(dicom_read_pixels(f), dicom_read_pixels(j2k))
dicom_compress <- function(input, output, syntax = "rle", keep_sequences = FALSE) {
  uid <- compression_syntaxes[match(syntax, names(compression_syntaxes))]
  if (!is.character(syntax) || length(syntax) != 1L || is.na(uid)) {
    abort_argument(sprintf("`syntax` must be one of %s.",
                 paste0('"', names(compression_syntaxes), '"', collapse = ", ")))
  }
  transcode(input, output, TRUE, unname(uid), keep_sequences)
}

# Lossless syntaxes dicom_compress() writes, by the names users give.
compression_syntaxes <- c(
  "rle" = "1.2.840.10008.1.2.5",
  "jpeg-ls" = "1.2.840.10008.1.2.4.80",
  "jpeg2000" = "1.2.840.10008.1.2.4.90",
  "jpeg-lossless" = "1.2.840.10008.1.2.4.70"
)

#' @rdname dicom_compress
#' @export
dicom_decompress <- function(input, output, keep_sequences = FALSE) {
  transcode(input, output, FALSE, "", keep_sequences)
}

transcode <- function(input, output, compress, syntax, keep_sequences) {
  check_string(input)
  check_string(output)
  check_flag(keep_sequences)
  input <- path.expand(input)
  output <- path.expand(output)
  # Found before writing: the output may replace the input.
  dropped <- if (keep_sequences) data.frame() else dropped_sequences(input)
  ok <- .Call(`_quandor_cpp_dcm_transcode_rle`, input, output, compress, syntax, keep_sequences)
  report_write(ok, input, output, dropped)
}
