#' Verify a DICOM node with C-ECHO
#'
#' Opens a TCP connection to a DICOM node, requests an association for the
#' Verification SOP Class, sends one C-ECHO request, waits for the answer and
#' releases the association. Network outcomes (unknown host, refused
#' connection, rejected association, no answer) are never R errors: they come
#' back as the `status` of the result, so the function can be used in loops
#' and scripts that check many nodes.
#'
#' AE titles travel as the fixed 16-byte fields of the association request:
#' a title longer than 16 bytes is silently cut to its first 16 bytes, a
#' shorter one (the empty title included) is padded with spaces. The bytes are
#' sent exactly as given: titles are neither upper-cased nor checked against
#' DICOM's default character repertoire, so a title with lower-case letters,
#' backslashes or non-ASCII characters reaches the peer unchanged (a
#' non-ASCII character may even be cut in the middle of its UTF-8 bytes), and
#' it is up to the peer to accept or reject it.
#'
#' Any P-DATA-TF answer to the echo request counts as success; the status
#' code inside the C-ECHO response is not examined.
#'
#' @param host Host name or numeric address (IPv4 or IPv6) of the node, a
#'   single string. Every address the name resolves to is tried in turn.
#' @param port TCP port of the node, a whole number from 1 to 65535.
#' @param called_ae AE title of the node (the Called AE Title), a single string.
#' @param calling_ae AE title this client presents (the Calling AE Title), a
#'   single string.
#' @param timeout_ms Time limit in milliseconds, a whole number >= 0. It bounds
#'   the connection attempt to each address and the wait for each answer from
#'   the node; 0 means no limit.
#' @return A named list:
#'   \describe{
#'     \item{`success`}{`TRUE` only when the node answered the echo.}
#'     \item{`status`}{One of `"SUCCESS"`, `"ECHO_FAILED"` (associated, but no
#'       answer to the echo), `"DNS_RESOLUTION_FAILED"`, `"SOCKET_ERROR"`,
#'       `"CONNECTION_REFUSED"` (also when the connection timed out) and
#'       `"ASSOCIATION_REJECTED"`.}
#'     \item{`message`}{A human-readable description. For a rejected
#'       association it carries the type of the PDU the node answered with
#'       (3 for A-ASSOCIATE-RJ, 7 for A-ABORT, -1 when nothing arrived).}
#'     \item{`elapsed_ms`}{Duration of the whole exchange in milliseconds for
#'       `"SUCCESS"` and `"ECHO_FAILED"`, `NA` otherwise.}
#'   }
#' @seealso [dicom_echo_test()] to run a full round trip without a remote node.
#' @examples
#' # No node listens on port 1 of this machine: a status, not an error.
#' res <- dicom_echo("127.0.0.1", port = 1L, timeout_ms = 1000L)
#' res$status
#' res$message
#' \dontrun{
#' dicom_echo("pacs.example.org", 11112L, called_ae = "PACS", calling_ae = "MYWORKSTATION")
#' }
#' @export
dicom_echo <- function(host, port = 104L, called_ae = "ANY-SCP", calling_ae = "QUANDOR", timeout_ms = 5000L) {
  check_string(host)
  port <- check_whole_number(port, min = 1, max = 65535)
  check_string(called_ae)
  check_string(calling_ae)
  timeout_ms <- check_whole_number(timeout_ms, min = 0, max = .Machine$integer.max)
  .Call(`_quandor_cpp_dicom_echo`, host, port, called_ae, calling_ae, timeout_ms)
}

#' Run a C-ECHO round trip on the loopback interface
#'
#' Starts a minimal DICOM test server on a free port of 127.0.0.1 in a
#' background thread, verifies it with the same client as [dicom_echo()]
#' (timeout 3000 ms) and stops it again. It needs no network and no outside
#' DICOM node, so it shows that the package's networking works on this
#' machine. The server answers whatever AE titles it receives; they are cut
#' or padded to 16 bytes as described in [dicom_echo()].
#'
#' @param called_ae AE title the client calls, a single string.
#' @param calling_ae AE title the client presents, a single string.
#' @return The list of [dicom_echo()] (`success`, `status`, `message`,
#'   `elapsed_ms`) with one more element, `port`: the integer TCP port the
#'   test server listened on. If the test server cannot be set up, a list of
#'   two elements only: `success` = `FALSE` and `status` = `"BIND_FAILED"`.
#' @seealso [dicom_echo()]
#' @examples
#' res <- dicom_echo_test()
#' res$status
#' res$elapsed_ms
#' @export
dicom_echo_test <- function(called_ae = "ECHO-SCP", calling_ae = "QUANDOR") {
  check_string(called_ae)
  check_string(calling_ae)
  .Call(`_quandor_cpp_dicom_echo_loopback_test`, called_ae, calling_ae)
}
