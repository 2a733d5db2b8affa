# End-to-end workflows across reading, writing, pixels and export, on files
# built byte by byte: what a user with a large archive does in sequence.

# Every warning a call raises, with its value.
collect_warnings <- function(expr) {
  warnings <- character()
  value <- withCallingHandlers(expr, warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = warnings)
}

# The last `n` bytes of a file: native pixel data is the last element written.
last_bytes <- function(path, n) {
  b <- readBin(path, "raw", file.size(path))
  b[(length(b) - n + 1):length(b)]
}

# Header rows at the top level, as a named vector of values.
top_values <- function(path) {
  h <- dicom_read_header(path, recursive = FALSE)
  stats::setNames(h$value, h$tag)
}

test_that("a mixed archive folder reads file by file, failures listed beside the results", {
  dir <- tempfile("archive")
  dir.create(dir)
  put <- function(name, bytes) {
    writeBin(bytes, file.path(dir, name))
    file.path(dir, name)
  }
  full <- dicom_bytes(image_dataset())
  bare <- c(el(0x0008, 0x0016, "UI", txt("1.2.3", "UI"), enc = "implicit"),
            el(0x0010, 0x0010, "PN", "Bare^Dataset", enc = "implicit"))
  put("01_explicit.dcm", full)
  put("02_implicit.dcm", dicom_bytes(image_dataset(enc = "implicit"), ts = TS_IMPLICIT_LE))
  put("03_big.dcm", dicom_bytes(image_dataset(enc = "big", pixels = c(1, 2, 3, 256, 4096, 65535)),
                                ts = TS_EXPLICIT_BE))
  put("04_bare", bare)
  put("05_notes.txt", charToRaw("Protocol notes, not an image.\n"))
  put("06_cut_in_pixels.dcm", full[seq_len(length(full) - 5)])
  put("07_cut_in_meta.dcm", full[1:140])
  put("08_empty.dcm", raw())
  dir.create(file.path(dir, "09_subdir"))
  files <- sort(list.files(dir, full.names = TRUE))
  expect_identical(is_dicom(files), c(TRUE, TRUE, TRUE, TRUE, FALSE, TRUE, TRUE, FALSE, FALSE))

  bad <- files[c(5, 8, 9)]
  got <- collect_warnings(dicom_read_header(files, on_error = "warn"))
  h <- got$value
  expect_length(got$warnings, 4)
  for (i in seq_along(bad)) expect_true(grepl(bad[i], got$warnings[i], fixed = TRUE), info = bad[i])
  # The two cut files are read in part, and said so in one warning.
  expect_match(got$warnings[4], "2 DICOM files read only in part", fixed = TRUE)
  expect_identical(attr(h, "incomplete")$file, files[6:7])
  expect_identical(attr(h, "errors")$file, bad)
  expect_match(attr(h, "errors")$message, "too small", all = FALSE)
  # Rows come file by file, in the order asked, and never from a failed file.
  expect_identical(unique(h$file), files[c(1, 2, 3, 4, 6)])
  expect_false(any(h$file %in% bad))
  for (f in files[1:3]) {
    rows <- h[h$file == f, ]
    expect_identical(rows$value[rows$tag == "(0010,0010)"], "Doe^John", info = f)
    expect_identical(rows$value[rows$tag == "(0028,0011)"], "3", info = f)
  }
  expect_identical(h$value[h$file == files[4]], c("1.2.3", "Bare^Dataset"))
  # The truncated pixel data still shows its declared length.
  cut <- h[h$file == files[6], ]
  expect_identical(cut$length[cut$tag == "(7FE0,0010)"], 12)

  tv <- collect_warnings(dicom_tag_values(files, c("PatientName", "Columns", "SOPClassUID"),
                                          on_error = "warn"))$value
  expect_identical(tv$file, files[c(1, 2, 3, 4, 6, 7)])
  expect_identical(tv$PatientName, c(rep("Doe^John", 3), "Bare^Dataset", "Doe^John", NA))
  expect_identical(tv$Columns, c("3", "3", "3", NA, "3", NA))
  expect_identical(attr(tv, "errors")$file, bad)

  # The big-endian file's samples and the truncated file's missing sample.
  expect_equal(as.vector(t(dicom_read_pixels(files[3]))), c(1, 2, 3, 256, 4096, 65535))
  expect_warning(cut_px <- dicom_read_pixels(files[6]), "06_cut_in_pixels.dcm (byte", fixed = TRUE)
  expect_equal(as.vector(t(cut_px)), c(1, 2, 3, 0, 0, 0))
  # A batch where every file fails gives an empty frame with the usual columns.
  none <- dicom_tag_values(bad, c("PatientName", "Rows"), on_error = "skip")
  expect_identical(names(none), c("file", "PatientName", "Rows"))
  expect_identical(nrow(none), 0L)
  expect_identical(attr(none, "errors")$file, bad)
})

test_that("anonymisation changes what was asked, keeps the rest, and every view agrees", {
  private_seq <- sq(0x0029, 0x1010, list(item(el(0x0010, 0x0010, "PN", "Hidden^Name"))), undefined = TRUE)
  ref_seq <- sq(0x0008, 0x1140, list(item(el(0x0008, 0x1155, "UI", txt("1.2.3.55", "UI")))))
  pixels <- u16(c(0, 1, 4095, 2048, 7, 100))
  ds <- c(
    el(0x0008, 0x0005, "CS", "ISO_IR 192"),
    el(0x0008, 0x0016, "UI", txt("1.2.840.10008.5.1.4.1.1.2", "UI")),
    el(0x0008, 0x0018, "UI", txt("1.2.3.4.5.6", "UI")),
    el(0x0008, 0x0060, "CS", "CT"),
    el(0x0008, 0x0080, "LO", "Caf\u00e9 <&> \"Clinic\""),
    ref_seq,
    el(0x0010, 0x0010, "PN", "Doe^John"),
    el(0x0010, 0x0020, "LO", "MRN-778899"),
    el(0x0010, 0x0030, "DA", "19700101"),
    el(0x0018, 0x0050, "DS", "1.25"),
    el(0x0020, 0x000D, "UI", txt("1.2.3.100", "UI")),
    el(0x0020, 0x000E, "UI", txt("1.2.3.200", "UI")),
    el(0x0028, 0x0002, "US", u16(1)),
    el(0x0028, 0x0004, "CS", "MONOCHROME2"),
    el(0x0028, 0x0010, "US", u16(2)),
    el(0x0028, 0x0011, "US", u16(3)),
    el(0x0028, 0x0030, "DS", "0.5\\0.75"),
    el(0x0028, 0x0100, "US", u16(16)),
    el(0x0028, 0x0101, "US", u16(12)),
    el(0x0028, 0x0102, "US", u16(11)),
    el(0x0028, 0x0103, "US", u16(0)),
    el(0x0029, 0x0010, "LO", "ACME 1.0"),
    el(0x0029, 0x1001, "LO", "scanner serial 42"),
    private_seq,
    el(0x7FE0, 0x0010, "OW", pixels)
  )
  input <- dicom_file(ds, sop_class = "1.2.840.10008.5.1.4.1.1.2", sop_instance = "1.2.3.4.5.6")
  before <- top_values(input)
  out <- tempfile(fileext = ".dcm")
  got <- collect_warnings(dicom_modify(input, out,
                                       set = c(PatientName = "Anon^Ymous", "(0010,0020)" = "ANON-001"),
                                       remove = "PatientBirthDate", remove_private = TRUE,
                                       regenerate_uids = TRUE))
  expect_true(got$value)
  # The referenced image sequence is reported dropped; the private one, removed on request, is not.
  expect_length(got$warnings, 1)
  expect_match(got$warnings, "(0008,1140) ReferencedImageSequence", fixed = TRUE)

  after <- top_values(out)
  expect_identical(unname(after[c("(0010,0010)", "(0010,0020)")]), c("Anon^Ymous", "ANON-001"))
  expect_false(any(c("(0010,0030)", "(0008,1140)") %in% names(after)))
  expect_false(any(strtoi(substr(names(after), 2, 5), 16L) %% 2L == 1L))
  h <- dicom_read_header(out)
  expect_false(any(grepl("Hidden|serial|778899|1970", h$value)))
  uids <- unname(after[c("(0008,0018)", "(0002,0003)", "(0020,000D)", "(0020,000E)")])
  expect_identical(uids[1], uids[2])
  expect_true(all(startsWith(uids, "2.25.")))
  expect_length(unique(c(uids[c(1, 3, 4)], before[c("(0008,0018)", "(0020,000D)", "(0020,000E)")])), 6)
  expect_true(all(grepl("^[0-9]+(\\.(0|[1-9][0-9]*))*$", uids) & nchar(uids) <= 64))
  # Everything not asked for is kept as it was.
  kept <- setdiff(names(before)[!startsWith(names(before), "(0002")],
                  c("(0008,0018)", "(0008,1140)", "(0010,0010)", "(0010,0020)", "(0010,0030)",
                    "(0020,000D)", "(0020,000E)", "(0029,0010)", "(0029,1001)", "(0029,1010)"))
  expect_identical(after[kept], before[kept])
  expect_identical(dicom_read_pixels(out), dicom_read_pixels(input))
  expect_identical(last_bytes(out, length(pixels)), pixels)

  # JSON and XML exports parse and say what the header says.
  top <- h[h$depth == 0 & h$tag != "(7FE0,0010)", ]
  numeric_vr <- c("US", "SS", "UL", "SL", "FL", "FD")
  json <- jsonlite::fromJSON(dicom_to_json(out), simplifyVector = FALSE)
  json_top <- top[top$element != "0000", ]
  expect_identical(names(json), paste0(json_top$group, json_top$element))
  for (i in seq_len(nrow(json_top))) {
    m <- json[[i]]
    expect_identical(m$vr, json_top$vr[i])
    pieces <- strsplit(json_top$value[i], "\\", fixed = TRUE)[[1]]
    if (json_top$vr[i] %in% numeric_vr) {
      expect_equal(unlist(m$Value), as.numeric(pieces), info = json_top$tag[i])
    } else {
      expect_identical(unlist(m$Value), pieces, info = json_top$tag[i])
    }
  }
  xml <- xml2::read_xml(dicom_to_xml(out))
  attrs <- xml2::xml_find_all(xml, "/NativeDicomModel/DicomAttribute")
  expect_identical(xml2::xml_attr(attrs, "tag"), paste0(top$group, top$element))
  expect_identical(xml2::xml_attr(attrs, "keyword"), top$keyword)
  joined <- vapply(attrs, function(a) {
    paste(xml2::xml_text(xml2::xml_find_all(a, "Value")), collapse = "\\")
  }, character(1))
  expect_identical(joined, top$value)
  expect_identical(joined[top$tag == "(0008,0080)"], "Caf\u00e9 <&> \"Clinic\"")
})

# An RGB 8-bit picture of 2 x 3 pixels and 2 frames, want[r, c, sample, frame],
# with runs for the encoders to find.
rgb_picture <- function() {
  want <- array(0, c(2, 3, 3, 2))
  for (f in 1:2) for (s in 1:3) want[, , s, f] <- matrix((f - 1) * 100 + s * 30 + 0:5, 2, 3, byrow = TRUE)
  want[, , 3, 1] <- 7
  want[1, 1, 1, 2] <- 255
  want
}

test_that("a two-frame RGB picture is the same through every layout, RLE and decompression", {
  want <- rgb_picture()
  head <- function(planar) pixel_module(2, 3, bits = 8, spp = 3, planar = planar, frames = 2)
  interleaved <- as.raw(unlist(lapply(1:2, function(f) aperm(want[, , , f], c(3, 2, 1)))))
  planes <- as.raw(unlist(lapply(1:2, function(f) aperm(want[, , , f], c(2, 1, 3)))))
  # As another toolkit writes it: Planar Configuration 1, one segment per colour plane.
  fragments <- lapply(1:2, function(f) {
    rle_frame_fragment(lapply(1:3, function(s) as.raw(t(want[, , s, f]))))
  })
  sources <- list(
    planar0 = dicom_file(c(head(0), el(0x7FE0, 0x0010, "OB", interleaved))),
    planar1 = dicom_file(c(head(1), el(0x7FE0, 0x0010, "OB", planes))),
    rle_by_hand = dicom_file(c(head(1), encapsulated_pixels(fragments)), ts = TS_RLE)
  )
  for (name in names(sources)) {
    src <- sources[[name]]
    compressed <- tempfile(fileext = ".dcm")
    back <- tempfile(fileext = ".dcm")
    expect_true(dicom_compress(src, compressed))
    expect_true(dicom_decompress(compressed, back))
    for (path in c(src, compressed, back)) {
      img <- dicom_read_pixels(path)
      expect_identical(dim(img), c(2L, 3L, 3L, 2L), info = name)
      expect_equal(as.vector(img), as.vector(want), info = name)
      expect_equal(as.vector(dicom_read_pixels(path, frame = 2)), as.vector(want[, , , 2]), info = name)
      expect_identical(attr(img, "samples_per_pixel"), 3L, info = name)
    }
    expect_identical(unname(dicom_tag_values(compressed, c("TransferSyntaxUID", "PlanarConfiguration"))),
                     c(TS_RLE, "1"), info = name)
    # Decompressed files hold the picture pixel-interleaved, byte for byte.
    expect_identical(unname(dicom_tag_values(back, c("TransferSyntaxUID", "PlanarConfiguration", "NumberOfFrames"))),
                     c(TS_EXPLICIT_LE, "0", "2"), info = name)
    expect_identical(last_bytes(back, length(interleaved)), interleaved, info = name)
  }
  # The hand-made RLE file decompresses directly too.
  direct <- tempfile(fileext = ".dcm")
  expect_true(dicom_decompress(sources$rle_by_hand, direct))
  expect_identical(last_bytes(direct, length(interleaved)), interleaved)
})

test_that("a signed multi-frame CT keeps its values through rescale, frames and RLE", {
  # 12 bits stored in 16, with other bits set above the high bit that the reader must mask.
  values <- c(-2048, -1, 0, 1, 2047, 100, -100, 5, 6, 7, 8, -9)
  words <- ifelse(values < 0, values + 4096, values) + 0xA000
  stored <- u16(words)
  ct <- dicom_file(c(pixel_module(2, 3, stored = 12, signed = TRUE, frames = 2, slope = 0.5,
                                  intercept = -1024, modality = "CT", sop_class = "1.2.840.10008.5.1.4.1.1.2"),
                     el(0x7FE0, 0x0010, "OW", stored)))
  want <- aperm(array(values, c(3, 2, 2)), c(2, 1, 3))
  img <- dicom_read_pixels(ct)
  expect_identical(dim(img), c(2L, 3L, 2L))
  expect_equal(as.vector(img), as.vector(want))
  hu <- dicom_read_pixels(ct, frame = 2, rescale = TRUE)
  expect_identical(dim(hu), c(2L, 3L))
  expect_equal(as.vector(hu), as.vector(want[, , 2] * 0.5 - 1024))
  expect_identical(attr(hu, "frames"), 1L)
  expect_error(dicom_read_pixels(ct, frame = 3), "exceeds NumberOfFrames (2)", fixed = TRUE)

  rle <- tempfile(fileext = ".dcm")
  back <- tempfile(fileext = ".dcm")
  expect_true(dicom_compress(ct, rle))
  expect_true(dicom_decompress(rle, back))
  expect_identical(dicom_read_pixels(rle, rescale = TRUE), dicom_read_pixels(ct, rescale = TRUE))
  expect_identical(dicom_read_pixels(back), img)
  # Lossless means the stored words, bits above the high bit included.
  expect_identical(last_bytes(back, length(stored)), stored)
  expect_identical(unname(dicom_tag_values(back, c("RescaleSlope", "RescaleIntercept", "BitsStored"))),
                   c("0.5", "-1024", "12"))
})

test_that("big-endian 16- and 32-bit images keep their numbers through RLE and back", {
  cases <- list(
    s16 = list(bits = 16, signed = TRUE, values = c(-32768, -1, 0, 1, 32767, 258), pack = s16),
    u16 = list(bits = 16, signed = FALSE, values = c(0, 1, 255, 256, 65280, 65535), pack = u16),
    s32 = list(bits = 32, signed = TRUE, values = c(-2^31, 2^31 - 1, 0, -1, 65536, 70000), pack = s32),
    u32 = list(bits = 32, signed = FALSE, values = c(0, 2^32 - 1, 1, 2^31, 16777216, 4), pack = u32)
  )
  for (name in names(cases)) {
    k <- cases[[name]]
    be <- dicom_file(c(pixel_module(2, 3, bits = k$bits, signed = k$signed, enc = "big",
                                    extra = el(0x0028, 0x1050, "DS", "40", enc = "big")),
                       el(0x7FE0, 0x0010, "OW", k$pack(k$values, big = TRUE), enc = "big")),
                     ts = TS_EXPLICIT_BE)
    want <- matrix(k$values, 2, 3, byrow = TRUE)
    expect_equal(dicom_read_pixels(be)[, ], want, info = name)
    rle <- tempfile(fileext = ".dcm")
    back <- tempfile(fileext = ".dcm")
    expect_true(dicom_compress(be, rle))
    expect_true(dicom_decompress(rle, back))
    expect_equal(dicom_read_pixels(rle)[, ], want, info = name)
    expect_equal(dicom_read_pixels(back)[, ], want, info = name)
    # Now little endian on disk, the elements still read the same.
    expect_identical(last_bytes(back, 6 * k$bits / 8), k$pack(k$values), info = name)
    expect_identical(unname(dicom_tag_values(back, c("BitsAllocated", "PixelRepresentation", "Columns",
                                                     "WindowCenter"))),
                     c(as.character(k$bits), as.character(as.integer(k$signed)), "3", "40"), info = name)
  }
})

test_that("an image written from R survives compression, modification and export", {
  m <- matrix(c(0, 1.5, 2.5, -3, 40000, 7), 2, 3)
  cube <- array(c(0:11, 1000:1011), c(2, 3, 4))
  fm <- tempfile(fileext = ".dcm")
  fc <- tempfile(fileext = ".dcm")
  expect_warning(expect_true(dicom_write_image(m, fm, tags = c(PatientName = "Write^Matrix", Modality = "MR"))),
                 "3 pixel values were changed", fixed = TRUE)
  expect_true(dicom_write_image(cube, fc, tags = c(PatientName = "Write^Cube", "(0008,103E)" = "cube")))
  # Halves round away from zero; a negative value makes the samples signed and clamps at 32767.
  expect_equal(dicom_read_pixels(fm)[, ], matrix(c(0, 2, 3, -3, 32767, 7), 2, 3))
  expect_identical(unname(dicom_tag_values(fm, c("PixelRepresentation", "Modality", "PatientName"))),
                   c("1", "MR", "Write^Matrix"))
  expect_equal(as.vector(dicom_read_pixels(fc)), as.vector(cube))
  expect_identical(dim(dicom_read_pixels(fc)), c(2L, 3L, 4L))
  expect_equal(dicom_read_pixels(fc, frame = 3)[, ], cube[, , 3])

  rle <- tempfile(fileext = ".dcm")
  modified <- tempfile(fileext = ".dcm")
  back <- tempfile(fileext = ".dcm")
  expect_true(dicom_compress(fc, rle))
  # Modifying a compressed file keeps it compressed and its frames intact.
  expect_true(dicom_modify(rle, modified, set = c(PatientName = "Renamed", SeriesDescription = "cube, renamed")))
  expect_identical(unname(dicom_tag_values(modified, c("TransferSyntaxUID", "PatientName", "NumberOfFrames"))),
                   c(TS_RLE, "Renamed", "4"))
  expect_true(dicom_decompress(modified, back))
  expect_equal(as.vector(dicom_read_pixels(back)), as.vector(cube))
  expect_identical(last_bytes(back, 48), u16(as.vector(aperm(cube, c(2, 1, 3)))))
  # The instance UIDs the writer made survive the whole chain.
  uid <- dicom_tag_values(fc, c("SOPInstanceUID", "StudyInstanceUID"))
  expect_identical(dicom_tag_values(back, c("SOPInstanceUID", "StudyInstanceUID")), uid)

  json <- jsonlite::fromJSON(dicom_to_json(back), simplifyVector = FALSE)
  expect_identical(json[["00280010"]]$Value, list(2L))
  expect_identical(json[["00280008"]]$Value, list("4"))
  expect_identical(json[["0008103E"]]$Value, list("cube, renamed"))
  expect_null(json[["7FE00010"]])
  out <- tempfile(fileext = ".xml")
  dicom_to_xml(back, file = out)
  xml <- xml2::read_xml(out)
  expect_identical(xml2::xml_text(xml2::xml_find_all(xml, "//DicomAttribute[@keyword='PatientName']/Value")),
                   "Renamed")
  expect_identical(xml2::xml_text(xml2::xml_find_all(xml, "//DicomAttribute[@tag='00020010']/Value")),
                   TS_EXPLICIT_LE)
})

test_that("a created report and an embedded PDF come back exactly", {
  report <- "Findings: 5 mm nodule, segment 6 (\u00e9valuation).\nImpression: follow-up in 3 months."
  sr <- tempfile(fileext = ".dcm")
  expect_true(dicom_create_sr(sr, report, patient_name = "D\u00fcrr^Anna", patient_id = "P-9",
                              series_description = "Reading", study_uid = "1.2.826.0.1.99"))
  expect_true(is_dicom(sr))
  listed <- dicom_read_sr(sr)
  value <- function(k) listed$value[listed$keyword == k]
  expect_identical(value("TextValue"), report)
  expect_identical(value("PatientName"), "D\u00fcrr^Anna")
  expect_identical(value("StudyInstanceUID"), "1.2.826.0.1.99")
  expect_identical(value("SOPClassUID"), "1.2.840.10008.5.1.4.1.1.88.11")
  json <- jsonlite::fromJSON(dicom_to_json(sr), simplifyVector = FALSE)
  expect_identical(json[["0040A160"]]$Value, list(report))
  expect_identical(json[["00100010"]]$Value, list("D\u00fcrr^Anna"))
  expect_identical(json[["00080018"]]$Value[[1]], value("SOPInstanceUID"))
  xml <- xml2::read_xml(dicom_to_xml(sr))
  expect_identical(xml2::xml_text(xml2::xml_find_all(xml, "//DicomAttribute[@keyword='TextValue']/Value")),
                   report)

  # Encapsulated PDF instances, as a scanner writes them, with a document of odd
  # and of even length and NUL bytes inside.
  doc <- c(charToRaw("%PDF-1.4\n1 0 obj\n"), as.raw(c(0, 1, 0xFF, 0)), charToRaw("\n%%EOF"))
  for (pdf in list(doc, c(doc, as.raw(0x0A)))) {
    stored <- if (length(pdf) %% 2) c(pdf, as.raw(0)) else pdf
    for (enc in c("explicit", "implicit")) {
      ds <- c(el(0x0008, 0x0016, "UI", txt("1.2.840.10008.5.1.4.1.1.104.1", "UI"), enc = enc),
              el(0x0008, 0x0018, "UI", txt("1.2.3.77", "UI"), enc = enc),
              el(0x0010, 0x0010, "PN", "Doc^Patient", enc = enc),
              el(0x0042, 0x0010, "ST", "Discharge letter", enc = enc),
              el(0x0042, 0x0011, "OB", stored, enc = enc),
              el(0x0042, 0x0012, "LO", "application/pdf", enc = enc))
      input <- dicom_file(ds, ts = if (enc == "implicit") TS_IMPLICIT_LE else TS_EXPLICIT_LE,
                          sop_class = "1.2.840.10008.5.1.4.1.1.104.1")
      info <- paste(enc, length(pdf))
      out <- tempfile(fileext = ".pdf")
      expect_true(dicom_extract_pdf(input, out), info = info)
      expect_identical(readBin(out, "raw", 1000), pdf, info = info)
      # Anonymising the instance keeps the document byte for byte.
      anon <- tempfile(fileext = ".dcm")
      expect_true(dicom_modify(input, anon, set = c(PatientName = "Anon")))
      again <- tempfile(fileext = ".pdf")
      expect_true(dicom_extract_pdf(anon, again), info = info)
      expect_identical(readBin(again, "raw", 1000), pdf, info = info)
    }
  }
})

test_that("writing over the input keeps a valid file, and a failed write leaves nothing behind", {
  dir <- tempfile("inplace")
  dir.create(dir)
  path <- file.path(dir, "img.dcm")
  values <- c(1, 2, 3, 1000, 2000, 65535)
  writeBin(dicom_bytes(image_dataset(pixels = values)), path)
  steps <- list(
    modify = function() dicom_modify(path, path, set = c(PatientName = "Same^Path")),
    compress = function() dicom_compress(path, path),
    decompress = function() dicom_decompress(path, path)
  )
  ts <- c(modify = TS_EXPLICIT_LE, compress = TS_RLE, decompress = TS_EXPLICIT_LE)
  for (step in names(steps)) {
    expect_true(steps[[step]](), info = step)
    expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "img.dcm", info = step)
    expect_true(is_dicom(path), info = step)
    expect_identical(unname(dicom_tag_values(path, c("PatientName", "TransferSyntaxUID"))),
                     c("Same^Path", ts[[step]]), info = step)
    expect_equal(as.vector(t(dicom_read_pixels(path))), values, info = step)
  }

  original <- readBin(path, "raw", file.size(path))
  missing_dir <- file.path(dir, "no", "such")
  bad <- file.path(missing_dir, "out.dcm")
  writers <- list(
    modify = function() dicom_modify(path, bad, set = c(PatientName = "X")),
    compress = function() dicom_compress(path, bad),
    decompress = function() dicom_decompress(path, bad),
    write_image = function() dicom_write_image(matrix(1:4, 2), bad),
    create_sr = function() dicom_create_sr(bad, "text"),
    to_json = function() dicom_to_json(path, file = bad),
    to_xml = function() dicom_to_xml(path, file = bad)
  )
  for (w in names(writers)) {
    expect_error(writers[[w]](), bad, fixed = TRUE, info = w)
    expect_false(dir.exists(missing_dir), info = w)
    expect_identical(list.files(dir, recursive = TRUE, all.files = TRUE), "img.dcm", info = w)
    expect_identical(readBin(path, "raw", file.size(path)), original, info = w)
  }
})
