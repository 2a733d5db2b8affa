/*
 * Encodes and decodes the DICOM upper-layer PDUs a verification exchange needs: builders for
 * A-ASSOCIATE-RQ and -AC and for the C-ECHO request and response in P-DATA-TF, bounded readers for
 * a PDU header and body, and parsers that turn an AC, RJ, A-ABORT, P-DATA-TF body or command set
 * into a check or readable text. PDU framing and item lengths are big-endian while command
 * elements are implicit VR little endian, so both byte orders have helpers. The checking parsers
 * return an empty string on success or a description of the first fault, testing each length
 * against the bytes in hand before reading.
 */
#include "net/pdu.h"

#include <algorithm>

#include "common/transfer_syntax_uids.h"

namespace quandor {

namespace {

constexpr const char* application_context_name = "1.2.840.10008.3.1.1.1";
constexpr const char* implicit_vr_little_endian = ts::ImplicitVRLittleEndian;
// AE titles take exactly 16 bytes in the fixed part of association PDUs.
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

// Cuts a title to 16 bytes and pads with spaces: "PACS" gains 12 spaces, and a 20-character title
// loses its last 4.
void append_ae_title(DcmBytes& out, const std::string& ae) {
    std::size_t n = std::min(ae.size(), ae_title_size);
    out.insert(out.end(), ae.begin(), ae.begin() + static_cast<std::ptrdiff_t>(n));
    out.insert(out.end(), ae_title_size - n, static_cast<std::uint8_t>(' '));
}

// A variable item: type, reserved byte, 16-bit big-endian length, content.
void append_item(DcmBytes& out, std::uint8_t type, const std::string& content) {
    out.push_back(type);
    out.push_back(0x00);
    // The 16-bit length counts the content bytes only, not this 4-byte item header.
    append_u16_be(out, static_cast<std::uint16_t>(content.size() & 0xFFFF));
    append_text(out, content);
}

// Implicit VR little endian element with a 16-bit value.
void append_command_us(DcmBytes& out, std::uint16_t element, std::uint16_t value) {
    // Ten bytes in all: group 0000 and the element, a 4-byte length of 2, then the value.
    append_u16_le(out, 0x0000);
    append_u16_le(out, element);
    append_u32_le(out, 2);
    append_u16_le(out, value);
}

// Implicit VR little endian UI element, padded with one NUL to even length.
void append_command_uid(DcmBytes& out, std::uint16_t element, const std::string& uid) {
    // Odd lengths round up by one: a 17-character UID is written with length 18 and a trailing
    // NUL; an even one goes unchanged.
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

// Appends the user information item (maximum length only) and wraps the
// body in the PDU header: the common end of A-ASSOCIATE-RQ and -AC.
static DcmBytes finish_association_pdu(std::uint8_t pdu_type, DcmBytes& body, std::uint32_t max_pdu_length) {
    // Item 0x50 has length 8 because it carries only sub-item 0x51: a 4-byte header plus the
    // 4-byte maximum length.
    body.push_back(0x50);
    body.push_back(0x00);
    append_u16_be(body, 8);
    body.push_back(0x51);
    body.push_back(0x00);
    append_u16_be(body, 4);
    append_u32_be(body, max_pdu_length);

    DcmBytes pdu;
    pdu.reserve(pdu_header_size + body.size());
    // PDU header: type, one reserved byte, then the body length as 32 bits big-endian; a 200-byte
    // body yields a PDU of pdu_header_size + 200 bytes.
    pdu.push_back(pdu_type);
    pdu.push_back(0x00);
    append_u32_be(pdu, static_cast<std::uint32_t>(body.size()));
    pdu.insert(pdu.end(), body.begin(), body.end());
    return pdu;
}

// Lays out the 68-byte fixed part (version, reserved, called and calling titles, 32 reserved
// bytes), the application context item 0x10, one presentation context 0x20 with a single transfer
// syntax, and the user information added by finish_association_pdu.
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
    // Context item length: 4 bytes of ID and reserved, plus each sub-item with its 4-byte header;
    // a 17-character abstract syntax and a 17-character transfer syntax give 4 + 21 + 21 = 46.
    std::size_t context_len = 4 + (4 + abstract_syntax.size()) + (4 + transfer_syntax.size());
    body.push_back(0x20);
    body.push_back(0x00);
    append_u16_be(body, static_cast<std::uint16_t>(context_len & 0xFFFF));
    body.push_back(0x01);  // presentation context ID
    body.insert(body.end(), 3, 0x00);
    append_item(body, 0x30, abstract_syntax);
    append_item(body, 0x40, transfer_syntax);

    return finish_association_pdu(pdu_associate_rq, body, max_pdu_length);
}

// Builds one P-DATA-TF carrying the whole C-ECHO-RQ command as a single PDV. The Command Group
// Length element comes first and gives the byte count of the elements after it.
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
    // The PDV length counts its context ID and control bytes (the +2); the PDU length adds the
    // 4-byte PDV length field, so a 70-byte command gives pdv_len 72 and a body of 76.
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

// Bytes 2 to 5 hold the body length big-endian; 00 00 00 4A gives 74. Byte 0 is the type and byte
// 1 is reserved.
std::uint32_t pdu_body_length(const DcmPduHeader& header) {
    return (static_cast<std::uint32_t>(header[2]) << 24) | (static_cast<std::uint32_t>(header[3]) << 16) |
           (static_cast<std::uint32_t>(header[4]) << 8) | static_cast<std::uint32_t>(header[5]);
}

namespace {

// Maps a failed receive to how it ended. Zero bytes means the peer closed; the stop check is
// tested before expiry, so a stop that comes together with the deadline reports stopped.
DcmRecvEnd end_of(long n, const Deadline& deadline) {
    if (n == 0) return DcmRecvEnd::closed;
    if (deadline.stopped()) return DcmRecvEnd::stopped;
    if (deadline.expired()) return DcmRecvEnd::timed_out;
    // A peer closing with our request unread resets the connection instead.
    if (last_error_was_reset()) return DcmRecvEnd::closed;
    return DcmRecvEnd::failed;
}

}  // namespace

// Loops until the whole header has arrived, since one receive may return fewer bytes. Returns the
// count received, so a short count plus end tells why; end is written only when given.
std::size_t read_pdu_header(socket_handle s, DcmPduHeader& header, const Deadline& deadline, DcmRecvEnd* end) {
    // Zero-filled first, so bytes never received read as 0 rather than stale data.
    header.fill(0);
    std::size_t got = 0;
    while (got < pdu_header_size) {
        long n = recv_within(s, header.data() + got, pdu_header_size - got, deadline);
        if (n <= 0) {
            if (end) *end = end_of(n, deadline);
            return got;
        }
        got += static_cast<std::size_t>(n);
    }
    if (end) *end = DcmRecvEnd::complete;
    return got;
}

// Builds a fresh deadline for each call, so every header gets the full timeout; it reports no
// ending.
std::size_t read_pdu_header(socket_handle s, DcmPduHeader& header, int timeout_ms) {
    return read_pdu_header(s, header, Deadline::after_ms(timeout_ms));
}

// Reads exactly the announced body. With keep given, it appends to keep and returns too_long
// before reading anything when the length exceeds max_keep, leaving the body unread in the stream;
// without keep, the body is read and dropped whatever its length. On a short read keep holds the
// bytes received so far.
DcmBodyRead read_pdu_body(socket_handle s, const DcmPduHeader& header, const Deadline& deadline, DcmBytes* keep,
                          std::size_t max_keep, DcmRecvEnd* end) {
    const std::uint64_t length = pdu_body_length(header);
    if (keep && length > max_keep) return DcmBodyRead::too_long;
    const std::size_t start = keep ? keep->size() : 0;

    // The body arrives in pieces of at most 16384 bytes through this stack buffer.
    std::uint8_t chunk[16384];
    std::uint64_t remaining = length;
    while (remaining > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, sizeof chunk));
        long n = recv_within(s, chunk, want, deadline);
        if (n <= 0) {
            if (end) *end = end_of(n, deadline);
            return DcmBodyRead::short_read;
        }
        if (keep) {
            std::size_t need = keep->size() + static_cast<std::size_t>(n);
            // e.g. a 40000-byte body into an empty keep: reserve 16384, then 32768, then exactly
            // 40000 rather than doubling to 65536.
            if (need > keep->capacity()) {
                // Grow geometrically but never past the announced end.
                keep->reserve(std::min(std::max(need, 2 * keep->capacity()), start + static_cast<std::size_t>(length)));
            }
            keep->insert(keep->end(), chunk, chunk + n);
        }
        remaining -= static_cast<std::uint64_t>(n);
    }
    if (end) *end = DcmRecvEnd::complete;
    return DcmBodyRead::complete;
}

DcmBodyRead read_pdu_body(socket_handle s, const DcmPduHeader& header, int timeout_ms, DcmBytes* keep,
                          std::size_t max_keep) {
    return read_pdu_body(s, header, Deadline::after_ms(timeout_ms), keep, max_keep);
}

// ---------------------------------------------------------------- answers

namespace {

// 2 + 2 + 16 + 16 + 32 bytes: the part before the first item in both A-ASSOCIATE-RQ and -AC.
constexpr std::size_t associate_fixed_size = 68;  // version, reserved, AE titles, reserved

// Big-endian loads serve PDU framing and items; the little-endian ones serve command set elements.
std::uint16_t load_u16_be(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint16_t load_u16_le(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t load_u32_be(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint32_t load_u32_le(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

// A UID as carried in an item: peers may pad it with NULs or spaces.
std::string item_uid(const std::uint8_t* p, std::size_t n) {
    while (n > 0 && (p[n - 1] == 0 || p[n - 1] == ' ')) --n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Walks the variable items of an association PDU body after its fixed
// fields, calling `visit(type, content, length)`. False when an item runs
// past the body.
template <class Visit>
bool walk_items(const DcmBytes& body, std::size_t from, Visit visit) {
    // Each item needs its 4-byte header and a length that fits in what remains, checked by
    // subtraction so nothing can overflow; visit never sees bytes past the body. With an 80-byte
    // body and an item at 68 announcing 10, 10 > 80 - 68 - 4 = 8 and the walk fails. Items before
    // the bad one have already been visited.
    std::size_t at = from;
    while (at < body.size()) {
        if (body.size() - at < 4) return false;
        const std::uint8_t type = body[at];
        const std::size_t length = load_u16_be(&body[at + 2]);
        if (length > body.size() - at - 4) return false;
        visit(type, body.data() + at + 4, length);
        at += 4 + length;
    }
    return true;
}

// Texts for the nonzero results of an AC presentation context item; 0, acceptance, never reaches
// here from check_associate_ac.
const char* context_result_text(std::uint8_t result) {
    switch (result) {
        case 1: return "user rejection";
        case 2: return "no reason given";
        case 3: return "abstract syntax not supported";
        case 4: return "transfer syntaxes not supported";
        default: return "unknown result";
    }
}

}  // namespace

// Answers an A-ASSOCIATE-RQ body: copies its 68-byte fixed part unchanged, repeats the application
// context item 0x10, answers each presentation context 0x20 with a 0x21 item and drops every other
// item, the request's user information included, before finish_association_pdu adds its own. A
// request shorter than 68 bytes or with an overrunning item gets an empty result.
DcmBytes build_associate_ac(const DcmBytes& rq_body) {
    if (rq_body.size() < associate_fixed_size) return DcmBytes();
    DcmBytes body(rq_body.begin(), rq_body.begin() + associate_fixed_size);
    body.reserve(associate_fixed_size + 128);
    const std::string verification = verification_sop_class_uid;
    const std::string implicit_le = implicit_vr_little_endian;
    bool ok = walk_items(rq_body, associate_fixed_size, [&](std::uint8_t type, const std::uint8_t* p, std::size_t n) {
        if (type == 0x10) {
            append_item(body, 0x10, std::string(reinterpret_cast<const char*>(p), n));
        } else if (type == 0x20 && n >= 4) {
            std::string abstract;
            bool offers_implicit = false;
            std::size_t at = 4;
            // Sub-items start after the ID and 3 reserved bytes; the first one that overruns ends
            // the scan but not the answer. A later abstract syntax sub-item replaces an earlier
            // one.
            while (n - at >= 4) {
                const std::uint8_t sub = p[at];
                const std::size_t len = load_u16_be(p + at + 2);
                if (len > n - at - 4) break;
                const std::string uid = item_uid(p + at + 4, len);
                if (sub == 0x30) abstract = uid;
                if (sub == 0x40 && uid == implicit_le) offers_implicit = true;
                at += 4 + len;
            }
            // 3 when the abstract syntax is not Verification, else 0 when implicit VR little
            // endian was among the offered transfer syntaxes, else 4.
            const std::uint8_t result = abstract != verification ? 3 : offers_implicit ? 0 : 4;
            body.push_back(0x21);
            body.push_back(0x00);
            // 4 bytes of ID, reserved, result and reserved, then the transfer syntax sub-item of 4
            // + its UID length; that sub-item names implicit VR little endian even in a rejection.
            append_u16_be(body, static_cast<std::uint16_t>(4 + 4 + implicit_le.size()));
            body.push_back(p[0]);  // the context ID as proposed
            body.push_back(0x00);
            body.push_back(result);
            body.push_back(0x00);
            append_item(body, 0x40, implicit_le);
        }
    });
    if (!ok) return DcmBytes();
    return finish_association_pdu(pdu_associate_ac, body, max_pdu_length);
}

// Same layout as build_echo_pdata, with Message ID Being Responded To and Status added; context_id
// and message_id come from the request being answered.
DcmBytes build_echo_rsp_pdata(std::uint8_t context_id, std::uint16_t message_id, std::uint16_t status) {
    DcmBytes elements;
    elements.reserve(64);
    append_command_uid(elements, 0x0002, verification_sop_class_uid);  // Affected SOP Class UID
    append_command_us(elements, 0x0100, command_c_echo_rsp);
    append_command_us(elements, 0x0120, message_id);                   // Message ID Being Responded To
    append_command_us(elements, 0x0800, 0x0101);                       // no data set
    append_command_us(elements, 0x0900, status);

    DcmBytes command;
    command.reserve(12 + elements.size());
    append_u16_le(command, 0x0000);
    append_u16_le(command, 0x0000);
    append_u32_le(command, 4);
    append_u32_le(command, static_cast<std::uint32_t>(elements.size()));
    command.insert(command.end(), elements.begin(), elements.end());

    DcmBytes pdu;
    const std::uint32_t pdv_len = static_cast<std::uint32_t>(command.size() + 2);
    pdu.reserve(pdu_header_size + 4 + pdv_len);
    pdu.push_back(pdu_p_data_tf);
    pdu.push_back(0x00);
    append_u32_be(pdu, 4 + pdv_len);
    append_u32_be(pdu, pdv_len);
    pdu.push_back(context_id);
    pdu.push_back(0x03);  // command information, last fragment
    pdu.insert(pdu.end(), command.begin(), command.end());
    return pdu;
}

// Returns empty only when the first 0x21 item for context_id has result 0, byte 2 of its content.
// Later items for that ID are ignored, and a 0x21 item shorter than 4 bytes fails the check even
// if another one answered.
std::string check_associate_ac(const DcmBytes& body, std::uint8_t context_id) {
    if (body.size() < associate_fixed_size) return "A-ASSOCIATE-AC shorter than its fixed fields";
    bool answered = false;
    std::uint8_t result = 0;
    std::string malformed;
    const bool ok = walk_items(body, associate_fixed_size, [&](std::uint8_t type, const std::uint8_t* p, std::size_t n) {
        if (type != 0x21) return;
        if (n < 4) {
            malformed = "A-ASSOCIATE-AC with a presentation context item shorter than 4 bytes";
        } else if (p[0] == context_id && !answered) {
            answered = true;
            result = p[2];
        }
    });
    if (!ok) return "A-ASSOCIATE-AC item runs past the end of the PDU";
    if (!malformed.empty()) return malformed;
    if (!answered) {
        return "A-ASSOCIATE-AC has no answer for presentation context " + std::to_string(context_id);
    }
    if (result != 0) {
        return "presentation context rejected (result " + std::to_string(result) + ": " +
               context_result_text(result) + ")";
    }
    return std::string();
}

// Body bytes 1, 2 and 3 are result, source and reason. Unknown codes are printed as numbers:
// result 2, source 1, reason 9 gives "transient, service user, reason 9".
std::string describe_associate_rj(const DcmBytes& body) {
    if (body.size() < 4) return std::string();
    const std::uint8_t result = body[1], source = body[2], reason = body[3];
    std::string out = result == 1 ? "permanent" : result == 2 ? "transient" : "result " + std::to_string(result);
    const char* source_text = nullptr;
    const char* reason_text = nullptr;
    switch (source) {
        case 1:
            source_text = "service user";
            switch (reason) {
                case 1: reason_text = "no reason given"; break;
                case 2: reason_text = "application context name not supported"; break;
                case 3: reason_text = "calling AE title not recognized"; break;
                case 7: reason_text = "called AE title not recognized"; break;
                default: break;
            }
            break;
        case 2:
            source_text = "service provider (ACSE)";
            if (reason == 1) reason_text = "no reason given";
            if (reason == 2) reason_text = "protocol version not supported";
            break;
        case 3:
            source_text = "service provider (presentation)";
            if (reason == 1) reason_text = "temporary congestion";
            if (reason == 2) reason_text = "local limit exceeded";
            break;
        default: break;
    }
    out += ", ";
    out += source_text ? std::string(source_text) : "source " + std::to_string(source);
    out += ", ";
    out += reason_text ? std::string(reason_text) : "reason " + std::to_string(reason);
    return out;
}

// Bytes 2 and 3 are source and reason. Source 0 is reported without its reason; source 2 with
// reason 3 gives "service provider, reason 3".
std::string describe_abort(const DcmBytes& body) {
    if (body.size() < 4) return std::string();
    const std::uint8_t source = body[2], reason = body[3];
    if (source == 0) return "service user";
    if (source != 2) return "source " + std::to_string(source) + ", reason " + std::to_string(reason);
    switch (reason) {
        case 0: return "service provider, reason not specified";
        case 1: return "service provider, unrecognized PDU";
        case 2: return "service provider, unexpected PDU";
        case 4: return "service provider, unrecognized PDU parameter";
        case 5: return "service provider, unexpected PDU parameter";
        case 6: return "service provider, invalid PDU parameter value";
        default: return "service provider, reason " + std::to_string(reason);
    }
}

// Each PDV is a 4-byte big-endian length counting the context ID and control bytes, then the data.
// Body 00 00 00 05 01 03 AA BB CC gives one PDV for context 1, control 3, with 3 data bytes. data
// points into body, so body must outlive the PDVs and stay unchanged while they are used.
std::string split_pdvs(const DcmBytes& body, std::vector<DcmPdv>& out) {
    // Cleared first; on an error out keeps the PDVs found before it.
    out.clear();
    if (body.empty()) return "P-DATA-TF without any PDV";
    std::size_t at = 0;
    while (at < body.size()) {
        if (body.size() - at < 4) return "P-DATA-TF ends inside a PDV length";
        const std::uint32_t length = load_u32_be(&body[at]);
        if (length < 2) return "PDV of length " + std::to_string(length) + ", shorter than its header";
        if (length > body.size() - at - 4) {
            return "PDV length " + std::to_string(length) + " runs past the end of the P-DATA-TF";
        }
        DcmPdv pdv;
        pdv.context_id = body[at + 4];
        pdv.control = body[at + 5];
        pdv.data = body.data() + at + 6;
        pdv.size = length - 2;
        out.push_back(pdv);
        at += 4 + length;
    }
    return std::string();
}

// Walks command elements (group, element and 32-bit length, all little endian) and picks out four
// of group 0000, each of which must be 2 bytes long; other elements are skipped by their length,
// and a repeated one overwrites the earlier value.
std::string parse_command(const std::uint8_t* data, std::size_t size, DcmCommandFields& out) {
    out = DcmCommandFields();
    std::size_t at = 0;
    while (at < size) {
        if (size - at < 8) return "command set ends inside an element header";
        const std::uint16_t group = load_u16_le(data + at);
        const std::uint16_t element = load_u16_le(data + at + 2);
        const std::uint32_t length = load_u32_le(data + at + 4);
        // Checked by subtraction, since size - at is known to be at least 8, so a huge length
        // cannot wrap at + 8 + length.
        if (length > size - at - 8) {
            // substr(2) drops the 0x, giving the (gggg,eeee) form.
            return "command element (" + hex16_text(group).substr(2) + "," + hex16_text(element).substr(2) +
                   ") runs past the end of the command set";
        }
        const std::uint8_t* value = data + at + 8;
        if (group == 0x0000) {
            bool* has = nullptr;
            std::uint16_t* field = nullptr;
            switch (element) {
                case 0x0100: has = &out.has_command_field; field = &out.command_field; break;
                case 0x0110: has = &out.has_message_id; field = &out.message_id; break;
                case 0x0120: has = &out.has_responded_to; field = &out.responded_to; break;
                case 0x0900: has = &out.has_status; field = &out.status; break;
                default: break;
            }
            if (field != nullptr) {
                if (length != 2) {
                    return "command element (0000," + hex16_text(element).substr(2) + ") has length " +
                           std::to_string(length) + ", not 2";
                }
                *has = true;
                *field = load_u16_le(value);
            }
        }
        at += 8 + length;
    }
    return std::string();
}

// Always 0x and four uppercase digits; digit i from the right takes nibble i, so 0xA3 gives
// "0x00A3".
std::string hex16_text(std::uint16_t v) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out = "0x0000";
    for (int i = 0; i < 4; ++i) out[5 - i] = digits[(v >> (4 * i)) & 0xF];
    return out;
}

// Empty for any code not listed, which dimse_status_text uses to decide whether to append a
// meaning.
const char* dimse_status_meaning(std::uint16_t status) {
    switch (status) {
        case 0x0000: return "success";
        case 0x0105: return "no such attribute";
        case 0x0110: return "processing failure";
        case 0x0112: return "no such SOP instance";
        case 0x0122: return "SOP class not supported";
        case 0x0210: return "duplicate invocation";
        case 0x0211: return "unrecognized operation";
        case 0x0212: return "mistyped argument";
        case 0x0213: return "resource limitation";
        default: return "";
    }
}

// 0x0110 gives "0x0110 (processing failure)"; an unlisted 0xA700 gives just "0xA700".
std::string dimse_status_text(std::uint16_t status) {
    std::string out = hex16_text(status);
    const char* meaning = dimse_status_meaning(status);
    if (*meaning) out += std::string(" (") + meaning + ")";
    return out;
}

}  // namespace quandor
