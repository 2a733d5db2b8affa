# C-ECHO from R: the loopback round trip, network outcomes as statuses, and
# argument errors that name the argument. Only 127.0.0.1 is ever contacted.

test_that("the loopback round trip returns the full success list", {
  res <- dicom_echo_test()
  expect_named(res, c("success", "status", "message", "elapsed_ms", "reject", "port"))
  expect_identical(res$reject, NA_character_)
  expect_identical(res$success, TRUE)
  expect_identical(res$status, "SUCCESS")
  expect_identical(res$message, "C-ECHO succeeded")
  expect_type(res$elapsed_ms, "double")
  expect_true(res$elapsed_ms > 0 && res$elapsed_ms < 3000)
  expect_type(res$port, "integer")
  expect_true(res$port >= 1L && res$port <= 65535L)
})

test_that("empty and over-long AE titles still complete the loopback echo", {
  for (ae in list(c("", ""), c(strrep("X", 40), "A-TITLE-OF-TWENTY-CH"), c("lower\\case", "caf\u00e9"))) {
    res <- dicom_echo_test(called_ae = ae[1], calling_ae = ae[2])
    expect_identical(res$status, "SUCCESS", info = paste(ae, collapse = " / "))
  }
})

test_that("a refused port is a status, not an R error", {
  # Find a port nothing listens on: the loopback test's port is free again
  # once it returns.
  port <- dicom_echo_test()$port
  res <- expect_no_error(dicom_echo("127.0.0.1", port = port, timeout_ms = 1000L))
  expect_named(res, c("success", "status", "message", "elapsed_ms", "reject"))
  expect_identical(res$success, FALSE)
  expect_identical(res$status, "CONNECTION_REFUSED")
  expect_identical(res$message, paste0("Could not connect to 127.0.0.1:", port))
  expect_identical(res$elapsed_ms, NA_real_)
})

test_that("an unresolvable host is a status carrying the host text", {
  # A name with spaces fails inside the resolver, without any query.
  res <- dicom_echo("no such host", 104L, timeout_ms = 1000L)
  expect_identical(res$status, "DNS_RESOLUTION_FAILED")
  expect_identical(res$message, "Could not resolve host: no such host")
  expect_identical(res$elapsed_ms, NA_real_)
})

test_that("bad arguments are R errors naming the argument", {
  cases <- list(
    list(quote(dicom_echo(c("a", "b"))), "`host`"),
    list(quote(dicom_echo(NA_character_)), "`host`"),
    list(quote(dicom_echo(1)), "`host`"),
    list(quote(dicom_echo("127.0.0.1", port = 0L)), "`port`"),
    list(quote(dicom_echo("127.0.0.1", port = 65536L)), "`port`"),
    list(quote(dicom_echo("127.0.0.1", port = -104L)), "`port`"),
    list(quote(dicom_echo("127.0.0.1", port = 104.5)), "`port`"),
    list(quote(dicom_echo("127.0.0.1", port = NA_integer_)), "`port`"),
    list(quote(dicom_echo("127.0.0.1", port = "104")), "`port`"),
    list(quote(dicom_echo("127.0.0.1", called_ae = NA_character_)), "`called_ae`"),
    list(quote(dicom_echo("127.0.0.1", called_ae = c("A", "B"))), "`called_ae`"),
    list(quote(dicom_echo("127.0.0.1", calling_ae = 7)), "`calling_ae`"),
    list(quote(dicom_echo("127.0.0.1", timeout_ms = -1L)), "`timeout_ms`"),
    list(quote(dicom_echo("127.0.0.1", timeout_ms = 1e10)), "`timeout_ms`"),
    list(quote(dicom_echo("127.0.0.1", timeout_ms = NA)), "`timeout_ms`"),
    list(quote(dicom_echo_test(called_ae = NULL)), "`called_ae`"),
    list(quote(dicom_echo_test(calling_ae = character())), "`calling_ae`")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
})

test_that("whole doubles are accepted for port and timeout", {
  port <- dicom_echo_test()$port
  res <- dicom_echo("127.0.0.1", port = as.double(port), timeout_ms = 500)
  expect_identical(res$status, "CONNECTION_REFUSED")
})

# A listening R socket on a free port of this machine: list(socket, port).
# (Ports just used by the loopback test may still be in TIME_WAIT.)
listen_somewhere <- function() {
  skip_if_not(exists("serverSocket", baseenv()), "R's serverSocket() needs R 4.0")
  for (port in sample(20000:60000, 50)) {
    srv <- tryCatch(suppressWarnings(serverSocket(port)), error = function(e) NULL)
    if (!is.null(srv)) return(list(socket = srv, port = port))
  }
  skip("no free port to listen on")
}

test_that("a user interrupt ends an echo that has no time limit", {
  skip_on_os("windows")  # no SIGINT to send
  # A node (this process) that accepts the connection and never answers;
  # the client runs in a child R process that gets SIGINT.
  listening <- listen_somewhere()
  srv <- listening$socket
  port <- listening$port
  on.exit(close(srv), add = TRUE)
  stem <- tempfile()
  child <- paste0(stem, ".R")
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "library(quandor)",
    sprintf("writeLines(as.character(Sys.getpid()), '%s.pid')", stem),
    sprintf("res <- tryCatch(dicom_echo('127.0.0.1', %dL, timeout_ms = 0L), interrupt = function(e) 'interrupted')", port),
    sprintf("writeLines(if (is.list(res)) res$status else res, '%s.out')", stem)
  ), child)
  system2(file.path(R.home("bin"), "Rscript"), child, wait = FALSE)
  con <- socketAccept(srv, blocking = TRUE, open = "r+b", timeout = 30)
  on.exit(close(con), add = TRUE)
  wait_for <- function(path, seconds) {
    for (i in seq_len(seconds * 50)) if (file.exists(path)) return(TRUE) else Sys.sleep(0.02)
    FALSE
  }
  expect_true(wait_for(paste0(stem, ".pid"), 30))
  Sys.sleep(0.3)  # the child now waits for the association answer
  t0 <- Sys.time()
  tools::pskill(as.integer(readLines(paste0(stem, ".pid"))), tools::SIGINT)
  expect_true(wait_for(paste0(stem, ".out"), 10))
  expect_lt(as.numeric(Sys.time() - t0, units = "secs"), 2)
  expect_identical(readLines(paste0(stem, ".out")), "interrupted")
})

test_that("a rejected association carries the decoded reject reason", {
  # The node runs in a child R process: it reads the request and answers
  # with an A-ASSOCIATE-RJ (permanent, service user, calling AE title not
  # recognized).
  skip_if_not(exists("serverSocket", baseenv()), "R's serverSocket() needs R 4.0")
  stem <- tempfile()
  node <- paste0(stem, ".R")
  writeLines(c(
    "for (port in sample(20000:60000, 50)) {",
    "  srv <- tryCatch(suppressWarnings(serverSocket(port)), error = function(e) NULL)",
    "  if (!is.null(srv)) break",
    "}",
    sprintf("writeLines(as.character(port), '%s.tmp')", stem),
    sprintf("invisible(file.rename('%s.tmp', '%s.ready'))", stem, stem),
    "con <- socketAccept(srv, blocking = TRUE, open = 'r+b', timeout = 30)",
    "invisible(readBin(con, 'raw', 161))",
    "writeBin(as.raw(c(3, 0, 0, 0, 0, 4, 0, 1, 1, 3)), con)",
    "flush(con); Sys.sleep(2); close(con); close(srv)"
  ), node)
  system2(file.path(R.home("bin"), "Rscript"), node, wait = FALSE)
  for (i in 1:1500) if (file.exists(paste0(stem, ".ready"))) break else Sys.sleep(0.02)
  port <- as.integer(readLines(paste0(stem, ".ready")))
  res <- dicom_echo("127.0.0.1", port, calling_ae = "UNKNOWN", timeout_ms = 10000L)
  expect_identical(res$status, "ASSOCIATION_REJECTED")
  expect_identical(res$message, "PACS peer did not accept association (PDU type: 3)")
  expect_identical(res$reject, "permanent, service user, calling AE title not recognized")
  expect_identical(res$elapsed_ms, NA_real_)
})
