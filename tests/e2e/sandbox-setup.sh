#!/usr/bin/env bash
# First step inside the fresh namespaces (see run-sandboxed): private
# loopback, overlays over /usr/share and /etc, scratch /var/log and /tmp.
# Any failure stops here, before the test could touch a real path.
set -euo pipefail
work=$1
shift

ip link set lo up
# The overlays' upper layers live on a tmpfs of this mount namespace: it is
# gone with the namespace, and works where the scratch directory itself is on
# an overlay (containers), which cannot be an upper layer.
mkdir -p "$work/ovl"
mount -t tmpfs -o mode=0700,size=256m orx-e2e-scratch "$work/ovl"
mkdir "$work"/ovl/{usr-upper,usr-work,etc-upper,etc-work}
mount -t overlay orx-e2e-usr-share \
   -o "lowerdir=/usr/share,upperdir=$work/ovl/usr-upper,workdir=$work/ovl/usr-work" /usr/share
mount -t overlay orx-e2e-etc \
   -o "lowerdir=/etc,upperdir=$work/ovl/etc-upper,workdir=$work/ovl/etc-work" /etc
mount --bind "$work/log" /var/log
mount --bind "$work/tmp" /tmp
cd /tmp
exec "$@"
