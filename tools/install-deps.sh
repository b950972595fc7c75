#!/usr/bin/env bash
# Installs everything needed to build and test zentak-orx on Debian 12.
# Idempotent: when every package is already installed, apt is not touched.
# Run as root.
set -euo pipefail

PACKAGES=(
   g++ cmake ninja-build pkg-config
   # a compiler cache: the four builds of a test run, and the next run's, share objects
   ccache
   libboost1.81-dev libssl-dev openssl libexpat1-dev zlib1g-dev libdeflate-dev
   # the service manager's watchdog and journal
   libsystemd-dev
   libgtest-dev libgmock-dev googletest
   python3 iproute2 util-linux procps ca-certificates gzip coreutils
   # packaging (.deb) tests: cpack with shlibdeps
   dpkg-dev file
   # sanitizer and fuzz builds
   clang libclang-rt-14-dev
   # Ansible collection, its tests and the fleet benchmark (sshd runs only in sandboxes);
   # python3-apt for the apt module with which the role installs the package
   ansible-core openssh-server openssh-client python3-pytest python3-apt
   # the metrics end-to-end test parses the file as the collector would
   python3-prometheus-client
)

missing=()
for pkg in "${PACKAGES[@]}"; do
   status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
   if [[ "$status" != "install ok installed" ]]; then
      missing+=("$pkg")
   fi
done

if [[ ${#missing[@]} -eq 0 ]]; then
   echo "install-deps: all ${#PACKAGES[@]} packages already installed"
   exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
   echo "install-deps: missing packages: ${missing[*]}" >&2
   echo "install-deps: run this script as root (or install them with apt-get)" >&2
   exit 1
fi

echo "install-deps: installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${PACKAGES[@]}" </dev/null
