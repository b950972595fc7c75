#!/bin/sh
# Has the installation been aborted? Argument: the installer log path.
# Exit 0 (yes) only when the log holds a line that is exactly
# "ORX-INSTALL-STATUS: aborted"; 1 otherwise, also when the log is missing.
# The agent then reboots unless it was started with -n.
[ -r "$1" ] && grep -qx 'ORX-INSTALL-STATUS: aborted' -- "$1"
