# Reading: detection, opening errors, encodings, sequences, pixel data,
# header tables and tag values, on files assembled byte by byte.

hdr <- function(path, ...) dicom_read_header(path, ...)

test_that("is_dicom accepts preamble files and plausible bare datasets only", {
  cases <- list(
    list(bytes = c(raw(128), charToRaw("DICM")), expect = TRUE),
    list(bytes = as.raw(c(0x08, 0, 0x05, 0, 0, 0, 0, 0)), expect = TRUE),  # 8 bytes, (0008,0005)
    list(bytes = as.raw(c(0x08, 0, 0x05, 0, 0, 0, 0)), expect = FALSE),    # 7 bytes
    list(bytes = as.raw(c(0x08, 0, 0x00, 0x01, 0, 0, 0, 0)), expect = TRUE),  # element 0100
    list(bytes = as.raw(c(0x08, 0, 0x01, 0x01, 0, 0, 0, 0)), expect = FALSE),  # element 0101
    list(bytes = c(el(0x0010, 0x0010, "PN", "A^B")), expect = FALSE),
    # No DICM at 128, but a plausible first tag: a bare dataset.
    list(bytes = c(as.raw(c(0x02, 0, 0, 0)), raw(196)), expect = TRUE)
  )
  paths <- vapply(cases, function(c) write_bytes(c$bytes), "")
  expect_identical(is_dicom(paths), vapply(cases, `[[`, TRUE, "expect"))
  expect_identical(is_dicom(c(tempfile(), tempdir(), NA)), c(FALSE, FALSE, FALSE))
  expect_identical(is_dicom(character()), logical())
  expect_error(is_dicom(1), "`path`")
})

test_that("opening failures raise the fixed texts followed by the path", {
  missing <- file.path(tempdir(), "no-such-file.dcm")
  expect_error(hdr(missing), paste0("Cannot open DICOM file: ", missing), fixed = TRUE)
  expect_error(hdr(tempdir()), paste0("Cannot open DICOM file: ", tempdir()), fixed = TRUE)
  small <- write_bytes(as.raw(1:7))
  expect_error(hdr(small), paste0("File is too small to be a valid DICOM file: ", small), fixed = TRUE)
  bad <- write_bytes(el(0x0010, 0x0010, "PN", "A^B"))
  expect_error(hdr(bad), paste0(
    "File does not appear to be a valid DICOM file (missing DICM magic or valid initial tag): ", bad),
    fixed = TRUE)
  e <- tryCatch(.Call(quandor:::`_quandor_cpp_read_dicom_header`, missing, TRUE, TRUE), error = identity)
  expect_s3_class(e, "quandor_error_open")
  expect_identical(conditionMessage(e), paste0("Cannot open DICOM file: ", missing))
})

test_that("a fifo is refused without blocking", {
  skip_on_os("windows")
  fifo <- tempfile()
  skip_if_not(system2("mkfifo", fifo) == 0)
  expect_false(is_dicom(fifo))
  expect_error(hdr(fifo), paste0("Cannot open DICOM file: ", fifo), fixed = TRUE)
})

test_that("the header table has the twelve columns and file meta rows", {
  path <- dicom_file(el(0x0010, 0x0010, "PN", "Doe^John "))
  h <- hdr(path)
  expect_named(h, c("file", "tag", "group", "element", "vr", "length", "vm", "keyword",
                    "name", "value", "depth", "sequence_path"))
  expect_identical(vapply(h, typeof, ""), c(file = "character", tag = "character", group = "character",
    element = "character", vr = "character", length = "double", vm = "character", keyword = "character",
    name = "character", value = "character", depth = "integer", sequence_path = "character"))
  expect_identical(h$tag, c("(0002,0000)", "(0002,0001)", "(0002,0002)", "(0002,0003)", "(0002,0010)",
                            "(0002,0012)", "(0010,0010)"))
  expect_identical(h$group[5], "0002")
  expect_identical(h$element[5], "0010")
  last <- h[nrow(h), ]
  expect_identical(unlist(last[c("vr", "keyword", "name", "vm", "value")], use.names = FALSE),
                   c("PN", "PatientName", "Patient's Name", "1", "Doe^John"))
  expect_identical(last$length, 10)
  expect_identical(unique(h$file), path)
  expect_identical(attr(h, "row.names"), seq_len(nrow(h)))
})

test_that("value rendering follows the VR", {
  cases <- list(
    list(el(0x0008, 0x0008, "CS", charToRaw(" ORIGINAL\\PRIMARY")), "ORIGINAL\\PRIMARY"),
    list(el(0x0008, 0x0018, "UI", c(charToRaw("1.2.3"), as.raw(0))), "1.2.3"),
    list(el(0x0018, 0x0050, "DS", "1.5\\2.5"), "1.5\\2.5"),
    list(el(0x0020, 0x4000, "LT", charToRaw("  word")), "  word"),
    list(el(0x0028, 0x0010, "US", as.raw(c(1, 0, 2, 0, 3, 0))), "1\\2\\3"),
    list(el(0x0028, 0x0011, "US", as.raw(1)), ""),
    list(el(0x0028, 0x0106, "SS", as.raw(c(0xFF, 0xFF))), "-1"),
    list(el(0x0028, 0x0107, "UL", as.raw(c(0xFF, 0xFF, 0xFF, 0xFF))), "4294967295"),
    list(el(0x0028, 0x0108, "SL", as.raw(c(0xFF, 0xFF, 0xFF, 0xFF))), "-1"),
    list(el(0x0028, 0x0109, "FL", f32(c(1, 0.1, 2.5e6, 1e-5, -2.5, 1 / 3, 1e10))),
         "1\\0.1\\2500000\\0.00001\\-2.5\\0.33333334\\10000000000"),  # shortest exact
    list(el(0x0028, 0x0110, "FD", f64(c(NaN, Inf, -Inf))), "NaN\\Inf\\-Inf"),
    list(el(0x0028, 0x0111, "AT", as.raw(c(0x10, 0, 0x10, 0))), "(0010,0010)"),
    list(el(0x0029, 0x0010, "OB", c(charToRaw("ABC"), as.raw(0))), "ABC"),
    list(el(0x0029, 0x0011, "OB", as.raw(1:4)), "01\\02\\03\\04"),
    list(el(0x0029, 0x0012, "OB", raw(4)), "00\\00\\00\\00"),
    # A NUL kept inside a non-text value: R sees the text up to it.
    list(el(0x0029, 0x0015, "OB", as.raw(c(0x41, 0, 0x42, 0))), "A"),
    list(el(0x0029, 0x0013, "OB", charToRaw(strrep("a", 17))), strrep("a", 17)),
    list(el(0x0029, 0x0014, "OB", charToRaw(strrep("b", 130))), paste0(paste(rep("62", 16), collapse = "\\"), "..."))
  )
  path <- dicom_file(do.call(c, lapply(cases, `[[`, 1)))
  h <- hdr(path)
  h <- h[h$group != "0002", ]
  expect_identical(h$value, vapply(cases, `[[`, "", 2))
})

test_that("numeric values are capped at 64 integers and 32 reals", {
  path <- dicom_file(c(el(0x0028, 0x0010, "US", u16(1:100)), el(0x0028, 0x0011, "FD", f64(1:50))))
  v <- dicom_tag_values(path, c("Rows", "Columns"))
  expect_identical(unname(v[1]), paste(1:64, collapse = "\\"))
  expect_identical(unname(v[2]), paste(1:32, collapse = "\\"))
})

test_that("transfer syntax selects implicit VR and big endian", {
  implicit <- dicom_file(c(el(0x0010, 0x0010, "PN", "Doe^Jane", enc = "implicit"),
                           el(0x0028, 0x0010, "US", u16(512), enc = "implicit"),
                           el(0x0009, 0x0010, "LO", "PRIV", enc = "implicit")),
                         ts = TS_IMPLICIT_LE)
  h <- hdr(implicit)
  expect_identical(h$value[h$group != "0002"], c("Doe^Jane", "512", "PRIV"))
  expect_identical(h$vr[h$group != "0002"], c("PN", "US", "UN"))
  expect_identical(h$name[h$tag == "(0009,0010)"], "Private Tag")

  big <- dicom_file(c(el(0x0028, 0x0010, "US", as.raw(c(1, 2)), enc = "big"),
                      el(0x0028, 0x0030, "DS", "0.5\\0.5", enc = "big")), ts = TS_EXPLICIT_BE)
  expect_identical(unname(dicom_tag_values(big, c("Rows", "PixelSpacing"))), c("258", "0.5\\0.5"))

  # An explicit file whose VR bytes are not a code reads that element implicitly.
  mixed <- dicom_file(c(el(0x0028, 0x0010, "US", u16(7), enc = "implicit"),
                        el(0x0028, 0x0011, "US", u16(9))))
  h <- hdr(mixed)
  expect_identical(h$value[h$group == "0028"], c("7", "9"))
})

test_that("bare datasets are read from offset 0 in the encoding they show", {
  explicit <- write_bytes(c(el(0x0008, 0x0005, "CS", "ISO_IR 100"), el(0x0010, 0x0010, "PN", "A^B")))
  implicit <- write_bytes(c(el(0x0008, 0x0005, "CS", "ISO_IR 100", enc = "implicit"),
                            el(0x0010, 0x0010, "PN", "A^B", enc = "implicit")))
  for (p in c(explicit, implicit)) {
    h <- hdr(p)
    expect_identical(h$keyword, c("SpecificCharacterSet", "PatientName"))
    expect_identical(h$value, c("ISO_IR 100", "A^B"))
  }
  empty <- write_bytes(c(raw(128), charToRaw("DICM")))
  expect_identical(nrow(hdr(empty)), 0L)
  # 200 bytes, no DICM: the start test passes and the walk begins at offset 0,
  # where (0002,0000) reads as an implicit UL of length 0.
  bare <- write_bytes(c(as.raw(c(0x02, 0, 0, 0)), raw(196)))
  h <- hdr(bare)
  expect_identical(h$tag[1], "(0002,0000)")
  expect_identical(h$length[1], 0)
})

test_that("sequences: depth, paths, defined and undefined lengths, recursive flag", {
  inner <- sq(0x0008, 0x1140, list(item(el(0x0008, 0x1155, "UI", txt("1.2.3", "UI")))))
  data <- c(
    sq(0x0008, 0x1115, list(item(inner, el(0x0020, 0x000E, "UI", txt("9.8", "UI"))),
                            item(el(0x0010, 0x0010, "PN", "Nested^One"), undefined = TRUE)),
       undefined = TRUE),
    sq(0x0008, 0x1120, list(item(el(0x0010, 0x0010, "PN", "Defined^Two")))),
    el(0x0010, 0x0010, "PN", "Top^Level")
  )
  path <- dicom_file(data)
  h <- hdr(path)
  h <- h[h$group != "0002", ]
  expect_identical(h$tag, c("(0008,1115)", "(0008,1140)", "(0008,1155)", "(0020,000E)", "(0010,0010)",
                            "(0008,1120)", "(0010,0010)", "(0010,0010)"))
  expect_identical(h$depth, c(0L, 1L, 2L, 1L, 1L, 0L, 1L, 0L))
  expect_identical(h$sequence_path, c("", "(0008,1115)", "(0008,1115)/(0008,1140)", "(0008,1115)",
                                      "(0008,1115)", "", "(0008,1120)", ""))
  expect_identical(h$value[c(1, 2, 6)], rep("[Sequence]", 3))
  expect_identical(h$length[1], 0)  # undefined length shows 0
  expect_true(h$length[6] > 0)

  flat <- hdr(path, recursive = FALSE)
  expect_identical(flat$tag[flat$group != "0002"], c("(0008,1115)", "(0008,1120)", "(0010,0010)"))

  # The file's own element wins over nested ones earlier in the file; a
  # nested one answers only when the top level has none.
  expect_identical(unname(dicom_tag_values(path, c("PatientName", "SeriesInstanceUID"))),
                   c("Top^Level", "9.8"))
})

test_that("an item claiming more than its sequence holds ends with the sequence", {
  # The item says 1000 bytes; the sequence says 22 (the item header and one
  # UI element). What follows the sequence is top-level content, read once.
  inner <- el(0x0008, 0x1150, "UI", txt("1.2", "UI"))
  body <- c(u16(0xFFFE), u16(0xE000), u32(1000), inner)
  path <- dicom_file(c(el(0x0008, 0x1115, "SQ", body), el(0x0010, 0x0010, "PN", "Top^Level"),
                       el(0x0010, 0x0020, "LO", "ID")))
  h <- hdr(path)
  h <- h[h$group != "0002", ]
  expect_identical(h$tag, c("(0008,1115)", "(0008,1150)", "(0010,0010)", "(0010,0020)"))
  expect_identical(h$depth, c(0L, 1L, 0L, 0L))
  expect_identical(h$value[3:4], c("Top^Level", "ID"))
})

test_that("tag values resolve tags, keywords, names and record keywords", {
  path <- dicom_file(c(el(0x0009, 0x0010, "LO", "VENDOR"), el(0x0010, 0x0010, "PN", "Doe^John"),
                       el(0x7FE0, 0x0010, "OW", u16(1:4))))
  q <- c("(0010,0010)", "PatientName", "patient's name", "00100010", "PrivateTag", "Nothing Here",
         "(7FE0,0010)", "(0099,0010)")
  v <- dicom_tag_values(path, q)
  expect_identical(names(v), q)
  expect_identical(unname(v), c("Doe^John", "Doe^John", "Doe^John", "Doe^John", "VENDOR", NA,
                                "[Pixel Data]", NA))
  expect_identical(dicom_tag_values(path, character()), setNames(character(), character()))
  expect_identical(unname(dicom_tag_values(path, factor("PatientName"))), "Doe^John")
  # An NA query is the text "NA", which names nothing here.
  expect_identical(dicom_tag_values(path, c("PatientName", NA)), c(PatientName = "Doe^John", "NA" = NA))

  # The routine itself takes anything as.character() takes.
  routine <- quandor:::`_quandor_cpp_get_tag_values`
  expect_identical(.Call(routine, path, factor(c("PatientName", "(7FE0,0010)"))),
                   c(PatientName = "Doe^John", "(7FE0,0010)" = "[Pixel Data]"))
  expect_identical(.Call(routine, path, 100010), c("100010" = NA_character_))
  expect_error(.Call(routine, path, list(1, 2)), class = "quandor_error_argument")
  expect_error(dicom_tag_values(path, list(1, 2)), "`tags`", class = "quandor_error_argument")
})

test_that("pixel data: stop, native length cut to the bytes present, encapsulated fragments", {
  native <- dicom_file(c(el(0x0028, 0x0010, "US", u16(2)), el(0x7FE0, 0x0010, "OW", u16(1:8)),
                         el(0xFFFC, 0xFFFC, "OB", raw(4))))
  h <- hdr(native)
  expect_identical(tail(h$tag, 1), "(7FE0,0010)")
  expect_identical(tail(h$value, 1), "[Pixel Data]")
  full <- hdr(native, stop_at_pixel_data = FALSE)
  expect_identical(tail(full$tag, 2), c("(7FE0,0010)", "(FFFC,FFFC)"))
  expect_identical(full$length[full$tag == "(7FE0,0010)"], 16)

  # Header claims 100 bytes, 16 are present: the bytes kept, and a warning.
  cut <- dicom_file(c(el(0x7FE0, 0x0010, "OW", u16(1:8), len = 100)))
  expect_warning(h_cut <- hdr(cut, stop_at_pixel_data = FALSE), "pixel data runs past the end", fixed = TRUE)
  expect_identical(tail(h_cut$length, 1), 16)

  # Undefined length is the field as stored, never negative.
  enc <- dicom_file(encapsulated_pixels(list(as.raw(1:100), raw(), as.raw(1:50)), offset_table = raw()),
                    ts = TS_RLE)
  expect_identical(tail(hdr(enc)$length, 1), 4294967295)
  e <- tail(hdr(enc, stop_at_pixel_data = FALSE), 1)
  expect_identical(e$value, "[Encapsulated Pixel Data]")
  expect_identical(e$length, 2)
})

test_that("raw-length limits and truncation keep what was read", {
  big_value <- el(0x0029, 0x1001, "OB", as.raw(rep(1:255, length.out = 65537)))
  path <- dicom_file(c(big_value, el(0x0029, 0x1002, "LO", "after")))
  h <- hdr(path)
  expect_identical(h$value[h$tag == "(0029,1002)"], "after")
  # A value running past the end of the file gives no record; earlier ones stand.
  trunc <- dicom_file(c(el(0x0010, 0x0010, "PN", "Doe^John"), el(0x0010, 0x0020, "LO", "ID", len = 50)))
  expect_identical(tail(suppressWarnings(hdr(trunc))$tag, 1), "(0010,0010)")
  # A sequence delimiter at the top level ends the parse.
  stop_early <- dicom_file(c(el(0x0010, 0x0010, "PN", "A"), seq_delim(), el(0x0010, 0x0020, "LO", "ID")))
  expect_identical(tail(suppressWarnings(hdr(stop_early))$tag, 1), "(0010,0010)")
})

test_that("nesting: 128 sequences read whole, deeper ones end the walk with a warning", {
  nested <- function(levels) {
    nest <- el(0x0010, 0x0010, "PN", "Deep")
    for (i in seq_len(levels)) nest <- sq(0x0008, 0x1115, list(item(nest, undefined = TRUE)), undefined = TRUE)
    dicom_file(c(el(0x0008, 0x0005, "CS", "ISO_IR 100"), nest, el(0x0010, 0x0020, "LO", "After")))
  }
  # Rows stop at depth 8, but the walk goes all the way down and back.
  expect_silent(h <- hdr(nested(128)))
  h <- h[h$group != "0002", ]
  expect_identical(h$value, c("ISO_IR 100", rep("[Sequence]", 9), "After"))
  expect_identical(h$depth, c(0L, 0:8, 0L))
  expect_identical(nchar(h$sequence_path[10]), 8L * 12L - 1L)
  expect_null(attr(h, "incomplete"))

  deep <- nested(300)
  expect_warning(h <- hdr(deep), "nested more than 128 levels", fixed = TRUE)
  expect_false("After" %in% h$value)
  expect_identical(attr(h, "incomplete")$file, deep)
})

test_that("files read only in part: one warning per call, listed in an attribute", {
  whole <- dicom_file(el(0x0010, 0x0010, "PN", "A^A"))
  cut_value <- dicom_file(c(el(0x0010, 0x0010, "PN", "B^B"), el(0x0010, 0x0020, "LO", "ID", len = 50)))
  cut_pixels <- dicom_file(c(el(0x0010, 0x0010, "PN", "C^C"), el(0x7FE0, 0x0010, "OW", u16(1:8), len = 0x90000000)))
  files <- c(whole, cut_value, cut_pixels)
  offset <- length(dicom_bytes(el(0x0010, 0x0010, "PN", "B^B")))  # where the cut element starts

  w <- testthat::capture_warnings(h <- hdr(files))
  expect_length(w, 1L)
  expect_match(w, "2 DICOM files read only in part", fixed = TRUE)
  expect_match(w, paste0(cut_value, " (byte ", offset, ": value runs past the end of the file)"), fixed = TRUE)
  expect_match(w, cut_pixels, fixed = TRUE)
  expect_false(grepl(whole, w, fixed = TRUE))
  # Partial results are kept; a length of 2 GiB and more is not negative.
  expect_identical(h$value[h$tag == "(0010,0010)"], c("A^A", "B^B", "C^C"))
  expect_identical(h$length[h$tag == "(7FE0,0010)"], 2415919104)
  inc <- attr(h, "incomplete")
  expect_identical(inc$file, c(cut_value, cut_pixels))
  expect_identical(inc$offset[1], as.numeric(offset))
  expect_identical(inc$reason, c("value runs past the end of the file", "pixel data runs past the end of the file"))

  # Silent with "skip", listed all the same; tag values report alike.
  expect_silent(hs <- hdr(files, on_error = "skip"))
  expect_identical(attr(hs, "incomplete"), inc)
  expect_warning(v <- dicom_tag_values(cut_value, "PatientName"), cut_value, fixed = TRUE)
  expect_identical(v[["PatientName"]], "B^B")
  expect_identical(attr(v, "incomplete")$file, cut_value)
  expect_silent(tv <- dicom_tag_values(files, "PatientName", on_error = "skip"))
  expect_identical(attr(tv, "incomplete")$file, c(cut_value, cut_pixels))
  expect_silent(dicom_read_header(whole))

  # A cut image: the values present, zeros for the rest, and a warning.
  img <- dicom_file(image_dataset(pixels = 1:6))
  bytes <- readBin(img, "raw", file.size(img))
  writeBin(bytes[seq_len(length(bytes) - 4L)], img)
  expect_warning(px <- dicom_read_pixels(img), paste0(img, " (byte "), fixed = TRUE)
  expect_identical(as.vector(t(px)), c(1, 2, 3, 4, 0, 0))
  expect_identical(attr(px, "incomplete")$reason, "pixel data runs past the end of the file")
  expect_null(attr(expect_silent(dicom_read_pixels(whole_image <- dicom_file(image_dataset()))), "incomplete"))

  # Exports and the report reader say so too, keeping what they read.
  for (read in list(dicom_to_xml, dicom_to_json, dicom_read_sr)) {
    expect_warning(out <- read(cut_value), paste0(cut_value, " (byte ", offset, ": value runs"), fixed = TRUE)
    expect_identical(attr(out, "incomplete")$file, cut_value)
    expect_null(attr(expect_silent(read(whole)), "incomplete"))
  }
  expect_match(suppressWarnings(dicom_to_json(cut_value)), "B^B", fixed = TRUE)
})

test_that("writers refuse a file read only in part, before writing anything", {
  nest <- function(levels) {
    n <- el(0x0040, 0xA160, "UT", "deep")
    for (i in seq_len(levels)) n <- sq(0x0040, 0xA730, list(item(n, undefined = TRUE)), undefined = TRUE)
    n
  }
  # Deep but well-formed nesting is read whole: the pixel data survives an
  # in-place modification (the sequence itself is dropped, with its warning).
  deep_ok <- dicom_file(image_dataset(extra = nest(100)))
  expect_true(suppressWarnings(dicom_modify(deep_ok, deep_ok, set = c(PatientName = "Anon"))))
  expect_identical(dicom_tag_values(deep_ok, "PatientName")[[1]], "Anon")
  expect_identical(as.vector(t(dicom_read_pixels(deep_ok))), as.numeric(1:6))

  cases <- list(list(nest(130), "sequences nested more than 128 levels deep"),
                list(seq_delim(), "delimiter outside any sequence"))
  for (case in cases) {
    input <- dicom_file(image_dataset(extra = case[[1]]))
    before <- readBin(input, "raw", file.size(input))
    refusal <- paste0("^DICOM file could not be read completely: ", gsub(".", "\\.", input, fixed = TRUE),
                      " \\(reading stopped at byte [0-9]+: ", case[[2]], "\\)$")
    expect_error(dicom_modify(input, input, set = c(PatientName = "Anon")), refusal)
    expect_identical(readBin(input, "raw", file.size(input)), before)
    out <- tempfile(fileext = ".dcm")
    expect_error(dicom_compress(input, out), refusal)
    expect_error(dicom_decompress(input, out), refusal)
    expect_false(file.exists(out))
  }
})

test_that("pseudo-VR and known UN values show the value they hold", {
  implicit <- function(representation) {
    ds <- c(el(0x0008, 0x0060, "CS", "CT", enc = "implicit"),
            el(0x0028, 0x0100, "US", u16(16), enc = "implicit"),
            if (!is.na(representation)) el(0x0028, 0x0103, "US", u16(representation), enc = "implicit"),
            el(0x0028, 0x0120, "xs", s16(-2000), enc = "implicit"))
    dicom_file(ds, ts = TS_IMPLICIT_LE)
  }
  for (case in list(list(1, "-2000", "SS"), list(0, "63536", "US"), list(NA, "63536", "US"))) {
    f <- implicit(case[[1]])
    h <- hdr(f)
    row <- h[h$tag == "(0028,0120)", ]
    expect_identical(row$vr, "xs")
    expect_identical(row$value, case[[2]])
    expect_identical(dicom_tag_values(f, "PixelPaddingValue")[[1]], case[[2]])
    json <- dicom_to_json(f)
    expect_match(json, sprintf('"00280120": {\n    "vr": "%s",\n    "Value": [%s]', case[[3]], case[[2]]), fixed = TRUE)
    expect_match(dicom_to_xml(f), sprintf('vr="%s" keyword="PixelPaddingValue">\n    <Value number="1">%s</Value>',
                                          case[[3]], case[[2]]), fixed = TRUE)
  }
  # An RT dose's Grid Frame Offset Vector stored as UN reads as numbers.
  f <- dicom_file(c(el(0x0028, 0x0010, "UN", u16(512)), el(0x3004, 0x000C, "UN", txt("0\\-2.5\\5", "DS"))))
  h <- hdr(f)
  expect_identical(h$vr[h$group != "0002"], c("UN", "UN"))
  expect_identical(h$value[h$group != "0002"], c("512", "0\\-2.5\\5"))
  json <- dicom_to_json(f)
  expect_match(json, '"3004000C": {\n    "vr": "DS",\n    "Value": ["0", "-2.5", "5"]', fixed = TRUE)
  expect_match(json, '"00280010": {\n    "vr": "US",\n    "Value": [512]', fixed = TRUE)
})

test_that("binary numbers keep every digit in tables, tag values and exports", {
  f <- dicom_file(c(el(0x0018, 0x9087, "FD", f64(c(862399761.111079, 1234.56789012, 1e10, 1e-7))),
                    el(0x0018, 0x9089, "FL", f32(0.1)),
                    el(0x0019, 0x0010, "LO", "PRIV"),
                    el(0x0019, 0x1001, "UL", u32(4000000001)),
                    el(0x0019, 0x1002, "SL", s32(c(862399669, -2147483648)))))
  expected <- c("862399761.111079\\1234.56789012\\10000000000\\1e-07", "0.1", "PRIV", "4000000001",
                "862399669\\-2147483648")
  h <- hdr(f)
  expect_identical(h$value[h$group != "0002"], expected)
  expect_identical(as.numeric(strsplit(h$value[h$tag == "(0018,9087)"], "\\", fixed = TRUE)[[1]]),
                   c(862399761.111079, 1234.56789012, 1e10, 1e-7))
  expect_identical(unname(dicom_tag_values(f, "(0018,9087)")), expected[1])
  json <- dicom_to_json(f)
  expect_match(json, "[862399761.111079, 1234.56789012, 10000000000, 1e-07]", fixed = TRUE)
  expect_match(json, "[0.1]", fixed = TRUE)
  expect_match(json, "[4000000001]", fixed = TRUE)
  expect_match(json, "[862399669, -2147483648]", fixed = TRUE)
  expect_match(dicom_to_xml(f), "<Value number=\"1\">862399761.111079</Value>", fixed = TRUE)

  # The same texts under a decimal-comma locale.
  saved <- Sys.getlocale("LC_NUMERIC")
  withr::defer(suppressWarnings(Sys.setlocale("LC_NUMERIC", saved)))
  comma <- Filter(function(l) !identical(suppressWarnings(Sys.setlocale("LC_NUMERIC", l)), "") &&
                    Sys.localeconv()[["decimal_point"]] == ",",
                  c("de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"))
  skip_if(length(comma) == 0L, "no decimal-comma locale installed")
  suppressWarnings(Sys.setlocale("LC_NUMERIC", comma[[1]]))
  expect_identical(hdr(f)$value[h$group != "0002"], expected)
  expect_identical(dicom_to_json(f), json)
})

test_that("batches: one frame for many files, on_error choices, tag-value frames", {
  a <- dicom_file(el(0x0010, 0x0010, "PN", "A^A"))
  b <- dicom_file(c(el(0x0010, 0x0010, "PN", "B^B"), el(0x0010, 0x0020, "LO", "IDB")))
  bad <- file.path(tempdir(), "missing.dcm")
  h <- dicom_read_header(c(a, b))
  expect_identical(unique(h$file), c(a, b))
  expect_identical(nrow(h), nrow(dicom_read_header(a)) + nrow(dicom_read_header(b)))
  expect_error(dicom_read_header(c(a, bad)), bad, fixed = TRUE)
  expect_warning(hw <- dicom_read_header(c(a, bad, b), on_error = "warn"), bad, fixed = TRUE)
  expect_identical(unique(hw$file), c(a, b))
  expect_identical(attr(hw, "errors")$file, bad)
  expect_silent(dicom_read_header(c(bad, a), on_error = "skip"))
  expect_identical(nrow(dicom_read_header(character())), 0L)
  # The progress bar changes nothing in the result.
  withr::local_options(cli.progress_show_after = 0)
  expect_identical(suppressMessages(dicom_read_header(c(a, bad, b), on_error = "skip", progress = TRUE)),
                   dicom_read_header(c(a, bad, b), on_error = "skip"))

  tv <- dicom_tag_values(c(a, b, bad), c("PatientName", "PatientID"), on_error = "skip")
  expect_identical(names(tv), c("file", "PatientName", "PatientID"))
  expect_identical(tv$file, c(a, b))
  expect_identical(tv$PatientName, c("A^A", "B^B"))
  expect_identical(tv$PatientID, c(NA, "IDB"))

  # One path always gives the named vector, whatever on_error says.
  q <- c("PatientName", "PatientID")
  expect_identical(dicom_tag_values(a, q, on_error = "skip"), c(PatientName = "A^A", PatientID = NA))
  expect_warning(one_bad <- dicom_tag_values(bad, q, on_error = "warn"), bad, fixed = TRUE)
  expect_identical(as.vector(one_bad), c(NA_character_, NA_character_))
  expect_identical(names(one_bad), q)
  expect_identical(attr(one_bad, "errors")$file, bad)
  expect_error(dicom_tag_values(bad, q), paste0("Cannot open DICOM file: ", bad), fixed = TRUE)
})

test_that("simplify = FALSE gives the data frame of many files for one file too", {
  a <- dicom_file(c(el(0x0010, 0x0010, "PN", txt("A^A", "PN")), el(0x0010, 0x0020, "LO", txt("IDA"))))
  b <- dicom_file(el(0x0010, 0x0010, "PN", txt("B^B", "PN")))
  bad <- file.path(tempdir(), "missing.dcm")
  q <- c("PatientName", "PatientID", NA)
  one <- dicom_tag_values(a, q, simplify = FALSE)
  expect_s3_class(one, "data.frame")
  expect_equal(one, dicom_tag_values(c(a, b), q)[1L, , drop = FALSE], ignore_attr = "row.names")
  expect_identical(names(one), c("file", "PatientName", "PatientID", "NA"))
  expect_identical(one$PatientID, "IDA")
  # The raw bytes path and a failed file give the same shape.
  expect_identical(dicom_tag_values(a, q, simplify = FALSE, raw_text = TRUE), one)
  none <- dicom_tag_values(bad, q, on_error = "skip", simplify = FALSE)
  expect_s3_class(none, "data.frame")
  expect_identical(nrow(none), 0L)
  expect_identical(names(none), names(one))
  expect_identical(attr(none, "errors")$file, bad)
  expect_error(dicom_tag_values(bad, q, simplify = FALSE), class = "quandor_error_open")
  expect_error(dicom_tag_values(a, q, simplify = NA), "`simplify`", class = "quandor_error_argument")
})

test_that("arguments are checked before any file is touched", {
  expect_error(dicom_read_header(1), "`path`", class = "quandor_error_argument")
  expect_error(dicom_read_header("x", recursive = NA), "`recursive`", class = "quandor_error_argument")
  expect_error(dicom_read_header("x", stop_at_pixel_data = "yes"), "`stop_at_pixel_data`",
               class = "quandor_error_argument")
  expect_error(dicom_tag_values("x"), "`tags`", class = "quandor_error_argument")
  expect_error(is_dicom(list("a")), "`path`", class = "quandor_error_argument")
  # The routines convert their arguments before the file is touched.
  header <- quandor:::`_quandor_cpp_read_dicom_header`
  conversions <- list(
    quote(.Call(quandor:::`_quandor_cpp_is_dicom`, c("a", "b"))),
    quote(.Call(header, 1, TRUE, TRUE)),
    quote(.Call(header, "x", c(TRUE, FALSE), TRUE)),
    quote(.Call(header, "x", TRUE, "yes"))
  )
  for (case in conversions) expect_error(eval(case), class = "quandor_error_argument")
})
