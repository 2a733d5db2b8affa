#!/usr/bin/env bash
# Runs every test: installs the package, runs the R tests (testthat), then
# builds the C++ core suite under AddressSanitizer + UndefinedBehaviorSanitizer
# and runs it.
#   QUANDOR_LIB    library to install into (default: R's first library)
#   QUANDOR_BUILD  scratch folder for the builds (default: a temporary one)
#   QUANDOR_ONLY   "r" or "cpp" to run one layer only
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUANDOR_BUILD:-$(mktemp -d)}
mkdir -p "$build"
only=${QUANDOR_ONLY:-}

if [ "$only" != "cpp" ]; then
  # Build from a copy so that object files never land in the source tree.
  rm -rf "$build/pkg" && mkdir -p "$build/pkg"
  (cd "$root" && tar --exclude=.git --exclude=build --exclude='*.o' --exclude='*.so' -cf - .) | tar -xf - -C "$build/pkg"
  lib_args=()
  if [ -n "${QUANDOR_LIB:-}" ]; then mkdir -p "$QUANDOR_LIB"; lib_args=(--library="$QUANDOR_LIB"); fi
  MAKEFLAGS="-j${QUANDOR_JOBS:-2}" R CMD INSTALL "${lib_args[@]}" "$build/pkg"
  (cd "$root/tests/testthat" && R_LIBS="${QUANDOR_LIB:-}${QUANDOR_LIB:+:}${R_LIBS:-}" Rscript -e '
    library(testthat); library(quandor)
    res <- test_dir(".", package = "quandor", load_package = "installed", reporter = "summary", stop_on_failure = TRUE)')
fi

if [ "$only" != "r" ]; then
  cmake -S "$root/tests/cpp" -B "$build/cpp" -DCMAKE_BUILD_TYPE=Debug -DQUANDOR_SANITIZE=ON > /dev/null
  cmake --build "$build/cpp" -j "${QUANDOR_JOBS:-2}"
  (cd "$build/cpp" && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure)
fi
