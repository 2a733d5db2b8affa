# Writes that keep sequences: lossless round trips of nested files built
# byte by byte, paths into items, UID maps and the de-identification profile.

ui <- function(group, element, uid, enc) el(group, element, "UI", txt(uid, "UI"), enc = enc)

# A nested image dataset in tag order: several items, items within items, an
# empty sequence, an empty item, a private sequence and a value after the
# pixel data's group in an item. `undefined` picks the length form of every
# sequence and item.
nested_dataset <- function(enc = "explicit", undefined = FALSE, series = "1.2.826.0.1.3680043.2.1125.7.4",
                           instance = "1.2.826.0.1.3680043.2.1125.7.1", ref = "1.2.826.0.1.3680043.2.1125.7.2") {
  big <- enc == "big"
  it <- function(...) item(..., undefined = undefined, enc = enc)
  s <- function(group, element, items) sq(group, element, items, undefined = undefined, enc = enc)
  c(
    ui(0x0008, 0x0016, "1.2.840.10008.5.1.4.1.1.7", enc),
    ui(0x0008, 0x0018, instance, enc),
    s(0x0008, 0x1110, list(
      it(ui(0x0008, 0x1150, "1.2.840.10008.3.1.2.3.1", enc), ui(0x0008, 0x1155, "1.2.826.0.1.3680043.2.1125.7.3", enc)),
      it(ui(0x0008, 0x1155, "1.2.826.0.1.3680043.2.1125.7.3", enc)))),
    s(0x0008, 0x1115, list(it(
      s(0x0008, 0x1140, list(it(ui(0x0008, 0x1150, "1.2.840.10008.5.1.4.1.1.7", enc), ui(0x0008, 0x1155, ref, enc)))),
      el(0x0010, 0x0010, "PN", "Nested^Name", enc = enc),
      ui(0x0020, 0x000E, series, enc),
      el(0x0028, 0x0010, "US", u16(7, big), enc = enc)))),
    el(0x0009, 0x0010, "LO", "ACME 1.0", enc = enc),
    if (enc != "implicit") s(0x0009, 0x1001, list(it(el(0x0009, 0x1002, "LO", "secret", enc = enc)))),
    el(0x0010, 0x0010, "PN", "Doe^John", enc = enc),
    ui(0x0020, 0x000D, "1.2.826.0.1.3680043.2.1125.7.5", enc),
    ui(0x0020, 0x000E, series, enc),
    el(0x0028, 0x0010, "US", u16(2, big), enc = enc),
    el(0x0028, 0x0011, "US", u16(2, big), enc = enc),
    el(0x0028, 0x0100, "US", u16(16, big), enc = enc),
    el(0x0028, 0x0101, "US", u16(16, big), enc = enc),
    el(0x0028, 0x0102, "US", u16(15, big), enc = enc),
    el(0x0028, 0x0103, "US", u16(0, big), enc = enc),
    el(0x0028, 0x3010, "SQ", raw(), enc = enc, len = if (undefined) UNDEFINED else 0),
    if (undefined) seq_delim(enc),
    s(0x0040, 0xA730, list(it())),
    el(0x7FE0, 0x0010, "OW", u16(c(1, 2, 300, 40000), big), enc = enc)
  )
}

nested_file <- function(enc = "explicit", undefined = FALSE, ...) {
  ts <- switch(enc, explicit = TS_EXPLICIT_LE, implicit = TS_IMPLICIT_LE, big = TS_EXPLICIT_BE)
  dicom_file(nested_dataset(enc, undefined, ...), ts = ts)
}

# The header table without the meta group's syntax and implementation rows
# (which a rewrite changes by design) and the file column.
# Implicit input shows the dictionary's pseudo-VR tokens (px, xs, ...) where
# the rewritten file states the VR it wrote: with `vr_of` (the input's
# table), those rows' VRs are left out of the comparison.
comparable <- function(path, sq_lengths = TRUE, vr_of = NULL) {
  h <- dicom_read_header(path, recursive = TRUE, stop_at_pixel_data = FALSE)
  h <- h[!(h$group == "0002" & h$element %in% c("0000", "0010", "0012", "0013")), names(h) != "file"]
  if (!sq_lengths) h$length[h$vr == "SQ"] <- NA
  if (!is.null(vr_of) && nrow(vr_of) == nrow(h)) h$vr[grepl("^[a-z]", vr_of$vr)] <- NA
  rownames(h) <- NULL
  h
}

# pydicom's strict reading of `path`: its output, ending in the number of
# elements it found; NULL when pydicom is not available.
strict_read <- function(path) {
  python <- "/usr/bin/python3"
  if (!file.exists(python) || system2(python, c("-c", shQuote("import pydicom")), stdout = FALSE, stderr = FALSE) != 0) {
    return(NULL)
  }
  script <- paste(
    "import sys, pydicom",
    "pydicom.config.settings.reading_validation_mode = pydicom.config.RAISE",
    "d = pydicom.dcmread(sys.argv[1])",
    "assert d.file_meta.TransferSyntaxUID == '1.2.840.10008.1.2.1'",
    "def walk(ds, n=0):",
    "    for e in ds:",
    "        n += 1",
    "        if e.VR == 'SQ':",
    "            for i in e.value: n = walk(i, n)",
    "        else: e.value",
    "    return n",
    "print(walk(d))", sep = "\n")
  system2(python, c("-c", shQuote(script), shQuote(path)), stdout = TRUE, stderr = TRUE)
}

# pydicom reads `path` in strict mode (and finds `elements` elements, when
# given); nothing is checked without pydicom, and the rest of a test goes on.
expect_strict_read <- function(path, elements = NULL, label = NULL) {
  res <- strict_read(path)
  if (is.null(res)) return(invisible())
  expect_null(attr(res, "status"), label = label)
  if (!is.null(elements)) expect_equal(tail(res, 1), as.character(elements), label = label)
}

test_that("keep_sequences round trips nested files losslessly in every encoding and length form", {
  for (enc in c("explicit", "implicit", "big")) for (undefined in c(FALSE, TRUE)) {
    label <- paste(enc, if (undefined) "undefined" else "defined")
    f <- nested_file(enc, undefined)
    out <- tempfile(fileext = ".dcm")
    expect_silent(dicom_modify(f, out, keep_sequences = TRUE))
    # Re-encoding as explicit changes a defined sequence length; nothing else.
    same_lengths <- enc == "explicit" || undefined
    input <- comparable(f, same_lengths)
    expect_equal(comparable(out, same_lengths, vr_of = input), comparable(f, same_lengths, vr_of = input),
                 label = label)
    expect_identical(pixels_of(out), pixels_of(f), label = label)
    # Explicit little-endian input comes back byte for byte after the meta group.
    if (enc == "explicit") {
      ds <- nested_dataset(enc, undefined)
      bytes <- readBin(out, "raw", file.size(out))
      expect_identical(tail(bytes, length(ds)), ds, label = label)
    }
    # Writing the output again changes nothing.
    again <- tempfile(fileext = ".dcm")
    dicom_modify(out, again, keep_sequences = TRUE)
    expect_identical(readBin(again, "raw", file.size(again)), readBin(out, "raw", file.size(out)), label = label)
    # pydicom finds every element of the dataset, nested ones included.
    expect_strict_read(out, sum(input$group != "0002"), label = label)
  }
})

test_that("the example files round trip table-equal with their pixels", {
  files <- list.files(system.file("extdata", package = "quandor"), full.names = TRUE)
  files <- files[is_dicom(files)]
  expect_gt(length(files), 0L)
  for (f in files) {
    out <- tempfile(fileext = ".dcm")
    expect_silent(dicom_modify(f, out, keep_sequences = TRUE))
    input <- comparable(f)
    expect_equal(comparable(out, vr_of = input), comparable(f, vr_of = input), label = basename(f))
    has_pixels <- any(input$tag == "(7FE0,0010)")
    if (has_pixels) expect_identical(pixels_of(out), pixels_of(f), label = basename(f))
  }
})

test_that("compress and decompress keep sequences and the pixels", {
  f <- nested_file("implicit", TRUE)
  rle <- tempfile(fileext = ".dcm")
  back <- tempfile(fileext = ".dcm")
  expect_silent(dicom_compress(f, rle, keep_sequences = TRUE))
  expect_silent(dicom_decompress(rle, back, keep_sequences = TRUE))
  nested <- function(p) { h <- comparable(p); h[h$depth > 0 | h$vr == "SQ", ] }
  expect_equal(nested(rle), nested(f))
  expect_equal(nested(back), nested(f))
  expect_identical(pixels_of(back), pixels_of(f))
  # The default still drops them, with the warning.
  expect_warning(dicom_decompress(rle, tempfile(fileext = ".dcm")), "top-level sequence")
})

test_that("set and remove take paths into items; plain tags and private elements go at every depth", {
  f <- nested_file("explicit", TRUE)
  out <- tempfile(fileext = ".dcm")
  dicom_modify(f, out, keep_sequences = TRUE,
               set = c("ReferencedStudySequence/2/ReferencedSOPInstanceUID" = "1.2.3.99",
                       "(0008,1110)/*/StudyDescription" = "new in every item",
                       "ReferencedSeriesSequence/1/ReferencedImageSequence/1/ReferencedSOPClassUID" = "1.2.3.7"),
               remove = c("ReferencedSeriesSequence/1/Rows", "PatientName"), remove_private = TRUE)
  h <- comparable(out)
  path_rows <- function(path, keyword) h[h$sequence_path == path & h$keyword == keyword, "value"]
  expect_equal(path_rows("(0008,1110)", "ReferencedSOPInstanceUID"), c("1.2.826.0.1.3680043.2.1125.7.3", "1.2.3.99"))
  expect_equal(path_rows("(0008,1110)", "StudyDescription"), c("new in every item", "new in every item"))
  expect_equal(path_rows("(0008,1115)/(0008,1140)", "ReferencedSOPClassUID"), "1.2.3.7")
  # Inserted in tag order: (0008,1030) before the UIDs of each item.
  in_first <- h[h$sequence_path == "(0008,1110)", "keyword"]
  expect_equal(in_first, c("StudyDescription", "ReferencedSOPClassUID", "ReferencedSOPInstanceUID",
                           "StudyDescription", "ReferencedSOPInstanceUID"))
  expect_false(any(h$keyword == "Rows" & h$depth > 0))
  expect_true(any(h$keyword == "Rows" & h$depth == 0))
  expect_false(any(h$keyword == "PatientName"))
  expect_false(any(strtoi(h$group, 16L) %% 2L == 1L))
  expect_strict_read(out)

  expect_error(dicom_modify(f, out, keep_sequences = TRUE, set = c("ReferencedStudySequence/3/StudyDescription" = "x")),
               "No item of the file matches")
  expect_error(dicom_modify(f, out, keep_sequences = TRUE, set = c("ReferencedStudySequence/0/StudyDescription" = "x")),
               "items are numbered from 1")
  expect_error(dicom_modify(f, out, keep_sequences = TRUE, remove = "ReferencedStudySequence/1"),
               "Invalid element path")
  expect_error(dicom_modify(f, out, keep_sequences = TRUE, set = c("ReferencedStudySequence/1/Rows" = "70000")),
               "does not fit its VR US")
  # A sequence has no value text, in either mode.
  for (keep in c(TRUE, FALSE)) {
    expect_error(dicom_modify(f, out, keep_sequences = keep, set = c(ReferencedStudySequence = "x")),
                 "is a sequence and cannot be set")
  }
  expect_error(dicom_modify(f, out, keep_sequences = TRUE, set = c("ReferencedSeriesSequence/1/ReferencedImageSequence" = "x")),
               "is a sequence and cannot be set")
})

test_that("regenerate_uids maps references consistently within a file and across a batch", {
  series <- "1.2.826.0.1.3680043.2.1125.8.4"
  a <- nested_file(instance = "1.2.826.0.1.3680043.2.1125.8.1", series = series)
  # b refers to a's instance from inside a sequence.
  b <- nested_file(instance = "1.2.826.0.1.3680043.2.1125.8.2", series = series, ref = "1.2.826.0.1.3680043.2.1125.8.1")
  map <- dicom_uid_map()
  oa <- tempfile(fileext = ".dcm")
  ob <- tempfile(fileext = ".dcm")
  dicom_modify(a, oa, regenerate_uids = TRUE, keep_sequences = TRUE, uid_map = map)
  dicom_modify(b, ob, regenerate_uids = TRUE, keep_sequences = TRUE, uid_map = map)
  ha <- comparable(oa)
  hb <- comparable(ob)
  top <- function(h, k) h[h$depth == 0 & h$keyword == k, "value"]
  expect_equal(top(ha, "SeriesInstanceUID"), top(hb, "SeriesInstanceUID"))
  expect_equal(top(ha, "StudyInstanceUID"), top(hb, "StudyInstanceUID"))
  expect_false(top(ha, "SeriesInstanceUID") == series)
  expect_match(top(ha, "SOPInstanceUID"), "^2\\.25\\.")
  expect_equal(top(ha, "MediaStorageSOPInstanceUID"), top(ha, "SOPInstanceUID"))
  # Nested references follow the same mapping.
  nested_series <- hb[hb$sequence_path == "(0008,1115)" & hb$keyword == "SeriesInstanceUID", "value"]
  expect_equal(nested_series, top(ha, "SeriesInstanceUID"))
  ref <- hb[hb$sequence_path == "(0008,1115)/(0008,1140)" & hb$keyword == "ReferencedSOPInstanceUID", "value"]
  expect_equal(ref, top(ha, "SOPInstanceUID"))
  # SOP Class UIDs are not instance references and stay.
  expect_equal(top(hb, "SOPClassUID"), "1.2.840.10008.5.1.4.1.1.7")
  pairs <- as.data.frame(map)
  expect_equal(pairs$new[pairs$old == series], top(ha, "SeriesInstanceUID"))
  expect_setequal(names(pairs), c("old", "new"))
  expect_error(dicom_modify(a, oa, regenerate_uids = TRUE, uid_map = list()), "`uid_map` must be NULL or a map")
})

# The table the library applies, resolved here from the profile's own codes.
expected_action <- function(code) {
  c("X" = "X", "Z" = "Z", "D" = "D", "U" = "U", "X/Z" = "Z", "X/D" = "D", "Z/D" = "D", "X/Z/D" = "D",
    "X/Z/U*" = "U")[[code]]
}

value_for_vr <- function(vr, k) {
  switch(vr,
    AE = "AE1", AS = "030Y", CS = "CODE1", DA = "20200102", DS = "1.5", DT = "20200102120000", IS = "7",
    LO = , LT = , SH = , ST = , UC = , UT = "Identifying text", PN = "Real^Person", TM = "120000",
    UI = sprintf("1.2.826.0.1.3680043.2.1125.6.%d", k), UR = "http://example.org/x",
    US = , SS = u16(1), UL = , SL = u32(1), FL = f32(1.5), FD = f64(1.5), AT = c(u16(0x10), u16(0x10)),
    OD = , OV = , SV = , UV = as.raw(1:8), as.raw(c(1, 2, 3, 4)))
}

test_that("dicom_anonymize applies the profile's action to every attribute it names, nested ones included", {
  table <- .Call(`_quandor_cpp_deid_table`)
  exact <- table[table$group_mask == 0xFFFF & table$element_mask == 0xFFFF & table$group > 0x0004 &
                   table$group < 0xFFFA, ]
  dict <- dicom_dict()
  exact$tag <- sprintf("(%04X,%04X)", exact$group, exact$element)
  exact$vr <- dict$vr[match(exact$tag, dict$tag)]
  exact <- exact[!is.na(exact$vr), ]
  exact$vr[exact$vr %in% c("xs", "US or SS")] <- "US"
  exact$vr[exact$vr %in% c("ox", "OB or OW")] <- "OW"
  exact <- exact[order(exact$group, exact$element), ]
  expect_gt(nrow(exact), 400)
  # Every attribute with a value of its VR, sequences with one item holding a
  # kept element; then all of it again inside an item of a sequence the
  # profile does not name (Referenced Series Sequence, kept).
  attrs <- function(depth) {
    parts <- lapply(seq_len(nrow(exact)), function(i) {
      if (exact$vr[i] == "SQ") {
        sq(exact$group[i], exact$element[i], list(item(el(0x0018, 0x0050, "DS", "2.5"))))
      } else {
        v <- value_for_vr(exact$vr[i], i + 1000L * depth)
        # The instance and references to it share one UID.
        if (exact$tag[i] %in% c("(0008,0018)", "(0008,1155)")) v <- "1.2.826.0.1.3680043.2.1125.6.1"
        el(exact$group[i], exact$element[i], exact$vr[i], v)
      }
    })
    do.call(c, parts)
  }
  # The kept sequence goes at its tag's place; the private group after 0008.
  first <- exact$group < 0x0008 | (exact$group == 0x0008 & exact$element < 0x1115)
  all_rows <- exact
  half <- function(rows, depth) {
    exact <<- all_rows[rows, ]
    on.exit(exact <<- all_rows)
    attrs(depth)
  }
  nested <- sq(0x0008, 0x1115, list(item(attrs(1))))
  private <- c(el(0x0009, 0x0010, "LO", "ACME 1.0"), el(0x0009, 0x1001, "LO", "private"))
  second <- !first & exact$group > 0x0008
  # Repeating groups: curve data and overlay data and comments.
  repeating <- c(el(0x5000, 0x3000, "OB", as.raw(1:4)), el(0x5002, 0x0005, "US", u16(1)),
                 el(0x6000, 0x3000, "OW", as.raw(1:4)), el(0x6002, 0x4000, "LT", "comment"),
                 el(0x6002, 0x0010, "US", u16(8)))
  f <- dicom_file(c(half(first, 0), nested, half(!first & !second, 0), private, half(second, 0), repeating),
                  sop_instance = "1.2.826.0.1.3680043.2.1125.6.1")
  expect_silent(dicom_read_header(f, stop_at_pixel_data = FALSE))
  out <- tempfile(fileext = ".dcm")
  map <- dicom_uid_map()
  dicom_anonymize(f, out, keep = "PatientSex", uid_map = map)
  expect_strict_read(out)
  h <- comparable(out)
  hin <- comparable(f)
  for (depth in 0:1) {
    path <- if (depth == 0) "" else "(0008,1115)"
    got <- h[h$depth == depth & h$sequence_path == path, ]
    was <- hin[hin$depth == depth & hin$sequence_path == path, ]
    for (i in seq_len(nrow(exact))) {
      tag <- exact$tag[i]
      if (tag == "(0010,0040)") {
        expect_equal(got$value[got$tag == tag], was$value[was$tag == tag])
        next
      }
      action <- expected_action(exact$code[i])
      row <- got[got$tag == tag, ]
      info <- paste(tag, exact$code[i], "depth", depth)
      if (action == "X") {
        expect_equal(nrow(row), 0L, info = info)
        next
      }
      expect_equal(nrow(row), 1L, info = info)
      if (action == "Z") {
        expect_equal(row$length, 0, info = info)
      } else if (exact$vr[i] == "UI") {
        expect_match(row$value, "^2\\.25\\.", info = info)
      } else if (exact$vr[i] != "SQ") {
        expect_true(row$length > 0 && row$value != was$value[was$tag == tag], info = info)
      }
    }
  }
  # Private elements, curves, overlay data and comments are gone (overlay
  # rows, which the profile does not name, stay); the identity flags are
  # set, and one old UID has one new UID.
  expect_false(any(strtoi(h$group, 16L) %% 2L == 1L))
  expect_equal(h$tag[h$group %in% c("5000", "5002", "6000", "6002")], "(6002,0010)")
  flags <- dicom_tag_values(out, c("PatientIdentityRemoved", "DeidentificationMethod"))
  expect_equal(unname(flags), c("YES", "Basic Application Level Confidentiality Profile"))
  sop <- h[h$depth == 0 & h$keyword == "SOPInstanceUID", "value"]
  expect_equal(h[h$keyword == "ReferencedSOPInstanceUID", "value"], c(sop, sop))
  expect_equal(h[h$keyword == "MediaStorageSOPInstanceUID", "value"], sop)
  expect_equal(map[["1.2.826.0.1.3680043.2.1125.6.1"]], sop)
})

test_that("dicom_anonymize works on folders with one UID map for the batch", {
  src <- tempfile("in")
  dir.create(file.path(src, "sub"), recursive = TRUE)
  series <- "1.2.826.0.1.3680043.2.1125.5.4"
  file.copy(nested_file(instance = "1.2.826.0.1.3680043.2.1125.5.1", series = series), file.path(src, "a.dcm"))
  file.copy(nested_file(instance = "1.2.826.0.1.3680043.2.1125.5.2", series = series), file.path(src, "sub", "b"))
  writeLines("not dicom", file.path(src, "notes.txt"))
  dst <- tempfile("out")
  written <- dicom_anonymize(src, dst, keep = c("(0010,0010)"))
  expect_setequal(written, file.path(dst, c("a.dcm", "sub/b")))
  expect_false(file.exists(file.path(dst, "notes.txt")))
  v <- dicom_tag_values(written, c("SeriesInstanceUID", "SOPInstanceUID", "PatientName", "PatientIdentityRemoved"))
  expect_equal(length(unique(v$SeriesInstanceUID)), 1L)
  expect_false(v$SeriesInstanceUID[1] == series)
  expect_equal(length(unique(v$SOPInstanceUID)), 2L)
  expect_equal(v$PatientName, c("Doe^John", "Doe^John"))
  # A kept SOP Instance UID is what the meta group names too.
  kept <- dicom_anonymize(file.path(src, "a.dcm"), tempfile(fileext = ".dcm"), keep = "SOPInstanceUID")
  ids <- dicom_tag_values(kept, c("(0002,0003)", "SOPInstanceUID"))
  expect_identical(ids[[1]], "1.2.826.0.1.3680043.2.1125.5.1")
  expect_identical(ids[[2]], ids[[1]])
  # A broken file stops the batch, but the map keeps the UIDs of the files
  # written before it, so those outputs can still be traced back.
  full <- readBin(file.path(src, "a.dcm"), "raw", file.size(file.path(src, "a.dcm")))
  writeBin(full[seq_len(length(full) - 7L)], file.path(src, "sub", "c"))
  map <- dicom_uid_map()
  expect_error(dicom_anonymize(src, tempfile("out"), uid_map = map), class = "quandor_error")
  pairs <- as.data.frame(map)
  expect_true(series %in% pairs$old)
  expect_error(dicom_anonymize(src, dst, profile = "full"), "`profile` must be one of \"basic\"")
  expect_error(dicom_anonymize(src, dst, keep = "NoSuchKeyword"), "Unknown DICOM tag or keyword")
})
