#!/usr/bin/env bash
# Builds the Ansible collection zentak.orx into a tarball:
#
#   tools/build-collection.sh [OUTPUT_DIR]     (default: build/collection)
#
# Install it with: ansible-galaxy collection install OUTPUT_DIR/zentak-orx-*.tar.gz
# Prints the tarball's path.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/collection}
if ! command -v ansible-galaxy >/dev/null; then
   echo "build-collection: ansible-galaxy not found; run tools/install-deps.sh" >&2
   exit 1
fi
mkdir -p "$out"
# A copy without byte-code caches, so nothing of a local run lands in the tarball.
stage=$(mktemp -d "${TMPDIR:-/tmp}/orx-collection.XXXXXX")
trap 'rm -rf -- "$stage"' EXIT
cp -r "$root/ansible/ansible_collections/zentak/orx" "$stage/orx"
find "$stage/orx" -name __pycache__ -prune -exec rm -rf {} +
ANSIBLE_LOCAL_TEMP="$stage/tmp" ansible-galaxy collection build "$stage/orx" --output-path "$out" --force >&2
ls -1 "$out"/zentak-orx-*.tar.gz | tail -n 1
