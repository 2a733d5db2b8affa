# Makes the small example files shipped in inst/extdata/, byte by byte with
# the test fixture builder. Run from the repository root:
#   Rscript tools/make-extdata.R
source("tests/testthat/helper-dicom.R")

rows <- 16; cols <- 16
# A CT-like ramp with a bright disc, stored values 0..4095 (12 bits).
xy <- expand.grid(x = seq_len(cols), y = seq_len(rows))
ramp <- (xy$x - 1) * 100 + (xy$y - 1) * 10
disc <- ifelse((xy$x - 8.5)^2 + (xy$y - 8.5)^2 < 20, 3000, 0)
pixels <- pmin(ramp + disc, 4095)

ref_item <- item(
  el(0x0008, 0x1150, "UI", txt("1.2.840.10008.5.1.4.1.1.2", "UI")),
  el(0x0008, 0x1155, "UI", txt("1.2.826.0.1.3680043.2.1125.9.2", "UI"))
)
dataset <- c(
  el(0x0008, 0x0005, "CS", "ISO_IR 100"),
  el(0x0008, 0x0008, "CS", c("ORIGINAL", "PRIMARY", "AXIAL")),
  el(0x0008, 0x0016, "UI", txt("1.2.840.10008.5.1.4.1.1.2", "UI")),
  el(0x0008, 0x0018, "UI", txt("1.2.826.0.1.3680043.2.1125.9.1", "UI")),
  el(0x0008, 0x0020, "DA", "20260101"),
  el(0x0008, 0x0060, "CS", "CT"),
  el(0x0008, 0x1140, "SQ", ref_item),
  el(0x0009, 0x0010, "LO", "QUANDOR EXAMPLE"),
  el(0x0009, 0x1001, "LO", "a private value"),
  el(0x0010, 0x0010, "PN", "Example^Patient"),
  el(0x0010, 0x0020, "LO", "QD-0001"),
  el(0x0018, 0x0050, "DS", "1.25"),
  el(0x0020, 0x000D, "UI", txt("1.2.826.0.1.3680043.2.1125.9.3", "UI")),
  el(0x0020, 0x000E, "UI", txt("1.2.826.0.1.3680043.2.1125.9.4", "UI")),
  el(0x0020, 0x0013, "IS", "1"),
  el(0x0028, 0x0002, "US", u16(1)),
  el(0x0028, 0x0004, "CS", "MONOCHROME2"),
  el(0x0028, 0x0010, "US", u16(rows)),
  el(0x0028, 0x0011, "US", u16(cols)),
  el(0x0028, 0x0030, "DS", c("0.5", "0.5")),
  el(0x0028, 0x0100, "US", u16(16)),
  el(0x0028, 0x0101, "US", u16(12)),
  el(0x0028, 0x0102, "US", u16(11)),
  el(0x0028, 0x0103, "US", u16(0)),
  el(0x0028, 0x1050, "DS", "40"),
  el(0x0028, 0x1051, "DS", "400"),
  el(0x0028, 0x1052, "DS", "-1024"),
  el(0x0028, 0x1053, "DS", "1"),
  el(0x7FE0, 0x0010, "OW", u16(pixels))
)
dir.create("inst/extdata", recursive = TRUE, showWarnings = FALSE)
writeBin(dicom_bytes(dataset, sop_class = "1.2.840.10008.5.1.4.1.1.2",
                     sop_instance = "1.2.826.0.1.3680043.2.1125.9.1"),
         "inst/extdata/ct_small.dcm")
