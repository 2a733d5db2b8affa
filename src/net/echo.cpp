#include "net/echo.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "net/pdu.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

namespace quandor {

namespace {

DcmEchoResult outcome(bool success, const char* status, std::string message) {
    DcmEchoResult r;
    r.success = success;
    r.status = status;
    r.message = std::move(message);
    return r;
}

struct AddrInfoFree {
    void operator()(addrinfo* p) const {
        if (p) freeaddrinfo(p);
    }
};

// Everything between resolution and the closed socket; the caller times it.
DcmEchoResult echo_exchange(const std::string& host, int port, const std::string& called_ae,
                            const std::string& calling_ae, int timeout_ms) {
    const std::string port_text = std::to_string(port);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* raw_list = nullptr;
    int rc = getaddrinfo(host.c_str(), port_text.c_str(), &hints, &raw_list);
    std::unique_ptr<addrinfo, AddrInfoFree> list(raw_list);
    if (rc != 0 || !list) return outcome(false, "DNS_RESOLUTION_FAILED", "Could not resolve host: " + host);

    bool socket_created = false;
    ScopedSocket sock = connect_any_address(list.get(), timeout_ms, socket_created);
    list.reset();
    if (!sock.valid()) {
        if (!socket_created) return outcome(false, "SOCKET_ERROR", "Failed to create TCP socket");
        return outcome(false, "CONNECTION_REFUSED", "Could not connect to " + host + ":" + port_text);
    }

    // A failed send shows up as a missing answer below.
    DcmBytes rq = build_associate_rq(called_ae, calling_ae, verification_sop_class_uid);
    send_all(sock.handle, rq.data(), rq.size());

    DcmPduHeader header;
    std::size_t got = read_pdu_header(sock.handle, header, timeout_ms);
    if (got != pdu_header_size || header[0] != pdu_associate_ac) {
        std::string type_text = got == 0 ? "-1" : std::to_string(header[0]);
        return outcome(false, "ASSOCIATION_REJECTED",
                       "PACS peer did not accept association (PDU type: " + type_text + ")");
    }
    read_pdu_body(sock.handle, header, timeout_ms);  // the A-ASSOCIATE-AC is not examined

    DcmBytes pdata = build_echo_pdata();
    send_all(sock.handle, pdata.data(), pdata.size());
    bool answered = read_pdu_header(sock.handle, header, timeout_ms) == pdu_header_size &&
                    header[0] == pdu_p_data_tf;
    if (answered) read_pdu_body(sock.handle, header, timeout_ms);

    // Release politely; the A-RELEASE-RP is neither required nor examined.
    send_all(sock.handle, release_rq_pdu.data(), release_rq_pdu.size());
    std::uint8_t reply[10];
    recv_within(sock.handle, reply, sizeof reply, Deadline::after_ms(timeout_ms));
    sock.reset();

    if (answered) return outcome(true, "SUCCESS", "C-ECHO succeeded");
    return outcome(false, "ECHO_FAILED", "Failed receiving C-ECHO-RSP");
}

// Joins a worker on every way out of a scope, so no thread outlives the call.
struct JoinOnExit {
    std::thread& worker;
    ~JoinOnExit() {
        if (worker.joinable()) worker.join();
    }
};

}  // namespace

ScopedSocket connect_any_address(const addrinfo* list, int timeout_ms, bool& socket_created) {
    socket_created = false;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        ScopedSocket s(open_socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
        if (!s.valid()) continue;
        socket_created = true;
        set_io_timeouts(s.handle, timeout_ms);
        set_no_delay(s.handle);
        if (connect_within(s.handle, ai->ai_addr, ai->ai_addrlen, Deadline::after_ms(timeout_ms))) return s;
    }
    return ScopedSocket();
}

DcmEchoResult dicom_echo(const std::string& host, int port, const std::string& called_ae,
                         const std::string& calling_ae, int timeout_ms) {
    const auto t0 = std::chrono::steady_clock::now();
    DcmEchoResult r;
    {
        SocketLayerScope layer;
        r = echo_exchange(host, port, called_ae, calling_ae, timeout_ms);
    }
    const auto t1 = std::chrono::steady_clock::now();
    if (r.status == "SUCCESS" || r.status == "ECHO_FAILED") {
        r.has_elapsed = true;
        r.elapsed_ms =
            static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / 1e6;
    }
    return r;
}

void echo_test_server(ScopedSocket listener) {
    ScopedSocket conn(accept_within(listener.handle, Deadline::after_ms(loopback_wait_ms)));
    if (!conn.valid()) return;
    set_no_delay(conn.handle);

    DcmPduHeader header;
    if (read_pdu_header(conn.handle, header, loopback_wait_ms) != pdu_header_size ||
        header[0] != pdu_associate_rq) {
        return;
    }
    DcmBytes body;
    if (read_pdu_body(conn.handle, header, loopback_wait_ms, &body, loopback_max_body) != DcmBodyRead::complete) {
        return;  // too long to echo, or the client is gone
    }
    // The A-ASSOCIATE-AC is the request itself with the type changed.
    DcmPduHeader ac = header;
    ac[0] = pdu_associate_ac;
    send_all(conn.handle, ac.data(), ac.size());
    send_all(conn.handle, body.data(), body.size());

    if (read_pdu_header(conn.handle, header, loopback_wait_ms) == pdu_header_size && header[0] == pdu_p_data_tf) {
        body.clear();
        if (read_pdu_body(conn.handle, header, loopback_wait_ms, &body, loopback_max_body) != DcmBodyRead::complete) {
            return;
        }
        send_all(conn.handle, header.data(), header.size());
        send_all(conn.handle, body.data(), body.size());
    }

    std::uint8_t release[10];
    recv_within(conn.handle, release, sizeof release, Deadline::after_ms(loopback_wait_ms));
    send_all(conn.handle, release_rp_pdu.data(), release_rp_pdu.size());
    conn.reset();
    listener.reset();
}

DcmEchoLoopbackResult dicom_echo_loopback_test(const std::string& called_ae, const std::string& calling_ae) {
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
        JoinOnExit join{worker};
        result.echo = dicom_echo("127.0.0.1", port, called_ae, calling_ae, loopback_wait_ms);
    }
    result.bound = true;
    result.port = port;
    return result;
}

}  // namespace quandor
