#!/bin/sh
# A custom script for the fleet tests: reports where it runs and exits with
# the status given as its first argument.
echo "job on $2 in $(dirname "$0")"
echo "job stderr on $2" >&2
exit "$1"
