library(testthat)
library(quandor)

test_check("quandor")
