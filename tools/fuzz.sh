#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) in build-fuzz/ and runs each
# for a while on a scratch copy of its seed corpus.
#
#   tools/fuzz.sh [SECONDS_PER_TARGET]    default 30 seconds per target
#
# Environment:
#   FUZZ_TARGETS="fuzz_xml fuzz_http"     run only these targets
#   FUZZ_WORK=/path                       keep corpora and crash files there
#                                         (default: a temporary directory,
#                                         removed at the end unless a target
#                                         crashed)
#   FUZZ_JOBS=2                           parallel build jobs
#   ORX_WERROR=ON                         compiler warnings fail the build
#
# Longer runs, e.g. an hour per target, keeping what the fuzzer learns:
#   FUZZ_WORK=/var/tmp/orx-fuzz tools/fuzz.sh 3600
# Reproduce a crash:   build-fuzz/tests/fuzz/<target> <crash-file>
#
# The request, http and framing targets must run as root: they move into a
# private mount namespace with scratch /tmp, /var/log and /usr/share before the
# first input, so nothing they run touches the machine's real files there.
# New corpus entries go to the scratch copy, never into the repository.
# Exits non-zero when the build fails or any target crashes, leaks, times out
# or breaks an invariant.
set -euo pipefail

seconds=${1:-30}
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [[ "$seconds" -eq 0 ]]; then
   echo "usage: $0 [SECONDS_PER_TARGET]  (a positive whole number)" >&2
   exit 2
fi

root=$(cd "$(dirname "$0")/.." && pwd)
# As in tools/test.sh: a clone in another folder reuses the cached objects.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}" \
   CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
build="$root/build-fuzz"
jobs=${FUZZ_JOBS:-2}
targets=(${FUZZ_TARGETS:-fuzz_xml fuzz_request fuzz_http fuzz_framing})

if [[ $(id -u) -ne 0 ]]; then
   echo "fuzz.sh: run as root (the targets sandbox themselves in a private mount namespace)" >&2
   exit 2
fi
for tool in clang clang++; do
   if ! command -v "$tool" >/dev/null; then
      echo "fuzz.sh: $tool not found; install clang and libclang-rt-14-dev (tools/install-deps.sh)" >&2
      exit 2
   fi
done

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
   -DORX_FUZZ=ON -DORX_SANITIZE=address -DORX_TESTS=OFF -DORX_WERROR="${ORX_WERROR:-OFF}" >/dev/null
cmake --build "$build" --target "${targets[@]}" -j"$jobs"

# Every seed first, once each: a parser regression fails here in seconds.
ctest --test-dir "$build" --output-on-failure -R "^($(IFS='|'; echo "${targets[*]}"))_corpus\$"

if [[ -n "${FUZZ_WORK:-}" ]]; then
   work=$FUZZ_WORK
   keep=1
else
   work=$(mktemp -d /var/tmp/orx-fuzz-XXXXXX)
   keep=0
fi
mkdir -p "$work"

# Largest input per target: requests are small documents, the framing target
# takes a stream of several requests.
max_len() {
   case $1 in
      fuzz_framing) echo 65536 ;;
      *) echo 16384 ;;
   esac
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
summary=()
for target in "${targets[@]}"; do
   corpus="$work/corpus/$target"
   artifacts="$work/artifacts/$target/"
   mkdir -p "$corpus" "$artifacts"
   cp -n "$root/tests/fuzz/corpus/$target/"* "$corpus/" 2>/dev/null || true
   # Every target parses request documents somewhere; one dictionary serves all.
   dict=(-dict="$root/tests/fuzz/request.dict")
   log="$work/$target.log"
   echo "== $target: ${seconds}s, corpus $corpus"
   set +e
   (cd "$work" && "$build/tests/fuzz/$target" "$corpus" "${dict[@]}" \
      -max_total_time="$seconds" -max_len="$(max_len "$target")" \
      -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$artifacts") >"$log" 2>&1
   status=$?
   set -e
   runs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' | tail -1)
   rate=$(grep -Eo 'stat::average_exec_per_sec: *[0-9]+' "$log" | grep -Eo '[0-9]+$' | tail -1)
   line="$target: ${runs:-?} execs, ${rate:-?} exec/s, exit $status"
   summary+=("$line")
   if [[ $status -ne 0 ]]; then
      failed+=("$target")
      echo "$line -- FAILED; log $log, artifacts $artifacts" >&2
      grep -E 'ERROR|INVARIANT|SUMMARY|Test unit written' "$log" | head -20 >&2 || true
      keep=1
   else
      echo "$line"
   fi
done

echo
echo "fuzz summary:"
printf '  %s\n' "${summary[@]}"
if [[ $keep -eq 0 ]]; then
   rm -rf "$work"
else
   echo "work directory kept: $work"
fi
if [[ ${#failed[@]} -gt 0 ]]; then
   echo "fuzz.sh: crashing targets: ${failed[*]}" >&2
   exit 1
fi
