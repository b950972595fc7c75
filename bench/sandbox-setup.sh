#!/usr/bin/env bash
# First step inside the fresh namespaces (see run-sandboxed-bench): private
# loopback, overlays over /usr/share and /etc, scratch /var/log and /tmp.
# Any failure stops here, before anything could touch a real path.
set -euo pipefail
work=$1
shift

ip link set lo up
mount -t overlay orx-bench-usr-share \
   -o "lowerdir=/usr/share,upperdir=$work/usr-upper,workdir=$work/usr-work" /usr/share
mount -t overlay orx-bench-etc \
   -o "lowerdir=/etc,upperdir=$work/etc-upper,workdir=$work/etc-work" /etc
mount --bind "$work/log" /var/log
mount --bind "$work/tmp" /tmp
cd /tmp
exec "$@"
