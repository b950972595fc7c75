#!/usr/bin/env bash
# Installs the dependencies, builds and runs every test (unit and end-to-end).
#
#   tools/test.sh                     normal build in build/
#   tools/test.sh --sanitize address  ASan+UBSan build in build-asan/
#   tools/test.sh --sanitize thread   TSan build in build-tsan/
#   tools/test.sh --no-deps           skip tools/install-deps.sh
#   tools/test.sh --werror            compiler warnings fail the build (CI)
#   tools/test.sh --no-tests          build only; a later call runs the tests
#   tools/test.sh -- -L unit          anything after -- goes to ctest
#
# ORX_SANITIZE=address|thread in the environment works like --sanitize,
# ORX_WERROR=ON like --werror.
# Exits non-zero when the build or any test fails.
set -euo pipefail

cd "$(dirname "$0")/.."
# The compiler cache matches objects by paths relative to the checkout, so a
# clone in another folder (CI's) reuses what this one built.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}" \
   CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"

sanitize="${ORX_SANITIZE:-}"
deps=1
tests=1
werror="${ORX_WERROR:-OFF}"
jobs="${ORX_JOBS:-2}"
ctest_args=()

while [[ $# -gt 0 ]]; do
   case "$1" in
      --sanitize) sanitize="${2:-}"; shift 2 ;;
      --sanitize=*) sanitize="${1#*=}"; shift ;;
      --no-deps) deps=0; shift ;;
      --no-tests) tests=0; shift ;;
      --werror) werror=ON; shift ;;
      -j) jobs="$2"; shift 2 ;;
      --) shift; ctest_args=("$@"); break ;;
      -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
      *) echo "test.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
   esac
done

# ---- sanitizer builds: each has its own build directory ----------------------
case "$sanitize" in
   "") build=build ;;
   address) build=build-asan ;;
   thread) build=build-tsan ;;
   *) echo "test.sh: --sanitize takes 'address' or 'thread', not '$sanitize'" >&2; exit 2 ;;
esac

if [[ $deps -eq 1 ]]; then
   bash tools/install-deps.sh
fi

cmake_args=(-S . -B "$build" -G Ninja -DORX_WERROR="$werror")
if [[ -n "$sanitize" ]]; then
   cmake_args+=(-DORX_SANITIZE="$sanitize")
   # Reports of a sanitized daemon go to the sandbox's log directory (its
   # stderr is /dev/null once it has daemonised); the e2e harness fails the
   # test that produced one.
   export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
   export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0}"
   export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
   # A race ends the process, so a daemon that races fails its test too.
   export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
fi

cmake "${cmake_args[@]}"
cmake --build "$build" -j"$jobs"
[[ $tests -eq 1 ]] || exit 0
ctest --test-dir "$build" --output-on-failure -j"$jobs" "${ctest_args[@]}"
