# Argument checks shared by the exported functions. Each message names the
# argument, so a user sees at once which one to fix.

check_string <- function(x, arg = deparse(substitute(x))) {
  if (!is.character(x) || length(x) != 1L || is.na(x)) {
    abort_argument(sprintf("`%s` must be a single non-missing string.", arg))
  }
  invisible(x)
}

check_paths <- function(x, arg = deparse(substitute(x))) {
  if (!is.character(x) || anyNA(x)) {
    abort_argument(sprintf("`%s` must be a character vector of file paths without NA.", arg))
  }
  invisible(x)
}

check_flag <- function(x, arg = deparse(substitute(x))) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    abort_argument(sprintf("`%s` must be TRUE or FALSE.", arg))
  }
  invisible(x)
}

# Tags or keywords (NULL or an empty vector for none); returned as a character vector.
check_tag_texts <- function(x, arg = deparse(substitute(x))) {
  if (is.null(x)) return(character())
  if (!(is.character(x) || (is.atomic(x) && length(x) == 0L)) || anyNA(x)) {
    abort_argument(sprintf("`%s` must be a character vector of tags or keywords without NA.", arg))
  }
  as.character(x)
}

check_whole_number <- function(x, arg = deparse(substitute(x)), min = -Inf, max = Inf) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x != round(x) || x < min || x > max) {
    range <- if (is.finite(min) || is.finite(max)) sprintf(" between %s and %s", format(min), format(max)) else ""
    abort_argument(sprintf("`%s` must be a single whole number%s.", arg, range))
  }
  invisible(as.integer(x))
}

# A named character vector: names are tags or keywords, values the new values.
check_named_values <- function(x, arg = deparse(substitute(x))) {
  if (length(x) == 0L) return(character())
  if (!is.atomic(x) || is.null(names(x)) || anyNA(names(x)) || any(names(x) == "")) {
    abort_argument(sprintf("`%s` must be a named character vector: names are tags or keywords, values the new values.",
                           arg))
  }
  if (anyNA(x)) {
    abort_argument(sprintf("`%s` must not contain NA values.", arg))
  }
  stats::setNames(as.character(x), names(x))
}

# `workers`: NULL for every core (0 to the library), else a whole number of threads.
check_workers <- function(x, arg = deparse(substitute(x))) {
  if (is.null(x)) return(0L)
  check_whole_number(x, arg, min = 1, max = 1024)
}

check_choice <- function(x, choices, arg = deparse(substitute(x))) {
  # The default is the whole vector of choices: take its first.
  if (identical(x, choices)) return(choices[[1]])
  if (!is.character(x) || length(x) != 1L || is.na(x) || !(x %in% choices)) {
    abort_argument(sprintf("`%s` must be one of %s.", arg, paste0("\"", choices, "\"", collapse = ", ")))
  }
  x
}

# As match.arg() (a unique abbreviation names its choice), with the error of
# the other argument checks.
match_choice <- function(x, choices, arg = deparse(substitute(x))) {
  if (identical(x, choices)) return(choices[[1]])
  if (is.character(x) && length(x) == 1L && !is.na(x)) {
    i <- pmatch(x, choices)
    if (!is.na(i)) return(choices[[i]])
  }
  abort_argument(sprintf("`%s` must be one of %s.", arg, paste0("\"", choices, "\"", collapse = ", ")))
}
