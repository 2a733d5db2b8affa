#include "net/pdu.h"

#include <algorithm>

namespace quandor {

namespace {

constexpr const char* application_context_name = "1.2.840.10008.3.1.1.1";
constexpr const char* implicit_vr_little_endian = "1.2.840.10008.1.2";
constexpr std::uint32_t max_pdu_length = 16384;
constexpr std::size_t ae_title_size = 16;

void append_u16_be(DcmBytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

void append_u16_le(DcmBytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void append_text(DcmBytes& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }

void append_ae_title(DcmBytes& out, const std::string& ae) {
    std::size_t n = std::min(ae.size(), ae_title_size);
    out.insert(out.end(), ae.begin(), ae.begin() + static_cast<std::ptrdiff_t>(n));
    out.insert(out.end(), ae_title_size - n, static_cast<std::uint8_t>(' '));
}

// A variable item: type, reserved byte, 16-bit big-endian length, content.
void append_item(DcmBytes& out, std::uint8_t type, const std::string& content) {
    out.push_back(type);
    out.push_back(0x00);
    append_u16_be(out, static_cast<std::uint16_t>(content.size() & 0xFFFF));
    append_text(out, content);
}

// Implicit VR little endian element with a 16-bit value.
void append_command_us(DcmBytes& out, std::uint16_t element, std::uint16_t value) {
    append_u16_le(out, 0x0000);
    append_u16_le(out, element);
    append_u32_le(out, 2);
    append_u16_le(out, value);
}

// Implicit VR little endian UI element, padded with one NUL to even length.
void append_command_uid(DcmBytes& out, std::uint16_t element, const std::string& uid) {
    std::size_t padded = uid.size() + (uid.size() % 2);
    append_u16_le(out, 0x0000);
    append_u16_le(out, element);
    append_u32_le(out, static_cast<std::uint32_t>(padded));
    append_text(out, uid);
    if (padded != uid.size()) out.push_back(0x00);
}

}  // namespace

void append_u32_be(DcmBytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>((v >> 16) & 0xFF));
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

void append_u32_le(DcmBytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>((v >> 16) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 24));
}

DcmBytes build_associate_rq(const std::string& called_ae, const std::string& calling_ae,
                            const std::string& abstract_syntax) {
    DcmBytes body;
    body.reserve(160 + abstract_syntax.size());
    append_u16_be(body, 0x0001);  // protocol version
    append_u16_be(body, 0x0000);
    append_ae_title(body, called_ae);
    append_ae_title(body, calling_ae);
    body.insert(body.end(), 32, 0x00);

    append_item(body, 0x10, application_context_name);

    const std::string transfer_syntax = implicit_vr_little_endian;
    std::size_t context_len = 4 + (4 + abstract_syntax.size()) + (4 + transfer_syntax.size());
    body.push_back(0x20);
    body.push_back(0x00);
    append_u16_be(body, static_cast<std::uint16_t>(context_len & 0xFFFF));
    body.push_back(0x01);  // presentation context ID
    body.insert(body.end(), 3, 0x00);
    append_item(body, 0x30, abstract_syntax);
    append_item(body, 0x40, transfer_syntax);

    body.push_back(0x50);  // user information: maximum length only
    body.push_back(0x00);
    append_u16_be(body, 8);
    body.push_back(0x51);
    body.push_back(0x00);
    append_u16_be(body, 4);
    append_u32_be(body, max_pdu_length);

    DcmBytes pdu;
    pdu.reserve(pdu_header_size + body.size());
    pdu.push_back(pdu_associate_rq);
    pdu.push_back(0x00);
    append_u32_be(pdu, static_cast<std::uint32_t>(body.size()));
    pdu.insert(pdu.end(), body.begin(), body.end());
    return pdu;
}

DcmBytes build_echo_pdata() {
    DcmBytes elements;
    elements.reserve(64);
    append_command_uid(elements, 0x0002, verification_sop_class_uid);  // Affected SOP Class UID
    append_command_us(elements, 0x0100, 0x0030);                         // Command Field: C-ECHO-RQ
    append_command_us(elements, 0x0110, 0x0001);                         // Message ID
    append_command_us(elements, 0x0800, 0x0101);                         // Command Data Set Type: none

    DcmBytes command;
    command.reserve(12 + elements.size());
    append_u16_le(command, 0x0000);  // Command Group Length
    append_u16_le(command, 0x0000);
    append_u32_le(command, 4);
    append_u32_le(command, static_cast<std::uint32_t>(elements.size()));
    command.insert(command.end(), elements.begin(), elements.end());

    DcmBytes pdu;
    std::uint32_t pdv_len = static_cast<std::uint32_t>(command.size() + 2);
    pdu.reserve(pdu_header_size + 4 + pdv_len);
    pdu.push_back(pdu_p_data_tf);
    pdu.push_back(0x00);
    append_u32_be(pdu, 4 + pdv_len);
    append_u32_be(pdu, pdv_len);
    pdu.push_back(0x01);  // presentation context ID
    pdu.push_back(0x03);  // command information, last fragment
    pdu.insert(pdu.end(), command.begin(), command.end());
    return pdu;
}

std::uint32_t pdu_body_length(const DcmPduHeader& header) {
    return (static_cast<std::uint32_t>(header[2]) << 24) | (static_cast<std::uint32_t>(header[3]) << 16) |
           (static_cast<std::uint32_t>(header[4]) << 8) | static_cast<std::uint32_t>(header[5]);
}

std::size_t read_pdu_header(socket_handle s, DcmPduHeader& header, int timeout_ms) {
    header.fill(0);
    Deadline deadline = Deadline::after_ms(timeout_ms);
    std::size_t got = 0;
    while (got < pdu_header_size) {
        long n = recv_within(s, header.data() + got, pdu_header_size - got, deadline);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

DcmBodyRead read_pdu_body(socket_handle s, const DcmPduHeader& header, int timeout_ms, DcmBytes* keep,
                          std::size_t max_keep) {
    const std::uint64_t length = pdu_body_length(header);
    if (keep && length > max_keep) return DcmBodyRead::too_long;
    const std::size_t start = keep ? keep->size() : 0;

    Deadline deadline = Deadline::after_ms(timeout_ms);
    std::uint8_t chunk[16384];
    std::uint64_t remaining = length;
    while (remaining > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, sizeof chunk));
        long n = recv_within(s, chunk, want, deadline);
        if (n <= 0) return DcmBodyRead::short_read;
        if (keep) {
            std::size_t need = keep->size() + static_cast<std::size_t>(n);
            if (need > keep->capacity()) {
                // Grow geometrically but never past the announced end.
                keep->reserve(std::min(std::max(need, 2 * keep->capacity()), start + static_cast<std::size_t>(length)));
            }
            keep->insert(keep->end(), chunk, chunk + n);
        }
        remaining -= static_cast<std::uint64_t>(n);
    }
    return DcmBodyRead::complete;
}

}  // namespace quandor
