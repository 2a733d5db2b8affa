// libFuzzer target: the PDU reader and the C-ECHO client against a peer that
// sends arbitrary bytes, and the loopback server against an arbitrary client.
// The peer's bytes are written into one end of a socket pair and that end is
// shut for writing, so every read ends at the data or at end-of-stream and no
// run waits for a timeout.
//
// Input: byte 0 bit 0 picks the side under test (0: client, 1: server); the
// rest is what the other side sends.
//   clang++-14 -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc \
//     tests/cpp/fuzz_echo.cpp src/net/*.cpp -o /tmp/fuzz_echo
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/echo.h"
#include "net/pdu.h"
#include "net/socket_layer.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// What fits in the socket buffers without a reader; longer inputs are cut.
constexpr std::size_t max_peer_bytes = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quandor;
    if (size < 1) return 0;
    const bool server_side = (data[0] & 1) != 0;
    const std::uint8_t* peer_bytes = data + 1;
    std::size_t peer_size = size - 1;
    if (peer_size > max_peer_bytes) peer_size = max_peer_bytes;

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    ScopedSocket tested(fds[0]);
    ScopedSocket peer(fds[1]);
    const int buffer = 4 * static_cast<int>(max_peer_bytes);
    setsockopt(peer.handle, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(tested.handle, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    setsockopt(tested.handle, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    fcntl(peer.handle, F_SETFL, fcntl(peer.handle, F_GETFL, 0) | O_NONBLOCK);
    std::size_t sent = 0;
    while (sent < peer_size) {
        const ssize_t n = send(peer.handle, peer_bytes + sent, peer_size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // buffer full: the rest is cut
        sent += static_cast<std::size_t>(n);
    }
    shutdown(peer.handle, SHUT_WR);

    if (server_side) {
        serve_echo_association(tested.handle, 1000);
        return 0;
    }

    // A stop check that never stops still runs on every wait.
    int asked = 0;
    StopCheck stop{[&asked] {
        ++asked;
        return false;
    }};
    Deadline deadline = Deadline::after_ms(1000);
    deadline.stop = &stop;
    const DcmEchoResult r = echo_on_socket(tested.handle, "ANY-SCP", "QUANDOR", deadline, 1000);
    check(!r.interrupted);
    check(asked > 0);
    check(!r.message.empty());
    check(r.status == "SUCCESS" || r.status == "ECHO_FAILED" || r.status == "ASSOCIATION_REJECTED");
    check(r.success == (r.status == "SUCCESS"));
    // Success needs at least an A-ASSOCIATE-AC's fixed part and a P-DATA-TF
    // carrying a command: never fewer bytes than that.
    if (r.success) check(sent >= 6 + 68 + 6 + 6 + 8 && peer_bytes[0] == pdu_associate_ac);
    if (!r.reject.empty()) check(r.status == "ASSOCIATION_REJECTED" && peer_bytes[0] == pdu_associate_rj);
    return 0;
}
