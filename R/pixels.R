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
#' @return A double array with the image laid out as R prints it (`x[r, c]`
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
#'   an `"incomplete"` attribute as [dicom_read_header()] describes.
#' @seealso [dicom_decompress()], [dicom_write_image()].
#' @export
#' @examples
#' f <- system.file("extdata", "ct_small.dcm", package = "quandor")
#' img <- dicom_read_pixels(f)
#' dim(img)
#' attr(img, "bits_stored")
#' hu <- dicom_read_pixels(f, rescale = TRUE)
#' range(hu)
#' image(t(img[nrow(img):1, ]), col = grey.colors(256), axes = FALSE)
dicom_read_pixels <- function(path, frame = 0L, rescale = FALSE) {
  check_string(path)
  frame <- check_whole_number(frame, min = -.Machine$integer.max, max = .Machine$integer.max)
  check_flag(rescale)
  path <- path.expand(path)
  out <- .Call(`_quandor_cpp_read_dicom_pixels`, path, frame, rescale)
  stopped <- attr(out, "incomplete", exact = TRUE)
  if (!is.null(stopped)) {
    # Missing pixel bytes read as zeros: say so, and keep the values.
    attr(out, "incomplete") <- note_incomplete(list(list(file = path, offset = stopped$offset,
                                                          reason = stopped$reason)), "warn")
  }
  out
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
#' **Sequences are dropped.** Written files hold top-level elements only, so
#' every sequence of the input is absent from the output; a warning names the
#' first one. The output is written under a temporary name beside `output` and
#' renamed over it only once it is complete; `output` may equal `input`.
#'
#' @param input Path of the DICOM file to read (`~` is expanded).
#' @param output Path of the file to write (`~` is expanded).
#' @param syntax The compression to write: `"rle"`, `"jpeg-ls"`,
#'   `"jpeg2000"` or `"jpeg-lossless"`.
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
dicom_compress <- function(input, output, syntax = "rle") {
  uid <- compression_syntaxes[match(syntax, names(compression_syntaxes))]
  if (!is.character(syntax) || length(syntax) != 1L || is.na(uid)) {
    stop(sprintf("`syntax` must be one of %s.",
                 paste0('"', names(compression_syntaxes), '"', collapse = ", ")), call. = FALSE)
  }
  transcode(input, output, TRUE, unname(uid))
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
dicom_decompress <- function(input, output) {
  transcode(input, output, FALSE, "")
}

transcode <- function(input, output, compress, syntax) {
  check_string(input)
  check_string(output)
  input <- path.expand(input)
  output <- path.expand(output)
  # Found before writing: the output may replace the input.
  dropped <- dropped_sequences(input)
  ok <- .Call(`_quandor_cpp_dcm_transcode_rle`, input, output, compress, syntax)
  report_write(ok, input, output, dropped)
}
