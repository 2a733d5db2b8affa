# Loopback C-ECHO round trip from R. Run after installing the package:
#   Rscript bench/echo.R
library(quandor)

res <- bench::mark(echo_test = dicom_echo_test(), check = FALSE, min_iterations = 500)
print(res[, c("expression", "min", "median", "itr/sec", "mem_alloc")])

# The client's own measure of the exchange, as users see it.
elapsed <- vapply(seq_len(500), function(i) dicom_echo_test()$elapsed_ms, numeric(1))
cat(sprintf("elapsed_ms: median %.3f, 90%% %.3f, max %.3f (goal: median < 0.5)\n",
            stats::median(elapsed), stats::quantile(elapsed, 0.9), max(elapsed)))
