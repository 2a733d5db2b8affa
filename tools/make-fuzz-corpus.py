#!/usr/bin/env python3
"""Writes the seed corpus of the libFuzzer targets: small files made here,
byte by byte, each showing one shape of input a target should start from.

    python3 tools/make-fuzz-corpus.py            # (re)writes tests/cpp/fuzz/corpus/
    python3 tools/make-fuzz-corpus.py --check    # fails if the committed seeds differ

Seeds of other targets (a target's own folder with files not written here,
such as crash inputs kept as regression cases) are left alone.
"""
import os
import struct
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "cpp", "fuzz", "corpus")

LONG_VRS = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"}
EXPLICIT_LE = "1.2.840.10008.1.2.1"
IMPLICIT_LE = "1.2.840.10008.1.2"
EXPLICIT_BE = "1.2.840.10008.1.2.2"
RLE = "1.2.840.10008.1.2.5"
DEFLATED = "1.2.840.10008.1.2.1.99"
JPEG_BASELINE = "1.2.840.10008.1.2.4.50"
UNDEFINED = 0xFFFFFFFF


def pad(value, vr):
    if len(value) % 2:
        value += b"\x00" if vr in ("UI", "OB", "UN") else b" "
    return value


def text(s, vr="LO"):
    return pad(s.encode("latin-1") if isinstance(s, str) else s, vr)


def el(group, element, vr, value, explicit=True, big=False, length=None):
    """One element; `value` bytes are used as given (already padded)."""
    e = ">" if big else "<"
    n = len(value) if length is None else length
    head = struct.pack(e + "HH", group, element)
    if not explicit:
        return head + struct.pack(e + "I", n) + value
    if vr in LONG_VRS:
        return head + vr.encode() + b"\x00\x00" + struct.pack(e + "I", n) + value
    return head + vr.encode() + struct.pack(e + "H", n) + value


def item(body, defined=True, big=False):
    e = ">" if big else "<"
    if defined:
        return struct.pack(e + "HHI", 0xFFFE, 0xE000, len(body)) + body
    return struct.pack(e + "HHI", 0xFFFE, 0xE000, UNDEFINED) + body + struct.pack(e + "HHI", 0xFFFE, 0xE00D, 0)


def sequence(group, element, items, defined=True, explicit=True, big=False):
    body = b"".join(items)
    if defined:
        return el(group, element, "SQ", body, explicit, big)
    e = ">" if big else "<"
    end = struct.pack(e + "HHI", 0xFFFE, 0xE0DD, 0)
    return el(group, element, "SQ", b"", explicit, big, length=UNDEFINED) + body + end


def us(*v, big=False):
    return struct.pack((">" if big else "<") + "%dH" % len(v), *v)


def meta(syntax, sop_class="1.2.840.10008.5.1.4.1.1.7", instance="1.2.826.0.1.3680043.2.1125.77.1"):
    body = (el(0x0002, 0x0001, "OB", b"\x00\x01") + el(0x0002, 0x0002, "UI", text(sop_class, "UI")) +
            el(0x0002, 0x0003, "UI", text(instance, "UI")) + el(0x0002, 0x0010, "UI", text(syntax, "UI")) +
            el(0x0002, 0x0012, "UI", text("1.2.826.0.1.3680043.2.1125.77", "UI")))
    return el(0x0002, 0x0000, "UL", struct.pack("<I", len(body))) + body


def part10(syntax, dataset):
    return b"\x00" * 128 + b"DICM" + meta(syntax) + dataset


def identity(explicit=True, big=False, charset=None, name="Doe^Jane"):
    out = b""
    if charset:
        out += el(0x0008, 0x0005, "CS", text(charset, "CS"), explicit, big)
    out += el(0x0008, 0x0016, "UI", text("1.2.840.10008.5.1.4.1.1.7", "UI"), explicit, big)
    out += el(0x0008, 0x0018, "UI", text("1.2.826.0.1.3680043.2.1125.77.1", "UI"), explicit, big)
    out += el(0x0008, 0x0060, "CS", text("OT", "CS"), explicit, big)
    out += el(0x0010, 0x0010, "PN", text(name, "PN"), explicit, big)
    return out


def image(rows, cols, bits=16, samples=1, frames=1, signed=0, planar=None, photometric="MONOCHROME2",
          pixels=None, explicit=True, big=False, extra=b"", encapsulated=None):
    x = explicit
    out = identity(x, big)
    out += el(0x0018, 0x0050, "DS", text("2.5", "DS"), x, big)
    out += el(0x0020, 0x0013, "IS", text("7", "IS"), x, big)
    out += el(0x0028, 0x0002, "US", us(samples, big=big), x, big)
    out += el(0x0028, 0x0004, "CS", text(photometric, "CS"), x, big)
    if planar is not None:
        out += el(0x0028, 0x0006, "US", us(planar, big=big), x, big)
    if frames != 1:
        out += el(0x0028, 0x0008, "IS", text(str(frames), "IS"), x, big)
    out += el(0x0028, 0x0010, "US", us(rows, big=big), x, big)
    out += el(0x0028, 0x0011, "US", us(cols, big=big), x, big)
    out += el(0x0028, 0x0030, "DS", text("0.5\\0.5", "DS"), x, big)
    out += el(0x0028, 0x0100, "US", us(bits, big=big), x, big)
    out += el(0x0028, 0x0101, "US", us(bits, big=big), x, big)
    out += el(0x0028, 0x0102, "US", us(bits - 1, big=big), x, big)
    out += el(0x0028, 0x0103, "US", us(signed, big=big), x, big)
    out += extra
    if encapsulated is not None:
        frags = [item(b"")] + [item(pad(f, "OB")) for f in encapsulated]
        out += el(0x7FE0, 0x0010, "OB", b"", x, big, length=UNDEFINED) + b"".join(frags)
        out += struct.pack(">HHI" if big else "<HHI", 0xFFFE, 0xE0DD, 0)
    else:
        width = max(1, (bits + 7) // 8)
        count = rows * cols * samples * frames
        if pixels is None:
            pixels = bytes((i * 37 + 11) & 0xFF for i in range(count * width))
        out += el(0x7FE0, 0x0010, "OW" if width > 1 else "OB", pad(pixels, "OB"), x, big)
    return out


def packbits(plane):
    """Literal runs of up to 128 and replicate runs of 3 or more."""
    out = bytearray()
    i = 0
    while i < len(plane):
        r = 1
        while i + r < len(plane) and r < 128 and plane[i + r] == plane[i]:
            r += 1
        if r >= 3:
            out += bytes([257 - r, plane[i]])
            i += r
            continue
        start = i
        while i < len(plane) and i - start < 128:
            if i + 2 < len(plane) and plane[i] == plane[i + 1] == plane[i + 2]:
                break
            i += 1
        out += bytes([i - start - 1]) + bytes(plane[start:i])
    return bytes(out)


def rle_fragment(frame, pixels, width, samples):
    """One RLE frame: byte planes most significant first, sample by sample."""
    segments = []
    for s in range(samples):
        for b in range(width):
            byte = width - 1 - b
            segments.append(packbits(bytes(frame[(p * samples + s) * width + byte] for p in range(pixels))))
    header = struct.pack("<I", len(segments))
    offset = 64
    offsets = []
    for seg in segments:
        offsets.append(offset)
        offset += len(seg)
    header += b"".join(struct.pack("<I", o) for o in offsets) + b"\x00" * (60 - 4 * len(offsets))
    return header + b"".join(segments)


def text_dataset(charset, name, explicit=True):
    x = explicit
    out = identity(x, charset=charset, name=name)
    out += el(0x0008, 0x0020, "DA", text("20260101", "DA"), x)
    out += el(0x0008, 0x1030, "LO", text("Study <&> \"quoted\" 'single'", "LO"), x)
    out += el(0x0018, 0x0050, "DS", text("1.25\\-3e2\\nan", "DS"), x)
    out += el(0x0018, 0x1164, "FL", struct.pack("<ff", 0.5, float("inf")), x)
    out += el(0x0018, 0x9089, "FD", struct.pack("<ddd", -1.5, 2.0, float("nan")), x)
    out += el(0x0020, 0x0013, "IS", text("-12", "IS"), x)
    out += el(0x0028, 0x0010, "US", us(3), x)
    out += el(0x0028, 0x0106, "SS", struct.pack("<h", -5), x)
    out += el(0x0028, 0x9145, "UL", struct.pack("<I", 4000000000), x)
    out += el(0x0020, 0x9165, "AT", struct.pack("<HH", 0x0010, 0x0010), x)
    out += el(0x0040, 0xA160, "UT", text("line one\r\nline two\tend\\back", "UT"), x)
    out += el(0x0009, 0x0010, "LO", text("PRIVATE CREATOR", "LO"), x)
    out += el(0x0009, 0x1001, "UN", b"\x01\x02\x03\x04", x)
    return out


def seeds():
    """{target: {file name: bytes}}"""
    files = {}

    ramp8 = bytes(range(64))
    files["explicit_le_image.dcm"] = part10(EXPLICIT_LE, image(4, 4, bits=16))
    files["implicit_le_image.dcm"] = part10(IMPLICIT_LE, image(4, 4, bits=16, explicit=False))
    files["explicit_be_image.dcm"] = part10(EXPLICIT_BE, image(4, 4, bits=16, big=True))
    files["bare_dataset.dcm"] = image(2, 2, bits=8, explicit=False)
    nested = identity() + sequence(0x0008, 0x1140, [
        item(el(0x0008, 0x1150, "UI", text("1.2.3", "UI")) +
             sequence(0x0040, 0xA730, [item(el(0x0040, 0xA160, "UT", text("deep", "UT")), defined=False)],
                      defined=False)),
        item(el(0x0008, 0x1155, "UI", text("1.2.3.4", "UI")), defined=False),
    ]) + el(0x0010, 0x0020, "LO", text("ID-1"))
    files["nested_sequences.dcm"] = part10(EXPLICIT_LE, nested)
    for levels, defined in ((40, False), (70, True)):
        # 70 sequences with their items go past the reader's nesting limit.
        deep = el(0x0040, 0xA160, "UT", text("bottom", "UT"))
        for _ in range(levels):
            deep = sequence(0x0040, 0xA730, [item(deep, defined=defined)], defined=defined)
        files["nesting_%d.dcm" % levels] = part10(EXPLICIT_LE, identity() + deep + el(0x0010, 0x0020, "LO", text("ID")))
    files["implicit_sequences.dcm"] = part10(IMPLICIT_LE, identity(False) + sequence(
        0x0008, 0x1140, [item(el(0x0008, 0x1150, "UI", text("1.2.3", "UI"), False))], defined=False,
        explicit=False) + el(0x0010, 0x0020, "LO", text("ID-2"), False))
    files["after_pixel_data.dcm"] = part10(EXPLICIT_LE, image(2, 2, bits=8) +
                                           el(0xFFFA, 0xFFFA, "SQ", b"") + el(0xFFFC, 0xFFFC, "OB", b"\x00\x00"))
    files["deflated_label.dcm"] = part10(DEFLATED, b"\x63\x64\x60\x00\x00")
    files["long_value.dcm"] = part10(EXPLICIT_LE, identity() + el(0x0040, 0xA160, "UT", b"x" * 3000) +
                                     el(0x0042, 0x0011, "OB", pad(b"%PDF-1.4 tiny", "OB")))
    files["truncated_value.dcm"] = part10(EXPLICIT_LE, identity())[:-3]
    files["encapsulated_jpeg_label.dcm"] = part10(JPEG_BASELINE, image(2, 2, bits=8, encapsulated=[b"\xff\xd8\xff\xd9"]))

    mono16 = bytes(struct.pack("<16h", *range(-8, 8)))
    rle_frames = []
    for f in range(2):
        frame = bytes(((i * (f + 3)) // 5) & 0xFF for i in range(4 * 4 * 3))
        rle_frames.append(rle_fragment(frame, 16, 1, 3))
    ct16 = struct.pack("<16H", *[1000 + 50 * i for i in range(16)])
    pixels = {
        "mono8.dcm": part10(EXPLICIT_LE, image(8, 8, bits=8, pixels=ramp8)),
        "signed16_rescaled.dcm": part10(EXPLICIT_LE, image(4, 4, bits=16, signed=1, pixels=mono16, extra=(
            el(0x0028, 0x1050, "DS", text("40", "DS")) + el(0x0028, 0x1051, "DS", text("400", "DS")) +
            el(0x0028, 0x1052, "DS", text("-1024", "DS")) + el(0x0028, 0x1053, "DS", text("2.5", "DS"))))),
        "rgb_planar0.dcm": part10(EXPLICIT_LE, image(3, 3, bits=8, samples=3, planar=0, photometric="RGB")),
        "rgb_planar1_3frames.dcm": part10(EXPLICIT_LE, image(3, 2, bits=8, samples=3, planar=1, frames=3,
                                                             photometric="RGB")),
        "multiframe16.dcm": part10(EXPLICIT_LE, image(2, 3, bits=16, frames=4)),
        "big_endian16.dcm": part10(EXPLICIT_BE, image(4, 4, bits=16, big=True, pixels=struct.pack(">16H", *range(16)))),
        "bits32.dcm": part10(EXPLICIT_LE, image(2, 2, bits=32)),
        "bits12_in16.dcm": part10(EXPLICIT_LE, image(4, 4, bits=16, pixels=ct16)),
        "rle_rgb_2frames.dcm": part10(RLE, image(4, 4, bits=8, samples=3, planar=0, frames=2, photometric="RGB",
                                                 encapsulated=rle_frames)),
        "rle_mono16.dcm": part10(RLE, image(4, 4, bits=16, encapsulated=[rle_fragment(ct16, 16, 2, 1)])),
        "short_pixel_data.dcm": part10(EXPLICIT_LE, image(8, 8, bits=16, pixels=b"\x01\x02\x03\x04")),
    }
    exports = {
        "latin1_texts.dcm": part10(EXPLICIT_LE, text_dataset("ISO_IR 100", "M\xfcller^J\xf6rg")),
        "utf8_texts.dcm": part10(EXPLICIT_LE, text_dataset("ISO_IR 192", "Wang^Xi\u01ceo \u738b".encode("utf-8"))),
        "greek_texts.dcm": part10(EXPLICIT_LE, text_dataset("ISO_IR 126", b"\xc1\xe8\xde\xed\xe1")),
        "invalid_utf8.dcm": part10(EXPLICIT_LE, text_dataset(None, "\xff\xfe\xef\xbf\xbe^x")),
        "implicit_texts.dcm": text_dataset("ISO_IR 100", "Doe^John", explicit=False),
    }

    common = dict(files)
    rle = {}
    # Input: bytes per sample, samples per pixel, pixel count (16 bits), fragment.
    for name, (B, S, P) in {"rle_8bit_mono": (1, 1, 64), "rle_16bit": (2, 1, 16), "rle_rgb": (1, 3, 16),
                             "rle_32bit": (4, 1, 4)}.items():
        frame = bytes(((i // 3) * 7) & 0xFF for i in range(P * B * S))
        rle[name] = bytes([B - 1, S - 1]) + struct.pack("<H", P) + rle_fragment(frame, P, B, S)
    rle["rle_short_header"] = bytes([0, 0, 8, 0]) + b"\x01\x00\x00\x00@\x00\x00\x00"

    return {
        "fuzz_parser": {**common, **pixels, **exports},
        "fuzz_writer": {**common, **pixels, **exports},
        "fuzz_pixels": {**pixels, "explicit_le_image.dcm": files["explicit_le_image.dcm"],
                        "implicit_le_image.dcm": files["implicit_le_image.dcm"],
                        "encapsulated_jpeg_label.dcm": files["encapsulated_jpeg_label.dcm"]},
        "fuzz_transcode": {**pixels, "explicit_le_image.dcm": files["explicit_le_image.dcm"],
                           "implicit_le_image.dcm": files["implicit_le_image.dcm"],
                           "explicit_be_image.dcm": files["explicit_be_image.dcm"]},
        "fuzz_export": {**exports, "nested_sequences.dcm": files["nested_sequences.dcm"],
                        "explicit_be_image.dcm": files["explicit_be_image.dcm"],
                        "bare_dataset.dcm": files["bare_dataset.dcm"]},
        "fuzz_rle": rle,
    }


def main():
    check = "--check" in sys.argv[1:]
    differ = []
    for target, members in seeds().items():
        folder = os.path.join(ROOT, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in sorted(members.items()):
            path = os.path.join(folder, name)
            if check:
                with open(path, "rb") if os.path.exists(path) else open(os.devnull, "rb") as f:
                    if f.read() != data:
                        differ.append(path)
            else:
                with open(path, "wb") as f:
                    f.write(data)
    if differ:
        sys.exit("Seeds differ from what tools/make-fuzz-corpus.py writes:\n" + "\n".join(differ))


if __name__ == "__main__":
    main()
