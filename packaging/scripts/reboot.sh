#!/bin/sh
# Reboots the host a few seconds after this script returns, so the answer to
# a "runcustomscript" that asked for the reboot still reaches the server. The
# delayed part is detached from the agent's pipes, so the agent does not wait
# for it. ORX_REBOOT_DELAY (seconds, default 5) changes the delay.
delay="${ORX_REBOOT_DELAY:-5}"
setsid sh -c "sleep $delay; systemctl reboot 2>/dev/null || /sbin/reboot" \
    </dev/null >/dev/null 2>&1 &
echo "reboot scheduled in $delay seconds"
