"""Harness for the end-to-end tests of zentak-orx, also used by the
benchmarks, the soak run and the packaging tests.

The tests run as PID 1 of private namespaces made by run-sandboxed, so the
daemon they start (which daemonises) becomes their child and its exit status
can be collected. Every path the daemon uses (/usr/share/orx, /etc/zentak,
/var/log, /tmp, /var/lib/zentak-orx) is private to the sandbox;
check_sandbox() refuses to run anywhere else.
"""

import base64
import glob
import gzip
import hashlib
import http.client
import os
import re
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import unittest

DATA_DIR = "/usr/share/orx"
CLIENT_CERT = "/etc/zentak/orx_client.crt"
AGENT_LOG = "/var/log/orx.log"
INSTALLER_LOG = "/var/log/pallick.log"
CALLS_LOG = "/var/log/calls.log"
MARKER = "/tmp/orx-init"
STATE_DIR = "/var/lib/zentak-orx"   # the agent's run records and reboot memory
PORT = 902
WAIT = 10.0          # bound of every ordinary wait, seconds
# An idle agent stops within a second; work still running holds the stop up
# to the thread pool's 5 s bound, and a sanitized daemon (TSan above all)
# winds down several times slower on a loaded 2-core machine.
STOP_WAIT = 30.0
IDENTITY_DIR = "/etc/orx-e2e"
SANDBOX_TOKEN_FILE = ".orx-sandbox"
MAX_REQUEST = 16 * 1024 * 1024

# ---------------------------------------------------------------------------
# Sandbox checks


SANDBOX_LABEL = "orx-e2e"   # sandbox-setup.sh's default label


def mount_source(path):
    """(fstype, source) of the top mount at exactly path, or None."""
    found = None
    with open("/proc/self/mountinfo") as f:
        for line in f:
            left, right = line.split(" - ", 1)
            fields = left.split()
            if fields[4] == path:
                rfields = right.split()
                found = (rfields[0], rfields[1])  # last one wins (top mount)
    return found


_mount_fstype = mount_source


def overlay_source(directory, label=SANDBOX_LABEL):
    """The mount source sandbox-setup.sh gives its overlay over directory."""
    return label + "-" + directory.strip("/").replace("/", "-")


def unprivate_overlays(directories, label=SANDBOX_LABEL):
    """Those of directories that are not sandbox-setup.sh's overlays."""
    return [d for d in directories if mount_source(d) != ("overlay", overlay_source(d, label))]


def check_sandbox(hint="use run-sandboxed"):
    """Exits unless this process is PID 1 of run-sandboxed's namespaces:
    /tmp and /var/log hold this run's token, /usr/share, /etc and /var/lib
    are its overlays."""
    token = os.environ.get("ORX_E2E_TOKEN", "")
    problems = []
    if not token:
        problems.append("ORX_E2E_TOKEN is not set")
    if os.getpid() != 1:
        problems.append("not PID 1 of a private PID namespace")
    for d in ("/tmp", "/var/log"):
        try:
            with open(os.path.join(d, SANDBOX_TOKEN_FILE)) as f:
                if f.read().strip() != token:
                    problems.append(d + " holds another sandbox's token")
        except OSError:
            problems.append(d + " is not the sandbox's private directory")
    for d in unprivate_overlays(("/usr/share", "/etc", "/var/lib")):
        problems.append(d + " is not the sandbox's overlay")
    if problems:
        sys.stderr.write("refusing to run outside the sandbox (%s): " % hint
                         + "; ".join(problems) + "\n")
        sys.exit(2)


# ---------------------------------------------------------------------------
# Identities


class Identity:
    def __init__(self, name, key, crt):
        self.name = name
        self.key = key
        self.crt = crt
        with open(crt) as f:
            self.der = ssl.PEM_cert_to_DER_cert(f.read())
        self.thumbprint = ":".join("%02X" % b for b in hashlib.sha1(self.der).digest())


def make_identity(name, days=365):
    os.makedirs(IDENTITY_DIR, exist_ok=True)
    key = os.path.join(IDENTITY_DIR, name + ".key")
    crt = os.path.join(IDENTITY_DIR, name + ".crt")
    if not (os.path.exists(key) and os.path.exists(crt)):
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-days", str(days), "-subj", "/CN=" + name, "-keyout", key, "-out", crt],
            check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, timeout=WAIT)
    return Identity(name, key, crt)


_identities = {}


def identity(name, days=365):
    if name not in _identities:
        _identities[name] = make_identity(name, days)
    return _identities[name]


# ---------------------------------------------------------------------------
# Fake host scripts: each records its name and arguments (tab-separated) in
# CALLS_LOG, then behaves as files under /var/log tell it.

_RECORD = """#!/bin/sh
{ printf '%%s' '%s'; for a in "$@"; do printf '\\t%%s' "$a"; done; printf '\\n'; } >> /var/log/calls.log
"""

FAKE_SCRIPTS = {
    "getstatus.sh": """
[ -f /var/log/status.stdout ] && cat /var/log/status.stdout
[ -f /var/log/status.stderr ] && cat /var/log/status.stderr >&2
exit "$(cat /var/log/status.rc 2>/dev/null || echo 0)"
""",
    "check-completed.sh": """
[ -e /var/log/completed ] && exit 0
exit 1
""",
    "check-aborted.sh": """
[ -e /var/log/aborted ] && exit 0
exit 1
""",
    "reboot.sh": """
exit 0
""",
}


def read_calls():
    """The fake scripts' calls so far: list of (name, [args])."""
    try:
        with open(CALLS_LOG) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    calls = []
    for line in lines:
        parts = line.split("\t")
        calls.append((parts[0], parts[1:]))
    return calls


def call_names():
    return [name for name, _ in read_calls()]


# ---------------------------------------------------------------------------
# The agent's log

_RECORD_HEAD = re.compile(
    r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) (info|error) \[(\d+)\] ([^:\s]+): (?:conn=(\d+) )?",
    re.M)


class Record:
    """One log record; conn is the number of the connection it was logged
    for (None outside any), and message what follows that tag."""

    def __init__(self, time_, level, tid, logger, message, conn=None):
        self.time = time_
        self.level = level
        self.tid = int(tid)
        self.logger = logger
        self.message = message
        self.conn = int(conn) if conn is not None else None

    def __repr__(self):
        return "%s %s: %r" % (self.level, self.logger, self.message)


def read_log_bytes(path=AGENT_LOG):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def parse_log(text):
    records = []
    heads = list(_RECORD_HEAD.finditer(text))
    for i, m in enumerate(heads):
        end = heads[i + 1].start() if i + 1 < len(heads) else len(text)
        message = text[m.end():end]
        if message.endswith("\n"):
            message = message[:-1]
        records.append(Record(m.group(1), m.group(2), m.group(3), m.group(4), message, m.group(5)))
    return records


def log_records():
    return parse_log(read_log_bytes().decode("utf-8", "replace"))


def log_messages(logger="ORX"):
    return [r.message for r in log_records() if logger is None or r.logger == logger]


def wait_until(predicate, timeout=WAIT, what="condition", interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def _matches(message, expected):
    if isinstance(expected, re.Pattern):
        return expected.fullmatch(message) is not None
    return message == expected


def find_in_order(messages, expected):
    """Index of each expected message (string: exact; compiled regex: full
    match), each found after the previous one; None if one is missing."""
    indexes = []
    pos = 0
    for e in expected:
        while pos < len(messages) and not _matches(messages[pos], e):
            pos += 1
        if pos == len(messages):
            return None
        indexes.append(pos)
        pos += 1
    return indexes


def wait_for_log(*expected, timeout=WAIT):
    """Waits until the ORX messages hold expected, in this order."""
    return wait_until(lambda: find_in_order(log_messages(), expected) is not None,
                      timeout, "log lines %r" % (expected,))


# ---------------------------------------------------------------------------
# Processes


def proc_stat(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            data = f.read()
    except OSError:
        return None
    comm = data[data.index("(") + 1:data.rindex(")")]
    rest = data[data.rindex(")") + 2:].split()
    return comm, rest[0], int(rest[1])  # comm, state, ppid


def all_pids():
    return [int(p) for p in os.listdir("/proc") if p.isdigit()]


class Daemon:
    """One run of the daemon. start() returns once the launching process has
    exited (the daemon has forked away from it); the daemon itself is then a
    child of this test process (PID 1), so its exit status can be taken."""

    _seen = set()

    def __init__(self, path, options, env=None):
        self.path = path
        self.options = list(options)
        self.env = dict(env or {})
        self.pid = None
        self.status = None
        self.launcher_status = None
        self.exit_expected = False  # set once the test waits for the end

    def start(self):
        env = dict(os.environ, **self.env)
        for var in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"):
            prefix = env.get(var, "")
            env[var] = (prefix + ":" if prefix else "") + "log_path=/var/log/sanitizer"
        # Processes of the agent's program that are there already, ended or
        # not, are never the new daemon: earlier daemons, and the wrappers of
        # their custom scripts, which outlive them as this process's children.
        earlier = {pid for pid in all_pids() if (proc_stat(pid) or ("",))[0] == "zentak-orx"}
        launcher = subprocess.Popen([self.path] + self.options, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        try:
            out, _ = launcher.communicate(timeout=WAIT)
        except subprocess.TimeoutExpired:
            launcher.kill()
            launcher.wait()
            raise AssertionError("zentak-orx %s did not daemonise within %.0f s"
                                 % (" ".join(self.options), WAIT))
        self.launcher_status = launcher.returncode
        self.launcher_output = out
        candidates = []
        for pid in all_pids():
            st = proc_stat(pid)
            if st and st[0] == "zentak-orx" and st[2] == 1 and pid not in Daemon._seen \
                    and pid not in earlier:
                candidates.append(pid)
        if len(candidates) != 1:
            raise AssertionError("expected one new zentak-orx process after start, found %r "
                                 "(launcher status %r, output %r)"
                                 % (candidates, launcher.returncode, out))
        self.pid = candidates[0]
        Daemon._seen.add(self.pid)
        return self

    def poll(self):
        """Exit status if the daemon has ended (and reaps it), else None."""
        if self.status is None:
            pid, st = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.status = os.waitstatus_to_exitcode(st)
        return self.status

    def running(self):
        return self.poll() is None

    def wait_exit(self, timeout=STOP_WAIT):
        self.exit_expected = True
        try:
            wait_until(lambda: self.poll() is not None, timeout,
                       "zentak-orx %s (pid %d) to exit" % (" ".join(self.options), self.pid))
        except AssertionError as e:
            # A stop that hangs explains itself: where each thread waits.
            sys.stderr.write(stuck_report(self.pid))
            raise AssertionError("%s; its log tail and thread stacks are on standard error"
                                 % e) from None
        return self.status

    def signal(self, sig):
        if self.running():
            os.kill(self.pid, sig)

    def terminate(self, timeout=STOP_WAIT):
        self.signal(signal.SIGTERM)
        return self.wait_exit(timeout)

    def kill(self):
        if self.running():
            os.kill(self.pid, signal.SIGKILL)
            self.wait_exit(WAIT)


def _read_proc(path):
    try:
        with open(path, errors="replace") as f:
            return f.read().strip()
    except OSError as e:
        return "(%s)" % e.strerror


def stuck_report(pid, log_lines=60):
    """The agent's log tail, then every thread's kernel wait (state, wchan,
    kernel stack) and user stack (gdb), for a process that does not end."""
    out = ["\n==== zentak-orx (pid %d) did not exit ====" % pid,
           "---- last %d lines of %s ----" % (log_lines, AGENT_LOG)]
    out += read_log_bytes().decode("utf-8", "replace").splitlines()[-log_lines:]
    out.append("---- threads (/proc/%d/task) ----" % pid)
    try:
        tids = sorted(int(t) for t in os.listdir("/proc/%d/task" % pid))
    except OSError as e:
        tids = []
        out.append("(%s)" % e.strerror)
    for tid in tids:
        base = "/proc/%d/task/%d/" % (pid, tid)
        stat = _read_proc(base + "stat")
        state = stat[stat.rfind(")") + 2:].split(" ", 1)[0] if ")" in stat else "?"
        out.append("tid %d %s state %s wchan %s" % (tid, _read_proc(base + "comm"), state,
                                                   _read_proc(base + "wchan")))
        out += ["    " + line for line in _read_proc(base + "stack").splitlines()]
    out.append("---- gdb: thread apply all bt ----")
    gdb = shutil.which("gdb")
    if not gdb:
        out.append("(gdb not installed)")
    else:
        try:
            done = subprocess.run([gdb, "-p", str(pid), "-batch", "-nx", "-ex",
                                   "set pagination off", "-ex", "thread apply all bt"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, timeout=120)
            out.append(done.stdout.decode("utf-8", "replace"))
        except subprocess.TimeoutExpired:
            out.append("(gdb did not finish within 120 s)")
    out.append("==== end of zentak-orx (pid %d) ====\n" % pid)
    return "\n".join(out) + "\n"


def reap_all():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def kill_everything_else():
    """Kills every process of the sandbox's PID namespace but this one: all of
    them were started by this test (daemons, their scripts)."""
    for _ in range(50):
        others = [p for p in all_pids() if p != 1 and (proc_stat(p) or ("", "Z", 0))[1] != "Z"]
        for p in others:
            try:
                os.kill(p, signal.SIGKILL)
            except ProcessLookupError:
                pass
        reap_all()
        if not others:
            return
        time.sleep(0.05)


def staged_tool(name, variable):
    """A program that run-sandboxed copied in with --stage NAME (ORX_SANDBOX_STAGE):
    the sandbox's private /tmp hides a build under /tmp, the staged copy never.
    Falls back to the path in the environment variable; "" if neither runs."""
    stage = os.environ.get("ORX_SANDBOX_STAGE", "")
    for path in (os.path.join(stage, name) if stage else "", os.environ.get(variable, "")):
        if path and os.access(path, os.X_OK):
            return path
    return ""


# ---------------------------------------------------------------------------
# Scripts and file systems


def write_script(directory, name, body):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    return path


def mount_tmpfs(path, options):
    subprocess.run(["mount", "-t", "tmpfs", "-o", options, "orx-e2e-fault", path],
                   check=True, stdin=subprocess.DEVNULL, timeout=WAIT)
    # the sandbox's token travels along, so the directory still reads as ours
    with open(os.path.join(path, SANDBOX_TOKEN_FILE), "w") as f:
        f.write(os.environ["ORX_E2E_TOKEN"] + "\n")


def unmount(path):
    if subprocess.run(["umount", path], stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                      timeout=WAIT).returncode != 0:
        subprocess.run(["umount", "-l", path], check=True, stdin=subprocess.DEVNULL,
                       timeout=WAIT)


# ---------------------------------------------------------------------------
# Requests and responses


def xml_escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace("'", "&apos;").replace('"', "&quot;"))


def xml_unescape(text):
    return (text.replace("&lt;", "<").replace("&gt;", ">").replace("&apos;", "'")
            .replace("&quot;", '"').replace("&amp;", "&"))


def call(function, *args):
    """Request document for function with args."""
    inner = "".join("<arg>%s</arg>" % xml_escape(a) for a in args)
    if not inner:
        return '<call function="%s"/>' % xml_escape(function)
    return '<call function="%s">%s</call>' % (xml_escape(function), inner)


def response(exit_code, result="", err=""):
    """The response document the agent writes for an outcome."""
    out = "<output><exitCode>%d</exitCode>" % exit_code
    if result:
        out += "<result>%s</result>" % xml_escape(result)
    if err:
        out += "<err>%s</err>" % xml_escape(err)
    return out + "</output>"


_RESPONSE = re.compile(r"<output><exitCode>(-?\d+)</exitCode>(?:<result>(.*?)</result>)?"
                       r"(?:<err>(.*?)</err>)?</output>", re.S)


def parse_response(text):
    """(exit code, result, err) of a response document; AssertionError if it
    is not one."""
    m = _RESPONSE.fullmatch(text)
    if not m:
        raise AssertionError("not a response document: %r" % text[:300])
    return int(m.group(1)), xml_unescape(m.group(2) or ""), xml_unescape(m.group(3) or "")


def decode_log(result_text):
    return gzip.decompress(base64.b64decode(result_text, validate=False))


# HTTP ----------------------------------------------------------------------


class HttpReply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    @property
    def text(self):
        return self.body.decode("utf-8", "surrogateescape")


def http_post(body, path="/", timeout=WAIT):
    if isinstance(body, str):
        body = body.encode()
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout)
    try:
        conn.request("POST", path, body=body, headers={"Content-Type": "text/xml"})
        r = conn.getresponse()
        return HttpReply(r.status, r.getheaders(), r.read())
    finally:
        conn.close()


def http_call(function, *args, timeout=WAIT):
    return http_post(call(function, *args), timeout=timeout)


def raw_http(data, half_close=False, timeout=WAIT):
    """Sends data as it is, optionally half-closes, and reads one reply."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as s:
        s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        r = http.client.HTTPResponse(s)
        r.begin()
        return HttpReply(r.status, r.getheaders(), r.read())


def reset(sock):
    """Closes with an RST instead of a FIN (SO_LINGER with a zero time)."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def hold_port():
    """Listening sockets on the agent's port, IPv4 and IPv6; the caller
    closes them."""
    holders = []
    try:
        for family, addr in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
            s = socket.socket(family, socket.SOCK_STREAM)
            holders.append(s)
            if family == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            s.bind((addr, PORT))
            s.listen()
    except BaseException:
        for s in holders:
            s.close()
        raise
    return holders


# TLS -----------------------------------------------------------------------


class ConnectionClosed(Exception):
    pass


def tls_connect(ctx, timeout=WAIT):
    """A TLS connection to the agent's port; the TCP connection is closed
    again when the handshake fails."""
    raw = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
    try:
        return ctx.wrap_socket(raw)
    except Exception:
        raw.close()
        raise


class TlsClient:
    """One framed connection: requests end with '#', answers with '###'."""

    def __init__(self, client=None, agent_crt=None, timeout=WAIT):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(agent_crt or identity("agent").crt)
        if client is not None:
            ctx.load_cert_chain(client.crt, client.key)
        self.sock = tls_connect(ctx, timeout)
        self.buf = b""

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        if isinstance(data, str):
            data = data.encode()
        self.sock.sendall(data)

    def _recv(self):
        try:
            chunk = self.sock.recv(65536)
        except (ConnectionResetError, ssl.SSLZeroReturnError, ssl.SSLEOFError, BrokenPipeError):
            chunk = b""
        if not chunk:
            raise ConnectionClosed()
        self.buf += chunk

    def read_answer(self):
        """The next answer's text (without '###')."""
        while b"###" not in self.buf:
            self._recv()
        answer, self.buf = self.buf.split(b"###", 1)
        return answer.decode("utf-8", "surrogateescape")

    def request(self, function, *args):
        self.send(call(function, *args) + "#")
        return self.read_answer()

    def login(self):
        return self.request("login")

    def is_closed_by_peer(self):
        """True once the agent has closed the connection (waits up to the
        socket's timeout); False if more data arrived instead."""
        try:
            self._recv()
        except ConnectionClosed:
            return True
        except (socket.timeout, TimeoutError):
            return False
        return False

    def pending(self):
        return self.buf

    def answer_waiting(self, wait=0.2):
        """True if any byte of an answer has arrived (waits up to wait s)."""
        if self.buf or self.sock.pending():
            return True
        ready, _, _ = select.select([self.sock], [], [], wait)
        return bool(ready)


# ---------------------------------------------------------------------------
# Test base


class SandboxTestCase(unittest.TestCase):
    """Fresh host state for every test: identities, fake scripts, empty logs."""

    daemon_path = None

    @classmethod
    def setUpClass(cls):
        check_sandbox()
        cls.daemon_path = os.environ["ORX_E2E_DAEMON"]
        cls.agent = identity("agent")
        cls.client = identity("allowed-client")
        cls.other = identity("other-client")

    def setUp(self):
        self.daemons = []
        kill_everything_else()
        self.reset_host()

    def fresh(self):
        """Between the cases of one test: no daemon left from the previous
        case (even a failed one), and fresh host state."""
        self.stop_all()
        self.check_sanitizer_reports()
        kill_everything_else()
        self.reset_host()

    def check_sanitizer_reports(self):
        reports = glob.glob("/var/log/sanitizer*")
        if reports:
            text = ""
            for r in reports:
                with open(r, errors="replace") as f:
                    text += f.read()
                os.unlink(r)
            self.fail("sanitizer report from the daemon:\n" + text[-20000:])

    def stop_all(self):
        died = []
        for d in self.daemons:
            if d.pid is None:
                continue  # its start failed, and said so
            if d.running():
                try:
                    d.terminate()
                except AssertionError:
                    d.kill()
                    raise
            elif not d.exit_expected:
                # a crash, or a sanitizer stopping it
                died.append("zentak-orx %s (pid %d) ended by itself with status %r"
                            % (" ".join(d.options), d.pid, d.status))
            d.exit_expected = True
        if died:
            self.fail("; ".join(died))

    def tearDown(self):
        try:
            self.stop_all()
            self.check_sanitizer_reports()
        finally:
            if not getattr(self._outcome, "success", True):
                self.dump_state()
            kill_everything_else()

    def dump_state(self):
        text = read_log_bytes().decode("utf-8", "replace")
        lines = text.splitlines()[-150:]
        sys.stderr.write("\n---- last lines of %s ----\n%s\n" % (AGENT_LOG, "\n".join(lines)))
        sys.stderr.write("---- calls ----\n%r\n" % (read_calls(),))

    # host state ----------------------------------------------------------

    @staticmethod
    def _empty_dir(path):
        for name in os.listdir(path):
            if name == SANDBOX_TOKEN_FILE:
                continue
            p = os.path.join(path, name)
            if os.path.isdir(p) and not os.path.islink(p):
                shutil.rmtree(p)
            else:
                os.unlink(p)

    def reset_host(self):
        self._empty_dir("/tmp")
        self._empty_dir("/var/log")
        # Run records and the reboot memory of earlier cases (a mount point:
        # emptied, not removed).
        if os.path.isdir(STATE_DIR):
            self._empty_dir(STATE_DIR)
        shutil.rmtree(DATA_DIR, ignore_errors=True)
        shutil.rmtree("/etc/zentak", ignore_errors=True)
        os.makedirs(DATA_DIR)
        shutil.copy(self.agent.key, os.path.join(DATA_DIR, "orx.key"))
        os.chmod(os.path.join(DATA_DIR, "orx.key"), 0o600)
        shutil.copy(self.agent.crt, os.path.join(DATA_DIR, "orx.crt"))
        for name, body in FAKE_SCRIPTS.items():
            path = os.path.join(DATA_DIR, name)
            with open(path, "w") as f:
                f.write(_RECORD % name + body)
            os.chmod(path, 0o755)
        self.install_client_cert(self.client)
        with open(INSTALLER_LOG, "w") as f:
            f.write("installer: step 1\ninstaller: step 2\n")

    def install_client_cert(self, ident):
        os.makedirs("/etc/zentak", exist_ok=True)
        shutil.copy(ident.crt, CLIENT_CERT)

    def touch(self, path, content=""):
        with open(path, "w") as f:
            f.write(content)

    # daemon --------------------------------------------------------------

    def start(self, *options, ready=True, env=None):
        """env: variables added to the daemon's environment."""
        d = Daemon(self.daemon_path, options, env)
        self.daemons.append(d)
        d.start()
        if ready:
            self.wait_ready(d)
        return d

    def wait_ready(self, d):
        def ready():
            if not d.running():
                raise AssertionError("zentak-orx %s exited with status %r before it was ready"
                                     % (" ".join(d.options), d.status))
            return os.path.exists(MARKER) and "ORX initialized properly" in log_messages()
        wait_until(ready, WAIT, "the marker file and \"ORX initialized properly\"")

    def stop(self, d):
        status = d.terminate()
        return status

    # assertions ----------------------------------------------------------

    def assertLogInOrder(self, *expected, messages=None):
        msgs = log_messages() if messages is None else messages
        if find_in_order(msgs, expected) is None:
            self.fail("log does not hold, in this order, %r\nlog:\n%s"
                      % (expected, "\n".join(msgs[-80:])))

    def assertLogHas(self, message, level=None):
        for r in log_records():
            if r.logger == "ORX" and _matches(r.message, message) and \
                    (level is None or r.level == level):
                return r
        self.fail("log has no %s line %r" % (level or "", message))

    def assertLogLacks(self, message):
        msgs = log_messages()
        hits = [m for m in msgs if _matches(m, message)]
        self.assertEqual(hits, [], "unexpected log line(s)")


def main():
    check_sandbox()
    unittest.main(verbosity=2)
