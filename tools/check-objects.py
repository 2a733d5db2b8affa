#!/usr/bin/env python3
"""Checks that the package build and the core's CMake build compile the same core.

The package links the objects listed in src/Makevars.in; the C++ tests,
fuzzers and benchmarks compile every source matched by the globs in
tests/cpp/CMakeLists.txt and bench/CMakeLists.txt. A core source missing from
one of them builds in one place only (a link error in the package, or code the
tests never see). Prints each difference and exits non-zero when there is one.

    python3 tools/check-objects.py
"""
import glob
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


def makevars_objects():
    with open(os.path.join(ROOT, "src", "Makevars.in"), encoding="utf-8") as f:
        text = f.read().replace("\\\n", " ")
    objects = set()
    for line in text.splitlines():
        m = re.match(r"^\s*OBJ_[A-Z_]+\s*=(.*)$", line)
        if m:
            objects.update(w for w in m.group(1).split() if w.endswith(".o"))
    # The host layer and the routine table are R's side: never in the core builds.
    return {o[:-2] + ".cpp" for o in objects if not o.startswith("host/") and o != "init.o"}


def cmake_sources(cmake_file):
    with open(os.path.join(ROOT, cmake_file), encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"file\(GLOB QUANDOR_CORE_SOURCES[^)]*\)", text, re.S)
    if not m:
        sys.exit("check-objects: no QUANDOR_CORE_SOURCES glob in " + cmake_file)
    sources = set()
    for pattern in re.findall(r'"\$\{QUANDOR_SRC\}/([^"]+)"', m.group(0)):
        for path in glob.glob(os.path.join(ROOT, "src", pattern)):
            sources.add(os.path.relpath(path, os.path.join(ROOT, "src")).replace(os.sep, "/"))
    return sources


def main():
    objects = makevars_objects()
    failed = False
    for cmake_file in ("tests/cpp/CMakeLists.txt", "bench/CMakeLists.txt"):
        sources = cmake_sources(cmake_file)
        for s in sorted(sources - objects):
            print("check-objects: %s is compiled by %s but not listed in src/Makevars.in" % (s, cmake_file))
            failed = True
        for s in sorted(objects - sources):
            print("check-objects: %s is listed in src/Makevars.in but not compiled by %s" % (s, cmake_file))
            failed = True
    # Every core source on disk belongs to the package.
    on_disk = {os.path.relpath(p, os.path.join(ROOT, "src")).replace(os.sep, "/")
               for p in glob.glob(os.path.join(ROOT, "src", "*", "*.cpp"))
               if not p.replace(os.sep, "/").split("/src/")[-1].startswith("host/")}
    for s in sorted(on_disk - objects):
        print("check-objects: src/%s is not listed in src/Makevars.in" % s)
        failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
