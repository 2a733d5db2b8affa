#!/usr/bin/env bash
# Builds the source tarball and runs R CMD check --as-cran --no-manual on it;
# fails on any ERROR or WARNING. NOTEs are printed for a reader to judge.
#   QUANDOR_CHECK_DIR  folder for the tarball and the check (default: a temporary one)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${QUANDOR_CHECK_DIR:-$(mktemp -d)}
mkdir -p "$dir"
cd "$dir"
rm -rf quandor.Rcheck quandor_*.tar.gz
R CMD build "$root"
tarball=$(ls quandor_*.tar.gz)
echo "tarball: $tarball, $(du -k "$tarball" | cut -f1) kB"
# Optional suggests may be missing on a build machine; the checks that need
# the network (CRAN's own records, the clock server) cannot run offline.
export _R_CHECK_FORCE_SUGGESTS_=false
# The cluster test runs in tools/run-tests.sh; inside the check its jobs would
# meet the check's guard against a bare Rscript on the PATH.
unset QUANDOR_SLURM
export _R_CHECK_CRAN_INCOMING_REMOTE_=false
export _R_CHECK_SYSTEM_CLOCK_=false
export MAKEFLAGS="-j${QUANDOR_JOBS:-2}"
status=0
R CMD check --as-cran --no-manual "$tarball" || status=$?
log=quandor.Rcheck/00check.log
grep -n -A8 -E "(ERROR|WARNING|NOTE)$" "$log" || true
if [ "$status" -ne 0 ] || grep -qE "(ERROR|WARNING)$" "$log"; then
  echo "R CMD check found errors or warnings" >&2
  exit 1
fi
