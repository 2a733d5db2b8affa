#!/usr/bin/env bash
# Stops what tools/slurm-up.sh started: jobs, slurmd, slurmctld, and munged
# when that script started it. Every wait is bounded.
set -uo pipefail
state=${QUANDOR_SLURM_DIR:-/tmp/quandor-slurm}
export PATH="$PATH:/usr/sbin"
export SLURM_CONF="$state/slurm.conf"

stop_pid_file() {
  local file=$1
  [ -s "$file" ] || return 0
  local pid
  pid=$(cat "$file")
  kill "$pid" 2> /dev/null || return 0
  for _ in $(seq 1 50); do kill -0 "$pid" 2> /dev/null || return 0; sleep 0.1; done
  kill -9 "$pid" 2> /dev/null || true
}

[ -f "$SLURM_CONF" ] && timeout 10 scancel --full --quiet -u "$(id -un)" 2> /dev/null
stop_pid_file "$state/slurmd.pid"
stop_pid_file "$state/slurmctld.pid"
if [ -f "$state/munged.ours" ]; then
  stop_pid_file /run/munge/munged.pid
  rm -f "$state/munged.ours"
fi
exit 0
