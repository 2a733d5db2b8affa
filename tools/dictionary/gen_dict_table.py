#!/usr/bin/env python3
"""Generates src/dictionary/dict_table.cpp from the PS3.6 / PS3.7 registry.

    python3 tools/dictionary/gen_dict_table.py            # write the table
    python3 tools/dictionary/gen_dict_table.py --check    # only verify, write nothing

Input:  tools/dictionary/data_elements.tsv  (the registry, one line per entry)
Check:  tools/dictionary/derived_table.tsv  (the expected table, in table order)
Output: src/dictionary/dict_table.cpp

The output must equal derived_table.tsv entry by entry; any difference, or a
broken invariant of the table (duplicate tag, keyword or name, non-ASCII text,
a keyword that reads as tag text ...), stops the script with a non-zero exit
and nothing is written. Standard library only.

Rules applied to the registry:
  * Three runs, each sorted by (group, element) as unsigned numbers:
      1. current entries, 2. retired entries, 3. the 16 retired elements whose
      element number repeats, each entered once at one concrete number.
  * Retired keywords get the prefix RETIRED_. Retired names keep their text,
    except in group 0000, in run 3 and in the seven entries of
    NAME_PREFIXED_RETIRED below, whose names get the prefix RETIRED_ as well.
  * Multi-VR and VR-less entries get a lower-case token:
      xs = "US or SS", ox = "OB or OW", px = Pixel Data (7FE0,0010),
      lt = "US or OW" / "US or SS or OW" (lookup-table data),
      up = UL holding a directory-record file offset, na = item tags.
  * Left out: odd (private) groups, group-length elements other than
    (0000,0000) and (0002,0000), the repeating groups 50xx, 60xx, 7Fxx,
    the repeating Source Image IDs (0020,31xx), and the seven retired
    placeholders the registry lists without a name.
  * Decisions where the registry text does not fit the table's ASCII texts and
    fixed VM forms: the micro sign in three names is written as the letter u,
    and the VM "1-n or 1" is written "1-n".
"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
REGISTRY = os.path.join(HERE, "data_elements.tsv")
EXPECTED = os.path.join(HERE, "derived_table.tsv")
OUTPUT = os.path.join(ROOT, "src", "dictionary", "dict_table.cpp")

STANDARD_VRS = set(
    "AE AS AT CS DA DS DT FD FL IS LO LT OB OD OF OL OV OW PN SH SL SQ SS ST SV "
    "TM UC UI UL UN UR US UT UV".split())
TOKEN_VRS = {"xs", "ox", "px", "lt", "up", "na"}
MULTI_VR_TOKENS = {"US or SS": "xs", "OB or OW": "ox", "US or OW": "lt", "US or SS or OW": "lt"}
PIXEL_DATA = (0x7FE0, 0x0010)
DIRECTORY_OFFSETS = {(0x0004, 0x1200), (0x0004, 0x1202), (0x0004, 0x1400),
                     (0x0004, 0x1420), (0x0004, 0x1504)}
ITEM_TAGS = {(0xFFFE, 0xE000), (0xFFFE, 0xE00D), (0xFFFE, 0xE0DD)}
# Retired entries (outside group 0000 and run 3) whose name carries RETIRED_ too.
NAME_PREFIXED_RETIRED = {(0x0018, 0x0030), (0x0020, 0x0050), (0x0020, 0x1020),
                         (0x0028, 0x0012), (0x4000, 0x0010), (0x4008, 0x0300),
                         (0x0070, 0x1206)}
# Run 3: registry tag with repeating digits -> the one concrete tag entered.
REPEATING_KEPT = {
    "(0028,04x0)": (0x0028, 0x0410), "(0028,04x1)": (0x0028, 0x0411),
    "(0028,04x2)": (0x0028, 0x0412), "(0028,04x3)": (0x0028, 0x0413),
    "(0028,08x0)": (0x0028, 0x0800), "(0028,08x2)": (0x0028, 0x0802),
    "(0028,08x3)": (0x0028, 0x0803), "(0028,08x4)": (0x0028, 0x0804),
    "(0028,08x8)": (0x0028, 0x0808),
    "(1000,xxx0)": (0x1000, 0x0010), "(1000,xxx1)": (0x1000, 0x0011),
    "(1000,xxx2)": (0x1000, 0x0012), "(1000,xxx3)": (0x1000, 0x0013),
    "(1000,xxx4)": (0x1000, 0x0014), "(1000,xxx5)": (0x1000, 0x0015),
    "(1010,xxxx)": (0x1010, 0x0004),
}
REPEATING_DROPPED = re.compile(r"^\((50xx|60xx|7Fxx),[0-9A-F]{4}\)$|^\(0020,31xx\)$")
ALLOWED_VMS = {"1", "1-n", "2", "3", "4", "6", "9", "16", "1-2", "1-3", "1-8", "1-32",
               "1-99", "2-4", "4-5", "2-n", "3-n", "6-n", "2-2n", "3-3n"}
KEYWORD_RE = re.compile(r"^[A-Za-z0-9_]+$")
NAME_RE = re.compile(r"^[A-Za-z0-9 &'(),\-/_]+$")
MAX_KEYWORD, MAX_NAME = 68, 71


def fail(msg):
    sys.stderr.write("gen_dict_table: " + msg + "\n")
    sys.exit(1)


def parses_as_tag(text):
    """True when the library's tag-text reader would accept `text`."""
    if not text:
        return False
    digits = sum(1 for c in text if c in "0123456789abcdefABCDEF")
    return digits == 8 and ("," in text or text[0] == "(" or len(text) == 8)


def read_registry(path):
    with open(path, encoding="utf-8") as f:
        lines = [l.rstrip("\n") for l in f if not l.startswith("#")]
    if not lines or lines[0].split("\t") != ["tag", "name", "keyword", "vr", "vm", "retired", "registry"]:
        fail("unexpected header in " + path)
    rows = []
    for n, line in enumerate(lines[1:], start=2):
        cols = line.split("\t")
        if len(cols) != 7:
            fail("%s: line %d has %d columns" % (path, n, len(cols)))
        rows.append(dict(zip(["tag", "name", "keyword", "vr", "vm", "retired", "registry"], cols)))
    return rows


def ascii_text(text):
    return text.replace("\u00b5", "u")


def build_table(rows):
    runs = {1: [], 2: [], 3: []}
    for r in rows:
        tag_text, retired = r["tag"], r["retired"] == "Y"
        if not r["name"] and not r["keyword"]:
            continue  # unnamed retired placeholder
        if REPEATING_DROPPED.match(tag_text):
            continue
        if tag_text in REPEATING_KEPT:
            group, element = REPEATING_KEPT[tag_text]
            run = 3
        else:
            m = re.match(r"^\(([0-9A-F]{4}),([0-9A-F]{4})\)$", tag_text)
            if not m:
                fail("unhandled repeating tag " + tag_text)
            group, element = int(m.group(1), 16), int(m.group(2), 16)
            run = 2 if retired else 1
        if group % 2 == 1:
            continue
        if element == 0 and group not in (0x0000, 0x0002):
            continue
        if run == 3 and not retired:
            fail("repeating entry %s is not retired" % tag_text)

        vr = r["vr"]
        if (group, element) == PIXEL_DATA:
            vr = "px"
        elif (group, element) in ITEM_TAGS:
            if vr:
                fail("item tag %s has VR %s" % (tag_text, vr))
            vr = "na"
        elif (group, element) in DIRECTORY_OFFSETS:
            if vr != "UL":
                fail("directory offset %s has VR %s" % (tag_text, vr))
            vr = "up"
        elif vr in MULTI_VR_TOKENS:
            vr = MULTI_VR_TOKENS[vr]
        if vr not in STANDARD_VRS and vr not in TOKEN_VRS:
            fail("%s: VR %r has no token" % (tag_text, r["vr"]))

        vm = "1-n" if r["vm"] == "1-n or 1" else r["vm"]
        keyword, name = ascii_text(r["keyword"]), ascii_text(r["name"])
        if retired:
            keyword = "RETIRED_" + keyword
            if group == 0x0000 or run == 3 or (group, element) in NAME_PREFIXED_RETIRED:
                name = "RETIRED_" + name
        runs[run].append((group, element, vr, keyword, name, vm, run))

    for (g, e) in NAME_PREFIXED_RETIRED:
        if not any((x[0], x[1]) == (g, e) for x in runs[2]):
            fail("(%04X,%04X) should be a retired entry" % (g, e))
    table = []
    for run in (1, 2, 3):
        table.extend(sorted(runs[run], key=lambda x: (x[0], x[1])))
    return table


def check_invariants(table):
    tags, keywords, names = set(), set(), set()
    for (g, e, vr, kw, name, vm, run) in table:
        where = "(%04X,%04X)" % (g, e)
        if (g, e) in tags:
            fail("duplicate tag " + where)
        tags.add((g, e))
        for text, seen, rx, limit, what in ((kw, keywords, KEYWORD_RE, MAX_KEYWORD, "keyword"),
                                            (name, names, NAME_RE, MAX_NAME, "name")):
            if not rx.match(text):
                fail("%s: %s %r is empty or has characters outside the allowed set" % (where, what, text))
            if len(text) > limit:
                fail("%s: %s longer than %d characters" % (where, what, limit))
            if text.lower() in seen:
                fail("%s: %s %r occurs twice (case-insensitively)" % (where, what, text))
            seen.add(text.lower())
            if parses_as_tag(text):
                fail("%s: %s %r reads as tag text" % (where, what, text))
        if vm not in ALLOWED_VMS:
            fail("%s: unexpected VM %r" % (where, vm))


def compare_with_expected(table, path):
    with open(path, encoding="utf-8") as f:
        lines = [l.rstrip("\n") for l in f]
    if lines[0].split("\t") != ["group", "element", "vr", "keyword", "name", "vm", "run"]:
        fail("unexpected header in " + path)
    expected = [l.split("\t") for l in lines[1:] if l]
    got = [["%04X" % g, "%04X" % e, vr, kw, name, vm, str(run)]
           for (g, e, vr, kw, name, vm, run) in table]
    for i in range(min(len(got), len(expected))):
        if got[i] != expected[i]:
            fail("entry %d differs from %s:\n  generated: %s\n  expected:  %s"
                 % (i + 1, os.path.basename(path), "\t".join(got[i]), "\t".join(expected[i])))
    if len(got) != len(expected):
        fail("%d entries generated, %d expected" % (len(got), len(expected)))


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def render(table):
    counts = [sum(1 for x in table if x[6] == run) for run in (1, 2, 3)]
    order = sorted(range(len(table)), key=lambda i: (table[i][0], table[i][1]))
    if len(table) > 0xFFFF:
        fail("table too large for 16-bit indices")
    out = []
    out.append("// Built-in data dictionary, generated by tools/dictionary/gen_dict_table.py from")
    out.append("// tools/dictionary/data_elements.tsv (PS3.6 / PS3.7 release 2026a). Generated, do not edit:")
    out.append("// to change it, change the generator or its input and run")
    out.append("//     python3 tools/dictionary/gen_dict_table.py")
    out.append("// from the repository root.")
    out.append("//")
    out.append("// %d entries in three runs, each sorted by tag: %d current, %d retired," % (len(table), *counts[:2]))
    out.append("// %d retired repeating elements entered at one number each." % counts[2])
    out.append('#include "dictionary/dictionary.h"')
    out.append('#include "dictionary/dict_index.h"')
    out.append("")
    out.append("namespace quandor {")
    out.append("")
    out.append("const DcmDictEntry dictionary_table[] = {")
    for (g, e, vr, kw, name, vm, run) in table:
        out.append("    {0x%04X, 0x%04X, %s, %s, %s, %s}," % (g, e, c_string(vr), c_string(kw), c_string(name), c_string(vm)))
    out.append("};")
    out.append("")
    out.append("const std::size_t dictionary_size = sizeof(dictionary_table) / sizeof(dictionary_table[0]);")
    out.append("")
    out.append("// Every tag of the table as (group << 16 | element), ascending, and the")
    out.append("// position in dictionary_table of each.")
    out.append("const std::uint32_t dictionary_sorted_tags[] = {")
    for k in range(0, len(order), 8):
        out.append("    " + " ".join("0x%04X%04Xu," % (table[i][0], table[i][1]) for i in order[k:k + 8]))
    out.append("};")
    out.append("")
    out.append("const std::uint16_t dictionary_sorted_index[] = {")
    for k in range(0, len(order), 12):
        out.append("    " + " ".join("%d," % i for i in order[k:k + 12]))
    out.append("};")
    out.append("")
    out.append("// Every keyword and name, ordered by its lower-cased text (ASCII), ties by")
    out.append("// table position: (position << 1) | 0 for a keyword, | 1 for a name.")
    out.append("const std::uint32_t dictionary_sorted_texts[] = {")
    texts = sorted([(t[3].lower(), i, 0) for i, t in enumerate(table)] + [(t[4].lower(), i, 1) for i, t in enumerate(table)],
                   key=lambda x: (x[0].encode("ascii"), x[1], x[2]))
    for k in range(0, len(texts), 10):
        out.append("    " + " ".join("%d," % ((i << 1) | w) for (_, i, w) in texts[k:k + 10]))
    out.append("};")
    out.append("")
    out.append("static_assert(sizeof(dictionary_sorted_texts) / sizeof(dictionary_sorted_texts[0]) == %d," % (2 * len(table)))
    out.append('              "text index must hold every keyword and name");')
    out.append("static_assert(sizeof(dictionary_sorted_tags) / sizeof(dictionary_sorted_tags[0]) == %d," % len(table))
    out.append('              "index and table differ in size");')
    out.append("static_assert(sizeof(dictionary_sorted_index) / sizeof(dictionary_sorted_index[0]) == %d," % len(table))
    out.append('              "index and table differ in size");')
    out.append("")
    out.append("}  // namespace quandor")
    out.append("")
    return "\n".join(out)


def main(argv):
    check_only = "--check" in argv
    table = build_table(read_registry(REGISTRY))
    check_invariants(table)
    compare_with_expected(table, EXPECTED)
    text = render(table)
    if check_only:
        with open(OUTPUT, encoding="utf-8") as f:
            if f.read() != text:
                fail(OUTPUT + " is not what the generator writes; run it again")
        print("dict_table.cpp is up to date (%d entries)" % len(table))
        return
    with open(OUTPUT, "w", encoding="ascii", newline="\n") as f:
        f.write(text)
    print("wrote %s: %d entries, equal to %s" % (os.path.relpath(OUTPUT, ROOT), len(table), os.path.basename(EXPECTED)))


if __name__ == "__main__":
    main(sys.argv[1:])
