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
#' The echo succeeds only when the node accepted the proposed presentation
#' context (Verification with Implicit VR Little Endian), answered with a
#' complete, well-formed P-DATA-TF, and that answer is a C-ECHO response whose
#' Status (0000,0900) is 0000. Anything else is `"ECHO_FAILED"`, and the
#' message says what was wrong (for example `"Failed receiving C-ECHO-RSP:
#' C-ECHO-RSP status 0x0122 (SOP class not supported)"`).
#'
#' The call can be interrupted (Ctrl-C, or Esc in a GUI) at any moment of
#' the exchange with the node: it waits in slices of 100 ms and checks for a
#' user interrupt between them, closes the connection and signals the
#' interrupt as R does.
#'
#' @param host Host name or numeric address (IPv4 or IPv6) of the node, a
#'   single string. Every address the name resolves to is tried in turn.
#' @param port TCP port of the node, a whole number from 1 to 65535.
#' @param called_ae AE title of the node (the Called AE Title), a single string.
#' @param calling_ae AE title this client presents (the Calling AE Title), a
#'   single string.
#' @param timeout_ms Time limit in milliseconds, a whole number >= 0: one
#'   deadline for the whole exchange, counted from the call (the connection
#'   attempts, every answer from the node and the release), so a call never
#'   takes much longer than `timeout_ms`. 0 means no limit (the call can
#'   still be interrupted). Earlier versions bounded each wait separately, so
#'   a slow node could stretch a call to several times the limit. Resolving
#'   the host name is left to the system resolver, which neither this limit
#'   nor an interrupt can cut short.
#' @return A named list:
#'   \describe{
#'     \item{`success`}{`TRUE` only when the node answered the echo.}
#'     \item{`status`}{One of `"SUCCESS"`, `"ECHO_FAILED"` (associated, but no
#'       valid successful answer to the echo), `"DNS_RESOLUTION_FAILED"`,
#'       `"SOCKET_ERROR"`, `"CONNECTION_REFUSED"` (also when the connection
#'       timed out) and `"ASSOCIATION_REJECTED"`.}
#'     \item{`message`}{A human-readable description. For a rejected
#'       association it carries the type of the PDU the node answered with
#'       (3 for A-ASSOCIATE-RJ, 7 for A-ABORT, -1 when nothing arrived); when
#'       no complete answer arrived it goes on to say whether the node closed
#'       the connection (`": connection closed by the peer"`) or stayed
#'       silent until the deadline (`": no answer within 5000 ms"`). For
#'       `"ECHO_FAILED"` it says what was wrong after
#'       `"Failed receiving C-ECHO-RSP: "`.}
#'     \item{`elapsed_ms`}{Duration of the whole exchange in milliseconds for
#'       `"SUCCESS"` and `"ECHO_FAILED"`, `NA` otherwise.}
#'     \item{`reject`}{For an association the node refused with an
#'       A-ASSOCIATE-RJ, its result, source and reason decoded, for example
#'       `"permanent, service user, calling AE title not recognized"` (check
#'       `calling_ae` against the node's configuration) or `"transient,
#'       service provider (presentation), temporary congestion"` (try again
#'       later); `NA` otherwise.}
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
#' (timeout 3000 ms) and stops it again. The server answers as a node that
#' supports Verification does: it accepts the presentation context and
#' answers the echo with a C-ECHO response of status 0000. It needs no network and no outside
#' DICOM node, so it shows that the package's networking works on this
#' machine. The server answers whatever AE titles it receives; they are cut
#' or padded to 16 bytes as described in [dicom_echo()].
#'
#' @param called_ae AE title the client calls, a single string.
#' @param calling_ae AE title the client presents, a single string.
#' @return The list of [dicom_echo()] (`success`, `status`, `message`,
#'   `elapsed_ms`, `reject`) with one more element, `port`: the integer TCP port the
#'   test server listened on. The fields are the same whatever the outcome: if
#'   the test server cannot be set up, `success` is `FALSE`, `status` is
#'   `"BIND_FAILED"`, `message` says so, and `elapsed_ms`, `reject` and `port`
#'   are `NA`.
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
