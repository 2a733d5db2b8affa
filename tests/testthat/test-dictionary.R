# The dictionary as R sees it: the query frame, the version report, the
# lifecycle flag and the wrapper behaviour of the routines.

# The reference table the generator reproduces; present in a source tree, not
# in an installed package.
reference_table <- function() {
  path <- test_path("..", "..", "tools", "dictionary", "derived_table.tsv")
  if (!file.exists(path)) skip("tools/dictionary/derived_table.tsv not available")
  tsv <- utils::read.delim(path, colClasses = "character", quote = "", comment.char = "",
                           na.strings = character(), check.names = FALSE)
  data.frame(tag = sprintf("(%s,%s)", tsv$group, tsv$element), name = tsv$name,
             keyword = tsv$keyword, vr = tsv$vr, vm = tsv$vm, run = tsv$run,
             stringsAsFactors = FALSE)
}

# Rows of `ref` a text query should give: the query, ignoring case, inside
# the keyword, the name or the tag text.
text_matches <- function(ref, query) {
  q <- tolower(query)
  ref[grepl(q, tolower(ref$keyword), fixed = TRUE) | grepl(q, tolower(ref$name), fixed = TRUE) |
        grepl(q, tolower(ref$tag), fixed = TRUE), c("tag", "name", "keyword", "vr", "vm")]
}

expect_dict_frame <- function(d) {
  expect_s3_class(d, "data.frame")
  expect_identical(names(d), c("tag", "name", "keyword", "vr", "vm"))
  expect_true(all(vapply(d, is.character, logical(1))))
}

test_that("the whole dictionary equals the reference table, in table order", {
  ref <- reference_table()
  d <- dicom_dict("")
  expect_dict_frame(d)
  expect_identical(d, `rownames<-`(ref[, c("tag", "name", "keyword", "vr", "vm")], NULL))
  expect_identical(dicom_dict(), d)
  expect_identical(rownames(d), as.character(seq_len(nrow(ref))))

  # Three runs: current by tag, then the retired ones from (0000,0001), then
  # the repeating retired elements ending with (1010,0004).
  n_current <- sum(ref$run == "1")
  expect_identical(d$keyword[1], "CommandGroupLength")
  expect_identical(d$tag[n_current + 1], "(0000,0001)")
  expect_identical(d$keyword[nrow(d)], "RETIRED_ZonalMap")
  expect_identical(d$tag[nrow(d)], "(1010,0004)")
  expect_false(any(startsWith(d$keyword[seq_len(n_current)], "RETIRED_")))
  expect_true(all(startsWith(d$keyword[-seq_len(n_current)], "RETIRED_")))
})

test_that("a query that reads as a tag gives that entry or nothing", {
  patient_name <- data.frame(tag = "(0010,0010)", name = "Patient's Name", keyword = "PatientName",
                             vr = "PN", vm = "1", stringsAsFactors = FALSE)
  for (q in c("(0010,0010)", "0010,0010", "00100010", "(0010,0010", "(0010, 0010)", " (0010,0010) ")) {
    expect_identical(dicom_dict(q), patient_name, info = q)
  }
  expect_identical(dicom_dict("(7fe0,0010)")$keyword, "PixelData")
  expect_identical(dicom_dict("(0028,0410)")$keyword, "RETIRED_RowsForNthOrderCoefficients")

  # Tags outside the table: private, repeating group, group length.
  for (q in c("(0009,0010)", "6000,0010", "(0008,0000)", "(6000,3000)")) {
    d <- dicom_dict(q)
    expect_dict_frame(d)
    expect_identical(nrow(d), 0L, info = q)
  }
})

test_that("text queries match keyword, name or tag text, ignoring case", {
  ref <- reference_table()
  d <- dicom_dict("patientname")
  expect_identical(d$keyword, c("PatientName", "OtherPatientNames"))
  expect_identical(dicom_dict("PATIENTNAME"), d)

  retired <- dicom_dict("retired")
  expect_identical(nrow(retired), sum(startsWith(ref$keyword, "RETIRED_")))
  expect_true(all(startsWith(retired$keyword, "RETIRED_")))

  # Names and keywords reach the same ten entries.
  expect_identical(dicom_dict("Pixel Data"), dicom_dict("pixeldata"))
  expect_identical(nrow(dicom_dict("pixel data")), 10L)

  # Through the tag text: group 7FE0 and (0028,7FE0).
  sevenfe0 <- dicom_dict("7fe0")
  expect_identical(sevenfe0, dicom_dict("7FE0"))
  expect_identical(sort(sevenfe0$tag),
                   sort(c("(0028,7FE0)", ref$tag[startsWith(ref$tag, "(7FE0,")])))

  # Four hex digits only, so not a tag: every entry of group 0010.
  g0010 <- dicom_dict("(0010,")
  expect_identical(g0010$tag, ref$tag[startsWith(ref$tag, "(0010,")])

  # Whatever the query, the rows are the reference rows it matches, in order.
  for (q in c("patientname", " ", "retired", "pixel data", "7fe0", "(0010,", "lut", "'s",
              "sequence", "RETIRED_", "-", "zzz_no_such_text")) {
    got <- dicom_dict(q)
    expect_dict_frame(got)
    expect_identical(got, `rownames<-`(text_matches(ref, q), NULL), info = q)
  }
  expect_identical(nrow(dicom_dict(" ")), sum(grepl(" ", ref$name, fixed = TRUE)))
})

test_that("dicom_dict() checks its argument before calling the library", {
  expect_error(dicom_dict(c("a", "b")), "`query` must be a single non-missing string.", fixed = TRUE)
  expect_error(dicom_dict(NA_character_), "`query`", fixed = TRUE)
  expect_error(dicom_dict(10), "`query`", fixed = TRUE)
})

test_that("the version report has five typed elements and the real table size", {
  v <- dicom_version()
  expect_type(v, "list")
  expect_identical(names(v), c("library_version", "dictionary_release", "dictionary_entries",
                               "description", "initialized"))
  expect_identical(v$library_version, as.character(packageVersion("quandor")))
  expect_identical(v$dictionary_release, "PS 3.6-2026a / PS 3.7-2026a")
  expect_type(v$dictionary_entries, "integer")
  expect_identical(v$dictionary_entries, nrow(dicom_dict("")))
  expect_identical(v$dictionary_entries, nrow(reference_table()))
  expect_true(is.character(v$description) && length(v$description) == 1L && grepl(v$library_version, v$description, fixed = TRUE))
  expect_type(v$initialized, "logical")
})

test_that("init and cleanup set and clear the reported flag, idempotently", {
  init <- quandor:::`_quandor_cpp_vexil_init`
  cleanup <- quandor:::`_quandor_cpp_vexil_cleanup`
  on.exit(.Call(init), add = TRUE)  # loading the package set it; leave it so

  expect_true(dicom_version()$initialized)  # set by .onLoad
  expect_null(.Call(cleanup))
  expect_false(dicom_version()$initialized)
  .Call(cleanup)
  expect_false(dicom_version()$initialized)
  expect_null(.Call(init))
  expect_true(dicom_version()$initialized)
  .Call(init)
  expect_true(dicom_version()$initialized)
})

test_that("routines raise library errors and argument conversions as classed conditions", {
  missing <- file.path(tempdir(), "no-such-dir", "nonexistent.dcm")
  err <- tryCatch(.Call(quandor:::`_quandor_cpp_read_dicom_header`, missing, TRUE, TRUE),
                  error = function(e) e)
  expect_identical(class(err)[1:2], c("quandor_error_open", "quandor_error"))
  expect_identical(conditionMessage(err), paste0("Cannot open DICOM file: ", missing))
  expect_null(conditionCall(err))
})

test_that("wrong argument types are argument errors: named by the functions, classed by the routines", {
  # The exported functions name the argument they refuse.
  public <- list(
    list(quote(dicom_dict(c("a", "b"))), "query"),
    list(quote(dicom_dict(1L)), "query"),
    list(quote(dicom_echo_test(NULL, "B")), "called_ae"),
    list(quote(dicom_echo("127.0.0.1", 1:2)), "port"),
    list(quote(dicom_echo("127.0.0.1", "104")), "port"),
    list(quote(dicom_echo("127.0.0.1", 104L, timeout_ms = list(1L))), "timeout_ms"),
    list(quote(dicom_read_header("x", recursive = c(TRUE, FALSE))), "recursive"),
    list(quote(dicom_tag_values("x", list("a", "b"))), "tags"),
    list(quote(dicom_write_image("1", "x")), "pixels")
  )
  for (case in public) {
    err <- tryCatch(eval(case[[1]]), error = function(e) e)
    expect_s3_class(err, "quandor_error_argument")
    expect_match(conditionMessage(err), paste0("`", case[[2]], "`"), fixed = TRUE, info = deparse(case[[1]]))
  }
  # Called directly, a routine refuses what it cannot convert with the same
  # class. A wrong declaration of an entry argument (say a port taken as a
  # double) would let these through, so each kind goes through a routine
  # that has it.
  rt <- function(name) getFromNamespace(paste0("_quandor_cpp_", name), "quandor")
  routines <- list(
    quote(.Call(rt("dict_lookup"), character())),
    quote(.Call(rt("dicom_echo_loopback_test"), NULL, "B")),
    quote(.Call(rt("dicom_echo"), "127.0.0.1", 1:2, "A", "B", 1L)),
    quote(.Call(rt("dicom_echo"), "127.0.0.1", "104", "A", "B", 1L)),
    quote(.Call(rt("dicom_echo"), "127.0.0.1", 104L, "A", "B", list(1L))),
    quote(.Call(rt("read_dicom_header"), "x", c(TRUE, FALSE), TRUE)),
    quote(.Call(rt("read_dicom_header"), "x", TRUE, "yes")),
    quote(.Call(rt("get_tag_values"), "x", list("a", "b"))),
    quote(.Call(rt("write_dicom_matrix"), "1", "x", character(), character()))
  )
  for (case in routines) {
    err <- tryCatch(eval(case), error = function(e) e)
    expect_s3_class(err, "quandor_error_argument")
    expect_true(nzchar(conditionMessage(err)), info = deparse(case))
  }

  # A double is truncated for an integer argument: port 1.9 is port 1, where
  # nothing listens.
  res <- .Call(rt("dicom_echo"), "127.0.0.1", 1.9, "A", "B", 500)
  expect_identical(res$message, "Could not connect to 127.0.0.1:1")
})

test_that("a character-vector argument is taken as as.character() would make it", {
  path <- dicom_file(image_dataset())
  get_values <- getFromNamespace("_quandor_cpp_get_tag_values", "quandor")
  v <- .Call(get_values, path, factor(c("PatientName", "Rows")))
  expect_identical(v, c(PatientName = "Doe^John", Rows = "2"))
  # Numbers become their decimal texts: no tag and no keyword, so NA.
  expect_identical(.Call(get_values, path, c(12, 2.5)), c("12" = NA_character_, "2.5" = NA_character_))
})
