# Pixel reading and RLE transcoding, on files built byte by byte.

# Image elements up to (not including) the pixel data.
image_head <- function(rows, cols, bits = 16, spp = 1, planar = NULL, frames = NULL, signed = FALSE,
                       bits_stored = bits, high_bit = bits_stored - 1, enc = "explicit", extra = raw()) {
  big <- enc == "big"
  c(
    el(0x0008, 0x0016, "UI", txt("1.2.840.10008.5.1.4.1.1.7", "UI"), enc = enc),
    el(0x0008, 0x0018, "UI", txt("1.2.3.4.5", "UI"), enc = enc),
    el(0x0008, 0x0060, "CS", "OT", enc = enc),
    el(0x0028, 0x0002, "US", u16(spp, big), enc = enc),
    el(0x0028, 0x0004, "CS", if (spp == 3) "RGB" else "MONOCHROME2", enc = enc),
    if (!is.null(planar)) el(0x0028, 0x0006, "US", u16(planar, big), enc = enc),
    if (!is.null(frames)) el(0x0028, 0x0008, "IS", as.character(frames), enc = enc),
    el(0x0028, 0x0010, "US", u16(rows, big), enc = enc),
    el(0x0028, 0x0011, "US", u16(cols, big), enc = enc),
    el(0x0028, 0x0100, "US", u16(bits, big), enc = enc),
    el(0x0028, 0x0101, "US", u16(bits_stored, big), enc = enc),
    el(0x0028, 0x0102, "US", u16(high_bit, big), enc = enc),
    el(0x0028, 0x0103, "US", u16(as.integer(signed), big), enc = enc),
    extra
  )
}

native_pixels <- function(bytes, enc = "explicit") el(0x7FE0, 0x0010, "OW", bytes, enc = enc)

# A literal-only PackBits encoder, shaped unlike ours, standing in for RLE
# files made by other toolkits.
foreign_segment <- function(bytes) {
  out <- raw()
  for (start in seq(1, length(bytes), by = 100)) {
    chunk <- bytes[start:min(length(bytes), start + 99)]
    out <- c(out, as.raw(length(chunk) - 1), chunk)
  }
  if (length(out) %% 2) out <- c(out, as.raw(0))
  out
}
foreign_fragment <- function(planes) {
  header <- raw(64)
  header[1:4] <- u32(length(planes))
  body <- raw()
  for (k in seq_along(planes)) {
    header[(4 * k + 1):(4 * k + 4)] <- u32(64 + length(body))
    body <- c(body, foreign_segment(planes[[k]]))
  }
  c(header, body)
}

# An independent PackBits reader for the fragments this package writes.
unpack_segment <- function(seg, n) {
  out <- raw()
  i <- 1
  while (length(out) < n && i <= length(seg)) {
    ctl <- as.integer(seg[i])
    if (ctl < 128) {
      out <- c(out, seg[(i + 1):(i + ctl + 1)])
      i <- i + ctl + 2
    } else if (ctl > 128) {
      out <- c(out, rep(seg[i + 1], 257 - ctl))
      i <- i + 2
    } else {
      i <- i + 1
    }
  }
  out[seq_len(n)]
}
read_u32 <- function(b, at) sum(as.integer(b[at:(at + 3)]) * 256^(0:3))
# Fragments of the encapsulated pixel data of a file written by this package.
file_fragments <- function(path) {
  b <- readBin(path, "raw", file.size(path))
  start <- NA
  marker <- as.raw(c(0xE0, 0x7F, 0x10, 0x00, 0x4F, 0x42, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF))
  for (i in seq_len(length(b) - 11)) if (identical(b[i:(i + 11)], marker)) { start <- i + 12; break }
  stopifnot(!is.na(start))
  pos <- start + 8 + read_u32(b, start + 4)  # past the offset table item
  frags <- list()
  while (identical(b[pos:(pos + 3)], as.raw(c(0xFE, 0xFF, 0x00, 0xE0)))) {
    n <- read_u32(b, pos + 4)
    frags[[length(frags) + 1]] <- b[(pos + 8):(pos + 7 + n)]
    pos <- pos + 8 + n
  }
  frags
}
# Pixel-interleaved frame bytes from a fragment, by the standard's rules.
unpack_fragment <- function(frag, pixels, bytes, samples) {
  n <- read_u32(frag, 1)
  expect_equal(n, bytes * samples)
  offsets <- vapply(seq_len(n), function(k) read_u32(frag, 4 * k + 1), numeric(1))
  ends <- c(offsets[-1], length(frag))
  out <- raw(pixels * bytes * samples)
  for (k in seq_len(n)) {
    plane <- unpack_segment(frag[(offsets[k] + 1):ends[k]], pixels)
    s <- (k - 1) %/% bytes
    p <- (k - 1) %% bytes
    out[seq(s * bytes + (bytes - p), by = bytes * samples, length.out = pixels)] <- plane
  }
  out
}

rgb_bytes <- function(rows, cols) {
  # value = 40 * sample + 5 * row + col, pixel-interleaved in raster order
  px <- expand.grid(s = 0:2, c = 0:(cols - 1), r = 0:(rows - 1))
  as.raw(40 * px$s + 5 * px$r + px$c)
}
rgb_expected <- function(rows, cols) {
  a <- array(0, c(rows, cols, 3))
  for (r in 1:rows) for (c in 1:cols) for (s in 1:3) a[r, c, s] <- 40 * (s - 1) + 5 * (r - 1) + (c - 1)
  a
}

test_that("8-bit and 16-bit monochrome images come back as R matrices with their attributes", {
  path <- dicom_file(image_dataset(rows = 2, cols = 3, pixels = c(1, 2, 3, 4, 5, 6), bits = 8))
  img <- dicom_read_pixels(path)
  expect_equal(dim(img), c(2L, 3L))
  expect_equal(as.vector(img), c(1, 4, 2, 5, 3, 6))
  expect_identical(attr(img, "frames"), 1L)
  expect_identical(attr(img, "photometric"), "MONOCHROME2")
  expect_identical(attr(img, "modality"), "OT")
  expect_identical(attr(img, "window_center"), NA_real_)
  expect_identical(attr(img, "pixel_spacing"), numeric(0))
  expect_identical(attr(img, "instance_number"), NA_integer_)
  expect_identical(names(attributes(img)), c(
    "dim", "rows", "columns", "frames", "samples_per_pixel", "photometric", "modality", "bits_allocated",
    "bits_stored", "pixel_representation", "rescale_slope", "rescale_intercept", "window_center",
    "window_width", "pixel_spacing", "slice_thickness", "image_position", "instance_number",
    "windows", "rescaled", "file", "class"
  ))
})

test_that("16-bit samples are shifted, masked and sign-extended by Bits Stored and High Bit", {
  cases <- list(
    list(stored = 12, high = 11, signed = TRUE, raw = c(0x0FFF, 0x07FF, 0x0800), want = c(-1, 2047, -2048)),
    list(stored = 16, high = 15, signed = TRUE, raw = c(0xFFFF, 0x8000, 0x7FFF), want = c(-1, -32768, 32767)),
    list(stored = 12, high = 15, signed = FALSE, raw = c(0xFFF0, 0x0010, 0xABCD), want = c(4095, 1, 0xABC)),
    list(stored = 12, high = 11, signed = FALSE, raw = c(0xF123, 0x0FFF, 0), want = c(0x123, 4095, 0))
  )
  for (cs in cases) {
    ds <- c(image_head(1, 3, 16, signed = cs$signed, bits_stored = cs$stored, high_bit = cs$high),
            native_pixels(u16(cs$raw)))
    expect_equal(as.vector(dicom_read_pixels(dicom_file(ds))), cs$want, info = paste(cs$stored, cs$high, cs$signed))
  }
})

test_that("big-endian files give the same numbers for 16-bit and 32-bit samples", {
  for (bits in c(16, 32)) {
    values <- c(1, 258, 65535, if (bits == 32) 305419896 else 4660)
    enc_px <- function(big) if (bits == 16) u16(values, big) else u32(values, big)
    le <- dicom_file(c(image_head(2, 2, bits), native_pixels(enc_px(FALSE))))
    be <- dicom_file(c(image_head(2, 2, bits, enc = "big"), native_pixels(enc_px(TRUE), enc = "big")),
                     ts = TS_EXPLICIT_BE)
    expect_equal(as.vector(dicom_read_pixels(le)), values[c(1, 3, 2, 4)], info = bits)
    expect_equal(pixels_of(be), pixels_of(le), info = bits)
    # Decompressing and compressing a big-endian file keep the numbers too.
    out <- tempfile(fileext = ".dcm")
    expect_true(dicom_decompress(be, out))
    expect_equal(pixels_of(out), pixels_of(le))
    expect_true(dicom_compress(be, out))
    expect_equal(pixels_of(out), pixels_of(le))
  }
  signed32 <- dicom_file(c(image_head(1, 2, 32, signed = TRUE, enc = "big"),
                           native_pixels(s32(c(-2, 7), big = TRUE), enc = "big")), ts = TS_EXPLICIT_BE)
  expect_equal(as.vector(dicom_read_pixels(signed32)), c(-2, 7))
})

test_that("an RGB picture is the same through every layout and RLE path", {
  rows <- 4; cols <- 5
  inter <- rgb_bytes(rows, cols)
  planes <- lapply(0:2, function(s) inter[seq(s + 1, length(inter), by = 3)])
  want <- rgb_expected(rows, cols)
  files <- list(
    planar0 = dicom_file(c(image_head(rows, cols, 8, spp = 3, planar = 0), native_pixels(inter))),
    planar1 = dicom_file(c(image_head(rows, cols, 8, spp = 3, planar = 1), native_pixels(unlist(planes)))),
    # Other toolkits write RGB RLE with Planar Configuration 1 (segments are planes).
    rle_elsewhere = dicom_file(c(image_head(rows, cols, 8, spp = 3, planar = 1),
                                 encapsulated_pixels(list(foreign_fragment(planes)))), ts = TS_RLE)
  )
  for (name in names(files)) {
    img <- dicom_read_pixels(files[[name]])
    expect_equal(dim(img), c(rows, cols, 3L), info = name)
    expect_equal(as.vector(img), as.vector(want), info = name)
    rle <- tempfile(fileext = ".dcm")
    back <- tempfile(fileext = ".dcm")
    expect_true(dicom_compress(files[[name]], rle))
    expect_equal(as.vector(dicom_read_pixels(rle)), as.vector(want), info = name)
    expect_true(dicom_decompress(rle, back))
    expect_equal(as.vector(dicom_read_pixels(back)), as.vector(want), info = name)
    if (name != "rle_elsewhere") {
      expect_identical(unname(dicom_tag_values(rle, "PlanarConfiguration")), "1")
      # Our fragments decode the standard way to the same picture.
      frag <- file_fragments(rle)[[1]]
      expect_identical(unpack_fragment(frag, rows * cols, 1, 3), inter, info = name)
    }
    expect_identical(unname(dicom_tag_values(back, "PlanarConfiguration")), "0")
  }
})

test_that("frames are selected one at a time or all together", {
  px <- as.raw(c(0:5, 10:15, 20:25))
  path <- dicom_file(c(image_head(2, 3, 8, frames = 3), native_pixels(px)))
  all <- dicom_read_pixels(path)
  expect_equal(dim(all), c(2L, 3L, 3L))
  expect_identical(attr(all, "frames"), 3L)
  second <- dicom_read_pixels(path, frame = 2)
  expect_equal(dim(second), c(2L, 3L))
  expect_identical(attr(second, "frames"), 1L)
  expect_equal(second, all[, , 2], ignore_attr = TRUE)
  expect_error(dicom_read_pixels(path, frame = 4), "Requested frame 4 exceeds NumberOfFrames (3)", fixed = TRUE)
  # A negative frame number reads all frames, as 0 does.
  expect_identical(dicom_read_pixels(path, frame = -1), all)
  # Truncated pixel data: missing samples read as 0.
  short <- dicom_file(c(image_head(2, 3, 8, frames = 3), native_pixels(px[1:17])))
  expect_equal(dicom_read_pixels(short, frame = 3)[2, 3], 0)
})

test_that("rescale applies slope and intercept to monochrome images only", {
  extra <- c(el(0x0028, 0x1050, "DS", "40\\400"), el(0x0028, 0x1051, "DS", "400"),
             el(0x0028, 0x1052, "DS", "-1024"), el(0x0028, 0x1053, "DS", "2"),
             el(0x0028, 0x0030, "DS", "0.5\\0.5"), el(0x0020, 0x0013, "IS", "12"))
  path <- dicom_file(c(image_head(1, 2, 16, extra = extra), native_pixels(u16(c(1000, 0)))))
  expect_equal(as.vector(dicom_read_pixels(path, rescale = TRUE)), c(976, -1024))
  plain <- dicom_read_pixels(path)
  expect_equal(as.vector(plain), c(1000, 0))
  expect_identical(attr(plain, "rescale_slope"), 2)
  expect_identical(attr(plain, "rescale_intercept"), -1024)
  expect_identical(attr(plain, "window_center"), 40)
  expect_identical(attr(plain, "pixel_spacing"), c(0.5, 0.5))
  expect_identical(attr(plain, "instance_number"), 12L)
  rgb <- dicom_file(c(image_head(1, 1, 8, spp = 3, extra = extra), native_pixels(as.raw(c(1, 2, 3, 0)))))
  expect_equal(as.vector(dicom_read_pixels(rgb, rescale = TRUE)), c(1, 2, 3))
})

test_that("RLE round trips keep every pixel, for every width and several frames", {
  cases <- list(
    list(bits = 8, signed = FALSE, values = c(0:255, 255:200)),
    list(bits = 16, signed = TRUE, values = c(-2000:2000, rep(-1024, 300))),
    list(bits = 32, signed = FALSE, values = c(0, 1, 4294967295, 65536, rep(7, 200)))
  )
  for (cs in cases) {
    n <- length(cs$values)
    frames <- 2
    vals <- rep(cs$values, frames)
    bytes <- switch(as.character(cs$bits), "8" = as.raw(vals), "16" = s16(vals), "32" = u32(vals))
    path <- dicom_file(c(image_head(1, n, cs$bits, frames = frames, signed = cs$signed), native_pixels(bytes)))
    rle <- tempfile(fileext = ".dcm")
    back <- tempfile(fileext = ".dcm")
    expect_true(dicom_compress(path, rle))
    expect_identical(unname(dicom_tag_values(rle, "TransferSyntaxUID")), TS_RLE)
    frags <- file_fragments(rle)
    expect_length(frags, frames)
    B <- max(1, cs$bits / 8)
    expect_identical(unpack_fragment(frags[[2]], n, B, 1), bytes[(n * B + 1):(2 * n * B)], info = cs$bits)
    expect_true(dicom_decompress(rle, back))
    expect_identical(unname(dicom_tag_values(back, "TransferSyntaxUID")), TS_EXPLICIT_LE)
    expect_identical(pixels_of(rle), pixels_of(path))
    expect_identical(pixels_of(back), pixels_of(path))
    expect_equal(as.vector(dicom_read_pixels(back, frame = 2)), cs$values, info = cs$bits)
  }
})

test_that("an implicit VR file decompresses to explicit VR with the same pixels", {
  path <- dicom_file(c(image_head(2, 2, 16, enc = "implicit"), native_pixels(u16(1:4), enc = "implicit")),
                     ts = TS_IMPLICIT_LE)
  out <- tempfile(fileext = ".dcm")
  expect_true(dicom_decompress(path, out))
  expect_identical(unname(dicom_tag_values(out, "TransferSyntaxUID")), TS_EXPLICIT_LE)
  expect_identical(pixels_of(out), pixels_of(path))
})

test_that("refusals carry clear messages and write nothing", {
  no_rows <- dicom_file(c(el(0x0028, 0x0011, "US", u16(2)), native_pixels(u16(1:2))))
  expect_error(dicom_read_pixels(no_rows),
               paste0("DICOM file does not contain valid image dimensions (Rows/Columns): ", no_rows), fixed = TRUE)

  # A syntax nothing here decodes is named with the file, and no function is
  # suggested that could not help.
  mpeg_uid <- "1.2.840.10008.1.2.4.100"
  mpeg <- dicom_file(c(image_head(2, 2, 8), encapsulated_pixels(list(as.raw(1:10)))), ts = mpeg_uid)
  unsupported <- paste0("Cannot decode pixel data in transfer syntax ", mpeg_uid,
                        " (MPEG2 Main Profile / Main Level): ", mpeg)
  err <- tryCatch(dicom_read_pixels(mpeg), error = conditionMessage)
  expect_identical(err, unsupported)
  out <- tempfile(fileext = ".dcm")
  expect_error(dicom_decompress(mpeg, out), unsupported, fixed = TRUE)
  expect_error(dicom_compress(mpeg, out), unsupported, fixed = TRUE)
  # A decodable syntax whose fragment is not a stream names the frame.
  jpeg_uid <- "1.2.840.10008.1.2.4.50"
  jpeg <- dicom_file(c(image_head(2, 2, 8), encapsulated_pixels(list(as.raw(1:10)))), ts = jpeg_uid)
  bad_frame <- paste0("Cannot decode frame 1 of DICOM file ", jpeg, " (", jpeg_uid,
                      " (JPEG Baseline (Process 1))): no JPEG start of image marker")
  expect_error(dicom_read_pixels(jpeg), bad_frame, fixed = TRUE)
  expect_error(dicom_decompress(jpeg, out), bad_frame, fixed = TRUE)
  wide <- dicom_file(c(image_head(1, 1, 32, spp = 4), native_pixels(u32(1:4))))
  expect_error(dicom_compress(wide, out), paste0("more than 15 byte planes per frame.*: ", wide))
  # RLE frames cannot be decoded without dimensions: refused, not emptied.
  no_rows <- dicom_file(c(el(0x0028, 0x0011, "US", u16(2)), el(0x0028, 0x0100, "US", u16(8)),
                          encapsulated_pixels(list(foreign_fragment(list(as.raw(1:2)))))), ts = TS_RLE)
  expect_error(dicom_decompress(no_rows, out),
               paste0("DICOM file does not contain valid image dimensions (Rows/Columns): ", no_rows), fixed = TRUE)
  expect_false(file.exists(out))

  # A few bytes cannot make the reader allocate gigabytes.
  huge <- dicom_file(c(image_head(60000, 60000, 16, frames = 10), native_pixels(u16(1:8))))
  expect_error(dicom_read_pixels(huge), paste0("far more pixel data than the file holds: ", huge), fixed = TRUE)
})

test_that("arguments are checked before any file is touched", {
  expect_error(dicom_read_pixels(c("a", "b")), "`path`")
  expect_error(dicom_read_pixels("x.dcm", frame = 1.5), "`frame`")
  expect_error(dicom_read_pixels("x.dcm", rescale = NA), "`rescale`")
  expect_error(dicom_compress(1, "out.dcm"), "`input`")
  expect_error(dicom_decompress("in.dcm", NA_character_), "`output`")
  missing <- file.path(tempdir(), "no-such-file.dcm")
  expect_error(dicom_read_pixels(missing), paste0("Cannot open DICOM file: ", missing), fixed = TRUE)
})

test_that("sequences are reported as not written", {
  ds <- c(image_head(1, 2, 8), sq(0x0008, 0x1140, list(item(el(0x0008, 0x1150, "UI", txt("1.2.3", "UI"))))),
          native_pixels(as.raw(1:2)))
  path <- dicom_file(ds)
  out <- tempfile(fileext = ".dcm")
  expect_warning(dicom_compress(path, out), "(0008,1140) ReferencedImageSequence", fixed = TRUE)
  expect_equal(as.vector(dicom_read_pixels(out)), c(1, 2))
})

test_that("an icon image in a sequence does not stand in for the image", {
  icon <- sq(0x0088, 0x0200, list(item(el(0x0028, 0x0010, "US", u16(1)), el(0x0028, 0x0011, "US", u16(1)),
                                       el(0x7FE0, 0x0010, "OB", as.raw(c(99, 0))))), undefined = TRUE)
  for (place in c("before", "after")) {
    ds <- c(image_head(2, 2, 8), if (place == "before") icon, native_pixels(as.raw(1:4)),
            if (place == "after") icon)
    img <- dicom_read_pixels(dicom_file(ds))
    expect_equal(dim(img), c(2L, 2L), info = place)
    expect_equal(as.vector(img), c(1, 3, 2, 4), info = place)
  }
})

test_that("compressing a bare dataset writes a complete file meta group", {
  bare <- write_bytes(image_dataset(rows = 2, cols = 3, pixels = c(1, 2, 3, 400, 500, 600)))
  out <- tempfile(fileext = ".dcm")
  expect_true(dicom_compress(bare, out))
  meta <- dicom_tag_values(out, c("(0002,0001)", "(0002,0002)", "(0002,0003)", "(0002,0010)", "(0002,0012)"))
  expect_false(anyNA(meta))
  expect_identical(unname(meta[c(2, 3, 4)]), c("1.2.840.10008.5.1.4.1.1.7", "1.2.3.4.5", "1.2.840.10008.1.2.5"))
  expect_equal(as.vector(dicom_read_pixels(out)), as.vector(dicom_read_pixels(bare)))
})

test_that("1-bit images are unpacked into 0/1, rows and frames running across bytes", {
  # 5 x 5 frames: 25 bits each, so rows and frames start mid-byte.
  set.seed(11)
  bits <- sample(0:1, 75, replace = TRUE)
  packed <- packBits(as.integer(c(bits, rep(0L, 5))), "raw")  # least significant bit first
  path <- dicom_file(c(image_head(5, 5, 1, frames = 3, bits_stored = 1, high_bit = 0),
                       el(0x7FE0, 0x0010, "OB", packed)))
  # Row-major frames as stored, turned into R's rows x columns layout.
  expected <- aperm(array(bits, dim = c(5, 5, 3)), c(2, 1, 3))
  img <- dicom_read_pixels(path)
  expect_identical(dim(img), c(5L, 5L, 3L))
  expect_identical(as.vector(img), as.double(expected))
  expect_identical(attr(img, "bits_allocated"), 1L)
  expect_identical(as.vector(dicom_read_pixels(path, frame = 2)), as.double(expected[, , 2]))

  out <- tempfile(fileext = ".dcm")
  expect_error(dicom_compress(path, out),
               paste0("Cannot RLE-compress an image of 1-bit pixel data (Bits Allocated 1): ", path), fixed = TRUE)
  expect_error(dicom_decompress(path, out),
               paste0("Cannot decompress an image of 1-bit pixel data (Bits Allocated 1): ", path), fixed = TRUE)
  expect_false(file.exists(out))
})

test_that("rescale applies Dose Grid Scaling when Rescale Slope is absent", {
  dose <- el(0x3004, 0x000E, "DS", "0.0025")
  path <- dicom_file(c(image_head(1, 2, 16, extra = dose), native_pixels(u16(c(4000, 8)))))
  expect_equal(as.vector(dicom_read_pixels(path, rescale = TRUE)), c(10, 0.02))
  plain <- dicom_read_pixels(path)
  expect_equal(as.vector(plain), c(4000, 8))
  expect_identical(attr(plain, "rescale_slope"), 1)  # as read: the file has none
  # A Rescale Slope present wins.
  both <- dicom_file(c(image_head(1, 2, 16, extra = c(el(0x0028, 0x1053, "DS", "2"), dose)),
                       native_pixels(u16(c(4000, 8)))))
  expect_equal(as.vector(dicom_read_pixels(both, rescale = TRUE)), c(8000, 16))
})

test_that("decimal values read the same under a decimal-comma locale", {
  old <- Sys.getlocale("LC_NUMERIC")
  ok <- suppressWarnings(Sys.setlocale("LC_NUMERIC", "de_DE.UTF-8"))
  on.exit(suppressWarnings(Sys.setlocale("LC_NUMERIC", old)), add = TRUE)
  skip_if(identical(ok, ""), "no de_DE.UTF-8 locale installed")
  extra <- c(el(0x0028, 0x1050, "DS", "40.5"), el(0x0028, 0x1052, "DS", "-0.5"), el(0x0028, 0x1053, "DS", "0.25"),
             el(0x0028, 0x0030, "DS", "0.75\\0.5"))
  path <- dicom_file(c(image_head(1, 2, 16, extra = extra), native_pixels(u16(c(10, 2)))))
  img <- dicom_read_pixels(path, rescale = TRUE)
  expect_equal(as.vector(img), c(2, 0))
  expect_identical(attr(img, "rescale_slope"), 0.25)
  expect_identical(attr(img, "window_center"), 40.5)
  expect_identical(attr(img, "pixel_spacing"), c(0.75, 0.5))
})
