#!/usr/bin/env bash
# First step inside fresh private namespaces, shared by the end-to-end tests,
# the benchmarks, the soak run, the packaging tests and the demo:
#
#   sandbox-setup.sh WORK [--label L] [--overlay DIR]... [--private DIR=NAME]... [--] COMMAND...
#
# Brings up the private loopback, puts an overlay over each --overlay DIR
# (its changes stay in this mount namespace: the upper layers live on a tmpfs
# that ends with it) and mounts WORK/NAME over each --private DIR. Without
# --overlay and --private: overlays over /usr/share, /etc and /var/lib,
# WORK/log as /var/log, WORK/tmp as /tmp and WORK/state as the agent's state
# directory /var/lib/zentak-orx (on disk: run records can be large), and
# WORK/run as /run. A
# --private DIR missing on the host is made only inside an overlay. The overlays' mount sources are L-DIR with
# '/' turned into '-' (default label orx-e2e: orx-e2e-usr-share). Every mount
# is checked before COMMAND is started with exec (keeping this process's pid);
# any failure stops here, before COMMAND could touch a real path.
set -euo pipefail

fail() { printf 'sandbox-setup: %s\n' "$*" >&2; exit 3; }

work=${1:?usage: sandbox-setup.sh WORK [options] [--] COMMAND...}
shift
label=orx-e2e
overlays=()
privates=()
while [[ $# -gt 0 ]]; do
   case "$1" in
      --label) label=${2:?--label needs a value}; shift 2 ;;
      --overlay) overlays+=("${2:?--overlay needs a directory}"); shift 2 ;;
      --private) privates+=("${2:?--private needs DIR=NAME}"); shift 2 ;;
      --) shift; break ;;
      *) break ;;
   esac
done
[[ $# -gt 0 ]] || fail "no command given"
if [[ ${#overlays[@]} -eq 0 && ${#privates[@]} -eq 0 ]]; then
   overlays=(/usr/share /etc /var/lib)
   # A private /run too: the host's journal socket and service manager are
   # out of reach, so nothing a test's agent records lands in the machine's
   # journal.
   privates=(/var/log=log /tmp=tmp /var/lib/zentak-orx=state /run=run)
fi

source_of() { # DIR -> its overlay's mount source
   local d=${1#/}
   printf '%s-%s' "$label" "${d//\//-}"
}

top_mount() { # mount point -> "fstype source" of its top mount
   awk -v p="$1" '{ for (i = 7; i <= NF; i++) if ($i == "-") break;
                    if ($5 == p) r = $(i + 1) " " $(i + 2) } END { print r }' /proc/self/mountinfo
}

ip link set lo up
# The upper layers live on a tmpfs of this mount namespace: it is gone with
# the namespace, and it works where WORK itself is on an overlay (any
# container), which cannot hold an upper layer.
if [[ ${#overlays[@]} -gt 0 ]]; then
   mkdir -p "$work/ovl"
   mount -t tmpfs -o mode=0700,size=${ORX_SANDBOX_TMPFS_SIZE:-256m} "$label-scratch" "$work/ovl"
fi
n=0
for dir in "${overlays[@]}"; do
   n=$((n + 1))
   mkdir "$work/ovl/upper$n" "$work/ovl/work$n"
   mount -t overlay "$(source_of "$dir")" \
      -o "lowerdir=$dir,upperdir=$work/ovl/upper$n,workdir=$work/ovl/work$n" "$dir"
done
# Refuse to go on unless every path is private now.
for dir in "${overlays[@]}"; do
   [[ $(top_mount "$dir") == "overlay $(source_of "$dir")" ]] || fail "$dir is not private"
done
under_overlay() { # DIR -> true when DIR lies inside one of the overlays
   local o
   for o in "${overlays[@]}"; do
      [[ $1 == "$o"/* ]] && return 0
   done
   return 1
}
for pair in "${privates[@]}"; do
   mkdir -p "$work/${pair#*=}"
   if [[ ! -d ${pair%%=*} ]]; then
      under_overlay "${pair%%=*}" || fail "${pair%%=*} does not exist and lies in no overlay"
      mkdir -p "${pair%%=*}"
   fi
   mount --bind "$work/${pair#*=}" "${pair%%=*}"
done

for pair in "${privates[@]}"; do
   [[ ${pair%%=*} -ef $work/${pair#*=} ]] || fail "${pair%%=*} is not private"
done

cd /tmp
exec "$@"
