# dicom_modify() and dicom_write_image(): round trips through the reader.

file_bytes <- function(path) readBin(path, "raw", file.info(path)$size)

# The last `n` bytes of a file: the pixel data of files the writer made,
# which end with it.
tail_bytes <- function(path, n) {
  b <- file_bytes(path)
  b[(length(b) - n + 1L):length(b)]
}

top_level <- function(path) {
  h <- dicom_read_header(path, recursive = FALSE, stop_at_pixel_data = FALSE)
  h[h$depth == 0L, ]
}

expect_ascending_tags <- function(path) {
  h <- top_level(path)
  keys <- strtoi(h$group, 16L) * 65536 + strtoi(h$element, 16L)
  expect_false(is.unsorted(keys, strictly = TRUE))
}

# A file with a sequence, private elements and a long value after the pixels.
rich_file <- function(enc = "explicit") {
  ts <- switch(enc, explicit = TS_EXPLICIT_LE, implicit = TS_IMPLICIT_LE, big = TS_EXPLICIT_BE)
  extra <- c(
    el(0x0009, 0x0010, "LO", "ACME", enc = enc),
    el(0x0009, 0x1001, "LO", "secret", enc = enc),
    el(0x0010, 0x0030, "DA", "19700101", enc = enc),
    el(0x0018, 0x1063, "DS", "33.3", enc = enc),
    sq(0x0008, 0x1140, list(item(el(0x0008, 0x1150, "UI", txt("1.2.3", "UI"), enc = enc), enc = enc)),
       enc = enc),
    el(0x0028, 0x0106, "US", u16(3, enc == "big"), enc = enc)
  )
  dicom_file(image_dataset(rows = 2, cols = 3, pixels = c(1, 258, 1000, 4095, 0, 65535),
                           enc = enc, extra = extra), ts = ts)
}

test_that("set and remove round-trip through the reader, everything else unchanged", {
  input <- rich_file()
  out <- tempfile(fileext = ".dcm")
  expect_warning(
    dicom_modify(input, out,
                 set = c(PatientName = "Anon^Ymous", "(0010,0020)" = "ID-9", "0020,0013" = "7",
                         Rows = "2", "slice thickness" = "1.5"),
                 remove = c("PatientBirthDate", "(0018,1063)", "NoSuchThing")),
    "(0008,1140) ReferencedImageSequence", fixed = TRUE
  )
  got <- dicom_tag_values(out, c("PatientName", "PatientID", "InstanceNumber", "Rows",
                                 "SliceThickness", "PatientBirthDate", "(0018,1063)",
                                 "TransferSyntaxUID"))
  expect_equal(unname(got), c("Anon^Ymous", "ID-9", "7", "2", "1.5", NA, NA, TS_EXPLICIT_LE))

  before <- top_level(input)
  after <- top_level(out)
  untouched <- setdiff(before$tag[before$vr != "SQ" & before$group != "0002"],
                       c("(0010,0010)", "(0010,0030)", "(0018,1063)", "(0028,0010)"))
  expect_equal(after$value[match(untouched, after$tag)], before$value[match(untouched, before$tag)])
  expect_equal(after$vr[match(untouched, after$tag)], before$vr[match(untouched, before$tag)])
  expect_false("SQ" %in% after$vr)
  expect_ascending_tags(out)
  # Pixel bytes are copied unchanged.
  expect_equal(tail_bytes(out, 12), u16(c(1, 258, 1000, 4095, 0, 65535)))
})

test_that("remove_private drops every odd group; pixel data and transfer syntax cannot be removed", {
  out <- tempfile(fileext = ".dcm")
  suppressWarnings(dicom_modify(rich_file(), out, remove = c("PixelData", "(0002,0010)"),
                                remove_private = TRUE))
  h <- top_level(out)
  expect_false(any(strtoi(h$group, 16L) %% 2L == 1L))
  expect_true(all(c("(0010,0010)", "(7FE0,0010)", "(0002,0010)") %in% h$tag))
})

test_that("regenerate_uids gives new, consistent UIDs that win over `set`", {
  input <- rich_file()
  out <- tempfile(fileext = ".dcm")
  suppressWarnings(dicom_modify(input, out, set = c(SOPInstanceUID = "1.2.3"), regenerate_uids = TRUE))
  uids <- dicom_tag_values(out, c("SOPInstanceUID", "MediaStorageSOPInstanceUID",
                                  "StudyInstanceUID", "SeriesInstanceUID"))
  expect_match(uids, "^2\\.25\\.[1-9][0-9]{17,18}\\.[1-9][0-9]{10,11}$")
  expect_equal(uids[[1]], uids[[2]])
  expect_equal(length(unique(uids)), 3L)
  expect_false(uids[[1]] == dicom_tag_values(input, "SOPInstanceUID")[[1]])
})

test_that("the sequence warning names the first sequence kept back, and only those", {
  two <- dicom_file(c(
    sq(0x0008, 0x1115, list(item(el(0x0008, 0x1150, "UI", txt("1.2", "UI"))))),
    sq(0x0008, 0x1140, list(item(el(0x0008, 0x1150, "UI", txt("1.2", "UI"))))),
    sq(0x0009, 0x1010, list(item(el(0x0009, 0x1011, "LO", "x")))),
    el(0x0010, 0x0010, "PN", "A")
  ))
  out <- tempfile(fileext = ".dcm")
  expect_warning(dicom_modify(two, out), "3 top-level sequences.*\\(0008,1115\\) ReferencedSeriesSequence")
  expect_warning(dicom_modify(two, out, remove = "ReferencedSeriesSequence"),
                 "2 top-level sequences.*\\(0008,1140\\)")
  expect_warning(dicom_modify(two, out, remove = c("(0008,1115)", "referenced image sequence"),
                                remove_private = FALSE),
                 "1 top-level sequence .*\\(0009,1010\\)")
  expect_no_warning(dicom_modify(two, out, remove = c("00081115", "ReferencedImageSequence"),
                                 remove_private = TRUE))
  expect_no_warning(dicom_modify(dicom_file(el(0x0010, 0x0010, "PN", "A")), out))
})

test_that("implicit and big-endian inputs give the same numbers in Explicit VR Little Endian", {
  outs <- vapply(c("explicit", "implicit", "big"), function(enc) {
    out <- tempfile(fileext = ".dcm")
    suppressWarnings(dicom_modify(rich_file(enc), out))
    out
  }, character(1))
  tags <- c("Rows", "Columns", "BitsAllocated", "SmallestImagePixelValue", "PatientName", "TransferSyntaxUID")
  vals <- lapply(outs, dicom_tag_values, tags = tags)
  expect_equal(unname(vals$explicit), c("2", "3", "16", "3", "Doe^John", TS_EXPLICIT_LE))
  expect_equal(vals$implicit, vals$explicit)
  expect_equal(vals$big, vals$explicit)
  for (out in outs) expect_equal(tail_bytes(out, 12), u16(c(1, 258, 1000, 4095, 0, 65535)))
  # The implicit input's (0028,0106) carries the dictionary's "xs"; the file gets a real VR.
  h <- top_level(outs[["implicit"]])
  expect_equal(h$vr[h$tag == "(0028,0106)"], "US")
})

test_that("values longer than 64 KiB keep their bytes; too long for their VR's length field they become UN", {
  long_ob <- as.raw(rep_len(0:255, 70000))
  # 7778 values of a multi-valued CS: each fits, together more than a 16-bit length holds.
  many_types <- paste(rep("ORIGINAL", 7778), collapse = "\\")
  input <- dicom_file(c(
    el(0x0009, 0x0010, "LO", "ACME"),
    el(0x0009, 0x1001, "OB", long_ob),
    el(0x0010, 0x0010, "PN", "A")
  ))
  out <- tempfile(fileext = ".dcm")
  dicom_modify(input, out, set = c(ImageType = many_types))
  h <- top_level(out)
  expect_equal(h$length[h$tag == "(0009,1001)"], 70000L)
  b <- file_bytes(out)
  at <- grepRaw(as.raw(c(0x09, 0x00, 0x01, 0x10, 0x4F, 0x42)), b)  # (0009,1001) OB
  expect_equal(b[at + 12L + 0:69999], long_ob)
  expect_equal(h$vr[h$tag == "(0008,0008)"], "UN")
  expect_equal(h$length[h$tag == "(0008,0008)"], nchar(many_types) + 1L)
  # A text longer than its VR's maximum is refused instead (LT holds 10240 characters).
  expect_error(dicom_modify(input, out, set = c("(0010,4000)" = strrep("abcdefghij", 7000))),
               "Value of (0010,4000) PatientComments does not fit its VR LT (at most 10240 characters): abcdefghij",
               fixed = TRUE)
})

test_that("AT values given as tag texts are written as binary tags", {
  out <- tempfile(fileext = ".dcm")
  input <- dicom_file(el(0x0010, 0x0010, "PN", "A"))
  dicom_modify(input, out, set = c(FrameIncrementPointer = "(0028,0009)\\(0018,1063)"))
  h <- top_level(out)
  expect_equal(h$vr[h$tag == "(0028,0009)"], "AT")
  expect_equal(h$value[h$tag == "(0028,0009)"], "(0028,0009)\\(0018,1063)")

  writeBin(charToRaw("keep me"), out)
  expect_error(dicom_modify(input, out, set = c(FrameIncrementPointer = "(0028,0009)\\FrameTime")),
               "Invalid tag in AT value of (0028,0009): FrameTime", fixed = TRUE)
  expect_equal(rawToChar(file_bytes(out)), "keep me")
})

test_that("errors name what failed and leave an existing output untouched", {
  input <- rich_file()
  out <- tempfile(fileext = ".dcm")
  writeBin(charToRaw("old"), out)
  expect_error(dicom_modify(input, out, set = c(NoSuchKeyword = "x")),
               "Unknown DICOM tag or keyword in dicom_modify: NoSuchKeyword", fixed = TRUE)
  missing_in <- file.path(tempdir(), "no-such-input.dcm")
  expect_error(dicom_modify(missing_in, out), paste0("Cannot open DICOM file: ", missing_in), fixed = TRUE)
  expect_equal(rawToChar(file_bytes(out)), "old")
  bad_out <- file.path(tempdir(), "no-such-dir", "out.dcm")
  expect_error(suppressWarnings(dicom_modify(input, bad_out)),
               paste0("Cannot open output path for writing DICOM: ", bad_out), fixed = TRUE)
  expect_error(dicom_write_image(matrix(1, 2, 2), bad_out),
               paste0("Cannot open output path for writing DICOM: ", bad_out), fixed = TRUE)
})

test_that("arguments are checked before any file is touched", {
  input <- rich_file()
  out <- tempfile(fileext = ".dcm")
  cases <- list(
    list(quote(dicom_modify(c(input, input), out)), "`input`"),
    list(quote(dicom_modify(input, NA_character_)), "`output`"),
    list(quote(dicom_modify(input, out, set = "Anon")), "`set`"),
    list(quote(dicom_modify(input, out, set = c(PatientName = NA))), "`set`"),
    list(quote(dicom_modify(input, out, remove = NA_character_)), "`remove`"),
    list(quote(dicom_modify(input, out, remove = list("a"))), "`remove`"),
    list(quote(dicom_modify(input, out, remove_private = NA)), "`remove_private`"),
    list(quote(dicom_modify(input, out, regenerate_uids = "yes")), "`regenerate_uids`"),
    list(quote(dicom_write_image(1:4, out)), "`pixels`"),
    list(quote(dicom_write_image(array(1, c(2, 2, 2, 2)), out)), "`pixels`"),
    list(quote(dicom_write_image(matrix("a", 2, 2), out)), "`pixels`"),
    list(quote(dicom_write_image(matrix(0, 1, 70000), out)), "`pixels`"),
    list(quote(dicom_write_image(matrix(1, 2, 2), out, tags = "x")), "`tags`")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  expect_false(file.exists(out))
})

test_that("output may be the input", {
  path <- rich_file()
  suppressWarnings(dicom_modify(path, path, set = c(PatientName = "Same^File")))
  expect_equal(dicom_tag_values(path, "PatientName")[[1]], "Same^File")
  expect_equal(tail_bytes(path, 12), u16(c(1, 258, 1000, 4095, 0, 65535)))
})

test_that("dicom_write_image stores the matrix as R prints it", {
  out <- tempfile(fileext = ".dcm")
  expect_invisible(dicom_write_image(matrix(0:5, 2, 3), out))
  v <- dicom_tag_values(out, c("Rows", "Columns", "NumberOfFrames", "PixelRepresentation",
                                "BitsAllocated", "PhotometricInterpretation", "SOPClassUID",
                                "ImplementationVersionName", "TransferSyntaxUID"))
  expect_equal(unname(v), c("2", "3", NA, "0", "16", "MONOCHROME2", "1.2.840.10008.5.1.4.1.1.7",
                            "QUANDOR_371", TS_EXPLICIT_LE))
  expect_equal(tail_bytes(out, 12), as.raw(c(0, 0, 2, 0, 4, 0, 1, 0, 3, 0, 5, 0)))
  expect_ascending_tags(out)
  expect_equal(dicom_tag_values(out, "FileMetaInformationVersion")[[1]], "00\\01")
})

test_that("dicom_write_image rounds, clamps and picks the signedness, and says how many values changed", {
  cases <- list(
    list(x = c(1.5, 2.5, 70000, NA, Inf, 0.4), rep = "0", samples = u16(c(2, 3, 65535, 0, 0, 0)),
         warn = "6 pixel values were changed to fit 16-bit samples: 3 rounded to whole numbers, 1 clamped to the sample range, 2 missing or infinite stored as 0."),
    list(x = c(-1, -2.5, 40000, -40000, -Inf, 7), rep = "1", samples = s16(c(-1, -3, 32767, -32768, 0, 7)),
         warn = "4 pixel values were changed to fit 16-bit samples: 1 rounded to whole numbers, 2 clamped to the sample range, 1 missing or infinite stored as 0."),
    list(x = c(-Inf, 5, 6, 7, 8, 9), rep = "1", samples = s16(c(0, 5, 6, 7, 8, 9)),
         warn = "1 pixel value was changed to fit 16-bit samples: 1 missing or infinite stored as 0."),
    list(x = c(0, 5, 6, 7, 8, 65535), rep = "0", samples = u16(c(0, 5, 6, 7, 8, 65535)), warn = NULL),
    list(x = c(-32768, 5, 6, 7, 8, 32767), rep = "1", samples = s16(c(-32768, 5, 6, 7, 8, 32767)), warn = NULL)
  )
  for (case in cases) {
    out <- tempfile(fileext = ".dcm")
    if (is.null(case$warn)) {
      expect_no_warning(dicom_write_image(matrix(case$x, 1, 6), out))
    } else {
      expect_warning(dicom_write_image(matrix(case$x, 1, 6), out), case$warn, fixed = TRUE)
    }
    expect_equal(dicom_tag_values(out, "PixelRepresentation")[[1]], case$rep)
    expect_equal(tail_bytes(out, 12), case$samples)
  }
})

test_that("dicom_write_image writes frames, extra tags and fresh UIDs", {
  out <- tempfile(fileext = ".dcm")
  a <- array(seq_len(48), c(4, 4, 3))
  expect_warning(
    dicom_write_image(a, out, tags = c(PatientName = "Doe^Jane", Modality = "MR", NoSuchTag = "x")),
    "NoSuchTag"
  )
  v <- dicom_tag_values(out, c("NumberOfFrames", "PatientName", "Modality", "Rows"))
  expect_equal(unname(v), c("3", "Doe^Jane", "MR", "4"))
  h <- top_level(out)
  expect_equal(h$vr[h$tag == "(0010,0010)"], "PN")
  expect_equal(h$length[h$tag == "(7FE0,0010)"], 96L)
  # The third frame's first row: a[1, , 3].
  expect_equal(tail_bytes(out, 32)[1:8], u16(a[1, , 3]))

  single <- tempfile(fileext = ".dcm")
  dicom_write_image(array(1, c(4, 4, 1)), single)
  expect_true(is.na(dicom_tag_values(single, "NumberOfFrames")[[1]]))

  uid_tags <- c("SOPInstanceUID", "MediaStorageSOPInstanceUID", "StudyInstanceUID", "SeriesInstanceUID")
  u1 <- dicom_tag_values(out, uid_tags)
  u2 <- dicom_tag_values(single, uid_tags)
  expect_equal(u1[[1]], u1[[2]])
  expect_true(all(startsWith(c(u1, u2), "2.25.")))
  expect_false(any(u1[-2] %in% u2))
})

test_that("an image without values is refused, in R and in the library", {
  out <- tempfile(fileext = ".dcm")
  for (x in list(matrix(numeric(), 0, 5), array(numeric(), c(2, 2, 0)))) {
    expect_error(dicom_write_image(x, out), "`pixels` has no values", fixed = TRUE)
    expect_error(.Call(quandor:::`_quandor_cpp_write_dicom_matrix`, x, out, character(), character()),
                 "pixels has no values: rows, columns and frames must each be at least 1", fixed = TRUE)
  }
  expect_false(file.exists(out))
})

test_that("`tags` cannot describe the pixel data differently from what is written", {
  out <- tempfile(fileext = ".dcm")
  cases <- c(Rows = "(0028,0010) Rows", "(0028,0011)" = "(0028,0011) Columns",
             BitsAllocated = "(0028,0100) BitsAllocated", PixelRepresentation = "(0028,0103) PixelRepresentation",
             NumberOfFrames = "(0028,0008) NumberOfFrames", PhotometricInterpretation = "(0028,0004)",
             SamplesPerPixel = "(0028,0002)", TransferSyntaxUID = "(0002,0010) TransferSyntaxUID",
             PixelData = "(7FE0,0010) PixelData")
  for (name in names(cases)) {
    tags <- c(PatientName = "A", setNames("1", name))
    expect_error(dicom_write_image(matrix(1, 2, 2), out, tags = tags),
                 paste0("Element ", cases[[name]]), fixed = TRUE)
    expect_error(dicom_write_image(matrix(1, 2, 2), out, tags = tags),
                 paste0("describes the pixel data written and cannot be given in tags: ", name), fixed = TRUE)
  }
  expect_false(file.exists(out))

  # Other elements are written, checked like dicom_modify's, and a SOP UID
  # given reaches the file meta group too.
  dicom_write_image(matrix(1, 2, 2), out, tags = c(SOPInstanceUID = "1.2.826.0.1.7", RescaleSlope = "0.5"))
  expect_equal(unname(dicom_tag_values(out, c("SOPInstanceUID", "MediaStorageSOPInstanceUID", "RescaleSlope"))),
               c("1.2.826.0.1.7", "1.2.826.0.1.7", "0.5"))
  expect_error(dicom_write_image(matrix(1, 2, 2), out, tags = c(InstanceNumber = "one")),
               "Value of (0020,0013) InstanceNumber does not fit its VR IS", fixed = TRUE)
})

test_that("written images read back as the same numbers", {
  read_pixels <- get("dicom_read_pixels", envir = asNamespace("quandor"))
  for (x in list(matrix(c(0, 1, 65535, 12345, 7, 8), 2, 3), array(c(-5, 3, 32767, -32768), c(2, 1, 2)))) {
    out <- tempfile(fileext = ".dcm")
    dicom_write_image(x, out)
    px <- read_pixels(out)
    expect_equal(dim(px), dim(x))
    expect_equal(as.vector(px), as.vector(x))
  }
})

test_that("sequences after the pixel data are named in the warning too", {
  sig <- function(enc = "explicit") {
    sq(0xFFFA, 0xFFFA, list(item(el(0x0400, 0x0015, "CS", "RIPEMD160", enc = enc), enc = enc)), enc = enc)
  }
  padding <- el(0xFFFC, 0xFFFC, "OB", raw(4))
  rle_head <- c(el(0x0010, 0x0010, "PN", "A"), encapsulated_pixels(list(as.raw(1:4))))
  cases <- list(
    list(file = dicom_file(image_dataset()), warn = NULL),
    list(file = dicom_file(c(image_dataset(), padding)), warn = NULL),
    list(file = dicom_file(c(image_dataset(), sig())), warn = "(FFFA,FFFA) DigitalSignaturesSequence"),
    list(file = dicom_file(c(image_dataset(enc = "implicit"), sig("implicit")), ts = TS_IMPLICIT_LE),
         warn = "(FFFA,FFFA)"),
    list(file = dicom_file(c(image_dataset(enc = "big"), sig("big")), ts = TS_EXPLICIT_BE), warn = "(FFFA,FFFA)"),
    list(file = dicom_file(rle_head, ts = TS_RLE), warn = NULL),
    list(file = dicom_file(c(rle_head, sig()), ts = TS_RLE), warn = "(FFFA,FFFA)")
  )
  for (case in cases) {
    out <- tempfile(fileext = ".dcm")
    if (is.null(case$warn)) {
      expect_no_warning(dicom_modify(case$file, out))
    } else {
      expect_warning(dicom_modify(case$file, out), case$warn, fixed = TRUE)
    }
    expect_ascending_tags(out)
    expect_false("SQ" %in% top_level(out)$vr)
  }
})

test_that("encapsulated input keeps its transfer syntax and fragments", {
  input <- dicom_file(c(el(0x0010, 0x0010, "PN", "A"), encapsulated_pixels(list(as.raw(1:3), as.raw(4:7)))),
                      ts = TS_RLE)
  out <- tempfile(fileext = ".dcm")
  dicom_modify(input, out, set = c(PatientName = "B"))
  expect_equal(unname(dicom_tag_values(out, c("TransferSyntaxUID", "PatientName"))), c(TS_RLE, "B"))
  item_tag <- as.raw(c(0xFE, 0xFF, 0x00, 0xE0))
  expect_equal(tail_bytes(out, 52), c(
    as.raw(c(0xE0, 0x7F, 0x10, 0x00)), charToRaw("OB"), raw(2), as.raw(rep(0xFF, 4)),
    item_tag, raw(4),                         # empty offset table
    item_tag, u32(4), as.raw(c(1:3, 0)),      # odd fragment padded
    item_tag, u32(4), as.raw(4:7),
    as.raw(c(0xFE, 0xFF, 0xDD, 0xE0)), raw(4)
  ))
})

test_that("12-bit big-endian samples read the same before and after", {
  px <- c(1, 258, 1000, 4095, 0, 7)
  input <- dicom_file(image_dataset(bits = 12, enc = "big", pixels = px), ts = TS_EXPLICIT_BE)
  out <- tempfile(fileext = ".dcm")
  dicom_modify(input, out)
  expect_equal(tail_bytes(out, 12), u16(px))
  expect_equal(as.vector(dicom_read_pixels(out)), as.vector(dicom_read_pixels(input)))
})

test_that("a SOP Instance or Class UID set is mirrored into the file meta group", {
  input <- rich_file()
  out <- tempfile(fileext = ".dcm")
  uids <- c("SOPInstanceUID", "MediaStorageSOPInstanceUID", "SOPClassUID", "MediaStorageSOPClassUID")
  suppressWarnings(dicom_modify(input, out, set = c(SOPInstanceUID = "1.2.9", SOPClassUID = "1.2.840.10008.5.1.4.1.1.2")))
  expect_equal(unname(dicom_tag_values(out, uids)),
               c("1.2.9", "1.2.9", "1.2.840.10008.5.1.4.1.1.2", "1.2.840.10008.5.1.4.1.1.2"))
  # Named in `set` too, the meta value is the caller's.
  suppressWarnings(dicom_modify(input, out, set = c(SOPInstanceUID = "1.2.9", "(0002,0003)" = "1.2.10")))
  expect_equal(unname(dicom_tag_values(out, uids[1:2])), c("1.2.9", "1.2.10"))
})

test_that("a JPIP-referenced deflated dataset is refused and nothing is written", {
  input <- dicom_file(as.raw(c(0x0B, 0x49, 0x2C, 0x4E, 0x01, 0x00)), ts = "1.2.840.10008.1.2.4.95")
  before <- file_bytes(input)
  expect_error(dicom_modify(input, input, set = c(PatientName = "A")),
               paste0("Cannot modify a DICOM file with a deflated dataset: ", input), fixed = TRUE)
  expect_equal(file_bytes(input), before)
})

test_that("randomly damaged inputs give valid files or an opening error, never a crash", {
  with_trailing_sq <- dicom_file(c(
    sq(0x0008, 0x1115, list(item(el(0x0008, 0x1150, "UI", txt("1.2", "UI")), undefined = TRUE)), undefined = TRUE),
    image_dataset(),
    sq(0xFFFA, 0xFFFA, list(item(el(0x0400, 0x0015, "CS", "X"))))
  ))
  rle <- dicom_file(c(el(0x0010, 0x0010, "PN", "A"), el(0x0028, 0x0100, "US", u16(8)),
                      encapsulated_pixels(list(as.raw(1:30), as.raw(1:17)))), ts = TS_RLE)
  bases <- lapply(c(rich_file("explicit"), rich_file("implicit"), rich_file("big"), with_trailing_sq, rle),
                  file_bytes)
  set.seed(4242)
  input <- tempfile(fileext = ".dcm")
  out <- tempfile(fileext = ".dcm")
  for (round in 1:30) {
    for (base in bases) {
      b <- base
      at <- sample(129:length(b), sample(1:6, 1))
      b[at] <- as.raw(sample(c(0, 255, sample(0:255, 4)), length(at), replace = TRUE))
      if (runif(1) < 0.2) b <- b[seq_len(sample(133:length(b), 1))]
      writeBin(b, input)
      res <- tryCatch(
        suppressWarnings(dicom_modify(input, out, set = c(PatientName = "Anon"), remove = "(0009,0010)",
                                      remove_private = runif(1) < 0.5, regenerate_uids = runif(1) < 0.5)),
        error = function(e) e
      )
      if (inherits(res, "error")) {
        # An opening error, the refusal of a walk the damage cut short, or a
        # value that no longer fits the VR the damaged file states for it.
        expect_match(conditionMessage(res), "^(File does not appear to be a valid DICOM file|Cannot modify a DICOM file with a deflated dataset|DICOM file could not be read completely: .* \\(reading stopped at byte [0-9]+: |Value of \\(0010,0010\\) PatientName does not fit its VR)")
        next
      }
      expect_true(res)
      expect_true(is_dicom(out))
      h <- dicom_read_header(out, recursive = TRUE, stop_at_pixel_data = FALSE)
      expect_true(all(h$depth == 0L))
      expect_false("SQ" %in% h$vr)
      keys <- strtoi(h$group, 16L) * 65536 + strtoi(h$element, 16L)
      expect_false(is.unsorted(keys))
      expect_true("(0002,0010)" %in% h$tag)
      before <- dicom_read_header(input, recursive = FALSE, stop_at_pixel_data = FALSE)
      if (!any(before$tag == "(0010,0010)" & before$vr == "SQ")) {
        expect_equal(h$value[match("(0010,0010)", h$tag)], "Anon")
      }
    }
  }
})

test_that("values that do not fit their VR are refused before anything is written", {
  input <- rich_file()
  out <- tempfile(fileext = ".dcm")
  writeBin(charToRaw("old"), out)
  long <- function(n, ch = "a") strrep(ch, n)
  # element = value: the error's element text, or NA when the value fits.
  cases <- list(
    list("Rows", "70000", "(0028,0010) Rows does not fit its VR US (whole numbers from 0 to 65535): 70000"),
    list("Rows", "abc", "(0028,0010) Rows does not fit its VR US"),
    list("Rows", "-1", "VR US"),
    list("Rows", "1.5", "VR US"),
    list("Rows", "12abc", "VR US"),
    list("Rows", " 65535 ", NA),
    list("AcquisitionMatrix", "1\\\\2", "(0018,1310) AcquisitionMatrix does not fit its VR US"),  # empty middle value
    list("SliceThickness", "thick", "(0018,0050) SliceThickness does not fit its VR DS (decimal numbers of at most 16 characters): thick"),
    list("SliceThickness", "1.5e3", NA),
    list("SliceThickness", "1.00000000000000001", "VR DS"),      # 19 characters
    list("InstanceNumber", "1.5", "(0020,0013) InstanceNumber does not fit its VR IS"),
    list("InstanceNumber", "-2147483648", NA),
    list("InstanceNumber", "2147483648", "VR IS"),
    list("SOPInstanceUID", "not a uid", "(0008,0018) SOPInstanceUID does not fit its VR UI (digits and dots, no leading zeros in a component, at most 64 characters): not a uid"),
    list("SOPInstanceUID", "1.02.3", "VR UI"),
    list("SOPInstanceUID", "1..2", "VR UI"),
    list("SOPInstanceUID", paste0("1.", long(63, "2")), "VR UI"),
    list("SOPInstanceUID", paste0("1.", long(62, "2")), NA),
    list("SOPInstanceUID", "1.2.0.3", NA),
    list("PatientID", long(65), "(0010,0020) PatientID does not fit its VR LO (at most 64 characters)"),
    list("PatientID", long(64, "\u00e9"), NA),                  # characters, not bytes
    list("PatientName", paste0(long(64), "=", long(64)), NA),   # 64 per component group
    list("PatientName", long(65), "VR PN"),
    list("StationName", long(17), "VR SH"),
    list("PatientBirthDate", "197001011", "VR DA"),
    list("TablePosition", "1e39", NA),
    list("TablePosition", "1e999", "(0018,9327) TablePosition does not fit its VR FD (finite numbers): 1e999"),
    list("TablePosition", "NaN", "VR FD"),
    list("ExaminedBodyThickness", "1e39", "VR FL"),
    list("ExaminedBodyThickness", "-2.5", NA),
    list("AcquisitionMatrix", "0\\256\\256\\70000", "VR US (whole numbers from 0 to 65535): 70000"),
    list("DataPointColumns", "4294967295", NA),
    list("DataPointColumns", "4294967296", "VR UL"),
    list("ExposureIndex", "1e999", "VR DS"),
    list("(0028,1052)", "-1024", NA)
  )
  for (case in cases) {
    set <- setNames(case[[2]], case[[1]])
    if (is.na(case[[3]])) {
      expect_no_error(suppressWarnings(dicom_modify(input, tempfile(), set = set)))
    } else {
      expected <- if (startsWith(case[[3]], "(")) paste("Value of", case[[3]]) else case[[3]]
      expect_error(suppressWarnings(dicom_modify(input, out, set = set)), expected,
                   fixed = TRUE, info = paste(case[[1]], case[[2]]))
    }
  }
  # Elements the writer always writes from the data cannot be set at all.
  for (name in c("TransferSyntaxUID", "(0002,0000)", "PixelData")) {
    expect_error(suppressWarnings(dicom_modify(input, out, set = setNames("1.2.840.10008.1.2", name))),
                 paste("is written from the data itself and cannot be set:", name), fixed = TRUE)
  }
  expect_equal(rawToChar(file_bytes(out)), "old")
})

test_that("values of elements stored as US or SS are checked by the file's pixel signedness", {
  unsigned <- dicom_file(image_dataset(signed = FALSE))
  signed <- dicom_file(image_dataset(signed = TRUE, pixels = c(-1, 2, 3, 4, 5, 6)))
  out <- tempfile(fileext = ".dcm")
  expect_error(dicom_modify(unsigned, out, set = c(SmallestImagePixelValue = "-5")),
               "Value of (0028,0106) SmallestImagePixelValue does not fit its VR US", fixed = TRUE)
  dicom_modify(signed, out, set = c(SmallestImagePixelValue = "-5"))
  expect_equal(dicom_tag_values(out, "SmallestImagePixelValue")[[1]], "-5")
  # Setting the signedness in the same call counts.
  dicom_modify(unsigned, out, set = c(PixelRepresentation = "1", SmallestImagePixelValue = "-5"))
  expect_equal(dicom_tag_values(out, "SmallestImagePixelValue")[[1]], "-5")
})

test_that("outputs that cannot be written give the system's reason", {
  input <- rich_file()
  cases <- list(
    list(path = file.path(tempdir(), "no-such-dir", "out.dcm"), reason = "(No such file or directory)"),
    list(path = tempdir(), reason = "(Is a directory)")
  )
  if (.Platform$OS.type == "unix") {
    fifo <- tempfile(fileext = ".fifo")
    if (system2("mkfifo", fifo) == 0) cases <- c(cases, list(list(path = fifo, reason = "(not a regular file)")))
  }
  # The system's texts follow the session's language; the library's own do not.
  english <- grepl("^(C|POSIX|en)", Sys.getlocale("LC_MESSAGES"))
  for (case in cases) {
    reason <- if (english || case$reason == "(not a regular file)") case$reason else "("
    msg <- paste0("Cannot open output path for writing DICOM: ", case$path, " ", reason)
    expect_error(suppressWarnings(dicom_modify(input, case$path)), msg, fixed = TRUE)
    expect_error(dicom_write_image(matrix(1, 2, 2), case$path), msg, fixed = TRUE)
    expect_error(dicom_to_json(input, file = case$path),
                 sprintf("Cannot write the export to '%s' %s", case$path, reason), fixed = TRUE)
  }
})

test_that("UIDs drawn in forked workers are unique", {
  skip_on_os("windows")
  skip_if_not_installed("parallel")
  # The parent draws first: before the generator was reseeded per process,
  # every worker continued from the same copied state.
  parent <- tempfile(fileext = ".dcm")
  dicom_write_image(matrix(1, 2, 2), parent)
  draw <- function(i) {
    out <- tempfile(fileext = ".dcm")
    dicom_write_image(matrix(i, 2, 2), out)
    unname(dicom_tag_values(out, c("SOPInstanceUID", "StudyInstanceUID", "SeriesInstanceUID")))
  }
  uids <- unlist(parallel::mclapply(1:4, draw, mc.cores = 2L, mc.preschedule = FALSE))
  uids <- c(uids, dicom_tag_values(parent, c("SOPInstanceUID", "StudyInstanceUID", "SeriesInstanceUID")))
  expect_length(uids, 15L)
  expect_false(anyNA(uids))
  expect_false(anyDuplicated(uids) > 0)
})

test_that("transcoding refuses files without pixel data and huge declared frames", {
  out <- tempfile(fileext = ".dcm")
  no_pixels <- dicom_file(c(el(0x0010, 0x0010, "PN", "A"), sq(0x0008, 0x1140, list(item(el(0x0008, 0x1150, "UI", txt("1.2", "UI")))))))
  expect_error(dicom_decompress(no_pixels, out), paste0("Cannot decompress DICOM without pixel data: ", no_pixels),
               fixed = TRUE)
  expect_error(dicom_compress(no_pixels, out), "Cannot RLE-compress DICOM without uncompressed pixel data",
               fixed = TRUE)
  # A few hundred bytes declaring 11000 x 11000 16-bit samples.
  huge <- dicom_file(image_dataset(rows = 11000, cols = 11000, pixels = 1:3))
  expect_error(dicom_compress(huge, out), paste0("Image dimensions declare far more pixel data than the file holds: ", huge),
               fixed = TRUE)
  expect_false(file.exists(out))
})

test_that("a write that fails part-way warns with the system's reason and keeps the old file", {
  skip_on_os("windows")
  bash <- Sys.which("bash")
  skip_if(bash == "", "bash not available")
  dir <- tempfile("partway")
  dir.create(dir)
  output <- file.path(dir, "image.dcm")
  writeBin(charToRaw("old image"), output)
  script <- file.path(dir, "run.R")
  writeLines(c(sprintf("library(quandor, lib.loc = %s)", deparse(dirname(system.file(package = "quandor")))),
               sprintf("r <- withCallingHandlers(dicom_write_image(matrix(1, 400, 400), %s),", deparse(output)),
               "  warning = function(w) { cat('WARNING', conditionMessage(w), '\\n'); invokeRestart('muffleWarning') })",
               "cat('RESULT', r, '\\n')"), script)
  # A file size limit of 128 KiB makes the write fail part-way, as a full disk would.
  rscript <- file.path(R.home("bin"), "Rscript")
  cmd <- sprintf("trap '' XFSZ; ulimit -f 128; exec %s --vanilla %s", shQuote(rscript), shQuote(script))
  res <- suppressWarnings(system2(bash, c("-c", shQuote(cmd)), stdout = TRUE, stderr = TRUE))
  expect_true(any(grepl("RESULT FALSE", res, fixed = TRUE)), info = paste(res, collapse = "\n"))
  # --vanilla keeps the environment's language: the reason is the system's text in it.
  expect_true(any(grepl(sprintf("WARNING Writing '%s' failed part-way (", output), res, fixed = TRUE)),
              info = paste(res, collapse = "\n"))
  if (grepl("^(C|POSIX|en)", Sys.getlocale("LC_MESSAGES"))) {
    expect_true(any(grepl("(File too large); an existing file at that path is unchanged.", res, fixed = TRUE)),
                info = paste(res, collapse = "\n"))
  }
  expect_identical(readBin(output, "raw", 100), charToRaw("old image"))
  expect_identical(sort(list.files(dir)), c("image.dcm", "run.R"))
})
