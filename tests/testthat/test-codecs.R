# Compressed pixel data: our encoders read back by us and by GDCM's gdcmconv
# (an independent decoder), GDCM's encoders read by us, lossy JPEG against
# GDCM's own decoding, and deflated datasets. Every input file is built here.

gdcmconv <- Sys.which("gdcmconv")
skip_without_gdcm <- function() {
  if (!nzchar(gdcmconv)) skip("gdcmconv (Debian libgdcm-tools) is not installed")
}
# Runs gdcmconv; the output path, or an error with its messages.
run_gdcmconv <- function(args, input) {
  out <- tempfile(fileext = ".dcm")
  msg <- suppressWarnings(system2(gdcmconv, c(args, shQuote(input), shQuote(out)), stdout = TRUE, stderr = TRUE))
  if (!file.exists(out)) stop("gdcmconv ", paste(args, collapse = " "), " failed: ", paste(msg, collapse = "\n"))
  out
}

# Native test images: 12-bit CT-like frames, signed 16-bit, 8-bit RGB in
# both planar configurations, all with noise so that no codec has it easy.
native_image <- function(kind) {
  set.seed(match(kind, c("ct", "signed", "rgb", "rgb_planar", "mono8")))
  rows <- 24; cols <- 20
  grid <- outer(seq_len(rows), seq_len(cols), function(r, c) r * 37 + c * 11)
  switch(kind,
    ct = {
      frames <- lapply(1:3, function(f) (grid * f + sample(0:63, rows * cols, TRUE)) %% 4096)
      px <- unlist(lapply(frames, function(m) as.vector(t(m))))
      dicom_file(c(pixel_module(rows, cols, bits = 16, stored = 12, frames = 3),
                   el(0x7FE0, 0x0010, "OW", u16(px))))
    },
    signed = {
      px <- as.vector(t(grid * 9 - 3000 + sample(-50:50, rows * cols, TRUE)))
      dicom_file(c(pixel_module(rows, cols, bits = 16, signed = TRUE), el(0x7FE0, 0x0010, "OW", s16(px))))
    },
    mono8 = {
      px <- as.vector(t((grid + sample(0:3, rows * cols, TRUE)) %% 256))
      dicom_file(c(pixel_module(rows, cols, bits = 8), el(0x7FE0, 0x0010, "OB", as.raw(px))))
    },
    rgb = , rgb_planar = {
      planes <- lapply(0:2, function(s) as.vector(t((grid * (s + 1) + sample(0:7, rows * cols, TRUE)) %% 256)))
      px <- if (kind == "rgb") as.vector(rbind(planes[[1]], planes[[2]], planes[[3]])) else unlist(planes)
      dicom_file(c(pixel_module(rows, cols, bits = 8, spp = 3, planar = as.integer(kind == "rgb_planar")),
                   el(0x7FE0, 0x0010, "OB", as.raw(px))))
    }
  )
}

SYNTAX_UIDS <- c("rle" = "1.2.840.10008.1.2.5", "jpeg-ls" = "1.2.840.10008.1.2.4.80",
                 "jpeg2000" = "1.2.840.10008.1.2.4.90", "jpeg-lossless" = "1.2.840.10008.1.2.4.70")

test_that("every lossless syntax round-trips pixel-exactly, read back by us and by GDCM", {
  for (kind in c("ct", "signed", "rgb", "rgb_planar")) {
    input <- native_image(kind)
    original <- pixels_of(input)
    for (syntax in names(SYNTAX_UIDS)) {
      packed <- tempfile(fileext = ".dcm")
      expect_true(dicom_compress(input, packed, syntax = syntax))
      expect_identical(unname(dicom_tag_values(packed, "TransferSyntaxUID")), SYNTAX_UIDS[[syntax]])
      # Lossless JPEG 2000 stores RGB through the reversible colour transform.
      colour <- if (kind %in% c("rgb", "rgb_planar") && syntax == "jpeg2000") "YBR_RCT" else NULL
      if (!is.null(colour)) {
        expect_identical(unname(dicom_tag_values(packed, "PhotometricInterpretation")), colour)
      }
      expect_identical(as.vector(dicom_read_pixels(packed)), as.vector(original), info = paste(kind, syntax))
      expect_identical(pixels_of(packed, frame = 2L * (kind == "ct")),
                       pixels_of(input, frame = 2L * (kind == "ct")), info = paste(kind, syntax))
      back <- tempfile(fileext = ".dcm")
      expect_true(dicom_decompress(packed, back))
      expect_identical(pixels_of(back), original, info = paste(kind, syntax))
      if (!is.null(colour)) {
        expect_identical(unname(dicom_tag_values(back, "PhotometricInterpretation")), "RGB")
      }
      if (nzchar(gdcmconv)) {
        raw_out <- run_gdcmconv("--raw", packed)
        expect_identical(as.vector(dicom_read_pixels(raw_out)), as.vector(original),
                         info = paste("gdcmconv --raw of", kind, syntax))
      }
    }
  }
})

test_that("files compressed by GDCM decode pixel-exactly, also over several fragments", {
  skip_without_gdcm()
  # Each case is a chain of gdcmconv runs; -S splits compressed frames into
  # fragments of at most that many bytes.
  cases <- list(
    list(steps = list("--jpeg"), uid = "1.2.840.10008.1.2.4.70"),
    list(steps = list("--jpegls"), uid = "1.2.840.10008.1.2.4.80"),
    list(steps = list("--j2k"), uid = "1.2.840.10008.1.2.4.90"),
    list(steps = list("--jpegls", c("-S", "100")), uid = "1.2.840.10008.1.2.4.80"),
    list(steps = list("--j2k", c("-S", "200")), uid = "1.2.840.10008.1.2.4.90")
  )
  for (kind in c("ct", "mono8", "rgb")) {
    input <- native_image(kind)
    original <- dicom_read_pixels(input)
    for (case in cases) {
      # gdcmconv splits single-frame images only.
      if (kind == "ct" && length(case$steps) > 1) next
      label <- paste(kind, paste(unlist(case$steps), collapse = " "))
      packed <- input
      for (args in case$steps) packed <- run_gdcmconv(args, packed)
      expect_identical(unname(dicom_tag_values(packed, "TransferSyntaxUID")), case$uid, info = label)
      expect_identical(as.vector(dicom_read_pixels(packed)), as.vector(original), info = label)
      back <- tempfile(fileext = ".dcm")
      expect_true(dicom_decompress(packed, back))
      expect_identical(as.vector(dicom_read_pixels(back)), as.vector(original), info = label)
    }
  }
})

test_that("lossy JPEG decodes within one step of GDCM's decoding, colour as RGB", {
  skip_without_gdcm()
  for (kind in c("mono8", "rgb")) {
    input <- native_image(kind)
    lossy <- run_gdcmconv(c("--jpeg", "--lossy", "-q", "90"), input)
    expect_identical(unname(dicom_tag_values(lossy, "TransferSyntaxUID")), "1.2.840.10008.1.2.4.50")
    ours <- pixels_of(lossy)
    reference <- dicom_read_pixels(run_gdcmconv("--raw", lossy))
    expect_lte(max(abs(as.vector(ours) - as.vector(reference))), 1)
    if (kind == "rgb") {
      expect_identical(attr(ours, "photometric"), "RGB")
      back <- tempfile(fileext = ".dcm")
      # GDCM records the source image in a sequence, which is not written.
      expect_warning(dicom_decompress(lossy, back), "SourceImageSequence")
      expect_identical(unname(dicom_tag_values(back, c("PhotometricInterpretation", "PlanarConfiguration"))),
                       c("RGB", "0"))
      expect_identical(pixels_of(back), ours)
    }
  }
})

test_that("12-bit lossy JPEG is refused, naming the file, the frame and the syntax", {
  skip_without_gdcm()
  input <- native_image("ct")
  lossy <- suppressWarnings(run_gdcmconv(c("--jpeg", "--lossy"), input))
  expect_identical(unname(dicom_tag_values(lossy, "TransferSyntaxUID")), "1.2.840.10008.1.2.4.51")
  refusal <- paste0("Cannot decode frame 1 of DICOM file ", lossy,
                    " (1.2.840.10008.1.2.4.51 (JPEG Extended (Process 2 and 4))): 12-bit lossy JPEG is not ",
                    "supported (the JPEG library here decodes 8-bit samples only)")
  expect_error(dicom_read_pixels(lossy), refusal, fixed = TRUE)
  out <- tempfile(fileext = ".dcm")
  expect_error(dicom_decompress(lossy, out), refusal, fixed = TRUE)
  expect_false(file.exists(out))
})

test_that("a deflated dataset is read whole: header, values and pixels", {
  skip_without_gdcm()
  input <- native_image("ct")
  deflated <- run_gdcmconv("--deflated", input)
  expect_identical(unname(dicom_tag_values(deflated, "TransferSyntaxUID")), "1.2.840.10008.1.2.1.99")
  expect_identical(unname(dicom_tag_values(deflated, c("Rows", "Columns", "NumberOfFrames"))), c("24", "20", "3"))
  expect_identical(pixels_of(deflated), pixels_of(input))
  h <- dicom_read_header(deflated)
  expect_true(all(c("Rows", "BitsStored") %in% h$keyword))
  back <- tempfile(fileext = ".dcm")
  expect_true(dicom_decompress(deflated, back))
  expect_identical(unname(dicom_tag_values(back, "TransferSyntaxUID")), "1.2.840.10008.1.2.1")
  expect_identical(pixels_of(back), pixels_of(input))
})

test_that("compression arguments and images the codecs cannot take are refused before writing", {
  input <- native_image("mono8")
  out <- tempfile(fileext = ".dcm")
  expect_error(dicom_compress(input, out, syntax = "jpeg"),
               '`syntax` must be one of "rle", "jpeg-ls", "jpeg2000", "jpeg-lossless".', fixed = TRUE)
  expect_error(dicom_compress(input, out, syntax = c("rle", "jpeg-ls")), "`syntax` must be one of")
  wide <- dicom_file(c(pixel_module(2, 2, bits = 32), el(0x7FE0, 0x0010, "OB", u32(1:4))))
  expect_error(dicom_compress(wide, out, syntax = "jpeg-ls"),
               paste0("Cannot compress to JPEG-LS Lossless Image Compression images of more than 16 bits per ",
                      "sample or 4 samples per pixel: ", wide), fixed = TRUE)
  expect_false(file.exists(out))
})

test_that("HTJ2K streams made by OpenJPH decode pixel-exactly: grey and colour with the RCT; lossy as OpenJPH decodes it", {
  ojph_compress <- Sys.which("ojph_compress")
  ojph_expand <- Sys.which("ojph_expand")
  if (!nzchar(ojph_compress) || !nzchar(ojph_expand)) skip("OpenJPH's tools (Debian openjph-tools) are not installed")
  run <- function(tool, args) {
    msg <- suppressWarnings(system2(tool, args, stdout = TRUE, stderr = TRUE))
    if (!is.null(attr(msg, "status"))) stop(basename(tool), " failed: ", paste(msg, collapse = "\n"))
  }
  rows <- 11; cols <- 13
  set.seed(17)
  # Each case: how a frame's values (row by row, samples interleaved) go to
  # OpenJPH, the image module, and the syntax.
  cases <- list(
    grey12 = list(values = function() sample(0:4095, rows * cols, TRUE), bits = 16, stored = 12, signed = FALSE,
                  spp = 1, photometric = "MONOCHROME2", syntax = "1.2.840.10008.1.2.4.201",
                  input = function(v, f) {
                    writeBin(c(charToRaw(sprintf("P5\n%d %d\n4095\n", cols, rows)), u16(v, big = TRUE)), f)
                  }, ext = ".pgm", args = c("-reversible", "true")),
    rgb_rct = list(values = function() sample(0:255, 3 * rows * cols, TRUE), bits = 8, stored = 8, signed = FALSE,
                   spp = 3, photometric = "YBR_RCT", syntax = "1.2.840.10008.1.2.4.201",
                   input = function(v, f) writeBin(c(charToRaw(sprintf("P6\n%d %d\n255\n", cols, rows)), as.raw(v)), f),
                   ext = ".ppm", args = c("-reversible", "true", "-colour_trans", "true"))
  )
  encode <- function(case, v, args = case$args) {
    input <- tempfile(fileext = case$ext)
    stream <- tempfile(fileext = ".j2c")
    case$input(v, input)
    run(ojph_compress, c("-i", input, "-o", stream, args))
    readBin(stream, "raw", file.size(stream))
  }
  for (name in names(cases)) {
    case <- cases[[name]]
    frames <- list(case$values(), case$values())
    module <- function(photometric) {
      pixel_module(rows, cols, bits = case$bits, stored = case$stored, signed = case$signed, spp = case$spp,
                   planar = if (case$spp == 3) 0L, frames = 2, photometric = photometric)
    }
    v <- unlist(frames)
    native <- dicom_file(c(module(if (case$spp == 3) "RGB" else case$photometric),
                           el(0x7FE0, 0x0010, if (case$bits == 8) "OB" else "OW",
                              if (case$bits == 8) as.raw(v) else if (case$signed) s16(v) else u16(v))))
    ht <- dicom_file(c(module(case$photometric), encapsulated_pixels(lapply(frames, encode, case = case))),
                     ts = case$syntax)
    want <- dicom_read_pixels(native)
    got <- dicom_read_pixels(ht)
    expect_identical(as.vector(got), as.vector(want), info = name)
    expect_identical(dim(got), dim(want), info = name)
    expect_identical(attr(got, "photometric"), attr(want, "photometric"), info = name)
    expect_identical(as.vector(dicom_read_pixels(ht, frame = 2)), as.vector(dicom_read_pixels(native, frame = 2)),
                     info = name)
  }

  # Lossy HTJ2K (irreversible wavelet): OpenJPH's own decoding is the
  # reference, within one step (the two decoders' 9/7 arithmetic differ).
  # (OpenJPH 0.9's raw reader does not round-trip signed samples, so signed
  # streams are left to the JPEG 2000 tests.)
  rows <- 32; cols <- 40
  smooth <- as.vector(t(outer(seq_len(rows), seq_len(cols), function(r, c) 60 + 2 * r + 3 * c))) +
    sample(-3:3, rows * cols, TRUE)
  stream <- encode(list(input = function(v, f) {
    writeBin(c(charToRaw(sprintf("P5\n%d %d\n255\n", cols, rows)), as.raw(v)), f)
  }, ext = ".pgm"), smooth, args = c("-qstep", "0.0039"))
  j2c <- tempfile(fileext = ".j2c")
  writeBin(stream, j2c)
  expanded <- tempfile(fileext = ".pgm")
  run(ojph_expand, c("-i", j2c, "-o", expanded))
  reference <- as.integer(tail(readBin(expanded, "raw", file.size(expanded)), rows * cols))
  expect_false(identical(reference, as.integer(smooth)))  # the stream is really lossy
  lossy <- dicom_file(c(pixel_module(rows, cols, bits = 8), encapsulated_pixels(list(stream))),
                      ts = "1.2.840.10008.1.2.4.203")
  got <- as.numeric(t(dicom_read_pixels(lossy)))
  expect_lte(max(abs(got - reference)), 1)
  expect_gt(mean(got == reference), 0.9)
})
