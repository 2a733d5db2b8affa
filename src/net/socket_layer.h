// The few socket calls the network verification needs, over Winsock on
// Windows and BSD sockets elsewhere. Everything above this header is
// platform-free: it sees a socket handle, a scoped owner that always closes
// it, and calls that wait no longer than a deadline.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>
#endif

namespace quandor {

#ifdef _WIN32
using socket_handle = SOCKET;
constexpr socket_handle invalid_socket_handle = INVALID_SOCKET;
#else
using socket_handle = int;
constexpr socket_handle invalid_socket_handle = -1;
#endif

// Socket-layer start-up and its matching clean-up (WSAStartup 2.2 and
// WSACleanup on Windows, nothing elsewhere). The platform counts them, so
// nested pairs are harmless.
void socket_layer_start();
void socket_layer_cleanup();

// One start-up and exactly one clean-up, on every path out of a scope.
struct SocketLayerScope {
    SocketLayerScope() { socket_layer_start(); }
    ~SocketLayerScope() { socket_layer_cleanup(); }
    SocketLayerScope(const SocketLayerScope&) = delete;
    SocketLayerScope& operator=(const SocketLayerScope&) = delete;
};

void close_socket(socket_handle s);

// Owns one socket and closes it when it goes out of scope, so no path can
// leak a descriptor. Movable, so a worker thread can take over ownership.
struct ScopedSocket {
    socket_handle handle = invalid_socket_handle;

    ScopedSocket() = default;
    explicit ScopedSocket(socket_handle s) : handle(s) {}
    ScopedSocket(ScopedSocket&& other) noexcept : handle(other.handle) { other.handle = invalid_socket_handle; }
    ScopedSocket& operator=(ScopedSocket&& other) noexcept {
        if (this != &other) {
            reset();
            handle = other.handle;
            other.handle = invalid_socket_handle;
        }
        return *this;
    }
    ScopedSocket(const ScopedSocket&) = delete;
    ScopedSocket& operator=(const ScopedSocket&) = delete;
    ~ScopedSocket() { reset(); }

    bool valid() const { return handle != invalid_socket_handle; }
    void reset() {
        if (valid()) close_socket(handle);
        handle = invalid_socket_handle;
    }
};

// A caller's way to end waits early (the R host checks for Ctrl-C through
// it). Waits that carry one are cut into slices of stop_check_slice_ms and
// ask between slices; once it said stop, every later wait ends at once.
struct StopCheck {
    std::function<bool()> should_stop;
    bool stopped = false;
    bool check() {
        if (!stopped && should_stop && should_stop()) stopped = true;
        return stopped;
    }
};

constexpr int stop_check_slice_ms = 100;

// A point in time after which a wait gives up; `unbounded` never expires.
struct Deadline {
    bool unbounded = true;
    std::chrono::steady_clock::time_point at{};
    StopCheck* stop = nullptr;  // not owned; null: never asked

    // timeout_ms <= 0 means no bound.
    static Deadline after_ms(int timeout_ms);
    // Milliseconds left (0 once expired), or -1 for no bound: the form poll takes.
    int remaining_ms() const;
    bool expired() const { return !unbounded && remaining_ms() == 0; }
    bool stopped() const { return stop != nullptr && stop->stopped; }
    // The same end point, but never more than `ms` from now.
    Deadline at_most_ms(int ms) const;
};

// Creates a socket with SIGPIPE suppressed where the platform has a socket
// option for it (macOS); invalid_socket_handle on failure.
socket_handle open_socket(int family, int type, int protocol);

// Disables Nagle's algorithm: every PDU here goes out in one or two small
// sends, which Nagle plus delayed acknowledgements would stall for ~40 ms.
void set_no_delay(socket_handle s);

// Socket-level receive and send timeouts; timeout_ms <= 0 means no limit.
void set_io_timeouts(socket_handle s, int timeout_ms);

// Connects, waiting no longer than the deadline. False on refusal, error or
// time-out. The socket is left blocking.
bool connect_within(socket_handle s, const sockaddr* addr, std::size_t addr_len, const Deadline& deadline);

// Waits until the socket is readable (or, for a listening socket, has a
// connection to accept). False when the deadline passed, the caller asked to
// stop or the wait failed.
bool wait_readable(socket_handle s, const Deadline& deadline);

// One receive of at most `len` bytes, waiting no longer than the deadline.
// Returns the byte count, 0 when the peer closed, or -1 on error, time-out
// or a stop (the deadline tells which).
long recv_within(socket_handle s, std::uint8_t* buf, std::size_t len, const Deadline& deadline);

// Accepts one connection, waiting no longer than the deadline; the new
// socket gets the same SIGPIPE protection as open_socket gives.
// invalid_socket_handle on time-out or failure.
socket_handle accept_within(socket_handle listener, const Deadline& deadline);

// Whether the last failed socket call failed because the peer reset or
// closed the connection (read right after the call).
bool last_error_was_reset();

// Sends all `len` bytes (repeating short sends); never raises SIGPIPE.
// False when the connection failed before everything went out.
bool send_all(socket_handle s, const std::uint8_t* buf, std::size_t len);

}  // namespace quandor
