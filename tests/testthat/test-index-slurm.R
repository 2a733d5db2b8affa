# Runs only where tools/slurm-up.sh has started a cluster and exported
# QUANDOR_SLURM=1 and SLURM_CONF (as .ci/run does); skipped anywhere else.
test_that("a folder indexed through batchtools on SLURM equals the local index", {
  skip_if_not(identical(Sys.getenv("QUANDOR_SLURM"), "1"), "no SLURM cluster started for the tests")
  skip_if_not_installed("future")
  skip_if_not_installed("future.batchtools")
  skip_if_not_installed("batchtools")
  skip_if(Sys.which("sbatch") == "", "sbatch not found")

  archive <- make_index_archive(patients = 2, studies = 2, series = 2, instances = 10)
  local <- dicom_index(archive$root, workers = 2, on_error = "skip")

  work <- tempfile("batchtools")
  dir.create(work)
  withr::local_dir(work)
  template <- system.file("templates", "slurm-simple.tmpl", package = "batchtools")
  old <- future::plan(future.batchtools::batchtools_slurm, template = template, workers = 2,
                      resources = list(walltime = 120, memory = 500, ncpus = 1))
  on.exit(future::plan(old), add = TRUE)
  # Scheduling costs seconds per job: two large chunks. A stuck cluster
  # ends the test instead of hanging it.
  setTimeLimit(elapsed = 300, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf), add = TRUE)
  remote <- dicom_index(archive$root, workers = "future", chunk_size = ceiling(nrow(local) / 2), on_error = "skip")

  expect_identical(names(remote), names(local))
  expect_equal(nrow(remote), nrow(local))
  for (col in names(local)) expect_identical(remote[[col]], local[[col]], label = col)
  expect_identical(attributes(remote), attributes(local))
})
