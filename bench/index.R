# dicom_index() over 20,000 small files (warm cache): one thread, every core,
# and the future path on a local multisession plan with 2 workers; files per
# second of each, and memory. Run after installing the package:
#   Rscript bench/index.R
library(quandor)
source(file.path("tests", "testthat", "helper-dicom.R"))
source(file.path("tests", "testthat", "helper-index.R"))

dir <- file.path(tempdir(), "quandor-bench-index")
n_series <- 20L
per_series <- 1000L
if (!dir.exists(dir)) {
  dir.create(dir)
  for (s in seq_len(n_series)) {
    sub <- file.path(dir, sprintf("series%02d", s))
    dir.create(sub)
    for (i in seq_len(per_series)) {
      writeBin(dicom_bytes(index_instance(s %% 7 + 1, 1, s, i, charset = "ISO_IR 100")),
               file.path(sub, sprintf("IM%05d", i)))
    }
  }
}
n <- n_series * per_series
# Written files are flushed once, so that their writing back to disk does not
# run during the turns; then the cache is warmed.
if (nzchar(Sys.which("sync"))) system2("sync")
invisible(dicom_index(dir, workers = 1))

# Two ways of indexing run in turns, so that both see the same machine (a
# shared VM's speed drifts within a minute by more than the gaps measured):
# the median rate of each, and the median and quartiles of the ratio of
# their times in each turn.
in_turns <- function(label, a, b, turns = 31) {
  elapsed <- function(f) {
    t0 <- bench::hires_time()
    f()
    as.numeric(bench::hires_time() - t0)
  }
  times <- replicate(turns, c(elapsed(a), elapsed(b)))
  rates <- n / apply(times, 1, stats::median)
  ratio <- times[2, ] / times[1, ]
  cat(sprintf("%s: %.0f against %.0f files/s; ratio %.2f (median of %d turns; quartiles %.2f to %.2f)\n", label,
              rates[1], rates[2], stats::median(ratio), turns, stats::quantile(ratio, 0.25),
              stats::quantile(ratio, 0.75)))
}

in_turns("every core against one thread", function() dicom_index(dir), function() dicom_index(dir, workers = 1))
mem <- bench::mark(dicom_index(dir), iterations = 3, check = FALSE, filter_gc = FALSE)
table <- dicom_index(dir)
cat(sprintf("memory: %.1f MB allocated in R per call; the result holds %.0f bytes per file; load average %s\n",
            as.numeric(mem$mem_alloc) / 2^20, as.numeric(object.size(table)) / n,
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")))

if (requireNamespace("future", quietly = TRUE)) {
  # Sessions as R makes them, then with their sockets sending at once.
  for (no_delay in c(TRUE, FALSE)) {
    options(socketOptions = if (no_delay) "no-delay" else NULL)
    future::plan(future::multisession, workers = 2)
    invisible(dicom_index(dir, workers = "future"))  # start the sessions
    in_turns(paste(if (no_delay) "future (multisession, 2 workers, no-delay sockets)" else
                     "future (multisession, 2 workers)", "against threads"),
             function() dicom_index(dir, workers = "future"), function() dicom_index(dir))
    future::plan(future::sequential)
  }
}
