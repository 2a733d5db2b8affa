# Text decoded by the declared character set, checked against iconv: each
# value below is encoded by iconv (or, where iconv has no such set, byte by
# byte) and must read back as the UTF-8 text it came from.

enc <- function(x, to) iconv(x, "UTF-8", to, toRaw = TRUE)[[1]]
esc <- function(...) as.raw(c(0x1B, ...))
# One ISO 2022 component: a designation escape, then the text in that set.
iso2022_jp <- function(x) {
  b <- enc(x, "ISO-2022-JP")  # ESC $ B ...; R's iconv leaves out the closing ESC ( B
  back <- esc(0x28, 0x42)
  if (!identical(tail(b, 3), back)) b <- c(b, back)
  b
}
g1 <- function(final, x, to) c(esc(0x24, 0x29, final), enc(x, to))
ascii <- function(x) charToRaw(x)

charset_cases <- list(
  list("ISO_IR 100", enc("Müller^Zoë", "ISO-8859-1"), "Müller^Zoë"),
  list("ISO_IR 101", enc("Dvořák^Šárka", "ISO-8859-2"), "Dvořák^Šárka"),
  list("ISO_IR 109", enc("Ġużeppi", "ISO-8859-3"), "Ġużeppi"),
  list("ISO_IR 110", enc("Šķēle", "ISO-8859-4"), "Šķēle"),
  list("ISO_IR 144", enc("Иванов^Пётр", "ISO-8859-5"), "Иванов^Пётр"),
  list("ISO_IR 127", enc("قباني^لنزار", "ISO-8859-6"), "قباني^لنزار"),
  list("ISO_IR 126", enc("Διονυσιος", "ISO-8859-7"), "Διονυσιος"),
  list("ISO_IR 138", enc("שרון^דבורה", "ISO-8859-8"), "שרון^דבורה"),
  list("ISO_IR 148", enc("Öztürk^Şule", "ISO-8859-9"), "Öztürk^Şule"),
  list("ISO_IR 203", enc("Œuvre €", "ISO-8859-15"), "Œuvre €"),
  list("ISO_IR 166", enc("ภาษาไทย", "TIS-620"), "ภาษาไทย"),
  list("ISO_IR 13", as.raw(c(0xD4, 0xCF, 0xC0, 0xDE)), iconv(rawToChar(as.raw(c(0xD4, 0xCF, 0xC0, 0xDE))), "SHIFT_JIS", "UTF-8")),
  list("ISO_IR 192", enc("Wang^XiaoDong=王^小東", "UTF-8"), "Wang^XiaoDong=王^小東"),
  list("GB18030", enc("Wang^XiaoDong=王^小东", "GB18030"), "Wang^XiaoDong=王^小东"),
  list("GBK", enc("张^三", "GBK"), "张^三"),
  list("\\ISO 2022 IR 87",
       c(ascii("Yamada^Tarou="), iso2022_jp("山田"), ascii("^"), iso2022_jp("太郎"), ascii("="),
         iso2022_jp("やまだ"), ascii("^"), iso2022_jp("たろう")),
       "Yamada^Tarou=山田^太郎=やまだ^たろう"),
  list("ISO 2022 IR 13\\ISO 2022 IR 87",
       c(as.raw(c(0xD4, 0xCF, 0xC0, 0xDE)), ascii("^"), as.raw(c(0xC0, 0xDB, 0xB3)), ascii("="),
         iso2022_jp("山田"), ascii("^"), iso2022_jp("太郎")),
       paste0(iconv(rawToChar(as.raw(c(0xD4, 0xCF, 0xC0, 0xDE))), "SHIFT_JIS", "UTF-8"), "^",
              iconv(rawToChar(as.raw(c(0xC0, 0xDB, 0xB3))), "SHIFT_JIS", "UTF-8"), "=山田^太郎")),
  list("\\ISO 2022 IR 159",
       c(esc(0x24, 0x28, 0x44), enc("丂", "EUC-JP")[-1] & as.raw(0x7F), esc(0x28, 0x42)), "丂"),
  list("\\ISO 2022 IR 149",
       c(ascii("Hong^Gildong="), g1(0x43, "洪", "EUC-KR"), ascii("^"), g1(0x43, "吉洞", "EUC-KR"), ascii("="),
         g1(0x43, "홍", "EUC-KR"), ascii("^"), g1(0x43, "길동", "EUC-KR")),
       "Hong^Gildong=洪^吉洞=홍^길동"),
  list("\\ISO 2022 IR 58",
       c(ascii("Zhang^XiaoDong="), g1(0x41, "张", "GB2312"), ascii("^"), g1(0x41, "小东", "GB2312"), ascii("=")),
       "Zhang^XiaoDong=张^小东="),
  list("ISO 2022 IR 100", enc("Müller", "ISO-8859-1"), "Müller"),
  list("\\ISO 2022 IR 100\\ISO 2022 IR 126",
       c(esc(0x2D, 0x41), enc("Zoë", "ISO-8859-1"), esc(0x2D, 0x46), enc("Δ", "ISO-8859-7")), "ZoëΔ"),
  # Bytes a set cannot decode become U+FFFD.
  list("ISO_IR 192", as.raw(c(0x41, 0xFF, 0x42, 0xC3)), "A\uFFFDB\uFFFD"),
  list("ISO_IR 127", as.raw(c(0x41, 0xA1)), "A\uFFFD"),
  list("\\ISO 2022 IR 149", c(esc(0x24, 0x29, 0x43), as.raw(c(0xFF, 0xFF))), "\uFFFD\uFFFD"),
  # No declared set: valid UTF-8 stays, anything else is read as ISO 8859-1.
  list(NULL, enc("Zoë", "UTF-8"), "Zoë"),
  list(NULL, enc("Zoë", "ISO-8859-1"), "Zoë")
)

charset_file <- function(charset, name) {
  if (length(name) %% 2) name <- c(name, as.raw(0x20))
  dicom_file(c(
    if (!is.null(charset)) el(0x0008, 0x0005, "CS", charset),
    el(0x0008, 0x0060, "CS", "OT"),
    el(0x0010, 0x0010, "PN", name),
    el(0x0010, 0x0020, "LO", "ID1")
  ))
}

test_that("each character set family reads as UTF-8 in values, tag values and the index", {
  for (case in charset_cases) {
    label <- if (is.null(case[[1]])) "(none)" else case[[1]]
    f <- charset_file(case[[1]], case[[2]])
    expected <- enc2utf8(case[[3]])
    got <- dicom_tag_values(f, "PatientName")[[1]]
    expect_identical(got, expected, label = label)
    expect_true(validUTF8(got), label = label)
    if (any(charToRaw(got) >= as.raw(0x80))) expect_identical(Encoding(got), "UTF-8", label = label)
    hdr <- dicom_read_header(f)
    expect_identical(hdr$value[hdr$keyword == "PatientName"], expected, label = label)
    expect_identical(dicom_index(f, workers = 1)$PatientName, expected, label = label)
  }
})

test_that("raw_text keeps the stored bytes", {
  bytes <- enc("Иванов", "ISO-8859-5")
  f <- charset_file("ISO_IR 144", bytes)
  expect_identical(charToRaw(dicom_tag_values(f, "PatientName", raw_text = TRUE)[[1]]), bytes)
  hdr <- dicom_read_header(f, raw_text = TRUE)
  expect_identical(charToRaw(hdr$value[hdr$keyword == "PatientName"]), bytes)
  expect_identical(charToRaw(dicom_index(f, raw_text = TRUE, workers = 1)$PatientName), bytes)
  # Several files at once go through the threaded reader: same values.
  many <- dicom_tag_values(c(f, f), "PatientName", workers = 2)
  expect_identical(many$PatientName, rep("Иванов", 2))
})

test_that("a set declared in a sequence item applies to that item only", {
  cyrillic <- enc("Пётр", "ISO-8859-5")
  latin <- enc("Zoë", "ISO-8859-1")
  ds <- c(
    el(0x0008, 0x0005, "CS", "ISO_IR 100"),
    sq(0x0040, 0x0275, list(
      item(el(0x0008, 0x0005, "CS", "ISO_IR 144"), el(0x0010, 0x0010, "PN", c(cyrillic, as.raw(0x20)))),
      item(el(0x0010, 0x0010, "PN", c(latin, as.raw(0x20))))
    )),
    el(0x0010, 0x0010, "PN", c(latin, as.raw(0x20)))
  )
  hdr <- dicom_read_header(dicom_file(ds))
  names <- hdr$value[hdr$keyword == "PatientName"]
  expect_identical(names, c("Пётр", "Zoë", "Zoë"))
})

test_that("values set from R are stored in the file's declared set and read back", {
  cases <- list(
    list("ISO_IR 100", "Müller^Zoë", enc("Müller^Zoë", "ISO-8859-1")),
    list("ISO_IR 144", "Иванов", enc("Иванов", "ISO-8859-5")),
    list("GB18030", "王^小东", enc("王^小东", "GB18030")),
    list("ISO_IR 192", "王^小東", enc("王^小東", "UTF-8")),
    list("\\ISO 2022 IR 87", "Yamada^Tarou=山田^太郎", NULL),
    list("\\ISO 2022 IR 149", "Hong^Gildong=洪^吉洞=홍^길동", NULL)
  )
  for (case in cases) {
    src <- charset_file(case[[1]], charToRaw("Old^Name"))
    out <- tempfile(fileext = ".dcm")
    dicom_modify(src, out, set = c(PatientName = case[[2]]))
    expect_identical(dicom_tag_values(out, "PatientName")[[1]], case[[2]], label = case[[1]])
    stored <- charToRaw(dicom_tag_values(out, "PatientName", raw_text = TRUE)[[1]])
    if (!is.null(case[[3]])) expect_identical(stored, case[[3]], label = case[[1]])
    expect_false(any(stored == as.raw(0xE5)) && case[[1]] != "ISO_IR 192", label = case[[1]])
  }
})

test_that("text the declared set cannot hold is refused, naming the element and the set", {
  src <- charset_file("ISO_IR 100", charToRaw("Old"))
  out <- tempfile(fileext = ".dcm")
  expect_error(dicom_modify(src, out, set = c(PatientName = "Иванов")),
               "Value of (0010,0010) cannot be represented in the file's character set: ISO_IR 100", fixed = TRUE)
  expect_false(file.exists(out))
  # Setting the set in the same call makes the value representable.
  dicom_modify(src, out, set = c(PatientName = "Иванов", SpecificCharacterSet = "ISO_IR 144"))
  expect_identical(dicom_tag_values(out, "PatientName")[[1]], "Иванов")
})

test_that("a file without a declared set receiving non-ASCII text is declared UTF-8", {
  src <- charset_file(NULL, charToRaw("Old"))
  out <- tempfile(fileext = ".dcm")
  dicom_modify(src, out, set = c(PatientName = "Zoë"))
  expect_identical(dicom_tag_values(out, c("SpecificCharacterSet", "PatientName")),
                   c(SpecificCharacterSet = "ISO_IR 192", PatientName = "Zoë"))
  ascii <- tempfile(fileext = ".dcm")
  dicom_modify(src, ascii, set = c(PatientName = "Zoe"))
  expect_true(is.na(dicom_tag_values(ascii, "SpecificCharacterSet")[[1]]))
  img <- tempfile(fileext = ".dcm")
  dicom_write_image(matrix(1:4, 2), img, tags = c(PatientName = "Ярослав"))
  expect_identical(dicom_tag_values(img, c("SpecificCharacterSet", "PatientName")),
                   c(SpecificCharacterSet = "ISO_IR 192", PatientName = "Ярослав"))
  dicom_write_image(matrix(1:4, 2), img, tags = c(PatientName = "Ярослав", SpecificCharacterSet = "ISO_IR 144"))
  expect_identical(charToRaw(dicom_tag_values(img, "PatientName", raw_text = TRUE)[[1]]), enc("Ярослав", "ISO-8859-5"))
})

test_that("exports decode the multi-byte and ISO 2022 sets too", {
  for (case in charset_cases[vapply(charset_cases, function(x) identical(x[[1]], "GB18030") ||
                                      identical(x[[1]], "\\ISO 2022 IR 87"), TRUE)]) {
    f <- charset_file(case[[1]], case[[2]])
    expect_true(grepl(case[[3]], dicom_to_json(f), fixed = TRUE), label = case[[1]])
    expect_true(grepl(case[[3]], dicom_to_xml(f), fixed = TRUE), label = case[[1]])
  }
})
