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
invisible(dicom_index(dir, workers = 1))  # warm the cache

rate <- function(fun, iterations = 5) {
  t <- bench::mark(fun(), iterations = iterations, check = FALSE, filter_gc = FALSE)
  c(files_per_second = round(n / as.numeric(t$median)), mem_alloc_mb = round(as.numeric(t$mem_alloc) / 2^20, 1))
}
one <- rate(function() dicom_index(dir, workers = 1))
all <- rate(function() dicom_index(dir))
print(rbind(one_thread = one, every_core = all))
cat("speed-up with every core:", round(all[[1]] / one[[1]], 2), "\n")
table <- dicom_index(dir)
cat(sprintf("result: %.0f bytes per file in R; load average %s\n", as.numeric(object.size(table)) / n,
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")))

if (requireNamespace("future", quietly = TRUE)) {
  # The future path and the threads, run in turns so that both see the same
  # machine (a shared VM's speed drifts over a minute by more than the gap
  # measured): the median of each, and the median of the ratios of each turn.
  # Sessions as R makes them, then with their sockets sending at once.
  in_turns <- function(label, turns = 31) {
    elapsed <- function(f) {
      t0 <- bench::hires_time()
      f()
      as.numeric(bench::hires_time() - t0)
    }
    times <- replicate(turns, c(future = elapsed(function() dicom_index(dir, workers = "future")),
                                threads = elapsed(function() dicom_index(dir))))
    rates <- n / apply(times, 1, stats::median)
    cat(sprintf("%s: %.0f files/s; threads %.0f files/s; future / threads: %.2f (median of %d turns; quartiles %.2f to %.2f)\n",
                label, rates[["future"]], rates[["threads"]], stats::median(times["threads", ] / times["future", ]),
                turns, stats::quantile(times["threads", ] / times["future", ], 0.25),
                stats::quantile(times["threads", ] / times["future", ], 0.75)))
  }
  for (no_delay in c(TRUE, FALSE)) {
    options(socketOptions = if (no_delay) "no-delay" else NULL)
    future::plan(future::multisession, workers = 2)
    invisible(dicom_index(dir, workers = "future"))  # start the sessions
    in_turns(if (no_delay) "future, multisession, 2 workers, no-delay sockets" else "future, multisession, 2 workers")
    future::plan(future::sequential)
  }
}
