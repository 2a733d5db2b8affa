// Network verification: the PDUs byte for byte, the C-ECHO client against
// scripted fake peers running in a thread of the test, and the loopback
// test server against scripted clients. Everything stays on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/echo.h"
#include "net/pdu.h"
#include "net/socket_layer.h"
#include "dicom_bytes.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

using namespace quandor;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Milliseconds elapsed on the steady clock since t0, as a fraction, so the timing checks can
// compare against limits like 250.0 without rounding.
double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Builds bytes from hex text and skips every character that is not a hex digit, so spaces may
// separate bytes freely. Digits pair up in order: "0a 1B" gives {0x0A, 0x1B}. A last unpaired
// digit is dropped, so "ABC" gives only {0xAB}.
Bytes hex(const char* text) {
    Bytes out;
    unsigned v = 0;
    int digits = 0;
    for (const char* p = text; *p; ++p) {
        char c = *p;
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
        if (d < 0) continue;
        v = v * 16 + static_cast<unsigned>(d);
        if (++digits == 2) {
            out.push_back(static_cast<std::uint8_t>(v));
            v = 0;
            digits = 0;
        }
    }
    return out;
}

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

using test_bytes::concat;

// A TCP listener on 127.0.0.1 with a system-chosen port.
ScopedSocket loopback_listener(int& port, int backlog = 4) {
    // With the port left at zero, bind lets the system pick a free port. getsockname then reads it
    // back, so tests never hard-code a port.
    ScopedSocket s(open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!s.valid() || bind(s.handle, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(s.handle, backlog) != 0) {
        // Reports a failure but still returns, with an invalid socket and port unchanged. Callers
        // either assert on what they get next or see their connect fail.
        ADD_FAILURE() << "cannot listen on 127.0.0.1";
        return ScopedSocket();
    }
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    // The chosen port only exists after bind, so it is read from the bound address, not from addr.
    getsockname(s.handle, reinterpret_cast<sockaddr*>(&bound), &len);
    port = ntohs(bound.sin_port);
    return s;
}

// A port on 127.0.0.1 where nothing listens: bound once, then released.
int closed_port() {
    // The listener exists only inside this function. The returned port had a listener moments ago,
    // and the scoped socket is given up on return.
    int port = 0;
    ScopedSocket s = loopback_listener(port);
    return port;
}

// Connects within timeout_ms and returns an invalid socket on any failure, so callers test valid()
// rather than catch. No-delay is set only on success, keeping small test PDUs from being held
// back.
ScopedSocket connect_loopback(int port, int timeout_ms = 2000) {
    ScopedSocket s(open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (!s.valid() || !connect_within(s.handle, reinterpret_cast<sockaddr*>(&addr), sizeof addr,
                                      Deadline::after_ms(timeout_ms))) {
        return ScopedSocket();
    }
    set_no_delay(s.handle);
    return s;
}

// Receives exactly n bytes (fewer if the other side closed or 2 s passed).
Bytes recv_n(socket_handle s, std::size_t n, int timeout_ms = 2000) {
    // out is sized to n up front and shrunk to what arrived. A shorter result means a close, an
    // error or the shared deadline. One deadline covers all the pieces, not each recv.
    Bytes out(n);
    std::size_t got = 0;
    Deadline d = Deadline::after_ms(timeout_ms);
    while (got < n) {
        long r = recv_within(s, out.data() + got, n - got, d);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}

// One whole PDU (header and the body it announces) as raw bytes.
Bytes recv_pdu(socket_handle s) {
    // The 6-byte PDU header is the type byte, a reserved byte and a big-endian 32-bit body length.
    // A short header is returned as is, so callers see the partial bytes.
    Bytes head = recv_n(s, 6);
    if (head.size() != 6) return head;
    // Bytes 2 to 5 are assembled most significant first. For "04 00 00 00 00 05" this gives 5.
    std::uint32_t len = (std::uint32_t(head[2]) << 24) | (std::uint32_t(head[3]) << 16) | (std::uint32_t(head[4]) << 8) | head[5];
    Bytes body = recv_n(s, len);
    return concat({head, body});
}

void send_bytes(socket_handle s, const Bytes& b) { send_all(s, b.data(), b.size()); }

// Waits until the client has closed its end (or 5 s passed).
void drain_until_closed(socket_handle s) {
    std::uint8_t buf[256];
    Deadline d = Deadline::after_ms(5000);
    // Reads and throws away data until recv_within returns 0 or less: the other side closed, an
    // error, or the 5 s deadline.
    while (recv_within(s, buf, sizeof buf, d) > 0) {
    }
}

// A scripted DICOM peer: accepts one connection in a thread of the test and
// runs `script` on it; keeps every PDU the script stores in `seen`.
struct FakePeer {
    using Script = std::function<void(socket_handle, std::vector<Bytes>&)>;
    // The scripted peer's state. The listener is made before the thread starts, so port is valid
    // as soon as the constructor returns and the client can connect at once.
    ScopedSocket listener;
    int port = 0;
    std::vector<Bytes> seen;
    std::thread thread;

    explicit FakePeer(Script script) {
        listener = loopback_listener(port);
        // The thread captures this, so the FakePeer must outlive it. The destructor and echo()
        // both join before the object goes away. Script and seen run only on this thread until the
        // join.
        thread = std::thread([this, script] {
            // If no client connects within 5 s, the script never runs and the thread just ends. A
            // test whose client failed early therefore still joins.
            ScopedSocket conn(accept_within(listener.handle, Deadline::after_ms(5000)));
            if (conn.valid()) script(conn.handle, seen);
        });
    }
    ~FakePeer() {
        // Joins only if echo() has not already done so. A thread may be joined only once.
        if (thread.joinable()) thread.join();
    }
    // Runs the echo client against this peer and waits for the script to end.
    DcmEchoResult echo(int timeout_ms = 2000) {
        // The client is always given called title ANY-SCP and calling title QUANDOR.
        // associate_ac's defaults match these, so scripted answers agree with the request.
        DcmEchoResult r = dicom_echo("127.0.0.1", port, "ANY-SCP", "QUANDOR", timeout_ms);
        // Joining here makes seen safe to read after echo() returns, because the script thread has
        // finished writing it.
        thread.join();
        return r;
    }
};

// Little endian: low byte first, so 0x8030 becomes {0x30, 0x80}. This is the byte order of the
// implicit VR command elements below.
Bytes le16_bytes(std::uint16_t v) { return Bytes{static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>(v >> 8)}; }

Bytes be32_bytes(std::uint32_t v) {
    Bytes out;
    append_u32_be(out, v);
    return out;
}

// The A-ASSOCIATE-AC a real acceptor sends back for the client's request:
// same AE titles, context `context_id` answered with `result` (0: accepted)
// and Implicit VR Little Endian.
Bytes associate_ac(std::uint8_t context_id = 1, std::uint8_t result = 0, const std::string& called = "ANY-SCP",
                   const std::string& calling = "QUANDOR") {
    // Pads with 16 spaces, then cuts to 16. Short titles end in spaces, longer ones are truncated,
    // and "" becomes 16 spaces.
    auto title = [](std::string t) { return text_bytes((t + std::string(16, ' ')).substr(0, 16)); };
    // Each item is a type byte, a reserved byte and a 2-byte big-endian length. The application
    // context item's length 0x15 = 21 is the length of its UID text. The presentation context
    // item's length 0x19 = 25 covers its 4 fixed bytes plus the transfer syntax sub-item: 4 header
    // bytes and 17 characters. Its third fixed byte is the result.
    Bytes body = concat({hex("00 01 00 00"), title(called), title(calling), Bytes(32, 0),
                         hex("10 00 00 15"), text_bytes("1.2.840.10008.3.1.1.1"),
                         hex("21 00 00 19"), Bytes{context_id, 0x00, result, 0x00}, hex("40 00 00 11"),
                         text_bytes("1.2.840.10008.1.2"), hex("50 00 00 08 51 00 00 04 00 00 40 00")});
    // The PDU header is type 0x02, a reserved byte and the big-endian body length, computed from
    // body so it follows the title and context arguments.
    return concat({hex("02 00"), be32_bytes(static_cast<std::uint32_t>(body.size())), body});
}

// Implicit VR little endian command elements, a command set with its group
// length, PDVs and a P-DATA-TF around them, written here independently of
// the library's builders.
Bytes cmd_us(std::uint16_t element, std::uint16_t value) {
    // An implicit VR element is tag group 0000, the element number little endian, a 4-byte
    // little-endian length of 2, and then the 2-byte value. That makes 10 bytes per element.
    return concat({hex("00 00"), le16_bytes(element), hex("02 00 00 00"), le16_bytes(value)});
}
Bytes command_set(std::initializer_list<Bytes> elements) {
    // Only the low byte of the group length is filled in. Every command set built here must stay
    // under 256 bytes or the length would be wrong.
    Bytes body = concat(elements);
    Bytes length = {static_cast<std::uint8_t>(body.size()), 0, 0, 0};
    // The group length element (0000,0000) comes first with value length 4, followed by the body
    // size. For example, five 10-byte elements give 0x32.
    return concat({hex("00 00 00 00 04 00 00 00"), length, body});
}
Bytes pdv(std::uint8_t context_id, std::uint8_t control, const Bytes& data) {
    // The PDV length counts the context ID and control header bytes as well as the data, hence
    // data.size() + 2. A 66-byte command set gives 68.
    return concat({be32_bytes(static_cast<std::uint32_t>(data.size() + 2)), Bytes{context_id, control}, data});
}
Bytes pdata(std::initializer_list<Bytes> pdvs) {
    Bytes body = concat(pdvs);
    // Type 0x04 with the big-endian total of all PDVs, each PDV already carrying its own 4-byte
    // length.
    return concat({hex("04 00"), be32_bytes(static_cast<std::uint32_t>(body.size())), body});
}

// The C-ECHO-RSP command set: SOP class, Command Field, Message ID Being
// Responded To, no data set, Status.
Bytes echo_rsp_command(std::uint16_t status, std::uint16_t responded_to = 1) {
    // The first element is pre-encoded with its own tag, length and padded value. The rest use
    // cmd_us, so the group length computed by command_set covers them all.
    return command_set({hex("00 00 02 00 12 00 00 00 31 2E 32 2E 38 34 30 2E 31 30 30 30 38 2E 31 2E 31 00"),
                        cmd_us(0x0100, 0x8030), cmd_us(0x0120, responded_to), cmd_us(0x0800, 0x0101),
                        cmd_us(0x0900, status)});
}
// One PDV on context 1 with control 0x03, meaning a command fragment that is also the last one.
// That is the simplest complete response.
Bytes echo_rsp(std::uint16_t status) { return pdata({pdv(1, 0x03, echo_rsp_command(status))}); }

// A peer that accepts with `ac`, answers the P-DATA-TF with `answer` and
// then releases politely.
FakePeer::Script answering_peer(Bytes ac, Bytes answer) {
    // Strict order: read the request, send AC, read the P-DATA-TF, send the answer, read the
    // release request, send the release reply. seen ends with those three client PDUs if the
    // client follows the protocol.
    return [ac, answer](socket_handle s, std::vector<Bytes>& seen) {
        seen.push_back(recv_pdu(s));
        send_bytes(s, ac);
        seen.push_back(recv_pdu(s));
        send_bytes(s, answer);
        seen.push_back(recv_pdu(s));
        send_all(s, release_rp_pdu.data(), release_rp_pdu.size());
        // Waits for the client to close first, so the client sees the release reply rather than a
        // reset.
        drain_until_closed(s);
    };
}

// echo_test_server on its own thread, joined on every way out of a test.
struct ServerThread {
    std::thread thread;
    // The server takes the listener by move and owns it for its whole run.
    explicit ServerThread(ScopedSocket listener) : thread(echo_test_server, std::move(listener)) {}
    // Joining in the destructor means a failed ASSERT, which returns from the test body, still
    // waits for the server thread. An unjoined std::thread would terminate the process.
    ~ServerThread() { join(); }
    void join() {
        if (thread.joinable()) thread.join();
    }
};

// Copies of the library's release PDUs as vectors, so they compare directly with received bytes
// and hex() results.
const Bytes kReleaseRp(release_rp_pdu.begin(), release_rp_pdu.end());
const Bytes kReleaseRq(release_rq_pdu.begin(), release_rq_pdu.end());

}  // namespace

// ---------------------------------------------------------------- PDUs

TEST(NetPdu, AppendU32WritesBothByteOrders) {
    // be receives two values back to back, which checks that append_u32_be appends to existing
    // bytes rather than overwriting them.
    Bytes be, le;
    append_u32_be(be, 0x01020304u);
    append_u32_le(le, 0x01020304u);
    append_u32_be(be, 0xFFFFFFFEu);
    EXPECT_EQ(be, hex("01 02 03 04 FF FF FF FE"));
    EXPECT_EQ(le, hex("04 03 02 01"));
}

TEST(NetPdu, EchoPdataIsTheFixedEightyBytes) {
    // The header's body length 0x4A = 74 plus the 6 header bytes gives the 80 checked below. The
    // PDV length 0x46 = 70 is 74 minus its own 4 length bytes.
    Bytes expected = hex(
        "04 00 00 00 00 4A 00 00 00 46 01 03 00 00 00 00"
        "04 00 00 00 38 00 00 00 00 00 02 00 12 00 00 00"
        "31 2E 32 2E 38 34 30 2E 31 30 30 30 38 2E 31 2E"
        "31 00 00 00 00 01 02 00 00 00 30 00 00 00 10 01"
        "02 00 00 00 01 00 00 00 00 08 02 00 00 00 01 01");
    ASSERT_EQ(expected.size(), 80u);
    EXPECT_EQ(build_echo_pdata(), expected);
}

TEST(NetPdu, AssociateRqForVerificationIsByteExact) {
    // 161 bytes: 6 header + 68 fixed fields + 25 application context + 50 presentation context (4
    // + 46) + 12 user information. The PDU length 0x9B = 155 is 161 minus the header.
    Bytes expected = concat({hex("01 00 00 00 00 9B 00 01 00 00"), text_bytes("ANY-SCP         "),
                             text_bytes("QUANDOR         "), Bytes(32, 0x00), hex("10 00 00 15"),
                             text_bytes("1.2.840.10008.3.1.1.1"), hex("20 00 00 2E 01 00 00 00 30 00 00 11"),
                             text_bytes("1.2.840.10008.1.1"), hex("40 00 00 11"), text_bytes("1.2.840.10008.1.2"),
                             hex("50 00 00 08 51 00 00 04 00 00 40 00")});
    ASSERT_EQ(expected.size(), 161u);
    EXPECT_EQ(build_associate_rq("ANY-SCP", "QUANDOR", verification_sop_class_uid), expected);
}

TEST(NetPdu, AssociateRqLengthsFollowTheAbstractSyntax) {
    // A longer UID moves every later item; the PDU and item lengths must follow.
    const std::string uid = "1.2.840.10008.5.1.4.1.1.7";  // 25 bytes
    // The UID has 8 more bytes than the 17-byte Verification UID, so everything after it shifts by
    // 8.
    Bytes pdu = build_associate_rq("A", "B", uid);
    ASSERT_EQ(pdu.size(), 161u + 8u);
    // 169 - 6 = 163 = 0xA3.
    EXPECT_EQ(Bytes(pdu.begin() + 2, pdu.begin() + 6), hex("00 00 00 A3"));
    // The presentation context item starts at 6 + 68 + 25 = 99. Its length grows from 0x2E = 46 to
    // 0x36 = 54.
    EXPECT_EQ(Bytes(pdu.begin() + 99, pdu.begin() + 103), hex("20 00 00 36"));
    // 99 + 4 item header bytes + 4 fixed bytes = 107, where the abstract syntax sub-item begins
    // with length 0x19 = 25.
    EXPECT_EQ(Bytes(pdu.begin() + 107, pdu.begin() + 111), hex("30 00 00 19"));
    EXPECT_EQ(Bytes(pdu.begin() + 111, pdu.begin() + 136), text_bytes(uid));
    // 111 + 25 = 136 is where the transfer syntax sub-item (type 0x40) must now start.
    EXPECT_EQ(pdu[136], 0x40);
}

TEST(NetPdu, AeTitlesAreCutOrPaddedToSixteenBytesUnchanged) {
    struct Case {
        std::string given;
        std::string sent;
    } cases[] = {
        {"", std::string(16, ' ')},
        {"ECHO-SCP", "ECHO-SCP        "},
        {"EXACTLY16CHARSXX", "EXACTLY16CHARSXX"},
        {"TWENTY-CHARACTERS-AE", "TWENTY-CHARACTER"},
        {"lower case", "lower case      "},    // no upper-casing
        {"caf\xc3\xa9\\x", "caf\xc3\xa9\\x         "},  // bytes as given, no repertoire check
    };
    for (const Case& c : cases) {
        // The calling title is derived from the called one, so the long case checks truncation of
        // both fields in the same PDU.
        Bytes pdu = build_associate_rq(c.given, "CALLING-" + c.given, verification_sop_class_uid);
        ASSERT_EQ(pdu.size(), 161u) << c.given;
        // The called title sits right after the 6-byte header, the 2-byte protocol version and 2
        // reserved bytes, at offset 10. The calling title follows at 26.
        EXPECT_EQ(std::string(pdu.begin() + 10, pdu.begin() + 26), c.sent) << c.given;
        std::string calling = ("CALLING-" + c.given + std::string(16, ' ')).substr(0, 16);
        EXPECT_EQ(std::string(pdu.begin() + 26, pdu.begin() + 42), calling) << c.given;
    }
}

TEST(NetPdu, ReleasePdusAreTheTenByteConstants) {
    // 6 header bytes plus a 4-byte body of zeros; only the type byte differs, 05 for the request
    // and 06 for the reply.
    EXPECT_EQ(kReleaseRq, hex("05 00 00 00 00 04 00 00 00 00"));
    EXPECT_EQ(kReleaseRp, hex("06 00 00 00 00 04 00 00 00 00"));
}

// ---------------------------------------------------------------- receiving

TEST(NetReceive, HeaderAndBodyArriveAcrossSplitSegments) {
    // TCP keeps no message boundaries: a header in two pieces and a body in
    // three are still one PDU.
    FakePeer peer([](socket_handle s, std::vector<Bytes>&) {
        // An 11-byte P-DATA-TF whose header announces a body of 5 bytes.
        const Bytes pdu = hex("04 00 00 00 00 05 AA BB CC DD EE");
        // The header is cut at 3, so read_pdu_header must loop. The body arrives in pieces of 2, 1
        // and 2.
        const std::pair<int, int> cuts[] = {{0, 3}, {3, 6}, {6, 8}, {8, 9}, {9, 11}};
        for (const auto& cut : cuts) {
            send_bytes(s, Bytes(pdu.begin() + cut.first, pdu.begin() + cut.second));
            // The pause makes it likely that each piece arrives as its own segment, instead of
            // being merged by the sender.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        drain_until_closed(s);
    });
    ScopedSocket c = connect_loopback(peer.port);
    ASSERT_TRUE(c.valid());
    DcmPduHeader h;
    // Returns the number of header bytes read, which is 6 only when the header is whole.
    ASSERT_EQ(read_pdu_header(c.handle, h, 2000), 6u);
    EXPECT_EQ(h[0], 0x04);
    EXPECT_EQ(pdu_body_length(h), 5u);
    Bytes body;
    // The last argument caps how much body may be kept. 100 is above 5, so the body is collected
    // and returned as complete.
    EXPECT_EQ(read_pdu_body(c.handle, h, 2000, &body, 100), DcmBodyRead::complete);
    EXPECT_EQ(body, hex("AA BB CC DD EE"));
    // Closes the client end so the peer's drain returns and its thread can be joined by ~FakePeer.
    c.reset();
}

TEST(NetReceive, AnnouncedLengthsAreNeverTrustedForMemory) {
    // The peer announces ~4 GiB and sends 5 bytes, then closes.
    FakePeer peer([](socket_handle s, std::vector<Bytes>&) {
        // Type 0x02 with length 0xFFFFFFF0, then only five body bytes before the script returns
        // and the connection is closed.
        send_bytes(s, hex("02 00 FF FF FF F0 01 02 03 04 05"));
    });
    ScopedSocket c = connect_loopback(peer.port);
    ASSERT_TRUE(c.valid());
    DcmPduHeader h;
    ASSERT_EQ(read_pdu_header(c.handle, h, 2000), 6u);
    EXPECT_EQ(pdu_body_length(h), 0xFFFFFFF0u);

    Bytes kept = {0x99};
    // The announced length exceeds the 65536 cap, so too_long comes back before any body byte is
    // read. kept's existing 0x99 byte stays alone.
    EXPECT_EQ(read_pdu_body(c.handle, h, 2000, &kept, 65536), DcmBodyRead::too_long);
    EXPECT_EQ(kept, Bytes{0x99});  // nothing read, nothing appended
    // Discarding reads what is there through a fixed buffer and stops at the close.
    EXPECT_EQ(read_pdu_body(c.handle, h, 2000), DcmBodyRead::short_read);
    c.reset();
}

TEST(NetReceive, KeptBodyGrowsOnlyWithWhatArrives) {
    FakePeer peer([](socket_handle s, std::vector<Bytes>&) {
        // 0xF000 = 61440 is under the 65536 cap, so the body is kept, but only 3 bytes follow.
        send_bytes(s, hex("04 00 00 00 F0 00 01 02 03"));  // announces 61440, sends 3
    });
    ScopedSocket c = connect_loopback(peer.port);
    ASSERT_TRUE(c.valid());
    DcmPduHeader h;
    ASSERT_EQ(read_pdu_header(c.handle, h, 2000), 6u);
    Bytes kept;
    EXPECT_EQ(read_pdu_body(c.handle, h, 2000, &kept, 65536), DcmBodyRead::short_read);
    EXPECT_EQ(kept, hex("01 02 03"));
    // A small capacity shows the buffer was not reserved to the announced 61440 bytes, but grew
    // with what was received.
    EXPECT_LE(kept.capacity(), 2048u);
    c.reset();
}

// ---------------------------------------------------------------- echo client

TEST(NetEcho, SuccessfulExchangeSendsExactlyTheBuiltPdus) {
    // The peer answers like a real acceptor, with the two header bytes of the
    // AC split over two segments, and keeps what the client sent.
    FakePeer peer([](socket_handle s, std::vector<Bytes>& seen) {
        seen.push_back(recv_pdu(s));
        // The AC is sent in two pieces, cut after its third byte inside the header, with a 30 ms
        // pause so the client must reassemble the header.
        Bytes ac = associate_ac();
        send_bytes(s, Bytes(ac.begin(), ac.begin() + 3));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        send_bytes(s, Bytes(ac.begin() + 3, ac.end()));
        seen.push_back(recv_pdu(s));
        send_bytes(s, echo_rsp(0x0000));
        seen.push_back(recv_pdu(s));
        send_bytes(s, kReleaseRp);
        drain_until_closed(s);
    });
    DcmEchoResult r = peer.echo();
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.status, "SUCCESS");
    EXPECT_EQ(r.message, "C-ECHO succeeded");
    EXPECT_TRUE(r.has_elapsed);
    // Greater than zero, not a fixed value: a loopback exchange can take under a millisecond, but
    // must still be measured.
    EXPECT_GT(r.elapsed_ms, 0.0);
    EXPECT_EQ(r.reject, "");
    ASSERT_EQ(peer.seen.size(), 3u);
    // The client must send exactly the library's own builders' output, in this order: association
    // request, echo P-DATA, release request.
    EXPECT_EQ(peer.seen[0], build_associate_rq("ANY-SCP", "QUANDOR", verification_sop_class_uid));
    EXPECT_EQ(peer.seen[1], build_echo_pdata());
    EXPECT_EQ(peer.seen[2], kReleaseRq);
}

TEST(NetEcho, OnlyAWellFormedSuccessfulEchoResponseIsSuccess) {
    const Bytes rsp = echo_rsp_command(0x0000);
    // Cuts the response command set after 20 bytes, so one command arrives as two fragments across
    // two PDUs.
    const Bytes first(rsp.begin(), rsp.begin() + 20), rest(rsp.begin() + 20, rsp.end());
    struct Case {
        const char* what;
        Bytes answer;
        const char* problem;  // nullptr: success
    } cases[] = {
        {"status 0000", echo_rsp(0x0000), nullptr},
        {"command in two fragments over two PDUs, a data PDV between",
         concat({pdata({pdv(1, 0x01, first), pdv(1, 0x02, hex("AA"))}), pdata({pdv(1, 0x03, rest)})}), nullptr},
        {"failure status", echo_rsp(0x0122), "C-ECHO-RSP status 0x0122 (SOP class not supported)"},
        {"unknown status", echo_rsp(0xC001), "C-ECHO-RSP status 0xC001"},
        {"the request sent back", build_echo_pdata(), "the answer is not a C-ECHO-RSP (Command Field 0x0030)"},
        {"no status", pdata({pdv(1, 0x03, command_set({cmd_us(0x0100, 0x8030), cmd_us(0x0120, 1)}))}),
         "the C-ECHO-RSP has no Status (0000,0900)"},
        {"no command field", pdata({pdv(1, 0x03, command_set({cmd_us(0x0900, 0)}))}),
         "the answer is not a C-ECHO-RSP (no Command Field)"},
        {"answers another message", pdata({pdv(1, 0x03, echo_rsp_command(0, 7))}), "the C-ECHO-RSP answers message 7, not 1"},
        {"status of length 4", pdata({pdv(1, 0x03, command_set({cmd_us(0x0100, 0x8030), hex("00 00 00 09 04 00 00 00 00 00 00 00")}))}),
         "command element (0000,0900) has length 4, not 2"},
        {"element past the end", pdata({pdv(1, 0x03, command_set({cmd_us(0x0100, 0x8030), hex("00 00 00 09 FF 00 00 00 00 00")}))}),
         "command element (0000,0900) runs past the end of the command set"},
        {"another presentation context", pdata({pdv(3, 0x03, rsp)}), "PDV for presentation context 3, not the accepted 1"},
        {"empty P-DATA-TF", hex("04 00 00 00 00 00"), "P-DATA-TF without any PDV"},
        {"PDV length 1", hex("04 00 00 00 00 05 00 00 00 01 01"), "PDV of length 1, shorter than its header"},
        {"PDV length 0x7FFFFFFF", hex("04 00 00 00 00 08 7F FF FF FF 01 03 00 00"),
         "PDV length 2147483647 runs past the end of the P-DATA-TF"},
        {"ends inside a PDV length", hex("04 00 00 00 00 02 00 00"), "P-DATA-TF ends inside a PDV length"},
        {"A-ABORT", hex("07 00 00 00 00 04 00 00 02 01"),
         "the peer aborted the association (A-ABORT: service provider, unrecognized PDU)"},
        {"A-RELEASE-RQ", hex("05 00 00 00 00 04 00 00 00 00"),
         "the peer asked to release the association instead of answering"},
        {"another AC", associate_ac(), "unexpected PDU type 2 instead of P-DATA-TF"},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh peer and connection. The peer always releases politely, so a
        // failure comes only from the answer's content.
        FakePeer peer(answering_peer(associate_ac(), c.answer));
        DcmEchoResult r = peer.echo(2000);
        if (c.problem == nullptr) {
            EXPECT_EQ(r.status, "SUCCESS") << c.what << ": " << r.message;
            EXPECT_TRUE(r.success) << c.what;
        } else {
            EXPECT_FALSE(r.success) << c.what;
            EXPECT_EQ(r.status, "ECHO_FAILED") << c.what;
            EXPECT_EQ(r.message, std::string("Failed receiving C-ECHO-RSP: ") + c.problem) << c.what;
            EXPECT_TRUE(r.has_elapsed) << c.what;
        }
        // Every answer is complete and sent at once, so reaching the 2000 ms timeout would mean
        // the client waited for bytes that were never coming.
        EXPECT_LT(r.elapsed_ms, 1500.0) << c.what;  // every answer was complete: nothing waited for
    }
}

TEST(NetEcho, IncompleteAnswersSayWhatWasMissing) {
    struct Case {
        const char* what;
        Bytes ac;       // sent after the request
        bool echo_sent;  // whether the client gets as far as the P-DATA-TF
        Bytes answer;    // sent after it, then the peer closes
        const char* message;
    } cases[] = {
        {"P-DATA-TF announces 4096 bytes and sends none", associate_ac(), true, hex("04 00 00 00 10 00"),
         "Failed receiving C-ECHO-RSP: P-DATA-TF incomplete: 0 of 4096 bytes received (connection closed by the peer)"},
        {"closed instead of answering", associate_ac(), true, Bytes(),
         "Failed receiving C-ECHO-RSP: connection closed by the peer"},
        {"AC cut short", concat({hex("02 00 00 00 00 C8"), Bytes(100, 0)}), false, Bytes(),
         "Failed receiving C-ECHO-RSP: A-ASSOCIATE-AC incomplete: 100 of 200 bytes received (connection closed by the peer)"},
        {"AC announcing 4 GiB", hex("02 00 FF FF FF FF 00 01 00 00"), false, Bytes(),
         "Failed receiving C-ECHO-RSP: A-ASSOCIATE-AC of 4294967295 bytes, more than the 65536 examined"},
    };
    for (const Case& c : cases) {
        // The lambda captures c by reference. This is safe only because peer.echo joins the thread
        // before c goes out of scope in the loop.
        FakePeer peer([&c](socket_handle s, std::vector<Bytes>&) {
            recv_pdu(s);
            send_bytes(s, c.ac);
            if (c.echo_sent) {
                recv_pdu(s);
                send_bytes(s, c.answer);
            }
        });
        DcmEchoResult r = peer.echo(2000);
        EXPECT_EQ(r.status, "ECHO_FAILED") << c.what;
        EXPECT_EQ(r.message, c.message) << c.what;
        EXPECT_LT(r.elapsed_ms, 1500.0) << c.what;
    }
}

TEST(NetEcho, RejectedPresentationContextFailsWithoutSendingTheEcho) {
    struct Case {
        Bytes ac;
        const char* problem;
    } cases[] = {
        {associate_ac(1, 3), "presentation context rejected (result 3: abstract syntax not supported)"},
        {associate_ac(1, 4), "presentation context rejected (result 4: transfer syntaxes not supported)"},
        {associate_ac(1, 1), "presentation context rejected (result 1: user rejection)"},
        {associate_ac(5, 0), "A-ASSOCIATE-AC has no answer for presentation context 1"},
        {concat({hex("02 00 00 00 00 10"), Bytes(16, 0)}), "A-ASSOCIATE-AC shorter than its fixed fields"},
        {concat({hex("02 00 00 00 00 48"), Bytes(68, 0), hex("21 00 00 09")}),
         "A-ASSOCIATE-AC item runs past the end of the PDU"},
        {concat({hex("02 00 00 00 00 48"), Bytes(68, 0), hex("21 00 00 00")}),
         "A-ASSOCIATE-AC with a presentation context item shorter than 4 bytes"},
    };
    for (const Case& c : cases) {
        FakePeer peer([&c](socket_handle s, std::vector<Bytes>& seen) {
            seen.push_back(recv_pdu(s));
            send_bytes(s, c.ac);
            seen.push_back(recv_pdu(s));
            send_bytes(s, kReleaseRp);
            drain_until_closed(s);
        });
        DcmEchoResult r = peer.echo(2000);
        EXPECT_EQ(r.status, "ECHO_FAILED") << c.problem;
        EXPECT_EQ(r.message, std::string("Failed receiving C-ECHO-RSP: ") + c.problem);
        ASSERT_EQ(peer.seen.size(), 2u) << c.problem;
        // The second PDU seen is the release request. The client gave up after the AC and never
        // sent the echo P-DATA-TF.
        EXPECT_EQ(peer.seen[1], kReleaseRq) << c.problem;  // released, no echo sent
    }
}

TEST(NetEcho, RefusedAssociationReportsThePduTypeAndWhy) {
    struct Case {
        const char* what;
        Bytes reply;
        bool stay_silent;  // keep the connection open after the reply
        const char* message;
        const char* reject;
    } cases[] = {
        {"A-ASSOCIATE-RJ", hex("03 00 00 00 00 04 00 01 01 03"), false, "(PDU type: 3)",
         "permanent, service user, calling AE title not recognized"},
        {"A-ASSOCIATE-RJ, called title", hex("03 00 00 00 00 04 00 01 01 07"), false, "(PDU type: 3)",
         "permanent, service user, called AE title not recognized"},
        {"A-ASSOCIATE-RJ, congestion", hex("03 00 00 00 00 04 00 02 03 01"), false, "(PDU type: 3)",
         "transient, service provider (presentation), temporary congestion"},
        {"A-ASSOCIATE-RJ, protocol version", hex("03 00 00 00 00 04 00 01 02 02"), false, "(PDU type: 3)",
         "permanent, service provider (ACSE), protocol version not supported"},
        {"A-ASSOCIATE-RJ, unknown codes", hex("03 00 00 00 00 04 00 05 09 09"), false, "(PDU type: 3)",
         "result 5, source 9, reason 9"},
        {"A-ASSOCIATE-RJ, body cut short", hex("03 00 00 00 00 04 00 01"), false, "(PDU type: 3)", ""},
        {"A-ABORT", hex("07 00 00 00 00 04 00 00 02 00"), false, "(PDU type: 7)", ""},
        {"P-DATA-TF instead of AC", build_echo_pdata(), false, "(PDU type: 4)", ""},
        {"partial AC header, then close", hex("02 00 00"), false, "(PDU type: 2): connection closed by the peer", ""},
        {"close at once", Bytes(), false, "(PDU type: -1): connection closed by the peer", ""},
        {"silence", Bytes(), true, "(PDU type: -1): no answer within 300 ms", ""},
    };
    for (const Case& c : cases) {
        FakePeer peer([&c](socket_handle s, std::vector<Bytes>&) {
            // Returning without reading closes the accepted connection at once, which the client
            // sees as a close before any answer.
            if (c.reply.empty() && !c.stay_silent) return;  // closes without reading anything
            recv_pdu(s);
            send_bytes(s, c.reply);
            if (c.stay_silent) drain_until_closed(s);
        });
        // 300 ms keeps the silent case short. The other cases answer at once and never reach it.
        DcmEchoResult r = peer.echo(300);
        EXPECT_FALSE(r.success) << c.what;
        EXPECT_EQ(r.status, "ASSOCIATION_REJECTED") << c.what;
        EXPECT_EQ(r.message, std::string("PACS peer did not accept association ") + c.message) << c.what;
        EXPECT_EQ(r.reject, c.reject) << c.what;
        // A refused association reports no elapsed time; has_elapsed is set only once association
        // succeeded.
        EXPECT_FALSE(r.has_elapsed) << c.what;
    }
}

TEST(NetEcho, SilentPeerGivesEchoFailedAfterTheTimeout) {
    FakePeer peer([](socket_handle s, std::vector<Bytes>&) {
        recv_pdu(s);
        send_bytes(s, associate_ac());
        drain_until_closed(s);  // swallows the P-DATA-TF and the release, answers nothing
    });
    const int timeout_ms = 250;
    auto t0 = Clock::now();
    DcmEchoResult r = peer.echo(timeout_ms);
    double wall = ms_since(t0);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.status, "ECHO_FAILED");
    EXPECT_EQ(r.message, "Failed receiving C-ECHO-RSP: no answer within 250 ms");
    ASSERT_TRUE(r.has_elapsed);
    // Elapsed time is measured inside the call, so it lies between the timeout and the wall time
    // around it, allowing 1 ms for rounding.
    EXPECT_GE(r.elapsed_ms, timeout_ms);
    EXPECT_LE(r.elapsed_ms, wall + 1.0);
    // The release after the failed echo shares the same deadline. A separate 250 ms for it would
    // push the wall time past 400 ms.
    EXPECT_LT(wall, timeout_ms + 150.0);  // one deadline: the release wait gets no time of its own
}

TEST(NetEcho, TimeoutIsOneDeadlineForTheWholeExchange) {
    // Each answer comes just inside the timeout counted per step, but the
    // two together exceed it.
    FakePeer peer([](socket_handle s, std::vector<Bytes>&) {
        recv_pdu(s);
        // Each reply waits 200 ms: below the 300 ms timeout on its own, but 400 ms in total.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        send_bytes(s, associate_ac());
        recv_pdu(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        send_bytes(s, echo_rsp(0));
        drain_until_closed(s);
    });
    auto t0 = Clock::now();
    DcmEchoResult r = peer.echo(300);
    double wall = ms_since(t0);
    EXPECT_EQ(r.status, "ECHO_FAILED");
    EXPECT_EQ(r.message, "Failed receiving C-ECHO-RSP: no answer within 300 ms");
    // The call should end at about 300 ms. Waiting for the second reply would cost about 400 ms,
    // above the 450 ms bound.
    EXPECT_GE(wall, 290.0);
    EXPECT_LT(wall, 450.0);
}

TEST(NetEcho, StopCheckEndsAnUnboundedWaitQuickly) {
    // A peer dripping one byte of a huge AC every 50 ms keeps every receive
    // busy; with no timeout only the stop check can end the call.
    FakePeer peer([](socket_handle s, std::vector<Bytes>&) {
        recv_pdu(s);
        // The length 0x8000 = 32768 is under the keep limit, so the client keeps reading. At one
        // byte per 50 ms the whole body would take minutes.
        const Bytes head = hex("02 00 00 00 80 00");  // 32 KiB: kept, read byte by byte
        // At most 200 bytes over about 10 s. The loop stops early when a send fails after the
        // client has gone away.
        for (int i = 0; i < 200; ++i) {
            const std::uint8_t b = i < 6 ? head[static_cast<std::size_t>(i)] : 0;
            if (!send_all(s, &b, 1)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const auto t0 = Clock::now();
    int asked = 0;
    // A timeout of 0 gives the client no deadline of its own. The stop callback is asked during
    // waits, and returns true once 300 ms have passed.
    DcmEchoResult r = dicom_echo("127.0.0.1", peer.port, "ANY-SCP", "QUANDOR", 0, [&] {
        ++asked;
        return ms_since(t0) > 300.0;
    });
    const double wall = ms_since(t0);
    // The peer thread ends only when its send fails or its 200 bytes run out, and it is joined
    // here before the checks.
    peer.thread.join();
    EXPECT_TRUE(r.interrupted);
    EXPECT_FALSE(r.success);
    EXPECT_FALSE(r.has_elapsed);
    EXPECT_GE(wall, 300.0);
    // The stop check is consulted at intervals of stop_check_slice_ms, so the call may run up to
    // about two slices past the moment the callback first says stop, plus 100 ms of slack.
    EXPECT_LT(wall, 300.0 + 2 * stop_check_slice_ms + 100.0);
    EXPECT_GE(asked, 2);
}

TEST(NetEcho, PeerLeavingAfterTheAssociationDoesNotKillTheProcess) {
    // Sends into a closed connection: without MSG_NOSIGNAL / SO_NOSIGPIPE the
    // SIGPIPE would end the test binary here.
    FakePeer peer([](socket_handle s, std::vector<Bytes>&) {
        // The peer accepts and then returns, which closes the socket. The client's following sends
        // go into a closed connection.
        recv_pdu(s);
        send_bytes(s, associate_ac());
    });
    DcmEchoResult r = peer.echo(1000);
    EXPECT_EQ(r.status, "ECHO_FAILED");
    // has_elapsed is true because the association itself succeeded before the connection vanished.
    EXPECT_TRUE(r.has_elapsed);
}

TEST(NetEcho, UnreachablePortIsConnectionRefused) {
    // No listener is open on this port any more, so a loopback connect gets a refusal rather than
    // a timeout.
    int port = closed_port();
    DcmEchoResult r = dicom_echo("127.0.0.1", port, "ANY-SCP", "QUANDOR", 1000);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.status, "CONNECTION_REFUSED");
    EXPECT_EQ(r.message, "Could not connect to 127.0.0.1:" + std::to_string(port));
    EXPECT_FALSE(r.has_elapsed);
}

TEST(NetEcho, ConnectThatNeverCompletesIsBoundedByTheTimeout) {
    // A listener whose accept queue is full silently drops further SYNs, so
    // the next connect hangs: the timeout must end it.
    int port = 0;
    // Backlog 0 asks for the smallest accept queue the system allows. Nothing accepts here, so
    // queued connections are never drained.
    ScopedSocket listener = loopback_listener(port, 0);
    std::vector<ScopedSocket> fillers;
    bool blocked = false;
    // Connects until one fails within 1 s, up to 64 attempts. The successful ones stay open in
    // fillers to keep the queue full.
    for (int i = 0; i < 64 && !blocked; ++i) {
        ScopedSocket c = connect_loopback(port, 1000);  // generous: a loaded machine is no full queue
        if (c.valid()) fillers.push_back(std::move(c));
        else blocked = true;
    }
    if (!blocked) GTEST_SKIP() << "this TCP stack never fills an accept queue";
    auto t0 = Clock::now();
    DcmEchoResult r = dicom_echo("127.0.0.1", port, "ANY-SCP", "QUANDOR", 300);
    double wall = ms_since(t0);
    EXPECT_EQ(r.status, "CONNECTION_REFUSED");
    EXPECT_EQ(r.message, "Could not connect to 127.0.0.1:" + std::to_string(port));
    // The connect should last about as long as the 300 ms timeout; the 250 ms floor shows it
    // waited rather than failed at once.
    EXPECT_GE(wall, 250.0);
    EXPECT_LT(wall, 2000.0);
}

TEST(NetEcho, UnresolvableHostIsReportedWithTheHostText) {
    // A name with spaces fails in the resolver itself, without a query.
    DcmEchoResult r = dicom_echo("no such host", 104, "ANY-SCP", "QUANDOR", 1000);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.status, "DNS_RESOLUTION_FAILED");
    EXPECT_EQ(r.message, "Could not resolve host: no such host");
    EXPECT_FALSE(r.has_elapsed);
}

TEST(NetEcho, LaterAddressesAreTriedWhenTheFirstRefuses) {
    // e.g. "localhost" resolving to ::1 first while the node listens on IPv4 only.
    int open_port = 0;
    ScopedSocket listener = loopback_listener(open_port);
    sockaddr_in refused{}, open{};
    refused.sin_family = open.sin_family = AF_INET;
    refused.sin_addr.s_addr = open.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    refused.sin_port = htons(static_cast<std::uint16_t>(closed_port()));
    open.sin_port = htons(static_cast<std::uint16_t>(open_port));

    // A hand-built resolver result: first points to a refused address and links to second, the
    // listening one. unusable copies second but has an invalid family.
    addrinfo second{}, first{}, unusable{};
    second.ai_family = AF_INET;
    second.ai_socktype = SOCK_STREAM;
    second.ai_addr = reinterpret_cast<sockaddr*>(&open);
    second.ai_addrlen = sizeof open;
    first = second;
    first.ai_addr = reinterpret_cast<sockaddr*>(&refused);
    first.ai_next = &second;
    unusable = second;
    unusable.ai_family = -1;  // no socket can be made for it

    bool created = false;
    // The refused first address must not end the attempt; the second one connects, so the result
    // is valid.
    EXPECT_TRUE(connect_any_address(&first, Deadline::after_ms(1000), created).valid());
    EXPECT_TRUE(created);

    // Unlinking second leaves only the refused address. created stays true because a socket was
    // made and only the connect failed.
    first.ai_next = nullptr;
    EXPECT_FALSE(connect_any_address(&first, Deadline::after_ms(1000), created).valid());
    EXPECT_TRUE(created);  // refused, not a socket failure

    EXPECT_FALSE(connect_any_address(&unusable, Deadline::after_ms(1000), created).valid());
    // No socket can be created for family -1, so created reports false, which is how a socket
    // failure is told apart from a refusal.
    EXPECT_FALSE(created);
}

// ---------------------------------------------------------------- loopback test server

TEST(NetLoopback, RoundTripSucceedsOnAnEphemeralPort) {
    struct Case {
        std::string called, calling;
    } cases[] = {{"ECHO-SCP", "QUANDOR"}, {"", ""}, {"A-TITLE-OF-TWENTY-CH", "ANOTHER-LONG-TITLE-X"}};
    for (const Case& c : cases) {
        DcmEchoLoopbackResult r = dicom_echo_loopback_test(c.called, c.calling);
        ASSERT_TRUE(r.bound);
        EXPECT_EQ(r.echo.status, "SUCCESS") << c.called;
        EXPECT_TRUE(r.echo.success);
        EXPECT_EQ(r.echo.message, "C-ECHO succeeded");
        EXPECT_TRUE(r.echo.has_elapsed);
        EXPECT_GE(r.port, 1);
        EXPECT_LE(r.port, 65535);
    }
}

TEST(NetLoopback, ServerAnswersAsAVerificationAcceptor) {
    int port = 0;
    ScopedSocket listener = loopback_listener(port, 1);
    ServerThread server(std::move(listener));
    ScopedSocket c = connect_loopback(port);
    ASSERT_TRUE(c.valid());

    send_bytes(c.handle, build_associate_rq("SERVER", "CLIENT", verification_sop_class_uid));
    // The server must send the AC built above with its own titles echoed back, byte for byte.
    EXPECT_EQ(recv_pdu(c.handle), associate_ac(1, 0, "SERVER", "CLIENT"));
    // Message ID 9 in a request of our own making: the answer must echo it.
    Bytes rq = pdata({pdv(1, 0x03, command_set({hex("00 00 02 00 12 00 00 00"), text_bytes("1.2.840.10008.1.1"),
                                                hex("00"), cmd_us(0x0100, 0x0030), cmd_us(0x0110, 9),
                                                cmd_us(0x0800, 0x0101)}))});
    send_bytes(c.handle, rq);
    // The response must carry Message ID Being Responded To = 9, taken from the request's
    // (0000,0110).
    EXPECT_EQ(recv_pdu(c.handle), pdata({pdv(1, 0x03, echo_rsp_command(0, 9))}));
    send_bytes(c.handle, kReleaseRq);
    EXPECT_EQ(recv_pdu(c.handle), kReleaseRp);
    std::uint8_t b;
    // A return of 0 means an orderly close after the release reply, not a reset and not a timeout.
    EXPECT_EQ(recv_within(c.handle, &b, 1, Deadline::after_ms(2000)), 0);  // then it closes
    server.join();
}

TEST(NetLoopback, ServerRejectsContextsItCannotServe) {
    int port = 0;
    ScopedSocket listener = loopback_listener(port, 1);
    ServerThread server(std::move(listener));
    ScopedSocket c = connect_loopback(port);
    ASSERT_TRUE(c.valid());
    // The UID used here is not the Verification class, so the server should answer its context
    // with a rejection.
    send_bytes(c.handle, build_associate_rq("S", "C", "1.2.840.10008.5.1.4.1.1.2"));  // CT storage
    Bytes ac = recv_pdu(c.handle);
    // The AC keeps the same size as the accepted one built here, because the rejected context
    // still carries a transfer syntax sub-item in this layout.
    ASSERT_EQ(ac.size(), associate_ac().size());
    // 74 bytes of header and fixed fields, plus the 25-byte application context item, reach the
    // presentation context item. Its result byte sits 6 bytes in, after the 4-byte item header,
    // the context ID and a reserved byte.
    EXPECT_EQ(ac[74 + 25 + 6], 3) << "result: abstract syntax not supported";
    c.reset();
    server.join();
}

TEST(NetLoopback, ServerSendsNothingForAWrongFirstPdu) {
    int port = 0;
    ScopedSocket listener = loopback_listener(port, 1);
    ServerThread server(std::move(listener));
    ScopedSocket c = connect_loopback(port);
    ASSERT_TRUE(c.valid());
    // A P-DATA-TF where an association request must come first. The server is expected to close
    // without sending a byte.
    send_bytes(c.handle, build_echo_pdata());
    std::uint8_t b;
    EXPECT_LE(recv_within(c.handle, &b, 1, Deadline::after_ms(2000)), 0);  // closed or reset, no byte
    server.join();
}

TEST(NetLoopback, ServerClosesOnABodyTooLargeToEcho) {
    int port = 0;
    ScopedSocket listener = loopback_listener(port, 1);
    ServerThread server(std::move(listener));
    ScopedSocket c = connect_loopback(port);
    ASSERT_TRUE(c.valid());
    Bytes head = hex("01 00");
    // One byte over loopback_max_body, and only the 6-byte header is sent.
    append_u32_be(head, static_cast<std::uint32_t>(loopback_max_body + 1));
    send_bytes(c.handle, head);  // no body follows: the server must not wait for it
    auto t0 = Clock::now();
    std::uint8_t b;
    long n = recv_within(c.handle, &b, 1, Deadline::after_ms(2000));
    EXPECT_LE(n, 0);  // closed (or reset), nothing sent
    // Well under the 2000 ms client deadline: the server decides from the header alone and closes.
    EXPECT_LT(ms_since(t0), 1000.0);
    server.join();
}

TEST(NetLoopback, ServerNeverWaitsForeverForItsClient) {
    // One server nobody connects to, one whose client connects and stays
    // silent: both must end by themselves so that a join always returns.
    int port_a = 0, port_b = 0;
    ScopedSocket listener_a = loopback_listener(port_a, 1);
    ScopedSocket listener_b = loopback_listener(port_b, 1);
    auto t0 = Clock::now();
    ServerThread lonely(std::move(listener_a));
    ServerThread ignored(std::move(listener_b));
    // This client connects and then sends nothing. The server must give up on it by itself.
    ScopedSocket silent = connect_loopback(port_b);
    ASSERT_TRUE(silent.valid());
    lonely.join();
    ignored.join();
    double wall = ms_since(t0);
    // Both servers must wait about loopback_wait_ms and then end. The 50 ms margin allows for
    // timer rounding, and the upper bound allows for slow scheduling.
    EXPECT_GE(wall, loopback_wait_ms - 50.0);
    EXPECT_LT(wall, loopback_wait_ms + 1500.0);
}

#ifndef _WIN32
namespace {

// Lowers the descriptor limit to the descriptors already open, so that the
// next socket() fails, and restores it on the way out.
struct NoFreeDescriptors {
    rlimit saved{};
    bool active = false;
    NoFreeDescriptors() {
        // If the current limit cannot be read there is nothing to restore, so active stays false
        // and the tests using this skip.
        if (getrlimit(RLIMIT_NOFILE, &saved) != 0) return;
        // dup returns the lowest free descriptor number. Every number below it is already in use,
        // so any new descriptor would get probe or a higher number.
        int probe = dup(0);  // the lowest free descriptor
        if (probe < 0) return;
        close(probe);
        rlimit tight = saved;
        // Setting the soft limit to probe forbids descriptors numbered probe or above. The next
        // socket() then fails, while descriptors already open stay usable.
        tight.rlim_cur = static_cast<rlim_t>(probe);
        active = setrlimit(RLIMIT_NOFILE, &tight) == 0;
    }
    ~NoFreeDescriptors() {
        // Restores only what was actually lowered, so a failed setrlimit does not write back a
        // limit.
        if (active) setrlimit(RLIMIT_NOFILE, &saved);
    }
};

}  // namespace

TEST(NetEcho, NoSocketForAnyAddressIsSocketError) {
    // r lives outside the block so the limit is restored before the checks run and gtest may open
    // files again.
    DcmEchoResult r;
    {
        NoFreeDescriptors limit;
        // GTEST_SKIP returns from the test body. The limit object's destructor still runs.
        if (!limit.active) GTEST_SKIP() << "cannot lower the descriptor limit";
        // No descriptor is free, so no socket can be created for the address and the call never
        // reaches a connect.
        r = dicom_echo("127.0.0.1", 104, "ANY-SCP", "QUANDOR", 500);
    }
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.status, "SOCKET_ERROR");
    EXPECT_EQ(r.message, "Failed to create TCP socket");
    EXPECT_FALSE(r.has_elapsed);
}

TEST(NetLoopback, ListenerThatCannotBeMadeIsBindFailed) {
    // r is declared outside the block for the same reason as above: the limit must be back before
    // the checks.
    DcmEchoLoopbackResult r;
    {
        NoFreeDescriptors limit;
        if (!limit.active) GTEST_SKIP() << "cannot lower the descriptor limit";
        auto t0 = Clock::now();
        r = dicom_echo_loopback_test("ECHO-SCP", "QUANDOR");
        // Creating the listener fails at once, so no server thread is started and no
        // loopback_wait_ms wait happens.
        EXPECT_LT(ms_since(t0), 1000.0);  // no worker was started, nothing waited for
    }
    EXPECT_FALSE(r.bound);
    // And with descriptors back, the same call works again.
    EXPECT_TRUE(dicom_echo_loopback_test("ECHO-SCP", "QUANDOR").echo.success);
}
#endif
