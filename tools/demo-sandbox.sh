#!/usr/bin/env bash
# Init of the demo's private mount, network and PID namespaces (started by
# tools/demo.sh through the shared tests/e2e/sandbox-setup.sh, never by hand):
#
#   demo-sandbox.sh STATE_DIR
#
# sandbox-setup.sh has given the namespaces their own loopback, overlays over
# /usr/share and /etc whose changes stay inside, and STATE_DIR's directories
# as /var/log, /tmp and /run, and checked each. This script installs the
# staged host files into the private /usr/share/orx, creates a fresh identity,
# writes a sample installer log, starts the agent and then waits forever: the
# namespaces live as long as this script does.
set -euo pipefail

state=${1:?usage: demo-sandbox.sh STATE_DIR}
install_root="$state/install"

log() { printf 'demo-sandbox: %s\n' "$*"; }

if [[ $$ -ne 1 ]]; then
   log "must run as PID 1 of fresh namespaces (use tools/demo.sh)" >&2
   exit 2
fi

# Host files as an operator's installation has them, except that "reboot"
# only records that it was asked.
mkdir -p /usr/share/orx
install -m 0644 "$install_root/usr/share/orx/conf.xml" /usr/share/orx/conf.xml
for s in getstatus.sh check-completed.sh check-aborted.sh; do
   install -m 0755 "$install_root/usr/share/orx/$s" "/usr/share/orx/$s"
done
cat >/usr/share/orx/reboot.sh <<'EOF'
#!/bin/sh
# Demo stand-in: records the request instead of rebooting the host.
echo "$(date -u +%Y-%m-%dT%H:%M:%SZ) reboot requested" >>/var/log/reboot-requests.log
echo "reboot requested (demo: recorded in /var/log/reboot-requests.log, nothing rebooted)"
EOF
chmod 0755 /usr/share/orx/reboot.sh

# The README's recipe: the management identity is made once on the management
# server (here: the demo's state directory, outside the host's paths) and the
# host gets only its certificate.
log "making the management identity with orxctl keygen (the management server's side)"
"$install_root/usr/bin/orxctl" keygen --out "$state/client" --force >/dev/null
log "creating the agent's identity and allowing mgmt.crt with zentak-orx-keys --client-cert"
"$install_root/usr/sbin/zentak-orx-keys" --client-cert "$state/client/mgmt.crt" --force

cat >/var/log/pallick.log <<'EOF'
2025-01-01 10:00:00 installer: started, target release 6.5
2025-01-01 10:00:02 installer: checking disks: ok
2025-01-01 10:00:05 installer: unpacking base system (1/3)
2025-01-01 10:00:41 installer: unpacking services (2/3)
2025-01-01 10:01:13 installer: unpacking management tools (3/3)
2025-01-01 10:01:20 installer: configuring network
EOF

cd /
log "starting $install_root/usr/sbin/zentak-orx (TLS mode, port 902)"
"$install_root/usr/sbin/zentak-orx"
: >"$state/ready"

# Stay alive as the namespaces' init; bash reaps the daemon once it ends.
trap '' TERM INT HUP
while :; do
   sleep 3600 &
   wait $! || true
done
