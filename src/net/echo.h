// C-ECHO verification of a DICOM node, and the in-process test server that
// lets the whole round trip run on the loopback interface.
#pragma once
#include <cstddef>
#include <functional>
#include <string>

#include "net/socket_layer.h"

namespace quandor {

// Outcome of one verification. `status` is one of "SUCCESS", "ECHO_FAILED",
// "DNS_RESOLUTION_FAILED", "SOCKET_ERROR", "CONNECTION_REFUSED",
// "ASSOCIATION_REJECTED"; `elapsed_ms` is measured only for the first two.
struct DcmEchoResult {
    bool success = false;
    std::string status;
    std::string message;
    bool has_elapsed = false;
    double elapsed_ms = 0.0;
    // An A-ASSOCIATE-RJ decoded ("permanent, service user, calling AE title
    // not recognized"); empty for every other outcome.
    std::string reject;
    // The caller's stop check ended the exchange; status and message are then
    // meaningless and the caller reports the interruption its own way.
    bool interrupted = false;
};

// Outcome of the loopback test: `bound` false means the test server could
// not be set up ("BIND_FAILED"), and then `echo` and `port` are unset.
struct DcmEchoLoopbackResult {
    bool bound = false;
    DcmEchoResult echo;
    int port = 0;
};

// How long the loopback server waits for its one client, and for each PDU
// from it, before giving up; also the client's timeout in the loopback test.
constexpr int loopback_wait_ms = 3000;

// Largest PDU body the loopback server echoes back; anything announced
// larger makes it close the connection unread.
constexpr std::size_t loopback_max_body = 65536;

// Associates with `host`:`port` for the Verification SOP Class, sends one
// C-ECHO-RQ, waits for the answer and releases. Success needs the proposed
// presentation context accepted, a well-formed P-DATA-TF and a C-ECHO-RSP
// with status 0000; anything else is "ECHO_FAILED" with what was wrong.
// `timeout_ms` is one deadline for the whole call (connect, every receive,
// the release); name resolution counts against it but is left to the system
// resolver, which it cannot cut short. <= 0 means no bound. `should_stop`,
// when given, is asked about every 100 ms of waiting; when it says stop, the
// exchange ends at once with `interrupted` set. Never throws for a network
// outcome.
DcmEchoResult dicom_echo(const std::string& host, int port, const std::string& called_ae,
                         const std::string& calling_ae, int timeout_ms,
                         const std::function<bool()>& should_stop = {});

// The exchange of dicom_echo on an already connected socket (which the
// caller keeps and closes). Statuses are "SUCCESS", "ECHO_FAILED" or
// "ASSOCIATION_REJECTED"; `elapsed_ms` is left to the caller.
DcmEchoResult echo_on_socket(socket_handle s, const std::string& called_ae, const std::string& calling_ae,
                             const Deadline& deadline, int timeout_ms);

// Connects to the addresses of `list` in order, all within the deadline,
// and returns the first connected socket (TCP_NODELAY and I/O timeouts set),
// or an invalid one. `socket_created` tells whether any socket could be made
// at all, which separates a socket failure from a refused connection.
ScopedSocket connect_any_address(const addrinfo* list, const Deadline& deadline, bool& socket_created);

// Serves one association on a connected socket (kept by the caller) as an
// acceptor of the Verification SOP Class: answers the A-ASSOCIATE-RQ with
// build_associate_ac, a C-ECHO-RQ with a C-ECHO-RSP of status 0000 and the
// release with an A-RELEASE-RP. Anything it does not expect ends it. Waits
// at most `wait_ms` for each PDU.
void serve_echo_association(socket_handle conn, int wait_ms);

// Accepts one connection on `listener` (which it owns and closes) within
// loopback_wait_ms and serves it with serve_echo_association.
void echo_test_server(ScopedSocket listener);

// Starts echo_test_server on an ephemeral port of 127.0.0.1 in a worker
// thread, runs dicom_echo against it with a 3000 ms timeout and joins the
// worker before returning.
DcmEchoLoopbackResult dicom_echo_loopback_test(const std::string& called_ae, const std::string& calling_ae,
                                               const std::function<bool()>& should_stop = {});

}  // namespace quandor
