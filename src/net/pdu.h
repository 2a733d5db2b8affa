// DICOM upper-layer PDUs for one C-ECHO: the association request, the
// P-DATA-TF carrying the C-ECHO-RQ command, the release pair, and the two
// reads every PDU starts with (6-byte header, then the body it announces).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/socket_layer.h"

namespace quandor {

using DcmBytes = std::vector<std::uint8_t>;

constexpr std::uint8_t pdu_associate_rq = 0x01;
constexpr std::uint8_t pdu_associate_ac = 0x02;
constexpr std::uint8_t pdu_associate_rj = 0x03;
constexpr std::uint8_t pdu_p_data_tf = 0x04;
constexpr std::uint8_t pdu_release_rq = 0x05;
constexpr std::uint8_t pdu_release_rp = 0x06;
constexpr std::uint8_t pdu_abort = 0x07;

// The one presentation context the client proposes, and the largest PDU it
// announces it can receive.
constexpr std::uint8_t echo_context_id = 0x01;
constexpr std::uint32_t max_pdu_length = 16384;

// Command Field values, and the status of a successful C-ECHO.
constexpr std::uint16_t command_c_echo_rq = 0x0030;
constexpr std::uint16_t command_c_echo_rsp = 0x8030;
constexpr std::uint16_t status_success = 0x0000;

constexpr std::size_t pdu_header_size = 6;
using DcmPduHeader = std::array<std::uint8_t, pdu_header_size>;

// Verification SOP Class: the abstract syntax of the association and the
// Affected SOP Class of the C-ECHO-RQ.
constexpr const char* verification_sop_class_uid = "1.2.840.10008.1.1";

inline constexpr std::array<std::uint8_t, 10> release_rq_pdu{0x05, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00};
inline constexpr std::array<std::uint8_t, 10> release_rp_pdu{0x06, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00};

void append_u32_be(DcmBytes& out, std::uint32_t v);
void append_u32_le(DcmBytes& out, std::uint32_t v);

// A-ASSOCIATE-RQ with one presentation context (ID 1) for `abstract_syntax`,
// offering Implicit VR Little Endian only, and a maximum PDU length of
// 16384. AE titles are cut to their first 16 bytes or padded with spaces
// to 16; their bytes are sent as given.
DcmBytes build_associate_rq(const std::string& called_ae, const std::string& calling_ae,
                            const std::string& abstract_syntax);

// P-DATA-TF holding one command PDV (context 1, last fragment) with the
// C-ECHO-RQ, message ID 1: 80 fixed bytes.
DcmBytes build_echo_pdata();

// A-ASSOCIATE-AC for a received A-ASSOCIATE-RQ body, as an acceptor of the
// Verification SOP Class answers: the request's fixed fields (AE titles
// included) and application context, one answer per proposed presentation
// context (accepted with Implicit VR Little Endian when it proposes
// Verification with that transfer syntax, else rejected with the matching
// reason), and a user information item with our maximum length. Empty when
// the request is malformed.
DcmBytes build_associate_ac(const DcmBytes& rq_body);

// P-DATA-TF holding one command PDV with a C-ECHO-RSP answering `message_id`.
DcmBytes build_echo_rsp_pdata(std::uint8_t context_id, std::uint16_t message_id, std::uint16_t status);

// What a received A-ASSOCIATE-AC says about presentation context
// `context_id`: an empty text when it was accepted, otherwise what is wrong
// (malformed PDU, no answer for the context, or its rejection reason).
std::string check_associate_ac(const DcmBytes& body, std::uint8_t context_id);

// An A-ASSOCIATE-RJ body decoded as "result, source, reason", e.g.
// "permanent, service user, calling AE title not recognized"; empty when the
// body is too short to hold them.
std::string describe_associate_rj(const DcmBytes& body);

// An A-ABORT body decoded as its source and reason; empty when too short.
std::string describe_abort(const DcmBytes& body);

// One presentation data value of a P-DATA-TF, pointing into its body.
struct DcmPdv {
    std::uint8_t context_id = 0;
    std::uint8_t control = 0;  // bit 0: command, bit 1: last fragment
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

// Splits a P-DATA-TF body into its PDVs. Empty text when the PDVs fill the
// body exactly, each at least its 2-byte header; otherwise what is wrong.
std::string split_pdvs(const DcmBytes& body, std::vector<DcmPdv>& out);

// The fields of a command set the echo looks at.
struct DcmCommandFields {
    bool has_command_field = false, has_responded_to = false, has_message_id = false, has_status = false;
    std::uint16_t command_field = 0, responded_to = 0, message_id = 0, status = 0;
};

// Reads an Implicit VR Little Endian command set. Empty text when every
// element fits and the 16-bit ones have length 2; otherwise what is wrong.
std::string parse_command(const std::uint8_t* data, std::size_t size, DcmCommandFields& out);

// The meaning of a DIMSE status ("" when not a known one), and the status
// as messages show it: "0x0122 (SOP class not supported)".
const char* dimse_status_meaning(std::uint16_t status);
std::string hex16_text(std::uint16_t v);  // "0x0030"
std::string dimse_status_text(std::uint16_t status);

// Body length announced by a received header (bytes 2-5, big-endian).
std::uint32_t pdu_body_length(const DcmPduHeader& header);

// How a receive ended.
enum class DcmRecvEnd {
    complete,
    closed,     // the peer closed the connection
    timed_out,  // the deadline passed
    stopped,    // the caller's stop check said stop
    failed,     // the connection failed
};

// Receives a PDU header, waiting no longer than the deadline (or
// `timeout_ms` in all, <= 0: no bound). TCP may split the 6 bytes over
// several segments, so receives repeat until all six arrived or the peer
// closed, failed or ran out of time. Returns the number of bytes received
// (6 when complete); `end` tells how it ended.
std::size_t read_pdu_header(socket_handle s, DcmPduHeader& header, const Deadline& deadline,
                            DcmRecvEnd* end = nullptr);
std::size_t read_pdu_header(socket_handle s, DcmPduHeader& header, int timeout_ms);

enum class DcmBodyRead {
    complete,   // every announced byte arrived
    short_read, // the peer closed, failed or ran out of time first
    too_long,   // announced more than the caller keeps; nothing was read
};

// Receives the body announced by `header`, waiting no longer than
// `timeout_ms` in all (<= 0: no bound). With `keep` null the body is read
// through a small fixed buffer and discarded; otherwise it is appended to
// `keep`, which is refused (too_long) above `max_keep` bytes and grows only
// with what actually arrives, never by what the peer announced.
DcmBodyRead read_pdu_body(socket_handle s, const DcmPduHeader& header, int timeout_ms,
                          DcmBytes* keep = nullptr, std::size_t max_keep = 0);
DcmBodyRead read_pdu_body(socket_handle s, const DcmPduHeader& header, const Deadline& deadline, DcmBytes* keep,
                          std::size_t max_keep, DcmRecvEnd* end = nullptr);

}  // namespace quandor
