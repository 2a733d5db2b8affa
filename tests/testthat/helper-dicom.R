# Fixture builder: assembles DICOM bytes element by element, so each test
# shows exactly which bytes it feeds the reader.
#
#   el(0x0010, 0x0010, "PN", "Doe^John")           explicit VR little endian
#   el(0x0028, 0x0010, "US", u16(512), enc = "implicit")
#   sq(0x0008, 0x1115, list(item(el(...), el(...))), undefined = TRUE)
#   path <- dicom_file(c(el(...), el(...)), ts = "1.2.840.10008.1.2")

UNDEFINED <- 0xFFFFFFFF

# Numbers as bytes. `big` gives big endian.
u16 <- function(x, big = FALSE) {
  x <- as.numeric(x)
  out <- as.vector(rbind(as.raw(x %% 256), as.raw((x %/% 256) %% 256)))
  if (big) swap_bytes(out, 2L) else out
}
u32 <- function(x, big = FALSE) {
  x <- as.numeric(x)
  b <- lapply(0:3, function(i) as.raw((x %/% 256^i) %% 256))
  out <- as.vector(do.call(rbind, b))
  if (big) swap_bytes(out, 4L) else out
}
s16 <- function(x, big = FALSE) u16(ifelse(x < 0, x + 65536, x), big)
s32 <- function(x, big = FALSE) u32(ifelse(x < 0, x + 2^32, x), big)
f32 <- function(x, big = FALSE) writeBin(as.numeric(x), raw(), size = 4, endian = if (big) "big" else "little")
f64 <- function(x, big = FALSE) writeBin(as.numeric(x), raw(), size = 8, endian = if (big) "big" else "little")
swap_bytes <- function(bytes, width) {
  if (length(bytes) == 0) return(bytes)
  as.vector(apply(matrix(bytes, nrow = width), 2, rev))
}

LONG_VRS <- c("OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV")

# Text value as bytes, padded to even length (NUL for UI, space otherwise).
txt <- function(s, vr = "LO") {
  b <- charToRaw(enc2utf8(s))
  if (length(b) %% 2 == 1) b <- c(b, if (vr == "UI") as.raw(0) else charToRaw(" "))
  b
}

# One element. `value` is raw, or character (encoded with txt()). `len`
# overrides the length field (e.g. UNDEFINED). `enc` is "explicit",
# "implicit" or "big" (explicit VR big endian). Group 0002 is always explicit LE.
el <- function(group, element, vr, value = raw(), enc = "explicit", len = NULL) {
  if (is.character(value)) value <- txt(paste(value, collapse = "\\"), vr)
  if (group == 0x0002) enc <- "explicit"
  big <- enc == "big"
  n <- if (is.null(len)) length(value) else len
  head <- c(u16(group, big), u16(element, big))
  if (enc == "implicit") {
    head <- c(head, u32(n, big))
  } else if (vr %in% LONG_VRS) {
    head <- c(head, charToRaw(vr), as.raw(c(0, 0)), u32(n, big))
  } else {
    head <- c(head, charToRaw(vr), u16(n, big))
  }
  c(head, value)
}

# Items and delimiters.
item <- function(..., undefined = FALSE, enc = "explicit") {
  content <- c(raw(), ...)
  big <- enc == "big"
  if (undefined) {
    c(u16(0xFFFE, big), u16(0xE000, big), u32(UNDEFINED, big), content,
      u16(0xFFFE, big), u16(0xE00D, big), u32(0, big))
  } else {
    c(u16(0xFFFE, big), u16(0xE000, big), u32(length(content), big), content)
  }
}
seq_delim <- function(enc = "explicit") {
  big <- enc == "big"
  c(u16(0xFFFE, big), u16(0xE0DD, big), u32(0, big))
}

# A sequence holding already built items (raw vectors).
sq <- function(group, element, items = list(), undefined = FALSE, enc = "explicit") {
  content <- do.call(c, c(list(raw()), items))
  if (undefined) {
    c(el(group, element, "SQ", raw(), enc = enc, len = UNDEFINED), content, seq_delim(enc))
  } else {
    el(group, element, "SQ", content, enc = enc)
  }
}

# Encapsulated pixel data: offset table item, then one item per fragment.
encapsulated_pixels <- function(fragments, offset_table = raw(), vr = "OB") {
  body <- item(offset_table)
  for (f in fragments) body <- c(body, item(f))
  c(el(0x7FE0, 0x0010, vr, raw(), len = UNDEFINED), body, seq_delim())
}

TS_EXPLICIT_LE <- "1.2.840.10008.1.2.1"
TS_IMPLICIT_LE <- "1.2.840.10008.1.2"
TS_EXPLICIT_BE <- "1.2.840.10008.1.2.2"
TS_RLE <- "1.2.840.10008.1.2.5"

# File meta group (with its group length) for a transfer syntax.
meta_group <- function(ts = TS_EXPLICIT_LE, sop_class = "1.2.840.10008.5.1.4.1.1.7",
                       sop_instance = "1.2.826.0.1.3680043.2.1125.1.1") {
  body <- c(
    el(0x0002, 0x0001, "OB", as.raw(c(0, 1))),
    el(0x0002, 0x0002, "UI", txt(sop_class, "UI")),
    el(0x0002, 0x0003, "UI", txt(sop_instance, "UI")),
    el(0x0002, 0x0010, "UI", txt(ts, "UI")),
    el(0x0002, 0x0012, "UI", txt("1.2.3.4", "UI"))
  )
  c(el(0x0002, 0x0000, "UL", u32(length(body))), body)
}

# Whole file bytes: preamble + DICM + meta group + dataset.
dicom_bytes <- function(dataset = raw(), ts = TS_EXPLICIT_LE, preamble = TRUE, meta = TRUE, ...) {
  c(if (preamble) c(raw(128), charToRaw("DICM")), if (meta) meta_group(ts, ...), dataset)
}

# Writes bytes to a fresh temporary file and returns its path.
write_bytes <- function(bytes, fileext = ".dcm") {
  path <- tempfile(fileext = fileext)
  writeBin(bytes, path)
  path
}

dicom_file <- function(dataset = raw(), ts = TS_EXPLICIT_LE, ...) {
  write_bytes(dicom_bytes(dataset, ts = ts, ...))
}

# A small monochrome image dataset (explicit VR LE unless `enc` says otherwise).
image_dataset <- function(rows = 2, cols = 3, pixels = seq_len(rows * cols), bits = 16,
                          signed = FALSE, enc = "explicit", extra = raw()) {
  big <- enc == "big"
  px <- if (bits == 8) as.raw(pixels) else if (signed) s16(pixels, big) else u16(pixels, big)
  c(
    el(0x0008, 0x0016, "UI", txt("1.2.840.10008.5.1.4.1.1.7", "UI"), enc = enc),
    el(0x0008, 0x0018, "UI", txt("1.2.3.4.5", "UI"), enc = enc),
    el(0x0010, 0x0010, "PN", "Doe^John", enc = enc),
    el(0x0028, 0x0002, "US", u16(1, big), enc = enc),
    el(0x0028, 0x0004, "CS", "MONOCHROME2", enc = enc),
    el(0x0028, 0x0010, "US", u16(rows, big), enc = enc),
    el(0x0028, 0x0011, "US", u16(cols, big), enc = enc),
    el(0x0028, 0x0100, "US", u16(bits, big), enc = enc),
    el(0x0028, 0x0101, "US", u16(bits, big), enc = enc),
    el(0x0028, 0x0102, "US", u16(bits - 1, big), enc = enc),
    el(0x0028, 0x0103, "US", u16(as.integer(signed), big), enc = enc),
    extra,
    el(0x7FE0, 0x0010, if (bits == 8) "OB" else "OW", px, enc = enc)
  )
}

# The image pixel module (Image Pixel elements and, optionally, Number of
# Frames, Planar Configuration and rescale), in tag order, for any encoding.
# `extra` must hold elements of groups 0029..7FDF only; pixel data follows.
pixel_module <- function(rows, cols, bits = 16, stored = bits, signed = FALSE, spp = 1, planar = NULL,
                         frames = NULL, slope = NULL, intercept = NULL, modality = "OT",
                         sop_class = "1.2.840.10008.5.1.4.1.1.7", enc = "explicit", extra = raw(),
                         photometric = if (spp == 3) "RGB" else "MONOCHROME2") {
  big <- enc == "big"
  us <- function(element, x) el(0x0028, element, "US", u16(x, big), enc = enc)
  c(
    el(0x0008, 0x0016, "UI", txt(sop_class, "UI"), enc = enc),
    el(0x0008, 0x0018, "UI", txt("1.2.826.0.1.3680043.2.1125.9.1", "UI"), enc = enc),
    el(0x0008, 0x0060, "CS", modality, enc = enc),
    us(0x0002, spp),
    el(0x0028, 0x0004, "CS", photometric, enc = enc),
    if (!is.null(planar)) us(0x0006, planar),
    if (!is.null(frames)) el(0x0028, 0x0008, "IS", as.character(frames), enc = enc),
    us(0x0010, rows), us(0x0011, cols), us(0x0100, bits), us(0x0101, stored), us(0x0102, stored - 1),
    us(0x0103, as.integer(signed)),
    if (!is.null(intercept)) el(0x0028, 0x1052, "DS", as.character(intercept), enc = enc),
    if (!is.null(slope)) el(0x0028, 0x1053, "DS", as.character(slope), enc = enc),
    extra
  )
}

# PackBits the way common RLE encoders write it: a replicate run for three or
# more equal bytes, literal runs otherwise, at most 128 bytes per run, the
# segment padded to even length with a no-op byte.
packbits_encode <- function(bytes) {
  out <- raw()
  i <- 1
  n <- length(bytes)
  while (i <= n) {
    run <- 1
    while (i + run <= n && run < 128 && bytes[i + run] == bytes[i]) run <- run + 1
    if (run >= 3) {
      out <- c(out, as.raw(257 - run), bytes[i])
      i <- i + run
    } else {
      j <- i
      while (j <= n && j - i < 128 &&
             !(j + 2 <= n && bytes[j] == bytes[j + 1] && bytes[j] == bytes[j + 2])) j <- j + 1
      out <- c(out, as.raw(j - i - 1), bytes[i:(j - 1)])
      i <- j
    }
  }
  if (length(out) %% 2) out <- c(out, as.raw(128))
  out
}

# One RLE frame (one fragment): the 64-byte header (segment count, segment
# offsets) followed by one PackBits segment per byte plane, in order.
rle_frame_fragment <- function(planes) {
  header <- c(u32(length(planes)), raw(60))
  body <- raw()
  for (k in seq_along(planes)) {
    header[(4 * k + 1):(4 * k + 4)] <- u32(64 + length(body))
    body <- c(body, packbits_encode(planes[[k]]))
  }
  c(header, body)
}

# Pixel arrays of two files, compared on everything but the path they came from.
pixels_of <- function(path, ...) {
  x <- dicom_read_pixels(path, ...)
  attr(x, "file") <- NULL
  x
}

# Runs drawing code on a device that draws nowhere.
with_null_device <- function(code) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  force(code)
}
