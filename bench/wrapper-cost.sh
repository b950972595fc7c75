#!/usr/bin/env bash
# What the recording wrapper costs a custom script (not a test): builds this
# checkout's zentak-orx (Release, build-bench) and runs it and a previous
# agent in turns in one private sandbox (wrapper_cost.py). Run as root:
#
#   bash bench/wrapper-cost.sh PREVIOUS_AGENT [--rounds N] [--calls N]
#
# PREVIOUS_AGENT is a zentak-orx built from the commit before the wrapper,
# e.g. git worktree add ../orx-previous 247d279, then there
# cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORX_TESTS=OFF &&
# cmake --build build-bench --target zentak-orx. Figures go to stdout and
# bench/results/wrapper-cost-latest.md (and .json).
set -euo pipefail

here=$(dirname -- "$(realpath -- "$0")")
root=$(dirname -- "$here")
build=${ORX_BENCH_BUILD:-$root/build-bench}

if [[ $# -lt 1 || ! -x $1 ]]; then
   echo "usage: $0 PREVIOUS_AGENT [--rounds N] [--calls N]" >&2
   exit 2
fi
if [[ $(id -u) -ne 0 ]]; then
   echo "bench/wrapper-cost.sh: run as root (the agents run in private namespaces)" >&2
   exit 1
fi
previous=$(realpath -- "$1")
shift

if [[ ! -f $build/build.ninja ]]; then
   cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORX_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target zentak-orx -j2

# Staged under its own name; the driver gives it the agent's name again.
scratch=$(mktemp -d "${ORX_BENCH_SCRATCH:-/var/tmp}/orx-wrapper-cost.XXXXXX")
trap 'rm -rf -- "$scratch"' EXIT
cp -- "$previous" "$scratch/zentak-orx-previous"

mkdir -p "$here/results"
export ORX_BENCH_RESULTS="$here/results"
export ORX_E2E_SCRATCH=${ORX_BENCH_SCRATCH:-/var/tmp}
"$here/../tests/e2e/run-sandboxed" --name orx-wrapper-cost --timeout "${ORX_BENCH_TIMEOUT:-1800}" \
   --stage "$here/benchlib.py" --stage "$scratch/zentak-orx-previous" \
   "$build/apps/orx/zentak-orx" "$here/wrapper_cost.py" "$@"
