// C-ECHO verification of a DICOM node, and the in-process test server that
// lets the whole round trip run on the loopback interface.
#pragma once
#include <cstddef>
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
// C-ECHO-RQ, waits for the answer and releases. `timeout_ms` bounds the
// connect to each address and each PDU received; <= 0 means no bound.
// Never throws for a network outcome.
DcmEchoResult dicom_echo(const std::string& host, int port, const std::string& called_ae,
                         const std::string& calling_ae, int timeout_ms);

// Connects to the addresses of `list` in order, each within `timeout_ms`,
// and returns the first connected socket (TCP_NODELAY and I/O timeouts set),
// or an invalid one. `socket_created` tells whether any socket could be made
// at all, which separates a socket failure from a refused connection.
ScopedSocket connect_any_address(const addrinfo* list, int timeout_ms, bool& socket_created);

// Serves exactly one association on `listener` (which it owns and closes):
// echoes the A-ASSOCIATE-RQ back as an A-ASSOCIATE-AC, the P-DATA-TF back
// unchanged, and answers the release. Waits at most loopback_wait_ms for
// the connection and for each PDU.
void echo_test_server(ScopedSocket listener);

// Starts echo_test_server on an ephemeral port of 127.0.0.1 in a worker
// thread, runs dicom_echo against it with a 3000 ms timeout and joins the
// worker before returning.
DcmEchoLoopbackResult dicom_echo_loopback_test(const std::string& called_ae, const std::string& calling_ae);

}  // namespace quandor
