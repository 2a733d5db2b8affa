# An archive folder for the index tests: several patients, studies and
# series, explicit and implicit syntaxes, files with and without extension,
# non-DICOM files, a truncated file, a nested folder and a symlink loop.

# One instance of a series, in tag order. Positions step `spacing` mm along z.
index_instance <- function(patient, study, series, instance, enc = "explicit", spacing = 2.5,
                           charset = NULL, name = sprintf("Patient^%d", patient), extra = raw()) {
  big <- enc == "big"
  uid <- function(...) paste("1.2.826.0.1.3680043.2.1125.77", ..., sep = ".")
  c(
    if (!is.null(charset)) el(0x0008, 0x0005, "CS", charset, enc = enc),
    el(0x0008, 0x0016, "UI", txt("1.2.840.10008.5.1.4.1.1.2", "UI"), enc = enc),
    el(0x0008, 0x0018, "UI", txt(uid(patient, study, series, instance), "UI"), enc = enc),
    el(0x0008, 0x0020, "DA", sprintf("2024%02d%02d", study, patient), enc = enc),
    el(0x0008, 0x0060, "CS", if (series == 1) "CT" else "MR", enc = enc),
    el(0x0010, 0x0010, "PN", if (is.raw(name)) name else txt(name, "PN"), enc = enc),
    el(0x0010, 0x0020, "LO", sprintf("P%03d", patient), enc = enc),
    el(0x0018, 0x0050, "DS", "1.25", enc = enc),
    el(0x0020, 0x000D, "UI", txt(uid(patient, study), "UI"), enc = enc),
    el(0x0020, 0x000E, "UI", txt(uid(patient, study, series), "UI"), enc = enc),
    el(0x0020, 0x0011, "IS", as.character(series), enc = enc),
    el(0x0020, 0x0013, "IS", as.character(instance), enc = enc),
    el(0x0020, 0x0032, "DS", sprintf("0\\0\\%g", instance * spacing), enc = enc),
    el(0x0020, 0x0037, "DS", "1\\0\\0\\0\\1\\0", enc = enc),
    el(0x0028, 0x0010, "US", u16(4, big), enc = enc),
    el(0x0028, 0x0011, "US", u16(6, big), enc = enc),
    el(0x0028, 0x1053, "DS", "0.5", enc = enc),
    extra,
    el(0x7FE0, 0x0010, "OW", u16(seq_len(24), big), enc = enc)
  )
}

# Builds the archive under a fresh folder; returns the folder and what it holds.
make_index_archive <- function(patients = 3, studies = 2, series = 3, instances = 12) {
  root <- tempfile("archive")
  dir.create(root)
  n <- 0
  for (p in seq_len(patients)) for (s in seq_len(studies)) {
    study_dir <- file.path(root, sprintf("p%d", p), sprintf("study%d", s))
    dir.create(study_dir, recursive = TRUE)
    for (r in seq_len(series)) for (i in seq_len(instances)) {
      ts <- if (r == 2) TS_IMPLICIT_LE else TS_EXPLICIT_LE
      enc <- if (r == 2) "implicit" else "explicit"
      bytes <- dicom_bytes(index_instance(p, s, r, i, enc = enc), ts = ts)
      # Half the files have no extension, as scanners often write them.
      name <- if (i %% 2 == 0) sprintf("IM%d%04d", r, i) else sprintf("s%d_%04d.dcm", r, i)
      writeBin(bytes, file.path(study_dir, name))
      n <- n + 1
    }
  }
  nested <- file.path(root, "p1", "study1", "deeper", "deepest")
  dir.create(nested, recursive = TRUE)
  writeBin(dicom_bytes(index_instance(9, 1, 1, 1)), file.path(nested, "lonely"))
  n <- n + 1
  # A file cut inside its Rows element: indexed with what was read.
  full <- dicom_bytes(index_instance(8, 1, 1, 1))
  cut <- grepRaw(as.raw(c(0x28, 0x00, 0x10, 0x00)), full, fixed = TRUE) + 5
  writeBin(full[seq_len(cut)], file.path(root, "truncated"))
  n <- n + 1
  writeLines("not an image", file.path(root, "README.txt"))
  writeBin(as.raw(c(0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13)), file.path(root, "p1", "scan.png"))
  writeBin(raw(3), file.path(root, "tiny"))
  file.symlink("..", file.path(root, "p2", "loop"))
  list(root = root, dicom = n, non_dicom = 3)
}
