#!/bin/sh
# Status of the installation, for the management server's "getstatus" call.
# Argument: the installer log path. Prints the state (completed, aborted,
# running or unknown) and the last lines of the log; exits 0 when the log
# exists, 1 when it does not. Host vendors may replace this script; the agent
# passes its output and exit status through unchanged.
log="$1"
# The check scripts lie beside this one (/usr/share/orx on a host).
here=$(dirname -- "$0")
if [ -z "$log" ] || [ ! -r "$log" ]; then
    echo "state: unknown"
    echo "installer log ${log:-(none)} is not readable" >&2
    exit 1
fi
if "$here/check-completed.sh" "$log"; then
    state=completed
elif "$here/check-aborted.sh" "$log"; then
    state=aborted
else
    state=running
fi
echo "state: $state"
echo "last lines of $log:"
tail -n 20 -- "$log"
