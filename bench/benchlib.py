"""What the benchmark drivers share (bench.py, bench_perf.py, soak.py): the
host state and the agent inside the sandbox, reference servers, orxctl bench
runs, the log-like text of the log benchmarks and the tools run by hand
beside them. The sandbox itself, identities and the daemon's processes come
from tests/e2e/sandbox.py, staged beside these files by run-sandboxed."""

import json
import os
import random
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import time

import sandbox  # staged beside this file by tests/e2e/run-sandboxed

STAGE = os.environ.get("ORX_SANDBOX_STAGE", "")
RESULTS = os.environ.get("ORX_BENCH_RESULTS", "")
DAEMON = os.path.join(STAGE, "zentak-orx")
ORXCTL = os.path.join(STAGE, "orxctl")
REF_SERVER = os.path.join(STAGE, "tls_ref_server")

DATA_DIR = sandbox.DATA_DIR
CLIENT_CERT = sandbox.CLIENT_CERT
AGENT_LOG = sandbox.AGENT_LOG
INSTALLER_LOG = sandbox.INSTALLER_LOG
MARKER = sandbox.MARKER
AGENT_PORT = sandbox.PORT
REF_TLS_PORT = 9902
WAIT = 15.0
MIB = 1024 * 1024


def log(msg):
    sys.stderr.write("[bench %s] %s\n" % (time.strftime("%H:%M:%S"), msg))


# ---------------------------------------------------------------------------
# Sandbox


def check_sandbox():
    """The end-to-end tests' check (PID 1, private /tmp and /var/log holding
    this run's token, overlays over /usr/share and /etc), plus a results
    directory."""
    sandbox.check_sandbox("use bench/run.sh")
    if not RESULTS:
        sys.stderr.write("refusing to run: ORX_BENCH_RESULTS is not set (use bench/run.sh)\n")
        sys.exit(2)


# ---------------------------------------------------------------------------
# Host state inside the sandbox


def write_file(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def set_up_host(agent, client):
    os.makedirs(DATA_DIR, exist_ok=True)
    os.makedirs("/etc/zentak", exist_ok=True)
    with open(agent.key) as f:
        write_file(os.path.join(DATA_DIR, "orx.key"), f.read(), 0o600)
    with open(agent.crt) as f:
        write_file(os.path.join(DATA_DIR, "orx.crt"), f.read())
    with open(client.crt) as f:
        write_file(CLIENT_CERT, f.read())
    # The trivial status script of the getstatus benchmark; the other host
    # scripts only need to exist (the agent runs with -d, so no poll).
    write_file(os.path.join(DATA_DIR, "getstatus.sh"), "#!/bin/sh\necho ok\n", 0o755)
    for name in ("check-completed.sh", "check-aborted.sh"):
        write_file(os.path.join(DATA_DIR, name), "#!/bin/sh\nexit 1\n", 0o755)
    write_file(os.path.join(DATA_DIR, "reboot.sh"), "#!/bin/sh\nexit 0\n", 0o755)
    write_file(INSTALLER_LOG, "installer: step 1\n")


# ---------------------------------------------------------------------------
# Processes


def proc_status_kib(pid, field):
    """VmRSS, VmHWM, ... of pid in KiB, or None."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def stop_pid(pid, timeout=WAIT):
    """SIGTERM, then SIGKILL after timeout, for one process this driver started."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            done, _ = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return
        if done == pid:
            return
        time.sleep(0.05)
    try:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    except (ProcessLookupError, ChildProcessError):
        pass


class Agent:
    """One run of the daemon (sandbox.Daemon): started with options, ready once
    it has written the marker file and "ORX initialized properly", stopped by
    its pid on leaving."""

    def __init__(self, *options, program=None):
        self.options = list(options)
        self.program = program or DAEMON
        self.daemon = None

    @property
    def pid(self):
        return self.daemon.pid if self.daemon else None

    def __enter__(self):
        for p in (MARKER, AGENT_LOG):
            try:
                os.unlink(p)
            except FileNotFoundError:
                pass
        self.daemon = sandbox.Daemon(self.program, self.options).start()
        if self.daemon.launcher_status != 0:
            raise RuntimeError("zentak-orx %s: status %d: %s" % (
                " ".join(self.options), self.daemon.launcher_status,
                self.daemon.launcher_output[-2000:]))

        def ready():
            if not self.daemon.running():
                raise RuntimeError("zentak-orx %s ended during start-up; log:\n%s"
                                   % (" ".join(self.options), tail(AGENT_LOG)))
            try:
                with open(AGENT_LOG, errors="replace") as f:
                    text = f.read()
            except FileNotFoundError:
                return False
            return os.path.exists(MARKER) and "ORX initialized properly" in text

        sandbox.wait_until(ready, WAIT, "the agent's start-up")
        return self

    def __exit__(self, *exc):
        if self.daemon is not None and self.daemon.running():
            try:
                self.daemon.terminate(20.0)
            except AssertionError:
                self.daemon.kill()
        sandbox.reap_all()

    def rss(self):
        return proc_status_kib(self.pid, "VmRSS")

    def hwm(self):
        return proc_status_kib(self.pid, "VmHWM")


def tail(path, n=40):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-n:])
    except OSError:
        return "(no %s)" % path


class Server:
    """A reference server started by this driver, stopped by its pid."""

    def __init__(self, argv, port, name):
        self.argv = argv
        self.port = port
        self.name = name
        self.proc = None

    def __enter__(self):
        self.errfile = open("/tmp/%s.stderr" % self.name, "wb")
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.errfile)

        def listening():
            if self.proc.poll() is not None:
                raise RuntimeError("%s ended with status %d: %s" % (
                    self.name, self.proc.returncode, tail("/tmp/%s.stderr" % self.name)))
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False

        sandbox.wait_until(listening, WAIT, self.name + " to listen")
        return self

    def __exit__(self, *exc):
        if self.proc is not None and self.proc.poll() is None:
            stop_pid(self.proc.pid)
        self.errfile.close()

    @property
    def pid(self):
        return self.proc.pid


def tls_ref_server(agent_id):
    return Server([REF_SERVER, agent_id.crt, agent_id.key, str(REF_TLS_PORT)], REF_TLS_PORT,
                  "tls_ref_server")



def client_context(client, tls13=False):
    """A TLS client context with client's certificate that takes any agent
    certificate: the benchmarks measure, the tests check the identities."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if tls13:
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_cert_chain(client.crt, client.key)
    return ctx


def tls_request(sock, body):
    """One framed request on a logged-in TLS socket; the answer's text."""
    sock.sendall((body + "#").encode())
    buf = b""
    while b"###" not in buf:
        c = sock.recv(65536)
        if not c:
            raise RuntimeError("connection closed")
        buf += c
    return buf.split(b"###", 1)[0].decode()



# ---------------------------------------------------------------------------
# Load generators

# orxctl bench


def orxctl_args(port, client, agent_id, http=False):
    if http:
        return ["--http", "--host", "127.0.0.1", "--port", str(port)]
    return ["--host", "127.0.0.1", "--port", str(port), "--cert", client.crt, "--key", client.key,
            "--agent-thumbprint", agent_id.thumbprint]


def run_orxctl_bench(conn_args, function, args, connections, seconds=None, requests=None,
                     new_connection=False, timeout=120):
    # orxctl takes everything after FUNCTION as its arguments: options first.
    argv = [ORXCTL] + conn_args + ["--json", "bench", "-c", str(connections), "-q"]
    if requests:
        argv += ["-n", str(requests)]
    else:
        argv += ["-d", str(seconds)]
    if new_connection:
        argv.append("--new-connection")
    argv += [function] + list(args)
    t0 = time.monotonic()
    out = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=timeout + (seconds or 0))
    wall = time.monotonic() - t0
    try:
        r = json.loads(out.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        raise RuntimeError("orxctl bench gave no result (status %d): %s %s"
                           % (out.returncode, out.stdout[-1000:], out.stderr[-1000:]))
    lat = r["latencyMicroseconds"]
    if seconds and r["elapsedSeconds"] > 1.5 * seconds + 1:
        log("orxctl bench %s -c %d -d %s ran %.1f s (max latency %.0f us)" % (
            function, connections, seconds, r["elapsedSeconds"], lat["max"]))
    return {"rps": r["requestsPerSecond"], "p50": lat["p50"], "p99": lat["p99"],
            "errors": r["errors"] + r.get("nonZeroExitCodes", 0), "requests": r["requests"],
            "elapsed": r["elapsedSeconds"], "wall": wall, "firstError": r.get("firstError", "")}


# ---------------------------------------------------------------------------
# Results


def median_of(samples, key):
    vals = [s[key] for s in samples if s.get(key) is not None]
    return statistics.median(vals) if vals else None


def error_total(samples):
    return sum(s.get("errors", 0) for s in samples)


# ---------------------------------------------------------------------------
# Log-like text, and the tools run by hand beside the agent


_COMPONENTS = ["pallick.pkg", "pallick.fs", "pallick.net", "pallick.db", "pallick.svc",
               "pallick.boot", "pallick.cfg", "pallick.verify"]
_LEVELS = ["INFO"] * 12 + ["DEBUG"] * 6 + ["WARN"] * 2 + ["ERROR"]
_WORDS = ("zentak base core agent kernel firmware driver storage network vmfs "
          "module library config service daemon boot loader image patch bundle "
          "profile vib depot metadata checksum signature volume partition").split()


def _random_log_line(rnd):
    comp = rnd.choice(_COMPONENTS)
    lvl = rnd.choice(_LEVELS)
    kind = rnd.randrange(7)
    w = rnd.choice(_WORDS)
    if kind == 0:
        msg = "Installing package %s-%s-%d.%d.%d-%d.x86_64 (%d/%d)" % (
            w, rnd.choice(_WORDS), rnd.randrange(1, 9), rnd.randrange(10), rnd.randrange(10),
            rnd.randrange(100000), rnd.randrange(1, 900), 900)
    elif kind == 1:
        msg = "copied /usr/lib/zentak/%s/%s_%d.so (%d bytes, sha1 %040x)" % (
            w, rnd.choice(_WORDS), rnd.randrange(1000), rnd.randrange(1, 1 << 24),
            rnd.getrandbits(160))
    elif kind == 2:
        msg = "transaction %d: %s %s -> state %s in %d ms" % (
            rnd.randrange(1 << 20), rnd.choice(["commit", "prepare", "verify", "rollback"]),
            w, rnd.choice(["ok", "pending", "done", "retry"]), rnd.randrange(5000))
    elif kind == 3:
        msg = "connection to 10.%d.%d.%d:%d %s after %d.%03d s" % (
            rnd.randrange(256), rnd.randrange(256), rnd.randrange(256), rnd.randrange(1024, 65536),
            rnd.choice(["established", "closed", "reset", "timed out"]), rnd.randrange(30),
            rnd.randrange(1000))
    elif kind == 4:
        msg = "progress %d%% (%d of %d MiB written to /dev/disks/naa.%016x:%d)" % (
            rnd.randrange(101), rnd.randrange(4096), 4096, rnd.getrandbits(64), rnd.randrange(9))
    elif kind == 5:
        msg = "setting %s.%s.%s = %d (was %d)" % (
            w, rnd.choice(_WORDS), rnd.choice(_WORDS), rnd.randrange(100000), rnd.randrange(100000))
    else:
        msg = "%s %s check passed for %s [%s]" % (
            rnd.choice(["pre", "post"]), rnd.choice(_WORDS), w,
            ",".join(rnd.choice(_WORDS) for _ in range(rnd.randrange(1, 5))))
    return "[pid %d] %-5s %s: %s" % (rnd.randrange(3000, 9000), lvl, comp, msg)


def generate_log(path, size):
    """Log-like text: a timestamp per line over a pool of varied messages, so
    it compresses roughly like a real installer log (several times, not
    hundreds of times)."""
    rnd = random.Random(902)
    pool = [_random_log_line(rnd) for _ in range(50000)]
    t = 1765584000.0
    written = 0
    with open(path, "w") as f:
        while written < size:
            chunk = []
            for _ in range(20000):
                t += rnd.random() * 0.01
                ms = int((t % 1) * 1000)
                chunk.append("%s.%03d %s\n" % (time.strftime("%Y-%m-%dT%H:%M:%S",
                                                            time.gmtime(t)), ms,
                                               pool[rnd.randrange(len(pool))]))
            text = "".join(chunk)
            f.write(text)
            written += len(text)
    return written


def timed_tool(argv, stdout_path=None):
    """Wall time (s) and peak RSS (KiB) of one tool run under GNU time."""
    fmtfile = "/tmp/bench-time.out"
    with open(stdout_path or "/dev/null", "wb") as out:
        t0 = time.monotonic()
        p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", fmtfile] + argv,
                           stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE,
                           timeout=600)
        wall = time.monotonic() - t0
    if p.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(argv), p.stderr[-500:]))
    with open(fmtfile) as f:
        peak = int(f.read().split()[-1])
    return wall, peak


def hand_pipeline(path):
    cpy, gz = path + ".hand.cpy", path + ".hand.gz"
    w1, m1 = timed_tool(["/bin/cp", "-f", path, cpy])
    w2, m2 = timed_tool(["gzip", "-6", "-c", cpy], gz)
    w3, m3 = timed_tool(["base64", "-w0", gz])
    size = os.path.getsize(gz)
    os.unlink(cpy)
    os.unlink(gz)
    return {"wall": w1 + w2 + w3, "peak": max(m1, m2, m3), "compressed": size,
            "parts": [w1, w2, w3]}


def spawn_loop(path, n):
    """Mean seconds per run of path, started with posix_spawn, output read
    through a pipe and the exit status collected, like a command runner."""
    t0 = time.monotonic()
    for _ in range(n):
        r, w = os.pipe()
        fa = [(os.POSIX_SPAWN_DUP2, w, 1), (os.POSIX_SPAWN_CLOSE, r),
              (os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0)]
        pid = os.posix_spawn(path, [path], {"PATH": "/usr/bin:/bin"}, file_actions=fa)
        os.close(w)
        while os.read(r, 65536):
            pass
        os.close(r)
        _, st = os.waitpid(pid, 0)
        if os.waitstatus_to_exitcode(st) != 0:
            raise RuntimeError("%s failed" % path)
    return (time.monotonic() - t0) / n
