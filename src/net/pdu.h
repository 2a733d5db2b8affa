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
constexpr std::uint8_t pdu_p_data_tf = 0x04;
constexpr std::uint8_t pdu_release_rq = 0x05;
constexpr std::uint8_t pdu_release_rp = 0x06;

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

// Body length announced by a received header (bytes 2-5, big-endian).
std::uint32_t pdu_body_length(const DcmPduHeader& header);

// Receives a PDU header, waiting no longer than `timeout_ms` in all
// (<= 0: no bound). TCP may split the 6 bytes over several segments, so
// receives repeat until all six arrived or the peer closed, failed or ran
// out of time. Returns the number of bytes received (6 when complete).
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

}  // namespace quandor
