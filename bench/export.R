# R-level timings of the exports and the SR listing on a file made here:
#   Rscript bench/export.R   (after installing the package)
library(quandor)

dir <- tempfile("bench-export")
dir.create(dir)
sr <- file.path(dir, "report.dcm")
text <- paste(rep("Befund unauff\u00e4llig, keine Raumforderung.", 20000), collapse = "\n")
dicom_create_sr(sr, text, patient_name = "M\u00fcller^J\u00f6rg", patient_id = "P1")
f <- system.file("extdata", "ct_small.dcm", package = "quandor")

print(bench::mark(
  xml_small = dicom_to_xml(f),
  json_small = dicom_to_json(f),
  xml_report = dicom_to_xml(sr),
  json_report = dicom_to_json(sr),
  sr_listing = dicom_read_sr(sr),
  check = FALSE, min_iterations = 20
)[, c("expression", "min", "median", "mem_alloc", "n_itr")])
