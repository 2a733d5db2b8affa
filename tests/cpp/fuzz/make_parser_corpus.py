#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_parser: small files that reach the walk's
edges (nesting at and past the limit, cut values and headers, stray
delimiters, encapsulated pixel data, pseudo-VR and UN values, implicit and
big-endian encodings)."""
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "fuzz_parser")
LONG = {b"OB", b"OD", b"OF", b"OL", b"OV", b"OW", b"SQ", b"SV", b"UC", b"UN", b"UR", b"UT", b"UV"}
UNDEFINED = 0xFFFFFFFF


def el(group, element, vr, value, length=None, big=False):
    order = ">" if big and group != 2 else "<"
    n = len(value) if length is None else length
    head = struct.pack(order + "HH", group, element) + vr
    head += struct.pack(order + "HI", 0, n) if vr in LONG else struct.pack(order + "H", n)
    return head + value


def implicit(group, element, value):
    return struct.pack("<HHI", group, element, len(value)) + value


def marker(element, length=0):
    return struct.pack("<HHI", 0xFFFE, element, length)


def part10(dataset, syntax=b"1.2.840.10008.1.2.1\0"):
    return bytes(128) + b"DICM" + el(2, 0x10, b"UI", syntax) + dataset


def nested(levels):
    body = b""
    for _ in range(levels):
        body += el(0x0008, 0x1115, b"SQ", b"", UNDEFINED) + marker(0xE000, UNDEFINED)
    body += el(0x0010, 0x0010, b"PN", b"Deep")
    body += (marker(0xE00D) + marker(0xE0DD)) * levels
    return part10(body + el(0x0010, 0x0020, b"LO", b"ID"))


def main():
    os.makedirs(OUT, exist_ok=True)
    name = el(0x0010, 0x0010, b"PN", b"A^B ")
    pixels = el(0x0028, 0x0010, b"US", struct.pack("<H", 2)) + el(0x0028, 0x0011, b"US", struct.pack("<H", 2))
    seeds = {
        "nested_128": nested(128),
        "nested_129": nested(129),
        "value_cut": part10(name + el(0x0010, 0x0020, b"LO", b"ID", 50)),
        "long_header_cut": part10(name + b"\x09\x00\x10\x10OB\x00\x00"),
        "stray_delimiter": part10(name + marker(0xE0DD) + el(0x0010, 0x0020, b"LO", b"ID")),
        "open_sequence": part10(el(0x0008, 0x1115, b"SQ", b"", UNDEFINED) + marker(0xE000, UNDEFINED) + name),
        "native_pixels_cut": part10(pixels + el(0x7FE0, 0x0010, b"OW", bytes(8), 100)),
        "fragments": part10(pixels + el(0x7FE0, 0x0010, b"OB", b"", UNDEFINED) + marker(0xE000)
                            + marker(0xE000, 4) + b"\x01\x02\x03\x04" + marker(0xE0DD),
                            b"1.2.840.10008.1.2.5\0"),
        "implicit_pseudo_vr": part10(implicit(0x0028, 0x0100, struct.pack("<H", 16))
                                     + implicit(0x0028, 0x0103, struct.pack("<H", 1))
                                     + implicit(0x0028, 0x0120, struct.pack("<h", -2000)),
                                     b"1.2.840.10008.1.2\0"),
        "explicit_un_known": part10(el(0x3004, 0x000C, b"UN", b"0\\-2.5 ") + el(0x0028, 0x0010, b"UN", b"\x00\x02")
                                    + el(0x0018, 0x9087, b"FD", struct.pack("<d", 862399761.111079))),
        "big_endian": part10(el(0x0028, 0x0010, b"US", struct.pack(">H", 258), big=True)
                             + el(0x0018, 0x9089, b"FL", struct.pack(">f", 0.1), big=True),
                             b"1.2.840.10008.1.2.2\0"),
    }
    for seed, data in seeds.items():
        with open(os.path.join(OUT, seed), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
