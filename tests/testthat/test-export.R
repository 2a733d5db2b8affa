# XML and JSON export and encapsulated document extraction, on files
# assembled byte by byte.

tag8 <- function(tag) gsub("[(),]", "", tag)

# A value text cut at backslashes: empty pieces count, a trailing backslash adds none.
pieces <- function(value) if (identical(value, "")) character() else strsplit(value, "\\", fixed = TRUE)[[1]]

xml_elements <- function(text) {
  doc <- xml2::read_xml(text)
  attrs <- xml2::xml_find_all(doc, "/NativeDicomModel/DicomAttribute")
  list(
    tag = xml2::xml_attr(attrs, "tag"),
    vr = xml2::xml_attr(attrs, "vr"),
    keyword = xml2::xml_attr(attrs, "keyword"),
    values = lapply(attrs, function(a) {
      v <- xml2::xml_find_all(a, "Value")
      expect_identical(xml2::xml_attr(v, "number"), as.character(seq_along(v)))
      xml2::xml_text(v)
    })
  )
}

json_members <- function(text) jsonlite::fromJSON(text, simplifyVector = FALSE)
member_names <- function(members) if (length(members)) names(members) else character()

# Top-level listing the exports must follow, in order.
top_level <- function(path) dicom_read_header(path, recursive = FALSE)

# Elements of many kinds: meta group, group lengths, multi-values, numbers,
# sequences of both lengths holding elements, private tags, pixel data.
mixed_dataset <- function() {
  c(
    el(0x0008, 0x0000, "UL", u32(100)),
    el(0x0008, 0x0005, "CS", "ISO_IR 100"),
    el(0x0008, 0x0008, "CS", "ORIGINAL\\\\AXIAL"),
    el(0x0008, 0x0016, "UI", txt("1.2.840.10008.5.1.4.1.1.7", "UI")),
    sq(0x0008, 0x1115, list(item(el(0x0008, 0x1155, "UI", txt("1.2.3", "UI")),
                                 sq(0x0008, 0x1140, list(item(el(0x0010, 0x0020, "LO", "NESTED"))))))),
    el(0x0009, 0x0010, "LO", "PRIVATE CREATOR"),
    el(0x0009, 0x1001, "OB", as.raw(c(1, 2, 3, 4))),
    el(0x0010, 0x0010, "PN", "Doe^John"),
    el(0x0010, 0x0020, "LO", ""),
    el(0x0018, 0x0050, "DS", "1.5"),
    el(0x0018, 0x9087, "FD", f64(c(0.5, 1234567, 1e-5))),
    el(0x0020, 0x0013, "IS", "7"),
    el(0x0020, 0x5000, "AT", c(u16(0x0010), u16(0x0010))),
    sq(0x0040, 0xA730, list(item(el(0x0040, 0xA040, "CS", "TEXT"), undefined = TRUE)), undefined = TRUE),
    el(0x0028, 0x0010, "US", u16(c(512, 3))),
    el(0x0028, 0x1052, "SS", s16(-1024)),
    el(0x0028, 0x9001, "UL", u32(4e9)),
    el(0x0028, 0x9002, "SL", s32(-7)),
    el(0x0028, 0x9003, "FL", f32(2.5e6)),
    el(0x7FE0, 0x0010, "OW", u16(1:4))
  )
}

test_that("XML holds the top-level elements of the header table, in order, values split", {
  skip_if_not_installed("xml2")
  path <- dicom_file(mixed_dataset())
  h <- top_level(path)
  h <- h[h$tag != "(7FE0,0010)", ]
  x <- xml_elements(dicom_to_xml(path))
  expect_identical(x$tag, tag8(h$tag))
  expect_identical(x$vr, h$vr)
  expect_identical(x$keyword, h$keyword)
  expected_values <- lapply(seq_len(nrow(h)), function(i) if (h$vr[i] == "SQ") character() else pieces(h$value[i]))
  expect_identical(x$values, expected_values)
  # Spot checks of what the listing must contain and leave out.
  expect_true(all(c("00020000", "00080000", "00091001", "00081115") %in% x$tag))
  expect_false(any(c("00081155", "00081140", "7FE00010", "0040A040") %in% x$tag))
  expect_identical(x$values[[match("00080008", x$tag)]], c("ORIGINAL", "", "AXIAL"))
  expect_identical(x$values[[match("00100020", x$tag)]], character())
})

test_that("XML text is shaped line by line as the model gives it", {
  path <- dicom_file(c(el(0x0010, 0x0010, "PN", "Doe^John"), sq(0x0040, 0xA730, list(item()))))
  text <- dicom_to_xml(path)
  expect_true(startsWith(text, '<?xml version="1.0" encoding="UTF-8"?>\n<NativeDicomModel xml:space="preserve">\n'))
  expect_true(endsWith(text, "  </DicomAttribute>\n</NativeDicomModel>\n"))
  expect_match(text, paste0('  <DicomAttribute tag="00100010" vr="PN" keyword="PatientName">\n',
                            '    <Value number="1">Doe^John</Value>\n  </DicomAttribute>\n'), fixed = TRUE)
  expect_match(text, '  <DicomAttribute tag="0040A730" vr="SQ" keyword="ContentSequence">\n  </DicomAttribute>\n',
               fixed = TRUE)
  expect_false(grepl("\r", text, fixed = TRUE))
})

test_that("JSON holds the same elements minus group lengths, numbers as numbers", {
  skip_if_not_installed("jsonlite")
  path <- dicom_file(mixed_dataset())
  h <- top_level(path)
  h <- h[h$tag != "(7FE0,0010)" & h$element != "0000", ]
  j <- json_members(dicom_to_json(path))
  expect_identical(names(j), tag8(h$tag))
  expect_identical(unname(vapply(j, `[[`, "", "vr")), h$vr)
  numeric_vr <- c("US", "SS", "UL", "SL", "FL", "FD")
  for (i in seq_len(nrow(h))) {
    member <- j[[i]]
    want <- if (h$vr[i] == "SQ") character() else pieces(h$value[i])
    if (length(want) == 0L) {
      expect_named(member, "vr")
    } else if (h$vr[i] %in% numeric_vr) {
      expect_equal(unlist(member$Value), as.numeric(want), tolerance = 1e-5, info = h$tag[i])
    } else {
      expect_identical(unlist(member$Value), want, info = h$tag[i])
    }
  }
  expect_identical(j[["00280010"]]$Value, list(512L, 3L))
  expect_identical(j[["00189087"]]$Value, list(0.5, 1234567L, 1e-05))  # exact, not rounded
  expect_identical(j[["00180050"]]$Value, list("1.5"))
  expect_identical(j[["00205000"]]$Value, list("(0010,0010)"))
})

test_that("JSON text is shaped line by line as the model gives it", {
  path <- dicom_file(c(el(0x0010, 0x0010, "PN", "Doe^John"), el(0x0028, 0x0010, "US", u16(512)),
                       el(0x0028, 0x9001, "UL", u32(4e9))))
  text <- dicom_to_json(path)
  expect_true(startsWith(text, '{\n  "00020001": {\n    "vr": "OB",\n'))
  expect_match(text, '  "00100010": {\n    "vr": "PN",\n    "Value": ["Doe^John"]\n  },\n', fixed = TRUE)
  expect_match(text, '  "00280010": {\n    "vr": "US",\n    "Value": [512]\n  },\n', fixed = TRUE)
  expect_true(endsWith(text, '  "00289001": {\n    "vr": "UL",\n    "Value": [4000000000]\n  }\n}\n'))
})

test_that("special characters are escaped by each table", {
  skip_if_not_installed("xml2")
  skip_if_not_installed("jsonlite")
  value <- c(charToRaw("  A&B<C>\"'"), as.raw(c(0x0D, 0x0A, 0x09, 0x01, 0x7F)), charToRaw("end"))
  path <- dicom_file(c(el(0x0010, 0x4000, "LT", value), el(0x0010, 0x2160, "SH", "O'Neil")))
  xml <- dicom_to_xml(path)
  expect_match(xml, "<Value number=\"1\">  A&amp;B&lt;C&gt;&quot;&apos;\n\t\u007fend</Value>", fixed = TRUE)
  expect_identical(xml_elements(xml)$values[[match("00104000", xml_elements(xml)$tag)]],
                   "  A&B<C>\"'\n\t\u007fend")
  json <- dicom_to_json(path)
  expect_match(json, "[\"  A&B<C>\\\"'\\r\\n\\t\u007fend\"]", fixed = TRUE)
  expect_identical(json_members(json)[["00104000"]]$Value[[1]], "  A&B<C>\"'\r\n\t\u007fend")
  expect_identical(json_members(json)[["00102160"]]$Value[[1]], "O'Neil")
})

test_that("text in single-byte character sets comes out as UTF-8", {
  skip_if_not_installed("xml2")
  skip_if_not_installed("jsonlite")
  latin1 <- as.raw(c(0x4D, 0xFC, 0x6C, 0x6C, 0x65, 0x72, 0x5E, 0x4A, 0xF6, 0x72, 0x67))  # Müller^Jörg
  utf8 <- charToRaw(enc2utf8("M\u00fcller^J\u00f6rg"))
  cases <- list(
    list(charset = "ISO_IR 100", bytes = latin1, want = "M\u00fcller^J\u00f6rg"),
    list(charset = NULL, bytes = latin1, want = "M\u00fcller^J\u00f6rg"),          # none declared
    list(charset = "ISO_IR 13", bytes = latin1, want = "M\u00fcller^J\u00f6rg"),   # not handled
    list(charset = "ISO_IR 192", bytes = utf8, want = "M\u00fcller^J\u00f6rg"),    # copied as stored
    list(charset = "ISO_IR 100", bytes = utf8, want = "M\u00fcller^J\u00f6rg"),    # already UTF-8
    list(charset = "ISO_IR 192", bytes = as.raw(c(0x41, 0xE9)), want = "A\u00e9"),  # invalid UTF-8
    list(charset = "ISO_IR 126", bytes = as.raw(c(0xC1, 0xE8, 0xDE, 0xED, 0xE1)), want = "\u0391\u03b8\u03ae\u03bd\u03b1"),
    list(charset = "ISO_IR 144", bytes = as.raw(c(0xB8, 0xD2, 0xD0, 0xDD)), want = "\u0418\u0432\u0430\u043d"),
    list(charset = "ISO_IR 203", bytes = as.raw(c(0xA4, 0x20, 0x31)), want = "\u20ac 1"),
    list(charset = "ISO_IR 101", bytes = as.raw(c(0xA3, 0xF3, 0x64, 0xBC)), want = "\u0141\u00f3d\u017a")
  )
  for (case in cases) {
    ds <- c(if (!is.null(case$charset)) el(0x0008, 0x0005, "CS", case$charset),
            el(0x0010, 0x0010, "PN", if (length(case$bytes) %% 2) c(case$bytes, charToRaw(" ")) else case$bytes))
    path <- dicom_file(ds)
    xml <- dicom_to_xml(path)
    json <- dicom_to_json(path)
    expect_true(validUTF8(xml))
    expect_true(validUTF8(json))
    expect_identical(c(Encoding(xml), Encoding(json)), c("UTF-8", "UTF-8"))
    x <- xml_elements(xml)
    expect_identical(x$values[[match("00100010", x$tag)]], enc2utf8(case$want), info = case$charset)
    expect_identical(json_members(json)[["00100010"]]$Value[[1]], enc2utf8(case$want), info = case$charset)
  }
})

test_that("every byte of every handled repertoire decodes as iconv decodes it", {
  skip_if_not_installed("xml2")
  skip_if_not_installed("jsonlite")
  bytes <- as.raw(c(0x41, 1:255, 0x42))
  # What each table drops: control bytes but tab and line feed (XML), or
  # but tab, line feed and carriage return (JSON, escaped there).
  kept_xml <- bytes[!(as.integer(bytes) < 0x20 & !as.integer(bytes) %in% c(0x09, 0x0A))]
  kept_json <- bytes[!(as.integer(bytes) < 0x20 & !as.integer(bytes) %in% c(0x09, 0x0A, 0x0D))]
  decode <- function(raw_bytes, from) iconv(rawToChar(raw_bytes), from, "UTF-8", sub = "\uFFFD")
  repertoires <- c("ISO_IR 100" = "ISO-8859-1", "ISO_IR 101" = "ISO-8859-2", "ISO_IR 109" = "ISO-8859-3",
                   "ISO_IR 110" = "ISO-8859-4", "ISO_IR 144" = "ISO-8859-5", "ISO_IR 127" = "ISO-8859-6",
                   "ISO_IR 126" = "ISO-8859-7", "ISO_IR 138" = "ISO-8859-8", "ISO_IR 148" = "ISO-8859-9",
                   "ISO_IR 203" = "ISO-8859-15", "ISO 2022 IR 100" = "ISO-8859-1",
                   "ISO_IR 13" = "ISO-8859-1", "ISO_IR 192" = "ISO-8859-1")
  for (charset in names(repertoires)) {
    path <- dicom_file(c(el(0x0008, 0x0005, "CS", charset), el(0x0010, 0x4000, "LT", bytes)))
    x <- xml_elements(dicom_to_xml(path))
    got_xml <- paste(x$values[[match("00104000", x$tag)]], collapse = "\\")
    expect_identical(got_xml, decode(kept_xml, repertoires[[charset]]), info = charset)
    got_json <- unlist(json_members(dicom_to_json(path))[["00104000"]]$Value)
    expect_identical(paste(got_json, collapse = "\\"), decode(kept_json, repertoires[[charset]]), info = charset)
  }
})

test_that("nested content never changes or cuts the top-level export", {
  skip_if_not_installed("xml2")
  skip_if_not_installed("jsonlite")
  # An item holding a transfer syntax, and nesting deeper than the reader
  # follows, both inside defined-length sequences the export does not show.
  deep <- el(0x0010, 0x4000, "LT", "innermost")
  for (i in 1:150) deep <- sq(0x0040, 0xA730, list(item(deep, undefined = TRUE)), undefined = TRUE)
  cases <- list(
    transfer_syntax = sq(0x0008, 0x1115, list(item(el(0x0002, 0x0010, "UI", txt(TS_EXPLICIT_BE, "UI"))))),
    deep_nesting = sq(0x0008, 0x1115, list(item(deep)))
  )
  for (name in names(cases)) {
    path <- dicom_file(c(el(0x0008, 0x0005, "CS", "ISO_IR 100"), cases[[name]],
                         el(0x0010, 0x0010, "PN", "Doe^John"), el(0x0010, 0x0020, "LO", "ID1")))
    h <- top_level(path)
    expect_identical(tail(h$tag, 3), c("(0008,1115)", "(0010,0010)", "(0010,0020)"), info = name)
    x <- xml_elements(dicom_to_xml(path))
    expect_identical(x$tag, tag8(h$tag), info = name)
    expect_identical(x$values[[match("00100010", x$tag)]], "Doe^John", info = name)
    j <- json_members(dicom_to_json(path))
    expect_identical(names(j), tag8(h$tag[h$element != "0000"]), info = name)
    expect_identical(j[["00100020"]]$Value, list("ID1"), info = name)
  }
})

test_that("non-finite reals are JSON strings and the text stays valid JSON", {
  skip_if_not_installed("jsonlite")
  path <- dicom_file(c(el(0x0018, 0x9087, "FD", f64(c(NaN, Inf, -Inf, 1.5))),
                       el(0x0018, 0x9089, "FL", f32(c(-Inf, 0.25)))))
  text <- dicom_to_json(path)
  expect_true(jsonlite::validate(text))
  j <- json_members(text)
  expect_identical(j[["00189087"]]$Value, list("NaN", "Infinity", "-Infinity", 1.5))
  expect_identical(j[["00189089"]]$Value, list("-Infinity", 0.25))
})

test_that("implicit VR and big-endian files export the same elements as they list", {
  skip_if_not_installed("xml2")
  skip_if_not_installed("jsonlite")
  files <- list(
    implicit = dicom_file(image_dataset(enc = "implicit"), ts = TS_IMPLICIT_LE),
    big = dicom_file(image_dataset(enc = "big"), ts = TS_EXPLICIT_BE),
    bare = write_bytes(c(el(0x0008, 0x0005, "CS", "ISO_IR 100"), el(0x0010, 0x0010, "PN", "A^B")))
  )
  for (name in names(files)) {
    h <- top_level(files[[name]])
    h <- h[h$tag != "(7FE0,0010)", ]
    expect_identical(xml_elements(dicom_to_xml(files[[name]]))$tag, tag8(h$tag), info = name)
    expect_identical(names(json_members(dicom_to_json(files[[name]]))), tag8(h$tag[h$element != "0000"]),
                     info = name)
  }
  j <- json_members(dicom_to_json(files$big))
  expect_identical(j[["00280010"]]$Value, list(2L))
})

test_that("damaged files that the reader accepts still export as valid documents", {
  skip_if_not_installed("xml2")
  skip_if_not_installed("jsonlite")
  set.seed(20260101)
  base <- dicom_bytes(c(el(0x0008, 0x0005, "CS", "ISO_IR 100"), mixed_dataset()))
  for (k in 1:120) {
    bytes <- base
    if (k %% 3 == 0) bytes <- bytes[seq_len(sample(140:length(bytes), 1))]
    hits <- sample(133:length(bytes), sample(1:6, 1))
    bytes[hits] <- as.raw(sample(0:255, length(hits), replace = TRUE))
    path <- write_bytes(bytes)
    h <- tryCatch(suppressWarnings(top_level(path)), error = function(e) NULL)  # damage may cut the walk
    if (is.null(h)) next
    h <- h[h$tag != "(7FE0,0010)", ]
    xml <- dicom_to_xml(path)
    json <- dicom_to_json(path)
    expect_true(validUTF8(xml) && validUTF8(json), info = k)
    expect_identical(xml_elements(xml)$tag, tag8(h$tag), info = k)
    expect_identical(member_names(json_members(json)), tag8(h$tag[h$element != "0000"]), info = k)
  }
})

test_that("an empty dataset gives the fixed skeletons", {
  path <- write_bytes(c(raw(128), charToRaw("DICM")))
  expect_identical(dicom_to_xml(path), paste0('<?xml version="1.0" encoding="UTF-8"?>\n',
                                              '<NativeDicomModel xml:space="preserve">\n</NativeDicomModel>\n'))
  expect_identical(dicom_to_json(path), "{\n\n}\n")
})

test_that("`file` receives exactly the text and the text is returned invisibly", {
  path <- dicom_file(el(0x0010, 0x0010, "PN", "Doe^John"))
  for (fun in list(dicom_to_xml, dicom_to_json)) {
    out <- tempfile()
    writeBin(charToRaw(strrep("old content ", 1000)), out)
    res <- withVisible(fun(path, file = out))
    expect_false(res$visible)
    expect_identical(res$value, fun(path))
    expect_identical(readBin(out, "raw", 1e6), charToRaw(res$value))
  }
  # A target that cannot be replaced stays as it was, and nothing is left beside it.
  dir <- tempfile("export-out")
  dir.create(file.path(dir, "taken"), recursive = TRUE)
  expect_error(dicom_to_json(path, file = file.path(dir, "taken")), "Cannot write the export", fixed = TRUE)
  expect_true(dir.exists(file.path(dir, "taken")))
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "taken")
  expect_error(dicom_to_xml(path, file = file.path(dir, "no-dir", "x.xml")), "Cannot write the export", fixed = TRUE)
})

test_that("`file` behind a link: the linked file is replaced, keeping its permissions", {
  skip_on_os("windows")
  path <- dicom_file(el(0x0010, 0x0010, "PN", "Doe^John"))
  dir <- tempfile("export-link")
  dir.create(file.path(dir, "real"), recursive = TRUE)
  real <- file.path(dir, "real", "out.xml")
  writeLines("old", real)
  Sys.chmod(real, "600", use_umask = FALSE)
  link <- file.path(dir, "link.xml")
  skip_if_not(file.symlink(real, link), "symbolic links not available")
  text <- dicom_to_xml(path, file = link)
  expect_identical(Sys.readlink(link), real)
  expect_identical(readBin(real, "raw", 1e6), charToRaw(text))
  expect_identical(format(file.mode(real)), "600")
  expect_identical(sort(list.files(dir, recursive = TRUE, all.files = TRUE)), c("link.xml", "real/out.xml"))
})

test_that("arguments are checked by name and reading errors name the file", {
  path <- dicom_file(el(0x0010, 0x0010, "PN", "Doe^John"))
  expect_error(dicom_to_xml(c(path, path)), "`path`")
  expect_error(dicom_to_json(NA_character_), "`path`")
  expect_error(dicom_to_xml(path, file = 1), "`file`")
  expect_error(dicom_extract_pdf(path, character()), "`output`")
  expect_error(dicom_extract_pdf(1, "x.pdf"), "`input`")
  missing <- file.path(tempdir(), "no-such.dcm")
  expect_error(dicom_to_xml(missing), paste0("Cannot open DICOM file: ", missing), fixed = TRUE)
  expect_error(dicom_to_json(missing), paste0("Cannot open DICOM file: ", missing), fixed = TRUE)
})

# ---- encapsulated documents ----

pdf_dicom <- function(document, extra = raw()) {
  stored <- if (length(document) %% 2) c(document, as.raw(0)) else document
  dicom_file(c(el(0x0008, 0x0016, "UI", txt("1.2.840.10008.5.1.4.1.1.104.1", "UI")), extra,
               el(0x0042, 0x0011, "OB", stored),
               el(0x0042, 0x0012, "LO", "application/pdf")))
}

test_that("the document comes out byte for byte, whatever its size", {
  set.seed(42)
  for (n in c(1L, 15L, 16L, 70001L, 300000L)) {
    document <- c(charToRaw("%PDF-1.7\n"), as.raw(sample(0:255, n, replace = TRUE)), charToRaw("%%EOF"))
    out <- tempfile(fileext = ".pdf")
    expect_identical(dicom_extract_pdf(pdf_dicom(document), out), TRUE)
    expect_identical(readBin(out, "raw", length(document) + 10), document, info = n)
  }
})

test_that("trailing zero bytes are dropped, an existing output is replaced", {
  out <- tempfile(fileext = ".pdf")
  writeBin(as.raw(rep(0x55, 5000)), out)
  expect_true(dicom_extract_pdf(pdf_dicom(c(charToRaw("%PDF"), raw(3))), out))
  expect_identical(readBin(out, "raw", 100), charToRaw("%PDF"))
  expect_true(dicom_extract_pdf(pdf_dicom(raw(6)), out))
  expect_identical(file.size(out), 0)
})

test_that("a file without a document fails naming it and creates nothing", {
  out <- tempfile(fileext = ".pdf")
  for (input in list(dicom_file(el(0x0010, 0x0010, "PN", "Doe^John")), pdf_dicom(raw()))) {
    expect_error(dicom_extract_pdf(input, out),
                 paste0("No Encapsulated Document (0042,0011) found in DICOM file: ", input), fixed = TRUE)
    expect_false(file.exists(out))
  }
  bad_out <- file.path(tempfile(), "missing-dir", "doc.pdf")
  expect_error(dicom_extract_pdf(pdf_dicom(charToRaw("%PDF")), bad_out),
               paste0("Cannot open output PDF file for writing: ", bad_out), fixed = TRUE)
})

test_that("a failed extraction leaves the old output whole", {
  skip_on_os("windows")
  bash <- Sys.which("bash")
  skip_if(bash == "", "bash not available")
  dir <- tempfile("extract")
  dir.create(dir)
  input <- pdf_dicom(as.raw(sample(0:255, 400000, replace = TRUE)))
  output <- file.path(dir, "report.pdf")
  writeBin(charToRaw("the good old document"), output)
  script <- file.path(dir, "run.R")
  writeLines(c(sprintf("library(quandor, lib.loc = %s)", deparse(dirname(system.file(package = "quandor")))),
               sprintf("r <- suppressWarnings(dicom_extract_pdf(%s, %s))", deparse(input), deparse(output)),
               "cat('RESULT', r, '\\n')"), script)
  # A file size limit of 128 KiB makes the write fail part-way, as a full disk would.
  rscript <- file.path(R.home("bin"), "Rscript")
  cmd <- sprintf("trap '' XFSZ; ulimit -f 128; exec %s --vanilla %s", shQuote(rscript), shQuote(script))
  res <- suppressWarnings(system2(bash, c("-c", shQuote(cmd)), stdout = TRUE, stderr = TRUE))
  expect_true(any(grepl("RESULT FALSE", res, fixed = TRUE)), info = paste(res, collapse = "\n"))
  expect_identical(readBin(output, "raw", 100), charToRaw("the good old document"))
  expect_identical(sort(list.files(dir)), c("report.pdf", "run.R"))
})
