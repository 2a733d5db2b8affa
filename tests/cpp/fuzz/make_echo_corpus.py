#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_echo: byte 0 picks the side under test
(0 client, 1 server), the rest is what the other side sends."""
import os
import struct
import sys

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "fuzz_echo")
VERIFICATION = b"1.2.840.10008.1.1"
IMPLICIT_LE = b"1.2.840.10008.1.2"
APP_CONTEXT = b"1.2.840.10008.3.1.1.1"


def pdu(kind, body):
    return bytes([kind, 0]) + struct.pack(">I", len(body)) + body


def item(kind, content):
    return bytes([kind, 0]) + struct.pack(">H", len(content)) + content


def fixed(called=b"ANY-SCP", calling=b"QUANDOR"):
    return b"\x00\x01\x00\x00" + called.ljust(16) + calling.ljust(16) + bytes(32)


def associate_ac(result=0, context=1):
    pc = item(0x21, bytes([context, 0, result, 0]) + item(0x40, IMPLICIT_LE))
    user = item(0x50, item(0x51, struct.pack(">I", 16384)))
    return pdu(0x02, fixed() + item(0x10, APP_CONTEXT) + pc + user)


def associate_rq():
    pc = item(0x20, bytes([1, 0, 0, 0]) + item(0x30, VERIFICATION) + item(0x40, IMPLICIT_LE))
    user = item(0x50, item(0x51, struct.pack(">I", 16384)))
    return pdu(0x01, fixed() + item(0x10, APP_CONTEXT) + pc + user)


def element(elem, value):
    return struct.pack("<HHI", 0, elem, len(value)) + value


def command(*elements):
    body = b"".join(elements)
    return element(0x0000, struct.pack("<I", len(body))) + body


def us(elem, value):
    return element(elem, struct.pack("<H", value))


def pdv(context, control, data):
    return struct.pack(">I", len(data) + 2) + bytes([context, control]) + data


def echo_command(field, message_elem, message_id, status=None):
    parts = [element(0x0002, VERIFICATION + b"\x00"), us(0x0100, field), us(message_elem, message_id), us(0x0800, 0x0101)]
    if status is not None:
        parts.append(us(0x0900, status))
    return command(*parts)


RELEASE_RQ = pdu(0x05, bytes(4))
RELEASE_RP = pdu(0x06, bytes(4))


def main():
    os.makedirs(OUT, exist_ok=True)
    rsp = echo_command(0x8030, 0x0120, 1, 0)
    rq = echo_command(0x0030, 0x0110, 1)
    seeds = {
        "client_success": b"\x00" + associate_ac() + pdu(0x04, pdv(1, 3, rsp)) + RELEASE_RP,
        "client_fragments": b"\x00" + associate_ac() + pdu(0x04, pdv(1, 1, rsp[:20]) + pdv(1, 0, b"\xaa"))
        + pdu(0x04, pdv(1, 3, rsp[20:])) + RELEASE_RP,
        "client_status_0122": b"\x00" + associate_ac() + pdu(0x04, pdv(1, 3, echo_command(0x8030, 0x0120, 1, 0x0122))),
        "client_context_rejected": b"\x00" + associate_ac(result=3) + RELEASE_RP,
        "client_reject": b"\x00" + pdu(0x03, bytes([0, 1, 1, 3])),
        "client_abort": b"\x00" + associate_ac() + pdu(0x07, bytes([0, 0, 2, 1])),
        "client_short_pdata": b"\x00" + associate_ac() + bytes([4, 0, 0, 0, 0x10, 0]),
        "server_echo": b"\x01" + associate_rq() + pdu(0x04, pdv(1, 3, rq)) + RELEASE_RQ,
        "server_fragments": b"\x01" + associate_rq() + pdu(0x04, pdv(1, 1, rq[:30])) + pdu(0x04, pdv(1, 3, rq[30:]))
        + RELEASE_RQ,
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
