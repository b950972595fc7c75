#!/bin/sh
# A 20-s install for the fleet-role test that restarts the agent under it:
# counts its runs, says when it has started, reports each step and ends with
# the status given as its first argument.
echo "run" >> /tmp/long-install-runs
touch /tmp/long-install-started
i=1
while [ $i -le 20 ]; do
    sleep 1
    echo "step $i"
    echo "$i" > /tmp/long-install-step
    i=$((i + 1))
done
echo "installed on $2"
echo "install notes on $2" >&2
exit "$1"
