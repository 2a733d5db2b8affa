#!/usr/bin/env bash
# Builds every libFuzzer target (tests/cpp/fuzz_*.cpp, with AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs each in turn for a given time,
# starting from its committed seeds in tests/cpp/fuzz/corpus/<target>/.
#
#   tools/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]     (default 60 s, all targets)
#
#   QUANDOR_FUZZ_BUILD  build and work folder (default: a temporary one); new
#                       corpus entries go to $QUANDOR_FUZZ_BUILD/corpus/<target>,
#                       crashes to $QUANDOR_FUZZ_BUILD/artifacts/<target>/
#   QUANDOR_JOBS        build jobs (default 2)
#   QUANDOR_FUZZ_TIMEOUT  seconds one input may take (default 10)
#   QUANDOR_FUZZ_ARGS   extra libFuzzer arguments
#
# The committed corpus is only read. Exits non-zero when a target finds a
# crash, a leak, undefined behaviour, a timeout or an out-of-memory input,
# after printing one summary line per target.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
work=${QUANDOR_FUZZ_BUILD:-$(mktemp -d)}
mkdir -p "$work"
cxx=$(command -v clang++ || command -v clang++-14 || true)
if [ -z "$cxx" ]; then echo "fuzz.sh: clang++ is needed for libFuzzer" >&2; exit 1; fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in "$root"/tests/cpp/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

cmake -S "$root/tests/cpp" -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
  -DQUANDOR_FUZZ=ON -DQUANDOR_SANITIZE=ON -DCMAKE_CXX_COMPILER_LAUNCHER="$(command -v ccache || true)" > /dev/null
cmake --build "$work/build" -j "${QUANDOR_JOBS:-2}" --target "${targets[@]}"

status=0
summary=()
for t in "${targets[@]}"; do
  corpus="$work/corpus/$t"
  artifacts="$work/artifacts/$t"
  seeds="$root/tests/cpp/fuzz/corpus/$t"
  mkdir -p "$corpus" "$artifacts" "$seeds"
  log="$work/$t.log"
  echo "== $t: ${seconds} s" >&2
  rc=0
  # A per-input timeout turns a hang into a finding; the memory caps turn
  # runaway allocation into one.
  # shellcheck disable=SC2086
  (cd "$work" && "$work/build/$t" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=1024 \
      -timeout="${QUANDOR_FUZZ_TIMEOUT:-10}" -print_final_stats=1 -artifact_prefix="$artifacts/" ${QUANDOR_FUZZ_ARGS:-} \
      "$corpus" "$seeds") > "$log" 2>&1 || rc=$?
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1 || true)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || true)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || true)
  corp=$(grep -o 'corp: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || true)
  found=$(ls "$artifacts" | wc -l)
  if [ "$rc" -ne 0 ] || [ "$found" -ne 0 ]; then
    status=1
    echo "-- $t failed (exit $rc); log: $log; findings in $artifacts:" >&2
    grep -E 'ERROR:|runtime error|SUMMARY|Test unit written' "$log" | head -20 >&2 || true
  fi
  summary+=("$(printf '%-14s %5ss  execs %-10s cov %-6s ft %-6s corpus %-5s findings %s' \
    "$t" "$seconds" "${runs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$found")")
done
printf '%s\n' "${summary[@]}"
exit $status
