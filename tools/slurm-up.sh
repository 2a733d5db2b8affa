#!/usr/bin/env bash
# Starts a single-node SLURM cluster on 127.0.0.1 (munge, slurmctld, slurmd)
# for the test that indexes a folder through future.batchtools. Needs root and
# Debian's slurmctld, slurmd, slurm-client and munge. Every wait is bounded.
# Prints the SLURM_CONF to export on success; exits non-zero (after stopping
# whatever it started) when the cluster does not come up.
#   QUANDOR_SLURM_DIR  state folder (default /tmp/quandor-slurm)
set -euo pipefail
state=${QUANDOR_SLURM_DIR:-/tmp/quandor-slurm}
here=$(cd "$(dirname "$0")" && pwd)
for cmd in munged slurmctld slurmd sinfo sbatch; do
  command -v "$cmd" > /dev/null 2>&1 || [ -x "/usr/sbin/$cmd" ] || { echo "slurm-up: $cmd not found" >&2; exit 1; }
done
[ "$(id -u)" = "0" ] || { echo "slurm-up: needs root" >&2; exit 1; }
export PATH="$PATH:/usr/sbin"

rm -rf "$state"
mkdir -p "$state/ctld" "$state/spool" "$state/log"
trap 'echo "slurm-up: failed; logs in $state/log" >&2; "$here/slurm-down.sh" > /dev/null 2>&1 || true' ERR

# munge: a key if the machine has none, and a daemon as the munge user
# unless one already answers.
if ! timeout 5 munge -n > /dev/null 2>&1; then
  if [ ! -s /etc/munge/munge.key ]; then
    mkdir -p /etc/munge
    dd if=/dev/urandom of=/etc/munge/munge.key bs=1024 count=1 status=none
  fi
  chown munge:munge /etc/munge/munge.key && chmod 0400 /etc/munge/munge.key
  mkdir -p /run/munge /var/lib/munge /var/log/munge
  chown munge:munge /run/munge /var/lib/munge /var/log/munge
  timeout 10 runuser -u munge -- munged
  touch "$state/munged.ours"
  for _ in $(seq 1 50); do timeout 5 munge -n > /dev/null 2>&1 && break; sleep 0.2; done
  timeout 5 munge -n | timeout 5 unmunge > /dev/null
fi

cpus=$(nproc)
cat > "$state/slurm.conf" <<CONF
ClusterName=quandor
SlurmctldHost=localhost(127.0.0.1)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
StateSaveLocation=$state/ctld
SlurmdSpoolDir=$state/spool
SlurmctldPidFile=$state/slurmctld.pid
SlurmdPidFile=$state/slurmd.pid
SlurmctldLogFile=$state/log/slurmctld.log
SlurmdLogFile=$state/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/backfill
MpiDefault=none
ReturnToService=2
JobCompType=jobcomp/none
AccountingStorageType=accounting_storage/none
SlurmctldPort=6817
SlurmdPort=6818
NodeName=localhost NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=1000 State=UNKNOWN
PartitionName=debug Nodes=localhost Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF="$state/slurm.conf"

timeout 20 slurmctld -f "$SLURM_CONF"
timeout 20 slurmd -f "$SLURM_CONF" -N localhost
ready=""
for _ in $(seq 1 60); do
  s=$(timeout 5 sinfo -h -N -o %T 2>/dev/null || true)
  case "$s" in
    idle*|mixed*|allocated*) ready=1; break ;;
    down*|drain*) timeout 5 scontrol update nodename=localhost state=resume > /dev/null 2>&1 || true ;;
  esac
  sleep 0.5
done
if [ -z "$ready" ]; then false; fi
trap - ERR
echo "$SLURM_CONF"
