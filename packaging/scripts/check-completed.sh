#!/bin/sh
# Has the installation completed? Argument: the installer log path.
# Exit 0 (yes, and the agent reboots the host) only when the log holds a line
# that is exactly "ORX-INSTALL-STATUS: completed"; 1 otherwise, also when the
# log is missing. Host vendors replace this with their installer's marker.
[ -r "$1" ] && grep -qx 'ORX-INSTALL-STATUS: completed' -- "$1"
