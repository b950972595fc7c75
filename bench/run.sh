#!/usr/bin/env bash
# Builds the agent, orxctl and the TLS reference server (Release, build-bench)
# and runs every benchmark with the agent in a private sandbox, each beside a
# reference measured in the same run. Figures and ratios go to stdout and to
# bench/results/latest.md and latest.json. Run as root:
#
#   bash bench/run.sh [--quick] [--reps N] [--only http,tls,getlog,getstatus,memory,isolation]
#
# The machine is shared and noisy: read the medians and ratios, nothing here
# fails on a timing.
set -euo pipefail

here=$(dirname -- "$(realpath -- "$0")")
root=$(dirname -- "$here")
build=${ORX_BENCH_BUILD:-$root/build-bench}

if [[ $(id -u) -ne 0 ]]; then
   echo "bench/run.sh: run as root (the agent runs in private namespaces)" >&2
   exit 1
fi

# Debian packages the benchmarks use, installed only when missing.
missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v nginx >/dev/null || missing+=(nginx-light)
[[ -x /usr/bin/time ]] || missing+=(time)
command -v openssl >/dev/null || missing+=(openssl)
command -v ip >/dev/null || missing+=(iproute2)
if ((${#missing[@]})); then
   echo "bench/run.sh: installing ${missing[*]}" >&2
   apt-get update -qq
   DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The Debian nginx package starts a system-wide nginx; the benchmark uses its
# own private instance only and leaves the system's service as it is.

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORX_TESTS=OFF >/dev/null
cmake --build "$build" --target zentak-orx orxctl tls_ref_server -j2

quick=0
for a in "$@"; do
   [[ $a == --quick ]] && quick=1
done
export ORX_BENCH_TIMEOUT=${ORX_BENCH_TIMEOUT:-$((quick ? 900 : 2400))}

exec "$here/run-sandboxed-bench" "$build/apps/orx/zentak-orx" "$build/apps/orxctl/orxctl" \
   "$build/bench/tls_ref_server" "$here/results" "$@"
