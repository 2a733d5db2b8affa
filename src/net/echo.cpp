/*
 * Checks a DICOM node with one C-ECHO as association requestor, and hosts a one-shot acceptor so
 * the same exchange can run on 127.0.0.1. dicom_echo sets up one Deadline and a stop check, and
 * echo_exchange resolves the host and lets connect_any_address connect. echo_on_socket then sends
 * the A-ASSOCIATE-RQ, checks the answer, sends the echo, lets await_echo_answer collect and judge
 * the reply, and finally sends A-RELEASE-RQ. Receives are bounded by that Deadline or one derived
 * from it, and a stop seen after a receive ends the exchange with interrupted_outcome. The
 * loopback test runs echo_test_server in a worker thread and joins it before returning.
 */
#include "net/echo.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "net/pdu.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

namespace quandor {

namespace {

// Fills only the three basic fields; elapsed time, reject text and the interrupted flag keep their
// defaults for the caller to set.
DcmEchoResult outcome(bool success, const char* status, std::string message) {
    DcmEchoResult r;
    r.success = success;
    r.status = status;
    r.message = std::move(message);
    return r;
}

// Deleter for the getaddrinfo list held in a unique_ptr, so the list is freed on every return path
// of echo_exchange.
struct AddrInfoFree {
    void operator()(addrinfo* p) const {
        if (p) freeaddrinfo(p);
    }
};

// Largest association or P-DATA-TF body the client keeps to examine, and
// the largest command it assembles from fragments: real answers are a few
// hundred bytes, and a peer's announced length never sizes memory.
constexpr std::size_t max_examined_body = 65536;

// How long the release answer is awaited: it is polite, not part of the result.
constexpr int release_wait_ms = 1000;

// Phrase for how a receive ended, used inside failure messages; with timeout_ms 3000 a timeout
// reads "no answer within 3000 ms". The default branch covers failed and any other value.
std::string ending_text(DcmRecvEnd end, int timeout_ms) {
    switch (end) {
        case DcmRecvEnd::closed: return "connection closed by the peer";
        case DcmRecvEnd::timed_out: return "no answer within " + std::to_string(timeout_ms) + " ms";
        case DcmRecvEnd::stopped: return "interrupted";
        default: return "connection failed";
    }
}

// Status stays ECHO_FAILED, but dicom_echo tests the interrupted flag first and measures no
// elapsed time for it.
DcmEchoResult interrupted_outcome() {
    DcmEchoResult r = outcome(false, "ECHO_FAILED", "Interrupted");
    r.interrupted = true;
    return r;
}

// After the association: the answer to the C-ECHO-RQ. Returns an empty text
// on success, otherwise what was wrong; `stopped` when the stop check ended it.
std::string await_echo_answer(socket_handle s, const Deadline& deadline, int timeout_ms, bool& stopped) {
    // Collects command fragments across PDUs and is never cleared inside the loop, so a command
    // split over several P-DATA-TFs arrives whole; split_pdvs refills pdvs for each PDU.
    DcmBytes command;
    std::vector<DcmPdv> pdvs;
    // A command may come in fragments over several P-DATA-TF PDUs. Memory
    // stays bounded by the caps; the loop ends with the last fragment, at the
    // deadline or the stop check, or when the peer stops sending.
    for (;;) {
        DcmPduHeader header;
        DcmRecvEnd end = DcmRecvEnd::complete;
        const std::size_t got = read_pdu_header(s, header, deadline, &end);
        // A stop is tested before the byte count, so the caller can tell an interruption (empty
        // text, stopped set) from a short header.
        if (end == DcmRecvEnd::stopped) {
            stopped = true;
            return std::string();
        }
        if (got != pdu_header_size) return ending_text(end, timeout_ms);
        const std::uint32_t length = pdu_body_length(header);
        if (header[0] != pdu_p_data_tf) {
            DcmBytes body;
            if (header[0] == pdu_abort) {
                // An A-ABORT body is kept only up to 64 bytes; a longer or cut one leaves
                // describe_abort fewer than 4 bytes, and the message then carries no detail.
                read_pdu_body(s, header, deadline, &body, 64);
                const std::string why = describe_abort(body);
                return "the peer aborted the association (A-ABORT" + (why.empty() ? "" : ": " + why) + ")";
            }
            if (header[0] == pdu_release_rq) return "the peer asked to release the association instead of answering";
            return "unexpected PDU type " + std::to_string(header[0]) + " instead of P-DATA-TF";
        }
        DcmBytes body;
        // When the announced length exceeds max_examined_body nothing of the body is read and
        // too_long comes back; otherwise body holds what arrived, even on a short read, which the
        // message below counts.
        const DcmBodyRead read = read_pdu_body(s, header, deadline, &body, max_examined_body, &end);
        if (end == DcmRecvEnd::stopped) {
            stopped = true;
            return std::string();
        }
        if (read == DcmBodyRead::too_long) {
            return "P-DATA-TF of " + std::to_string(length) + " bytes, more than the " +
                   std::to_string(max_examined_body) + " examined";
        }
        if (read != DcmBodyRead::complete) {
            return "P-DATA-TF incomplete: " + std::to_string(body.size()) + " of " + std::to_string(length) +
                   " bytes received (" + ending_text(end, timeout_ms) + ")";
        }
        // PDV data points into body, which dies at the end of this iteration, so fragments are
        // copied into command rather than kept as pointers.
        const std::string malformed = split_pdvs(body, pdvs);
        if (!malformed.empty()) return malformed;
        bool last = false;
        for (const DcmPdv& pdv : pdvs) {
            if (pdv.context_id != echo_context_id) {
                return "PDV for presentation context " + std::to_string(pdv.context_id) + ", not the accepted " +
                       std::to_string(echo_context_id);
            }
            if ((pdv.control & 0x01) == 0) continue;  // data set fragments: a C-ECHO-RSP has none to look at
            // Checked before inserting: with 65000 bytes collected, a 600-byte fragment would
            // reach 65600 and fails instead of growing the buffer.
            if (command.size() + pdv.size > max_examined_body) {
                return "C-ECHO-RSP command longer than " + std::to_string(max_examined_body) + " bytes";
            }
            command.insert(command.end(), pdv.data, pdv.data + pdv.size);
            // Control bit 0x02 marks the last fragment; any PDVs after it in the same PDU are
            // ignored.
            if (pdv.control & 0x02) {
                last = true;
                break;
            }
        }
        if (last) break;
    }

    DcmCommandFields fields;
    const std::string malformed = parse_command(command.data(), command.size(), fields);
    if (!malformed.empty()) return malformed;
    if (!fields.has_command_field) return "the answer is not a C-ECHO-RSP (no Command Field)";
    if (fields.command_field != command_c_echo_rsp) {
        return "the answer is not a C-ECHO-RSP (Command Field " + hex16_text(fields.command_field) + ")";
    }
    // A missing Message ID Being Responded To is accepted; when present it must be 1, the Message
    // ID that build_echo_pdata sends.
    if (fields.has_responded_to && fields.responded_to != 1) {
        return "the C-ECHO-RSP answers message " + std::to_string(fields.responded_to) + ", not 1";
    }
    if (!fields.has_status) return "the C-ECHO-RSP has no Status (0000,0900)";
    if (fields.status != status_success) return "C-ECHO-RSP status " + dimse_status_text(fields.status);
    return std::string();
}

// Everything between resolution and the closed socket; the caller times it.
DcmEchoResult echo_exchange(const std::string& host, int port, const std::string& called_ae,
                            const std::string& calling_ae, int timeout_ms, const Deadline& deadline) {
    const std::string port_text = std::to_string(port);

    addrinfo hints{};
    // AF_UNSPEC lets the resolver return both IPv4 and IPv6 addresses, which connect_any_address
    // tries in the order given.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* raw_list = nullptr;
    int rc = getaddrinfo(host.c_str(), port_text.c_str(), &hints, &raw_list);
    // Owned straight away so the list is freed on every return; list.reset below frees it before
    // the long exchange.
    std::unique_ptr<addrinfo, AddrInfoFree> list(raw_list);
    if (rc != 0 || !list) return outcome(false, "DNS_RESOLUTION_FAILED", "Could not resolve host: " + host);

    bool socket_created = false;
    ScopedSocket sock = connect_any_address(list.get(), deadline, socket_created);
    list.reset();
    // Tested before the socket's validity, so a stop during connection reports an interruption
    // even though no socket connected.
    if (deadline.stopped()) return interrupted_outcome();
    if (!sock.valid()) {
        // socket_created false means no address yielded a socket at all; otherwise every socket
        // made failed to connect.
        if (!socket_created) return outcome(false, "SOCKET_ERROR", "Failed to create TCP socket");
        return outcome(false, "CONNECTION_REFUSED", "Could not connect to " + host + ":" + port_text);
    }
    return echo_on_socket(sock.handle, called_ae, calling_ae, deadline, timeout_ms);
}

// Joins a worker on every way out of a scope, so no thread outlives the call.
struct JoinOnExit {
    std::thread& worker;
    ~JoinOnExit() {
        if (worker.joinable()) worker.join();
    }
};

}  // namespace

DcmEchoResult echo_on_socket(socket_handle s, const std::string& called_ae, const std::string& calling_ae,
                             const Deadline& deadline, int timeout_ms) {
    // A failed send shows up as a missing answer below.
    const DcmBytes rq = build_associate_rq(called_ae, calling_ae, verification_sop_class_uid);
    send_all(s, rq.data(), rq.size());

    DcmPduHeader header;
    DcmRecvEnd end = DcmRecvEnd::complete;
    const std::size_t got = read_pdu_header(s, header, deadline, &end);
    if (end == DcmRecvEnd::stopped) return interrupted_outcome();
    if (got != pdu_header_size || header[0] != pdu_associate_ac) {
        // read_pdu_header zero-fills the header, so with nothing received header[0] would read 0;
        // -1 is shown instead. A partial header still shows its real first byte.
        const std::string type_text = got == 0 ? "-1" : std::to_string(header[0]);
        std::string message = "PACS peer did not accept association (PDU type: " + type_text + ")";
        // Silence and a closed connection call for different remedies.
        if (got != pdu_header_size) message += ": " + ending_text(end, timeout_ms);
        DcmEchoResult r = outcome(false, "ASSOCIATION_REJECTED", std::move(message));
        // Only a complete A-ASSOCIATE-RJ header leads to reading its body, capped at 64 bytes; if
        // fewer than 4 bytes arrive, reject stays empty.
        if (got == pdu_header_size && header[0] == pdu_associate_rj) {
            DcmBytes body;
            read_pdu_body(s, header, deadline.at_most_ms(release_wait_ms), &body, 64, &end);
            if (end == DcmRecvEnd::stopped) return interrupted_outcome();
            r.reject = describe_associate_rj(body);
        }
        return r;
    }

    std::string failure;
    bool stopped = false;
    DcmBytes ac;
    // A body too long, cut short or not accepting the echo context only sets failure, so the
    // release below is still sent before the result returns.
    const DcmBodyRead read = read_pdu_body(s, header, deadline, &ac, max_examined_body, &end);
    if (end == DcmRecvEnd::stopped) return interrupted_outcome();
    if (read == DcmBodyRead::too_long) {
        failure = "A-ASSOCIATE-AC of " + std::to_string(pdu_body_length(header)) + " bytes, more than the " +
                  std::to_string(max_examined_body) + " examined";
    } else if (read != DcmBodyRead::complete) {
        failure = "A-ASSOCIATE-AC incomplete: " + std::to_string(ac.size()) + " of " +
                  std::to_string(pdu_body_length(header)) + " bytes received (" + ending_text(end, timeout_ms) + ")";
    } else {
        failure = check_associate_ac(ac, echo_context_id);
    }

    // The echo is sent only on an accepted context; the association is
    // released either way.
    if (failure.empty()) {
        const DcmBytes pdata = build_echo_pdata();
        send_all(s, pdata.data(), pdata.size());
        failure = await_echo_answer(s, deadline, timeout_ms, stopped);
        // An interruption returns without sending the release.
        if (stopped) return interrupted_outcome();
    }

    // The release goes out on success and failure alike. The reply buffer holds one whole
    // A-RELEASE-RP of 10 bytes; neither its content nor the recv result is examined, only whether
    // the stop check fired while waiting.
    send_all(s, release_rq_pdu.data(), release_rq_pdu.size());
    std::uint8_t reply[10];
    const Deadline release_deadline = deadline.at_most_ms(release_wait_ms);
    recv_within(s, reply, sizeof reply, release_deadline);
    if (release_deadline.stopped()) return interrupted_outcome();

    if (failure.empty()) return outcome(true, "SUCCESS", "C-ECHO succeeded");
    return outcome(false, "ECHO_FAILED", "Failed receiving C-ECHO-RSP: " + failure);
}

ScopedSocket connect_any_address(const addrinfo* list, const Deadline& deadline, bool& socket_created) {
    socket_created = false;
    // Computed once, before any address is tried, so later addresses reuse it: unbounded maps to
    // 0, and a bounded deadline is clamped to at least 1 ms so it never produces that same 0;
    // remaining 0 gives 1.
    const int io_timeout_ms = deadline.unbounded ? 0 : std::max(1, deadline.remaining_ms());
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        ScopedSocket s(open_socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
        // An address whose socket cannot be opened is skipped; socket_created becomes true with
        // the first socket made.
        if (!s.valid()) continue;
        socket_created = true;
        set_io_timeouts(s.handle, io_timeout_ms);  // bounds the small blocking sends
        set_no_delay(s.handle);
        if (connect_within(s.handle, ai->ai_addr, ai->ai_addrlen, deadline)) return s;
        // After a failed connect the next address is tried only while the deadline is neither
        // stopped nor expired.
        if (deadline.stopped() || deadline.expired()) break;
    }
    return ScopedSocket();
}

DcmEchoResult dicom_echo(const std::string& host, int port, const std::string& called_ae,
                         const std::string& calling_ae, int timeout_ms, const std::function<bool()>& should_stop) {
    // Taken before resolution, so elapsed_ms spans DNS, connect, association, echo and release.
    const auto t0 = std::chrono::steady_clock::now();
    // stop lives until return, and deadline.stop points at it only when a check was given.
    StopCheck stop{should_stop};
    Deadline deadline = Deadline::after_ms(timeout_ms);
    if (should_stop) deadline.stop = &stop;
    DcmEchoResult r;
    {
        // The layer scope closes before t1 is read, so its teardown counts in elapsed_ms.
        SocketLayerScope layer;
        r = echo_exchange(host, port, called_ae, calling_ae, timeout_ms, deadline);
    }
    const auto t1 = std::chrono::steady_clock::now();
    // Only a completed exchange gets a time; e.g. 12,345,678 ns becomes 12.345678 ms.
    if (!r.interrupted && (r.status == "SUCCESS" || r.status == "ECHO_FAILED")) {
        r.has_elapsed = true;
        r.elapsed_ms =
            static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / 1e6;
    }
    return r;
}

// Uses the int-timeout overloads, so every header and every body gets its own fresh wait_ms window
// rather than one shared deadline.
void serve_echo_association(socket_handle conn, int wait_ms) {
    DcmPduHeader header;
    if (read_pdu_header(conn, header, wait_ms) != pdu_header_size || header[0] != pdu_associate_rq) return;
    DcmBytes body;
    if (read_pdu_body(conn, header, wait_ms, &body, loopback_max_body) != DcmBodyRead::complete) {
        return;  // too long to examine, or the client is gone
    }
    // An empty result means the request's fixed part was short or an item overran; the client then
    // gets no answer at all.
    const DcmBytes ac = build_associate_ac(body);
    if (ac.empty()) return;
    send_all(conn, ac.data(), ac.size());

    DcmBytes command;
    std::vector<DcmPdv> pdvs;
    // A few PDUs at most: the echo (maybe in fragments) and the release.
    for (int pdus = 0; pdus < 16; ++pdus) {
        if (read_pdu_header(conn, header, wait_ms) != pdu_header_size) return;
        // read_pdu_body appends to what keep already holds, so body is emptied first.
        body.clear();
        if (read_pdu_body(conn, header, wait_ms, &body, loopback_max_body) != DcmBodyRead::complete) return;
        // Tested after the body is read, so the release's body is consumed before the A-RELEASE-RP
        // goes out and the association ends.
        if (header[0] == pdu_release_rq) {
            send_all(conn, release_rp_pdu.data(), release_rp_pdu.size());
            return;
        }
        if (header[0] != pdu_p_data_tf || !split_pdvs(body, pdvs).empty()) return;
        for (const DcmPdv& pdv : pdvs) {
            if ((pdv.control & 0x01) == 0) continue;
            // Fragments may span PDUs; the cap bounds the whole command, not each fragment.
            if (command.size() + pdv.size > loopback_max_body) return;
            command.insert(command.end(), pdv.data, pdv.data + pdv.size);
            if ((pdv.control & 0x02) == 0) continue;
            DcmCommandFields fields;
            if (!parse_command(command.data(), command.size(), fields).empty() || !fields.has_command_field ||
                fields.command_field != command_c_echo_rq || !fields.has_message_id) {
                return;
            }
            // Answers on the context of the PDV that ended the command and repeats the request's
            // Message ID.
            const DcmBytes rsp = build_echo_rsp_pdata(pdv.context_id, fields.message_id, status_success);
            send_all(conn, rsp.data(), rsp.size());
            // Cleared so a further echo on the same association starts a fresh command.
            command.clear();
        }
    }
}

void echo_test_server(ScopedSocket listener) {
    // Only one connection is accepted: the listener closes right after accept, whether or not a
    // client came.
    ScopedSocket conn(accept_within(listener.handle, Deadline::after_ms(loopback_wait_ms)));
    listener.reset();
    if (!conn.valid()) return;
    set_no_delay(conn.handle);
    serve_echo_association(conn.handle, loopback_wait_ms);
}

DcmEchoLoopbackResult dicom_echo_loopback_test(const std::string& called_ae, const std::string& calling_ae,
                                               const std::function<bool()>& should_stop) {
    DcmEchoLoopbackResult result;
    SocketLayerScope layer;

    ScopedSocket listener(open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;  // the system picks a free port
    if (!listener.valid() || bind(listener.handle, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener.handle, 1) != 0) {
        return result;
    }
    set_no_delay(listener.handle);

    sockaddr_in bound{};
    socklen_t bound_len = sizeof bound;
    // Port 0 was requested, so the chosen port is read back from the bound socket.
    if (getsockname(listener.handle, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) return result;
    const int port = ntohs(bound.sin_port);

    std::thread worker;
    try {
        // The worker takes the listener; if the thread cannot start, the
        // moved-in socket is closed with the discarded arguments.
        worker = std::thread(echo_test_server, std::move(listener));
    } catch (const std::system_error&) {
        return result;
    }
    {
        // The braces make JoinOnExit join the worker as soon as dicom_echo returns, before bound
        // and port are set; client and server both wait loopback_wait_ms.
        JoinOnExit join{worker};
        result.echo = dicom_echo("127.0.0.1", port, called_ae, calling_ae, loopback_wait_ms, should_stop);
    }
    result.bound = true;
    result.port = port;
    return result;
}

}  // namespace quandor
