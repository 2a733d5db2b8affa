#' Errors raised by quandor
#'
#' Every error the package raises is a condition of class
#' `c("quandor_error_<kind>", "quandor_error", "rlang_error", "error",
#' "condition")`, so that callers can handle failures by what went wrong with
#' [tryCatch()] or [withCallingHandlers()] instead of matching message texts.
#' The kinds are:
#' \describe{
#'   \item{`quandor_error_open`}{A file could not be opened or read from disk
#'     (missing, unreadable, cut while being read).}
#'   \item{`quandor_error_format`}{The bytes are not DICOM, or not DICOM this
#'     package can read to the end (damaged, truncated content, a dataset that
#'     lacks what the operation needs).}
#'   \item{`quandor_error_pixels`}{The pixel data cannot be read, decoded,
#'     compressed or assembled into a volume as asked.}
#'   \item{`quandor_error_write`}{An output file could not be written.}
#'   \item{`quandor_error_argument`}{An argument is not what the function takes
#'     (wrong type or length, a value out of range, an unknown tag, a value that
#'     does not fit its element). The message names the argument or the value.}
#' }
#' Errors are built with [cli::cli_abort()] (hence `"rlang_error"`), but the
#' message ([conditionMessage()]) is the library's text unchanged: no console
#' wrapping, braces and white space as they were. The condition has no call.
#'
#' @name quandor_error
#' @examples
#' res <- tryCatch(dicom_read_header(tempfile()),
#'   quandor_error_open = function(e) paste("no such file:", conditionMessage(e)),
#'   quandor_error_format = function(e) "not DICOM")
#' res
NULL

# cli::cli_abort() hands its condition to rlang::abort().
#' @importFrom rlang abort
NULL

# Raises the error of class quandor_error_<kind>. The text goes in as data, so
# braces in paths and messages are never read as cli markup.
quandor_abort <- function(message, kind) {
  quandor_message <- message
  cli::cli_abort("{quandor_message}", quandor_message = message,
                 class = c(paste0("quandor_error_", kind), "quandor_error"), call = NULL)
}

# Called by the native routines (host/r_error.h) with their failure's text and kind.
raise_library_error <- function(message, kind) quandor_abort(message, kind)

# An argument check failed; the parts are pasted as stop() pastes them.
abort_argument <- function(...) quandor_abort(paste0(...), "argument")

#' @export
conditionMessage.quandor_error <- function(c) {
  # cli formats a message for the console (rewrapping it, folding white space);
  # the library's text is given back exactly as the library wrote it.
  c$quandor_message
}
