# Structured Reports: listing the SR groups at every depth, creating a Basic
# Text SR and reading it back.

sr_columns <- c("depth", "sequence_path", "tag", "keyword", "vr", "value")
uid_pattern <- "^2\\.25\\.[1-9][0-9]{17,18}\\.[1-9][0-9]{10,11}$"

new_sr <- function(...) {
  out <- tempfile(fileext = ".dcm")
  expect_identical(dicom_create_sr(out, ...), TRUE)
  out
}

value_of <- function(frame, tag) frame$value[match(tag, frame$tag)]

# Walks a written file as plain Explicit VR Little Endian, independently of
# the package's reader: every element must have a known VR, an even length
# and fit the file exactly; tags ascend within the dataset.
walk_explicit_le <- function(path) {
  b <- readBin(path, "raw", file.size(path))
  expect_identical(b[1:128], raw(128))
  expect_identical(rawToChar(b[129:132]), "DICM")
  le <- function(x) sum(as.numeric(x) * 256^(seq_along(x) - 1))
  long_vrs <- c("OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV")
  known_vrs <- c(long_vrs, "AE", "AS", "AT", "CS", "DA", "DS", "DT", "FL", "FD", "IS", "LO", "LT",
                 "PN", "SH", "SL", "SS", "ST", "TM", "UI", "UL", "US")
  pos <- 133
  rows <- list()
  while (pos <= length(b)) {
    expect_gte(length(b) - pos + 1, 8)
    group <- le(b[pos:(pos + 1)])
    element <- le(b[(pos + 2):(pos + 3)])
    vr <- rawToChar(b[(pos + 4):(pos + 5)])
    expect_true(vr %in% known_vrs, info = vr)
    if (vr %in% long_vrs) {
      expect_identical(b[(pos + 6):(pos + 7)], raw(2))
      len <- le(b[(pos + 8):(pos + 11)])
      start <- pos + 12
    } else {
      len <- le(b[(pos + 6):(pos + 7)])
      start <- pos + 8
    }
    expect_identical(len %% 2, 0)
    expect_lte(start + len - 1, length(b))
    rows[[length(rows) + 1L]] <- list(group = group, element = element, vr = vr, size = start + len - pos, len = len,
                                      value = if (len) b[start:(start + len - 1)] else raw())
    pos <- start + len
  }
  expect_identical(pos, length(b) + 1)
  rows
}

test_that("a created report reads back as the fourteen listed rows", {
  path <- new_sr("No acute findings.", patient_name = "Doe^Jane", patient_id = "P123",
                 series_description = "Reading report")
  sr <- dicom_read_sr(path)
  expect_named(sr, sr_columns)
  expect_identical(vapply(sr, typeof, ""), c(depth = "integer", sequence_path = "character", tag = "character",
                                              keyword = "character", vr = "character", value = "character"))
  expect_identical(sr$tag, c("(0008,0005)", "(0008,0016)", "(0008,0018)", "(0008,0060)", "(0008,103E)",
                             "(0010,0010)", "(0010,0020)", "(0020,000D)", "(0020,000E)", "(0020,0013)",
                             "(0040,A040)", "(0040,A160)", "(0040,A491)", "(0040,A493)"))
  expect_identical(sr$vr, c("CS", "UI", "UI", "CS", "LO", "PN", "LO", "UI", "UI", "IS", "CS", "UT", "CS", "CS"))
  expect_identical(sr$depth, rep(0L, 14))
  expect_identical(sr$sequence_path, rep("", 14))
  expect_identical(sr$keyword[c(1, 11, 12)], c("SpecificCharacterSet", "ValueType", "TextValue"))
  expect_identical(sr$value[-c(3, 8, 9)],
                   c("ISO_IR 192", "1.2.840.10008.5.1.4.1.1.88.11", "SR", "Reading report", "Doe^Jane", "P123",
                     "1", "TEXT", "No acute findings.", "COMPLETE", "UNVERIFIED"))
  expect_match(sr$value[c(3, 8, 9)], uid_pattern)
})

test_that("the file meta group identifies the toolkit and repeats the instance UID", {
  path <- new_sr("text")
  h <- dicom_read_header(path)
  meta <- h[h$group == "0002", ]
  expect_identical(meta$tag, c("(0002,0000)", "(0002,0001)", "(0002,0002)", "(0002,0003)", "(0002,0010)",
                               "(0002,0012)", "(0002,0013)"))
  expect_identical(value_of(h, "(0002,0001)"), "00\\01")
  expect_identical(value_of(h, "(0002,0002)"), "1.2.840.10008.5.1.4.1.1.88.11")
  expect_identical(value_of(h, "(0002,0003)"), value_of(h, "(0008,0018)"))
  expect_identical(value_of(h, "(0002,0010)"), "1.2.840.10008.1.2.1")
  expect_match(value_of(h, "(0002,0012)"), "\\.0\\.3\\.7\\.1$")
  expect_identical(value_of(h, "(0002,0013)"), "QUANDOR_371")
})

test_that("the written file is well-formed Explicit VR Little Endian", {
  path <- new_sr("odd", patient_name = "A^B", patient_id = "X", series_description = "S")
  rows <- walk_explicit_le(path)
  tags <- vapply(rows, function(r) r$group * 65536 + r$element, 0)
  groups <- vapply(rows, `[[`, 0, "group")
  expect_identical(tags[1], 2 * 65536)  # (0002,0000) first
  meta_bytes <- sum(vapply(rows[groups == 2][-1], `[[`, 0, "size"))
  expect_identical(sum(as.numeric(rows[[1]]$value) * 256^(0:3)), meta_bytes)
  expect_false(is.unsorted(tags, strictly = TRUE))
  expect_identical(length(rows), 21L)  # 7 meta elements and the 14 listed ones
  ui <- vapply(rows, function(r) r$vr == "UI" && r$len > 0 && r$value[r$len] == as.raw(0x20), TRUE)
  expect_false(any(ui))  # UIDs padded with NUL, never a space
})

test_that("each report gets three fresh UIDs unless the study is given", {
  a <- dicom_read_sr(new_sr("same", patient_name = "P"))
  b <- dicom_read_sr(new_sr("same", patient_name = "P"))
  uid_tags <- c("(0008,0018)", "(0020,000D)", "(0020,000E)")
  uids <- c(value_of(a, uid_tags), value_of(b, uid_tags))
  expect_match(uids, uid_pattern)
  expect_identical(anyDuplicated(uids), 0L)

  study <- "1.2.826.0.1.3680043.2.1125.42"
  c1 <- dicom_read_sr(new_sr("x", study_uid = study))
  expect_identical(value_of(c1, "(0020,000D)"), study)
  expect_match(value_of(c1, c("(0008,0018)", "(0020,000E)")), uid_pattern)
})

test_that("texts are stored byte for byte as UTF-8, empty ones as empty values", {
  name_latin1 <- iconv("M\u00fcller^J\u00f6rg", "UTF-8", "latin1")
  text <- "Befund: unauff\u00e4llig.\nBeurteilung: \u2014 normal \u2014"
  sr <- dicom_read_sr(new_sr(text, patient_name = name_latin1, patient_id = "", series_description = ""))
  expect_identical(charToRaw(value_of(sr, "(0010,0010)")), charToRaw(enc2utf8("M\u00fcller^J\u00f6rg")))
  expect_identical(charToRaw(value_of(sr, "(0040,A160)")), charToRaw(enc2utf8(text)))
  expect_identical(value_of(sr, c("(0010,0020)", "(0008,103E)")), c("", ""))
  empty <- dicom_read_sr(new_sr(""))
  expect_identical(nrow(empty), 14L)
  expect_identical(value_of(empty, "(0040,A160)"), "")
})

test_that("creation errors: arguments by name, unwritable output by path", {
  out <- tempfile(fileext = ".dcm")
  expect_error(dicom_create_sr(out, NA_character_), "`text`")
  expect_error(dicom_create_sr(1, "t"), "`output`")
  expect_error(dicom_create_sr(out, "t", patient_name = c("a", "b")), "`patient_name`")
  expect_error(dicom_create_sr(out, "t", study_uid = NULL), "`study_uid`")
  expect_false(file.exists(out))
  bad <- file.path(tempfile(), "missing-dir", "sr.dcm")
  expect_error(dicom_create_sr(bad, "t"), paste0("Cannot open output path for writing DICOM: ", bad), fixed = TRUE)
})

test_that("nested content is listed at its depth; other groups never are", {
  code <- item(el(0x0008, 0x0100, "SH", "121071"), el(0x0008, 0x0102, "SH", "DCM"),
               el(0x0008, 0x0104, "LO", "Finding"))
  content_item <- item(el(0x0040, 0xA010, "CS", "CONTAINS"), el(0x0040, 0xA040, "CS", "TEXT"),
                       sq(0x0040, 0xA043, list(code)),
                       el(0x0018, 0x0050, "DS", "1"),
                       el(0x0040, 0xA160, "UT", "Nested text"))
  path <- dicom_file(c(
    el(0x0008, 0x0016, "UI", txt("1.2.840.10008.5.1.4.1.1.88.11", "UI")),
    el(0x0018, 0x0015, "CS", "CHEST"),
    el(0x0028, 0x0010, "US", u16(2)),
    el(0x0040, 0xA040, "CS", "CONTAINER"),
    sq(0x0040, 0xA730, list(content_item, item(el(0x0040, 0xA040, "CS", "CODE"), undefined = TRUE)),
       undefined = TRUE),
    el(0x0040, 0xA493, "CS", "UNVERIFIED")
  ))
  sr <- dicom_read_sr(path)
  seq_path <- "(0040,A730)"
  code_path <- "(0040,A730)/(0040,A043)"
  expect_identical(sr$tag, c("(0008,0016)", "(0040,A040)", "(0040,A730)", "(0040,A010)", "(0040,A040)",
                             "(0040,A043)", "(0008,0100)", "(0008,0102)", "(0008,0104)", "(0040,A160)",
                             "(0040,A040)", "(0040,A493)"))
  expect_identical(sr$depth, c(0L, 0L, 0L, 1L, 1L, 1L, 2L, 2L, 2L, 1L, 1L, 0L))
  expect_identical(sr$sequence_path, c("", "", "", seq_path, seq_path, seq_path, code_path, code_path, code_path,
                                       seq_path, seq_path, ""))
  expect_identical(sr[3, c("vr", "value")], data.frame(vr = "SQ", value = "[Sequence]", row.names = 3L))
  expect_identical(value_of(sr, "(0008,0100)"), "121071")
  expect_false(any(substr(sr$tag, 2, 5) %in% c("0018", "0028", "0002")))
})

test_that("a file without SR groups gives zero rows and the six columns", {
  path <- dicom_file(c(el(0x0018, 0x0050, "DS", "1"), el(0x0028, 0x0010, "US", u16(2))))
  sr <- dicom_read_sr(path)
  expect_identical(nrow(sr), 0L)
  expect_named(sr, sr_columns)
  expect_identical(vapply(sr, typeof, ""), c(depth = "integer", sequence_path = "character", tag = "character",
                                              keyword = "character", vr = "character", value = "character"))
  missing <- file.path(tempdir(), "no-such-sr.dcm")
  expect_error(dicom_read_sr(missing), paste0("Cannot open DICOM file: ", missing), fixed = TRUE)
  expect_error(dicom_read_sr(c(path, path)), "`path`")
})

test_that("a malformed study UID is refused and nothing is written", {
  out <- tempfile(fileext = ".dcm")
  for (bad in c("not a uid", "1.02.3", "1..2", "1.2.", paste0("1.", strrep("2", 63)))) {
    expect_error(dicom_create_sr(out, "t", study_uid = bad),
                 paste0("study_uid is not a valid UID (digits and dots, no leading zeros in a component, at most 64 characters): ", bad),
                 fixed = TRUE)
  }
  expect_false(file.exists(out))
  dicom_create_sr(out, "t", study_uid = "1.2.0.3")
  expect_identical(dicom_tag_values(out, "StudyInstanceUID")[[1]], "1.2.0.3")
})
