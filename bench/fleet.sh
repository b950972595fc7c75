#!/usr/bin/env bash
# Fleet benchmark: zentak.orx.status across sandboxed agents vs
# ansible.builtin.command running the same status script over ssh.
#
#   bench/fleet.sh [--hosts 50] [--forks 50] [--rounds 3] [--clients orxctl,orx,adhoc]
#
# --clients orxctl,orx,adhoc compares orxctl --hosts, the playbook with
# zentak.orx.status and ansible -m command over ssh instead.
# Needs root (namespaces). Uses the agent of ${ORX_BUILD_DIR:-build} (built if
# missing). Writes bench/results/fleet-latest.md.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ORX_BUILD_DIR:-build}
if [[ ! -x $build/apps/orx/zentak-orx || ! -x $build/apps/orxctl/orxctl ]]; then
   cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
   cmake --build "$build" --target zentak-orx orxctl -j2
fi
mkdir -p bench/results
tests/ansible/run-fleet --stage "$build/apps/orxctl/orxctl" "$build/apps/orx/zentak-orx" \
   bench/fleet_bench.py "$@" \
   | tee bench/results/fleet-latest.md
