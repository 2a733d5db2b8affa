#include "net/socket_layer.h"

#include <algorithm>
#include <climits>

#ifdef _WIN32
// winsock2.h / ws2tcpip.h come in through the header.
#else
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace quandor {

namespace {

#ifdef _WIN32
bool interrupted() { return false; }
bool connect_in_progress() {
    int e = WSAGetLastError();
    return e == WSAEWOULDBLOCK || e == WSAEINPROGRESS;
}
#else
bool interrupted() { return errno == EINTR; }
bool connect_in_progress() { return errno == EINPROGRESS || errno == EINTR; }
#endif

#ifndef _WIN32
#if defined(MSG_NOSIGNAL)
constexpr int send_flags = MSG_NOSIGNAL;  // Linux: a closed peer gives EPIPE, not SIGPIPE
#else
constexpr int send_flags = 0;  // macOS uses SO_NOSIGPIPE instead
#endif
#endif

void suppress_sigpipe(socket_handle s) {
#if defined(SO_NOSIGPIPE)
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#else
    (void)s;
#endif
}

void set_blocking(socket_handle s, bool blocking) {
#ifdef _WIN32
    u_long mode = blocking ? 0 : 1;
    ioctlsocket(s, FIONBIO, &mode);
#else
    int flags = fcntl(s, F_GETFL, 0);
    if (flags < 0) return;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    fcntl(s, F_SETFL, flags);
#endif
}

// One wait of at most `ms` milliseconds (-1: no bound). Returns >0 ready,
// 0 timed out, <0 failed; EINTR is reported as a time-out of this slice.
int wait_once(socket_handle s, bool for_write, int ms, bool* failed) {
#ifdef _WIN32
    fd_set rd, wr, ex;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    if (for_write) FD_SET(s, &wr); else FD_SET(s, &rd);
    FD_SET(s, &ex);
    timeval tv{};
    timeval* tvp = nullptr;
    if (ms >= 0) {
        tv.tv_sec = ms / 1000;
        tv.tv_usec = (ms % 1000) * 1000;
        tvp = &tv;
    }
    int rc = select(0, &rd, &wr, &ex, tvp);
    if (rc > 0 && failed) *failed = FD_ISSET(s, &ex) != 0;
    return rc;
#else
    pollfd p{};
    p.fd = s;
    p.events = for_write ? POLLOUT : POLLIN;
    int rc = poll(&p, 1, ms);
    if (rc < 0 && interrupted()) return 0;
    if (rc > 0 && failed) *failed = (p.revents & (POLLERR | POLLNVAL)) != 0;
    return rc;
#endif
}

// Waits for `s` to become readable (for_write false) or writable until the
// deadline, retrying after signals with the time that is left; with a stop
// check, in slices with the check between them. Returns >0 ready, 0 timed
// out or stopped, <0 failed. `failed` reports an error condition on the
// socket (Windows signals a failed connect only through the exception set).
int wait_socket(socket_handle s, bool for_write, const Deadline& deadline, bool* failed = nullptr) {
    // Asked before every wait as well: a peer that drips a byte at a time
    // never lets a slice run out.
    if (deadline.stop != nullptr && deadline.stop->check()) return 0;
    for (;;) {
        const int ms = deadline.remaining_ms();
        int slice = ms;
        if (deadline.stop != nullptr && (ms < 0 || ms > stop_check_slice_ms)) slice = stop_check_slice_ms;
        const int rc = wait_once(s, for_write, slice, failed);
        if (rc != 0) return rc;
        if (deadline.stop != nullptr && deadline.stop->check()) return 0;
        if (deadline.expired()) return 0;
    }
}

}  // namespace

void socket_layer_start() {
#ifdef _WIN32
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
}

void socket_layer_cleanup() {
#ifdef _WIN32
    WSACleanup();
#endif
}

void close_socket(socket_handle s) {
#ifdef _WIN32
    closesocket(s);
#else
    close(s);
#endif
}

Deadline Deadline::after_ms(int timeout_ms) {
    Deadline d;
    if (timeout_ms > 0) {
        d.unbounded = false;
        d.at = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return d;
}

Deadline Deadline::at_most_ms(int ms) const {
    Deadline d = *this;
    const auto cap = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (d.unbounded || cap < d.at) {
        d.unbounded = false;
        d.at = cap;
    }
    return d;
}

int Deadline::remaining_ms() const {
    if (unbounded) return -1;
    auto left = at - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    // Round up so that a wait never ends just short of the deadline.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

bool last_error_was_reset() {
#ifdef _WIN32
    const int e = WSAGetLastError();
    return e == WSAECONNRESET || e == WSAECONNABORTED;
#else
    return errno == ECONNRESET || errno == ECONNABORTED || errno == EPIPE;
#endif
}

socket_handle open_socket(int family, int type, int protocol) {
    socket_handle s = socket(family, type, protocol);
    if (s != invalid_socket_handle) suppress_sigpipe(s);
    return s;
}

socket_handle accept_within(socket_handle listener, const Deadline& deadline) {
    // A non-blocking accept: a connection that is reset between the wait and
    // the accept must not leave this thread blocked with no deadline.
    set_blocking(listener, false);
    socket_handle s = invalid_socket_handle;
    while (wait_readable(listener, deadline)) {
        s = accept(listener, nullptr, nullptr);
        if (s != invalid_socket_handle) break;
#ifdef _WIN32
        int e = WSAGetLastError();
        if (e != WSAEWOULDBLOCK && e != WSAECONNRESET) break;
#else
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) break;
#endif
    }
    set_blocking(listener, true);
    if (s != invalid_socket_handle) {
        set_blocking(s, true);  // BSD hands down the listener's O_NONBLOCK
        suppress_sigpipe(s);
    }
    return s;
}

void set_no_delay(socket_handle s) {
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

void set_io_timeouts(socket_handle s, int timeout_ms) {
    int ms = timeout_ms > 0 ? timeout_ms : 0;  // 0 is "no limit" on every platform
#ifdef _WIN32
    DWORD v = static_cast<DWORD>(ms);
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&v), sizeof v);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&v), sizeof v);
#else
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
#endif
}

bool connect_within(socket_handle s, const sockaddr* addr, std::size_t addr_len, const Deadline& deadline) {
    set_blocking(s, false);
    bool ok = false;
    int rc = connect(s, addr, static_cast<socklen_t>(addr_len));
    if (rc == 0) {
        ok = true;
    } else if (connect_in_progress()) {
        bool failed = false;
        if (wait_socket(s, true, deadline, &failed) > 0 && !failed) {
            int err = 0;
            socklen_t len = sizeof err;
            ok = getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 && err == 0;
        }
    }
    set_blocking(s, true);
    return ok;
}

bool wait_readable(socket_handle s, const Deadline& deadline) {
    return wait_socket(s, false, deadline) > 0;
}

long recv_within(socket_handle s, std::uint8_t* buf, std::size_t len, const Deadline& deadline) {
    if (len == 0) return 0;
    len = std::min<std::size_t>(len, INT_MAX);
    for (;;) {
        if (!wait_readable(s, deadline)) return -1;
#ifdef _WIN32
        int n = recv(s, reinterpret_cast<char*>(buf), static_cast<int>(len), 0);
#else
        ssize_t n = recv(s, buf, len, 0);
        if (n < 0 && interrupted()) continue;
#endif
        return n < 0 ? -1 : static_cast<long>(n);
    }
}

bool send_all(socket_handle s, const std::uint8_t* buf, std::size_t len) {
    while (len > 0) {
        int chunk = static_cast<int>(std::min<std::size_t>(len, INT_MAX));
#ifdef _WIN32
        int n = send(s, reinterpret_cast<const char*>(buf), chunk, 0);
#else
        ssize_t n = send(s, buf, static_cast<std::size_t>(chunk), send_flags);
        if (n < 0 && interrupted()) continue;
#endif
        if (n <= 0) return false;
        buf += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace quandor
