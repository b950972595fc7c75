#!/usr/bin/env bash
# Soak run (not a test): builds zentak-orx (Release, build-bench, or
# ORX_SOAK_BUILD) and drives it with a mix of requests from many connections,
# TLS mode then HTTP mode, in a private sandbox, sampling its memory and
# descriptors. Run as root:
#
#   bash bench/soak.sh [--seconds N] [--connections N] [--modes tls,http]
#   bash bench/soak.sh --modes restarts [--restarts N]
#
# Figures go to stdout and bench/results/soak-latest.md (soak-restarts-latest.md
# for the restarts mode). Exit status 1 when a request lost its answer, got a
# wrong one, or the agent ended; in the restarts mode, when a run was lost,
# run twice, refused or answered wrongly.
set -euo pipefail

here=$(dirname -- "$(realpath -- "$0")")
root=$(dirname -- "$here")
build=${ORX_SOAK_BUILD:-$root/build-bench}

if [[ $(id -u) -ne 0 ]]; then
   echo "bench/soak.sh: run as root (the agent runs in private namespaces)" >&2
   exit 1
fi

seconds=60
restarts=0
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
   case ${args[i]} in
      --seconds) seconds=${args[i + 1]:-60} ;;
      --seconds=*) seconds=${args[i]#--seconds=} ;;
      --modes) [[ ${args[i + 1]:-} == *restarts* ]] && restarts=200 ;;
      --modes=*restarts*) restarts=200 ;;
   esac
done
for ((i = 0; i < ${#args[@]}; i++)); do
   case ${args[i]} in
      --restarts) restarts=${args[i + 1]:-200} ;;
      --restarts=*) restarts=${args[i]#--restarts=} ;;
   esac
done
[[ $seconds =~ ^[0-9]+$ ]] || { echo "bench/soak.sh: --seconds needs a number" >&2; exit 2; }
[[ $restarts =~ ^[0-9]+$ ]] || { echo "bench/soak.sh: --restarts needs a number" >&2; exit 2; }

if [[ ! -f $build/build.ninja ]]; then
   cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORX_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target zentak-orx -j2

# Two modes, their start and stop, and the clients' own bound of a minute;
# a restart takes about a second, a few on a loaded machine.
export ORX_SOAK_TIMEOUT=${ORX_SOAK_TIMEOUT:-$((2 * seconds + 600 + 4 * restarts))}
exec "$here/run-sandboxed-soak" "$build/apps/orx/zentak-orx" "$here/results" "$@"
