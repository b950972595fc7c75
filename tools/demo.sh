#!/usr/bin/env bash
# Shows zentak-orx at work, as root on a Debian 12 machine, without touching
# the host: installs the dependencies, builds the agent and orxctl, starts the
# agent in private mount, network and PID namespaces (its own /usr/share/orx,
# /etc/zentak, /var/log, /tmp and /run, a fresh identity, host scripts whose
# reboot only records the request) and drives every function with orxctl.
#
#   bash tools/demo.sh [--no-deps]     start (an earlier demo is stopped first)
#   bash tools/demo.sh shell           a shell inside the sandbox, orxctl in PATH
#   bash tools/demo.sh orxctl ARGS...  one orxctl command inside the sandbox,
#                                      with the demo's identity flags
#   bash tools/demo.sh stop            stop the agent and end the sandbox
#
# Environment: ORX_BUILD_DIR (build tree, default build/ of the checkout;
# configured and built when needed), ORX_DEMO_DIR (state, default
# ORX_BUILD_DIR/demo), ORX_JOBS (build jobs, default 2).
set -euo pipefail

repo=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m -- "${ORX_BUILD_DIR:-$repo/build}")
state=$(realpath -m -- "${ORX_DEMO_DIR:-$build/demo}")
WAIT=30          # bound of every wait, seconds
STOP_WAIT=20     # the agent's orderly stop waits up to 5 s for work still running

say() { printf '%s\n' "$*"; }
fail() { printf 'demo: %s\n' "$*" >&2; exit 1; }

# How the user calls this script again (same environment, same tree).
self() {
   local prefix=""
   [[ -n "${ORX_BUILD_DIR:-}" ]] && prefix+="ORX_BUILD_DIR=$build "
   [[ -n "${ORX_DEMO_DIR:-}" ]] && prefix+="ORX_DEMO_DIR=$state "
   if [[ "$PWD" == "$repo" ]]; then
      printf '%sbash tools/demo.sh' "$prefix"
   else
      printf '%sbash %s/tools/demo.sh' "$prefix" "$repo"
   fi
}

need_root() {
   [[ $(id -u) -eq 0 ]] || fail "run as root: the sandbox needs namespaces and overlay mounts"
}

need_tools() {
   local tool
   for tool in unshare nsenter setsid ip mount ps openssl cmake; do
      command -v "$tool" >/dev/null || fail "'$tool' not found: run tools/install-deps.sh"
   done
}

# The sandbox replaces these directories, so the state must live elsewhere.
check_state_dir() {
   local d
   for d in /tmp /var/log /run /etc /usr/share; do
      if [[ "$state" == "$d" || "$state" == "$d"/* ]]; then
         fail "the demo's state directory $state lies under $d, which the sandbox replaces; set ORX_DEMO_DIR elsewhere (for example /var/tmp/orx-demo)"
      fi
   done
}

# ---- processes ---------------------------------------------------------------

last_nspid() { # host pid -> its pid in its innermost PID namespace
   awk '/^NSpid:/ { print $NF }' "/proc/$1/status" 2>/dev/null
}

gone() { # pid: not running (ended, or ended and not yet reaped)
   local st
   st=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) || return 0
   [[ -z "$st" || "$st" == Z || "$st" == X ]]
}

is_our_init() { # pid: the init of this demo's sandbox
   [[ "$1" =~ ^[0-9]+$ ]] && ! gone "$1" && [[ $(last_nspid "$1") == 1 ]] &&
      tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null | grep -qF -- "$state/demo-sandbox.sh"
}

# Host pid of the running sandbox init, or nothing.
init_pid() {
   local pid
   pid=$(cat "$state/ns.pid" 2>/dev/null) || return 0
   if is_our_init "$pid"; then
      printf '%s\n' "$pid"
   fi
}

# Host pid of the agent: the child of the sandbox init whose pid inside the
# sandbox is the one in the agent's pid file.
agent_pid() {
   local init=$1 nspid c
   nspid=$(tr -dc 0-9 <"$state/run/zentak-orx.pid" 2>/dev/null) || return 0
   [[ -n "$nspid" ]] || return 0
   for c in $(ps -o pid= --ppid "$init"); do
      if [[ $(last_nspid "$c") == "$nspid" ]] && ! gone "$c"; then
         printf '%s\n' "$c"
         return 0
      fi
   done
}

wait_gone() { # pid seconds
   local i
   for ((i = 0; i < $2 * 10; i++)); do
      gone "$1" && return 0
      sleep 0.1
   done
   return 1
}

# Everything run in the sandbox gets the demo's own home, so shell history,
# orxctl's files and the like stay in the state directory.
sandbox_env() {
   env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME \
      HOME="$state/home" "$@"
}

in_sandbox() { # runs a command inside the sandbox's namespaces
   local init
   init=$(init_pid)
   [[ -n "$init" ]] || fail "no demo is running; start it with: $(self)"
   # -r: the init's root, also when the demo itself runs in a chroot.
   sandbox_env nsenter -t "$init" -m -n -p -r -- "$@"
}

# ---- stop --------------------------------------------------------------------

stop_demo() {
   local init agent
   init=$(init_pid)
   if [[ -z "$init" ]]; then
      rm -f -- "$state/ns.pid"
      say "no demo is running"
      return 0
   fi
   agent=$(agent_pid "$init")
   if [[ -n "$agent" ]]; then
      say "\$ kill -TERM $agent      # the agent (pid $(last_nspid "$agent") inside the sandbox)"
      kill -TERM "$agent"
      if wait_gone "$agent" "$STOP_WAIT"; then
         say "the agent has stopped; the end of its log:"
      else
         say "the agent did not stop within $STOP_WAIT s; ending the sandbox ends it too"
      fi
      grep -E 'TerminateHandler|ORX quitting normally|ORX exiting' "$state/log/orx.log" |
         tail -n 4 | sed 's/^/   /' || true
   else
      say "the agent is not running"
   fi
   say "\$ kill -KILL $init      # the sandbox's init; the namespaces end with it"
   kill -KILL "$init"
   wait_gone "$init" 10 || fail "the sandbox init $init did not end"
   rm -f -- "$state/ns.pid"
   say "demo stopped; its files stay in $state (agent log: $state/log/orx.log)"
}

# ---- start -------------------------------------------------------------------

build_tree() {
   local jobs=${ORX_JOBS:-2}
   # A compiler cache keeps its files in the build tree, not in the user's
   # home, which the demo never writes to.
   export CCACHE_DIR="${CCACHE_DIR:-$build/ccache}"
   if [[ ! -f "$build/CMakeCache.txt" ]]; then
      say "== configuring $build"
      cmake -S "$repo" -B "$build" -G Ninja
   fi
   say "== building the agent and orxctl in $build"
   # The man pages too: the demo installs the tree as a host gets it.
   cmake --build "$build" --target zentak-orx orxctl man-pages -j"$jobs"
}

start_sandbox() {
   rm -rf --one-file-system -- "$state"
   mkdir -p "$state"/{log,tmp,run,client,home}
   chmod 0700 "$state" "$state/client" "$state/home"
   say "== installing into $state/install (DESTDIR), as on a host"
   DESTDIR="$state/install" cmake --install "$build" --prefix /usr >"$state/install.log" ||
      { cat "$state/install.log" >&2; fail "cmake --install failed"; }
   cp -- "$repo/tools/demo-sandbox.sh" "$repo/tests/e2e/sandbox-setup.sh" "$state/"

   say "== starting the sandbox and the agent"
   # The same sandbox set-up as the tests; it execs the demo's init, which
   # keeps its pid 1.
   sandbox_env setsid unshare --mount --net --pid --fork --kill-child --mount-proc \
      --propagation private /bin/bash "$state/sandbox-setup.sh" "$state" --label orx-demo \
      --overlay /usr/share --overlay /etc --overlay /var/lib \
      --private /var/log=log --private /tmp=tmp --private /run=run -- \
      /bin/bash "$state/demo-sandbox.sh" "$state" </dev/null >"$state/sandbox.out" 2>&1 &
   local launcher=$! init="" i p c
   # The init is the launcher's child (or grandchild, should setsid fork).
   for ((i = 0; i < WAIT * 10; i++)); do
      for p in "$launcher" $(ps -o pid= --ppid "$launcher"); do
         for c in $(ps -o pid= --ppid "$p"); do
            if is_our_init "$c"; then
               init=$c
            fi
         done
      done
      if [[ -n "$init" ]] || gone "$launcher"; then
         break
      fi
      sleep 0.1
   done
   if [[ -z "$init" ]]; then
      cat "$state/sandbox.out" >&2 || true
      fail "the sandbox did not start"
   fi
   printf '%s\n' "$init" >"$state/ns.pid"

   for ((i = 0; i < WAIT * 10; i++)); do
      [[ -e "$state/ready" && -e "$state/tmp/orx-init" ]] && break
      if gone "$init"; then
         cat "$state/sandbox.out" >&2 || true
         rm -f -- "$state/ns.pid"
         fail "the sandbox ended during set-up (output above)"
      fi
      sleep 0.1
   done
   sed 's/^/   /' "$state/sandbox.out"
   if [[ ! -e "$state/tmp/orx-init" ]]; then
      say "the agent did not come up within $WAIT s; the end of its log:" >&2
      tail -n 15 "$state/log/orx.log" >&2 || true
      stop_demo
      fail "the agent did not start"
   fi
   say "   the agent is up: it wrote its start-up marker /tmp/orx-init (namespace init pid $init)"
}

identity_flags() {
   local tp
   tp=$(in_sandbox "$state/install/usr/bin/orxctl" thumbprint /usr/share/orx/orx.crt)
   # No --timeout: orxctl's own limits (60 s for each step, none for a run's
   # answer) leave "orxctl $ORX_ID run --timeout N ..." its full N seconds.
   printf -- '--cert %s --key %s --agent-thumbprint %s' \
      "$state/client/mgmt.crt" "$state/client/mgmt.key" "$tp"
}

ORXCTL_SHOWN="orxctl \$ORX_ID"

shown() { # the arguments as one would type them into a shell
   local a out=()
   for a in "$@"; do
      if [[ "$a" =~ ^[A-Za-z0-9_./:=@,+-]+$ ]]; then
         out+=("$a")
      else
         out+=("'${a//\'/\'\\\'\'}'")
      fi
   done
   printf '%s' "${out[*]}"
}

# Prints a command line as the user would type it inside the sandbox, then
# runs it there with orxctl's output (both streams) on standard output.
ctl() {
   say "\$ $ORXCTL_SHOWN $(shown "$@")"
   # shellcheck disable=SC2086  # the identity flags are separate words
   in_sandbox "$state/install/usr/bin/orxctl" $ORX_ID "$@" 2>&1
}

ctl_capture() { # like ctl, output into the variable named $1
   local -n into=$1
   shift
   say "\$ $ORXCTL_SHOWN $(shown "$@")"
   # shellcheck disable=SC2034,SC2086  # into names the caller's variable
   into=$(in_sandbox "$state/install/usr/bin/orxctl" $ORX_ID "$@")
}

drive() {
   ORX_ID=$(identity_flags)
   printf '%s\n' "$ORX_ID" >"$state/orx_id"
   say ""
   say "== talking to the agent with orxctl (TLS on port 902 inside the sandbox)"
   say "   The identity flags: the management identity made by orxctl keygen (the host"
   say "   allows its certificate: zentak-orx-keys --client-cert mgmt.crt),"
   say "   and the agent certificate's thumbprint, so nothing else is trusted:"
   say "\$ export ORX_ID=\"$ORX_ID\""

   say ""
   say "== 1. log in: the agent accepts only the client certificate whose thumbprint it knows"
   ctl login

   say ""
   say "== 2. ping: the agent echoes the text"
   local text="hello from the demo" echo
   ctl_capture echo ping "$text"
   say "$echo"
   [[ "$echo" == "$text" ]] || fail "ping answered '$echo' instead of '$text'"

   say ""
   say "== 3. status: the agent runs /usr/share/orx/getstatus.sh on the installer log"
   ctl status

   say ""
   say "== 4. logs: fetched compressed and Base64-encoded, decoded by orxctl"
   local agentlog installerlog
   ctl_capture agentlog log agent
   say "   (first lines of the agent's log, /var/log/orx.log)"
   head -n 6 <<<"$agentlog"
   ctl_capture installerlog log installer
   say "   (first lines of the installer's log, /var/log/pallick.log)"
   head -n 3 <<<"$installerlog"
   grep -q 'ORX' <<<"$agentlog" || fail "the agent's log came back without agent records"
   grep -q 'installer: started' <<<"$installerlog" || fail "the installer's log came back wrong"

   say ""
   say "== 5. a custom script in a private workspace, with a reboot afterwards"
   local ws
   ctl_capture ws prepare
   say "$ws"
   [[ "$ws" == /tmp/orxScript-* ]] || fail "prepare answered '$ws' instead of a workspace path"
   say "   (the server places its script into the workspace by its own means, here:)"
   say "\$ cat > $ws/hello.sh"
   local script line
   script=$(cat <<'EOF'
#!/bin/sh
echo "hello from a custom script, running as $(id -un) in $(dirname "$0")"
echo "my arguments: $*"
echo "this line goes to standard error" >&2
EOF
)
   while IFS= read -r line; do say "   | $line"; done <<<"$script"
   # shellcheck disable=SC2016  # $1 is the inner shell's
   in_sandbox sh -c 'cat >"$1"' sh "$ws/hello.sh" <<<"$script"
   ctl set-option "$ws" reboot true
   ctl run "$ws" hello.sh first second
   say "\$ grep -E 'Reboot after =|Rebooting after' /var/log/orx.log      # the agent's records of the run"
   in_sandbox grep -E 'Reboot after =|Rebooting after' /var/log/orx.log ||
      fail "the agent's log has no record of the reboot choice"
   say "\$ cat /var/log/reboot-requests.log      # the demo's reboot.sh records instead of rebooting"
   in_sandbox cat /var/log/reboot-requests.log ||
      fail "no reboot was requested after the script"
   say "\$ ls -d $ws      # the workspace is gone after the run"
   if in_sandbox ls -d -- "$ws" 2>&1; then
      fail "the workspace $ws still exists after the run"
   fi
}

finish_text() {
   local init
   init=$(init_pid)
   say ""
   say "== the agent keeps running in its sandbox (namespace init pid $init)"
   say "   $(self) shell             a shell inside, with orxctl in PATH and \$ORX_ID set"
   say "   $(self) orxctl ping hi    one orxctl command inside (identity flags added)"
   say "   $(self) stop              stop the agent and end the sandbox"
   say "   files: agent log $state/log/orx.log, management identity $state/client/,"
   say "   the sandbox shell's home $state/home"
}

on_failure() {
   local rc=$?
   if [[ $rc -ne 0 ]]; then
      say "demo: a step failed; stopping the sandbox" >&2
      stop_demo >&2 || true
   fi
}

start_demo() {
   local deps=1
   while [[ $# -gt 0 ]]; do
      case "$1" in
         --no-deps) deps=0; shift ;;
         *) fail "unknown argument '$1' (see: bash tools/demo.sh --help)" ;;
      esac
   done
   need_root
   check_state_dir
   # The dependencies first: a fresh machine has none of the tools yet.
   if [[ $deps -eq 1 ]]; then
      say "== installing the build dependencies (tools/install-deps.sh)"
      bash "$repo/tools/install-deps.sh"
   fi
   need_tools
   build_tree
   if [[ -e "$state/ns.pid" ]]; then
      say "== stopping the earlier demo"
      stop_demo
   fi
   start_sandbox
   # A failing step leaves nothing running behind.
   trap on_failure EXIT
   drive
   trap - EXIT
   finish_text
}

case "${1:-start}" in
   start)
      [[ $# -gt 0 ]] && shift
      start_demo "$@"
      ;;
   --no-deps)
      start_demo "$@"
      ;;
   stop)
      need_root
      need_tools
      stop_demo
      ;;
   shell)
      need_root
      need_tools
      ORX_ID=$(cat "$state/orx_id" 2>/dev/null) || fail "no demo is running; start it with: $(self)"
      say "Inside the demo sandbox. Talk to the agent with:  orxctl \$ORX_ID ping hi"
      say "ORX_ID=\"$ORX_ID\""
      say "Leave with 'exit'; the agent keeps running until: $(self) stop"
      # Its own home: history and anything else the shell writes stay in
      # the state directory.
      in_sandbox env PATH="$state/install/usr/bin:$state/install/usr/sbin:$PATH" \
         ORX_ID="$ORX_ID" HISTFILE="$state/home/.bash_history" PS1='[orx-demo] \w# ' \
         /bin/bash --norc -i
      ;;
   orxctl)
      need_root
      need_tools
      shift
      ORX_ID=$(cat "$state/orx_id" 2>/dev/null) || fail "no demo is running; start it with: $(self)"
      # shellcheck disable=SC2086
      in_sandbox "$state/install/usr/bin/orxctl" $ORX_ID "$@"
      ;;
   -h | --help | help)
      sed -n '2,16p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
      ;;
   *)
      fail "unknown command '$1' (see: bash tools/demo.sh --help)"
      ;;
esac
