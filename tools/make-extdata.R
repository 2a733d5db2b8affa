# Makes the small example files shipped in inst/extdata/, byte by byte with
# the test fixture builder, so anyone can regenerate them and every byte is
# ours. Run from the repository root:
#   Rscript tools/make-extdata.R
# The output is deterministic: fixed UIDs, dates and pixel values.
source("tests/testthat/helper-dicom.R")

out_dir <- "inst/extdata"
dir.create(out_dir, recursive = TRUE, showWarnings = FALSE)
uid <- function(n) paste0("1.2.826.0.1.3680043.2.1125.9.", n)
ui <- function(group, element, value) el(group, element, "UI", txt(value, "UI"))
save_file <- function(name, dataset, sop_class, sop_instance, ts = TS_EXPLICIT_LE) {
  path <- file.path(out_dir, name)
  writeBin(dicom_bytes(dataset, ts = ts, sop_class = sop_class, sop_instance = sop_instance), path)
  cat(sprintf("%-22s %6d bytes\n", path, file.size(path)))
}

patient <- function(name = "Example^Patient", id = "QD-0001") {
  c(el(0x0010, 0x0010, "PN", name), el(0x0010, 0x0020, "LO", id),
    el(0x0010, 0x0030, "DA", "19700101"), el(0x0010, 0x0040, "CS", "O"))
}
STUDY_UID <- uid(3)

# ---- ct_small.dcm: a 64 x 64 CT-like axial slice -----------------------------
# A body outline with two lungs, a spine at the bottom (posterior, as CT is
# shown) and a table line below it, so a turned or mirrored display shows at
# once. Stored values are Hounsfield units + 1024 in 12 of 16 bits; two
# windows (soft tissue, lung) are stored, the first is the default.
CT_CLASS <- "1.2.840.10008.5.1.4.1.1.2"
ct_rows <- 64; ct_cols <- 64
ct_hu <- function() {
  g <- expand.grid(r = seq_len(ct_rows), c = seq_len(ct_cols))  # row fastest
  inside <- function(cr, cc, ar, ac) ((g$r - cr) / ar)^2 + ((g$c - cc) / ac)^2 <= 1
  hu <- rep(-1000, nrow(g))                                 # air
  hu[inside(32, 32.5, 22, 28)] <- 40                        # soft tissue
  hu[inside(30, 21, 12, 7)] <- -850                         # right lung (image left)
  hu[inside(30, 44, 12, 7)] <- -850                         # left lung
  hu[inside(26, 32.5, 5, 5)] <- 30 + 10                     # heart
  hu[inside(47, 32.5, 4, 4)] <- 900                         # vertebral body
  hu[inside(52, 32.5, 2, 2)] <- 600                         # spinal process
  hu[g$r %in% 59:60 & g$c %in% 6:59] <- 200                 # table
  # A gentle ramp keeps the histogram from being a handful of values.
  hu <- hu + (g$c - 32) %/% 8
  matrix(hu, ct_rows, ct_cols)
}
ct_stored <- pmin(pmax(ct_hu() + 1024, 0), 4095)
# Pixel data is stored row by row: transpose the column-major matrix.
ct_pixels <- u16(as.vector(t(ct_stored)))

ref_item <- item(ui(0x0008, 0x1150, CT_CLASS), ui(0x0008, 0x1155, uid(2)))
ct <- c(
  el(0x0008, 0x0005, "CS", "ISO_IR 100"),
  el(0x0008, 0x0008, "CS", c("ORIGINAL", "PRIMARY", "AXIAL")),
  ui(0x0008, 0x0016, CT_CLASS),
  ui(0x0008, 0x0018, uid(1)),
  el(0x0008, 0x0020, "DA", "20260101"),
  el(0x0008, 0x0030, "TM", "093000"),
  el(0x0008, 0x0060, "CS", "CT"),
  el(0x0008, 0x0070, "LO", "QUANDOR"),
  el(0x0008, 0x1030, "LO", "Example chest"),
  el(0x0008, 0x103E, "LO", "Axial 5mm"),
  el(0x0008, 0x1140, "SQ", ref_item),
  el(0x0009, 0x0010, "LO", "QUANDOR EXAMPLE"),
  el(0x0009, 0x1001, "LO", "a private value"),
  patient(),
  el(0x0018, 0x0050, "DS", "5"),
  el(0x0018, 0x0060, "DS", "120"),
  ui(0x0020, 0x000D, STUDY_UID),
  ui(0x0020, 0x000E, uid(4)),
  el(0x0020, 0x0011, "IS", "2"),
  el(0x0020, 0x0013, "IS", "1"),
  el(0x0020, 0x0032, "DS", c("-16", "-16", "-100")),
  el(0x0020, 0x0037, "DS", c("1", "0", "0", "0", "1", "0")),
  el(0x0028, 0x0002, "US", u16(1)),
  el(0x0028, 0x0004, "CS", "MONOCHROME2"),
  el(0x0028, 0x0010, "US", u16(ct_rows)),
  el(0x0028, 0x0011, "US", u16(ct_cols)),
  el(0x0028, 0x0030, "DS", c("0.5", "0.5")),
  el(0x0028, 0x0100, "US", u16(16)),
  el(0x0028, 0x0101, "US", u16(12)),
  el(0x0028, 0x0102, "US", u16(11)),
  el(0x0028, 0x0103, "US", u16(0)),
  el(0x0028, 0x1050, "DS", c("40", "-600")),
  el(0x0028, 0x1051, "DS", c("400", "1500")),
  el(0x0028, 0x1052, "DS", "-1024"),
  el(0x0028, 0x1053, "DS", "1"),
  el(0x0028, 0x1054, "LO", "HU"),
  el(0x0028, 0x1055, "LO", c("SOFT TISSUE", "LUNG")),
  el(0x7FE0, 0x0010, "OW", ct_pixels)
)
save_file("ct_small.dcm", ct, CT_CLASS, uid(1))

# ---- cine_rle.dcm: six RGB frames, RLE Lossless ------------------------------
# An ultrasound-like cine loop: a red disc crossing a blue-to-green gradient,
# 40 rows x 48 columns, each frame one fragment with one segment per colour.
US_CLASS <- "1.2.840.10008.5.1.4.1.1.3.1"
cine_rows <- 40; cine_cols <- 48; cine_frames <- 6
cine_frame <- function(k) {
  g <- expand.grid(c = seq_len(cine_cols), r = seq_len(cine_rows))  # row by row
  disc <- (g$r - 20)^2 + (g$c - (8 + 6 * k))^2 <= 36
  red <- ifelse(disc, 230, 20)
  green <- ifelse(disc, 30, round(200 * (g$r - 1) / (cine_rows - 1)))
  blue <- ifelse(disc, 30, round(200 * (1 - (g$r - 1) / (cine_rows - 1))))
  rle_frame_fragment(lapply(list(red, green, blue), as.raw))
}
cine <- c(
  ui(0x0008, 0x0016, US_CLASS),
  ui(0x0008, 0x0018, uid(11)),
  el(0x0008, 0x0020, "DA", "20260101"),
  el(0x0008, 0x0060, "CS", "US"),
  el(0x0008, 0x103E, "LO", "Cine loop"),
  patient(),
  ui(0x0020, 0x000D, STUDY_UID),
  ui(0x0020, 0x000E, uid(12)),
  el(0x0020, 0x0013, "IS", "1"),
  el(0x0028, 0x0002, "US", u16(3)),
  el(0x0028, 0x0004, "CS", "RGB"),
  el(0x0028, 0x0006, "US", u16(1)),
  el(0x0028, 0x0008, "IS", as.character(cine_frames)),
  el(0x0028, 0x0010, "US", u16(cine_rows)),
  el(0x0028, 0x0011, "US", u16(cine_cols)),
  el(0x0028, 0x0100, "US", u16(8)),
  el(0x0028, 0x0101, "US", u16(8)),
  el(0x0028, 0x0102, "US", u16(7)),
  el(0x0028, 0x0103, "US", u16(0)),
  encapsulated_pixels(lapply(seq_len(cine_frames), cine_frame))
)
save_file("cine_rle.dcm", cine, US_CLASS, uid(11), ts = TS_RLE)

# ---- report_sr.dcm: a Basic Text SR ------------------------------------------
SR_CLASS <- "1.2.840.10008.5.1.4.1.1.88.11"
code <- function(value, scheme, meaning) {
  item(el(0x0008, 0x0100, "SH", value), el(0x0008, 0x0102, "SH", scheme), el(0x0008, 0x0104, "LO", meaning))
}
text_item <- function(concept, text) {
  item(el(0x0040, 0xA010, "CS", "CONTAINS"),
       el(0x0040, 0xA040, "CS", "TEXT"),
       el(0x0040, 0xA043, "SQ", concept),
       el(0x0040, 0xA160, "UT", text))
}
sr <- c(
  el(0x0008, 0x0005, "CS", "ISO_IR 192"),
  ui(0x0008, 0x0016, SR_CLASS),
  ui(0x0008, 0x0018, uid(21)),
  el(0x0008, 0x0020, "DA", "20260102"),
  el(0x0008, 0x0023, "DA", "20260102"),
  el(0x0008, 0x0060, "CS", "SR"),
  el(0x0008, 0x103E, "LO", "Report"),
  patient(),
  ui(0x0020, 0x000D, STUDY_UID),
  ui(0x0020, 0x000E, uid(22)),
  el(0x0020, 0x0013, "IS", "1"),
  el(0x0040, 0xA040, "CS", "CONTAINER"),
  el(0x0040, 0xA043, "SQ", code("11528-7", "LN", "Radiology Report")),
  el(0x0040, 0xA050, "CS", "SEPARATE"),
  el(0x0040, 0xA491, "CS", "COMPLETE"),
  el(0x0040, 0xA493, "CS", "UNVERIFIED"),
  el(0x0040, 0xA730, "SQ", c(
    text_item(code("121071", "DCM", "Finding"), "No focal lesion. Lungs clear."),
    text_item(code("121072", "DCM", "Impression"), "Normal chest CT.")
  ))
)
save_file("report_sr.dcm", sr, SR_CLASS, uid(21))

# ---- document_pdf.dcm: an encapsulated one-page PDF ---------------------------
# A minimal PDF written here, cross-reference offsets counted from its bytes.
make_pdf <- function(text) {
  stream <- sprintf("BT /F1 18 Tf 72 720 Td (%s) Tj ET", text)
  objects <- c(
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
    sprintf("<< /Length %d >>\nstream\n%s\nendstream", nchar(stream), stream),
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"
  )
  out <- "%PDF-1.4\n"
  offsets <- integer()
  for (i in seq_along(objects)) {
    offsets[i] <- nchar(out, type = "bytes")
    out <- paste0(out, sprintf("%d 0 obj\n%s\nendobj\n", i, objects[i]))
  }
  xref <- nchar(out, type = "bytes")
  out <- paste0(out, sprintf("xref\n0 %d\n0000000000 65535 f \n", length(objects) + 1),
                paste(sprintf("%010d 00000 n \n", offsets), collapse = ""),
                sprintf("trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n", length(objects) + 1, xref))
  charToRaw(out)
}
PDF_CLASS <- "1.2.840.10008.5.1.4.1.1.104.1"
pdf <- make_pdf("quandor example document")
# OB values have even length; the padding byte is not part of the document.
pdf_value <- if (length(pdf) %% 2) c(pdf, as.raw(0)) else pdf
doc <- c(
  ui(0x0008, 0x0016, PDF_CLASS),
  ui(0x0008, 0x0018, uid(31)),
  el(0x0008, 0x0020, "DA", "20260102"),
  el(0x0008, 0x0060, "CS", "DOC"),
  el(0x0008, 0x103E, "LO", "Scanned request"),
  patient(),
  ui(0x0020, 0x000D, STUDY_UID),
  ui(0x0020, 0x000E, uid(32)),
  el(0x0020, 0x0013, "IS", "1"),
  el(0x0028, 0x0301, "CS", "NO"),
  el(0x0042, 0x0010, "ST", "Example request"),
  el(0x0042, 0x0011, "OB", pdf_value),
  el(0x0042, 0x0012, "LO", "application/pdf")
)
save_file("document_pdf.dcm", doc, PDF_CLASS, uid(31))
