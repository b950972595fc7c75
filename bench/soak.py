"""Soak run of zentak-orx (not a test): many connections send a mix of
requests for a bounded time, in the TLS mode and then in the HTTP mode, while
the agent's resident memory and open descriptors are sampled. Runs as PID 1
of the private namespaces made by run-sandboxed-soak and refuses to run
anywhere else.

    soak.py [--seconds N] [--connections N] [--modes tls,http] [--sample S]

Every request must get its answer, except the ones a client abandons on
purpose (abrupt disconnects); those are counted apart. The exit status is 1
when an answer was lost or wrong or the agent ended, 0 otherwise; memory and
descriptor figures are reported, not judged by the exit status.
"""

import argparse
import base64
import gzip
import http.client
import os
import random
import shutil
import signal
import socket
import ssl
import statistics
import struct
import subprocess
import sys
import threading
import time

import benchlib
import sandbox  # staged beside this file by tests/e2e/run-sandboxed
from benchlib import AGENT_LOG, AGENT_PORT, INSTALLER_LOG, MIB, log
from sandbox import call, response

IO_TIMEOUT = 30.0
STATUS_REPLY = "<output><exitCode>0</exitCode><result>ok\n</result></output>"


def rst_close(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class Lost(Exception):
    """The agent did not answer a request it should have answered."""


class Wrong(Exception):
    """The agent answered, but not what was expected."""


# ---------------------------------------------------------------------------
# Counters


class Counters:
    def __init__(self):
        self._lock = threading.Lock()
        self.sent = {}
        self.answered = {}
        self.abandoned = 0
        self.lost = []
        self.wrong = []

    def add(self, kind, field):
        with self._lock:
            d = getattr(self, field)
            d[kind] = d.get(kind, 0) + 1

    def abandon(self):
        with self._lock:
            self.abandoned += 1

    def problem(self, field, text):
        with self._lock:
            getattr(self, field).append(text)


# ---------------------------------------------------------------------------
# Clients


class TlsConn:
    def __init__(self, ctx):
        self.sock = sandbox.tls_connect(ctx, IO_TIMEOUT)
        self.buf = b""

    def request(self, text):
        self.sock.sendall(text.encode() + b"#")
        while b"###" not in self.buf:
            try:
                chunk = self.sock.recv(65536)
            except (ConnectionError, ssl.SSLError, socket.timeout) as e:
                raise Lost("%s: %r" % (text[:60], e))
            if not chunk:
                raise Lost("%s: connection closed" % text[:60])
            self.buf += chunk
        answer, self.buf = self.buf.split(b"###", 1)
        return answer.decode("utf-8", "replace")

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class HttpConn:
    def __init__(self):
        self.conn = http.client.HTTPConnection("127.0.0.1", AGENT_PORT, timeout=IO_TIMEOUT)

    def request(self, text):
        try:
            self.conn.request("POST", "/", body=text.encode(), headers={"Content-Type": "text/xml"})
            r = self.conn.getresponse()
            body = r.read()
        except (OSError, http.client.HTTPException) as e:
            self.conn.close()
            raise Lost("%s: %r" % (text[:60], e))
        if r.status != 200:
            raise Wrong("%s: HTTP %d" % (text[:60], r.status))
        return body.decode("utf-8", "replace")

    def close(self):
        self.conn.close()


class Worker:
    """One client: a connection of its own, a random mix of actions."""

    def __init__(self, mode, ctx, counters, seed, installer_log):
        self.mode = mode
        self.ctx = ctx
        self.c = counters
        self.rnd = random.Random(seed)
        self.conn = None
        self.installer_log = installer_log
        self.n = 0

    def connect(self):
        if self.mode == "tls":
            self.conn = TlsConn(self.ctx)
            self.expect("login", call("login"), response(0))
        else:
            self.conn = HttpConn()

    def drop(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def expect(self, kind, text, wanted=None, check=None):
        self.c.add(kind, "sent")
        answer = self.conn.request(text)
        self.c.add(kind, "answered")
        if wanted is not None and answer != wanted:
            raise Wrong("%s: got %r, expected %r" % (kind, answer[:200], wanted[:200]))
        if check is not None:
            check(answer)
        return answer

    def parsed(self, kind, answer):
        try:
            return sandbox.parse_response(answer)
        except AssertionError as e:
            raise Wrong("%s: %s" % (kind, e))

    # actions --------------------------------------------------------------

    def ping(self):
        self.n += 1
        text = "soak <%d> & more" % self.n
        self.expect("ping", call("ping", text), response(0, text))

    def getstatus(self):
        self.expect("getstatus", call("getstatus"), STATUS_REPLY)

    def getlog(self):
        def check(answer):
            code, result, err = self.parsed("getlog", answer)
            if code != 0 or err:
                raise Wrong("getlog: exit code %d, err %r" % (code, err[:200]))
            if gzip.decompress(base64.b64decode(result)) != self.installer_log:
                raise Wrong("getlog: the log came back altered")
        self.expect("getlog", call("getlog", "1"), check=check)

    def custom_script(self):
        answer = self.expect("preparetoruncustomscript", call("preparetoruncustomscript"))
        code, ws, _ = self.parsed("preparetoruncustomscript", answer)
        if code != 0 or not ws.startswith("/tmp/orxScript-"):
            raise Wrong("preparetoruncustomscript: %r" % answer[:200])
        with open(os.path.join(ws, "job.sh"), "w") as f:
            f.write('#!/bin/sh\necho "job $1"\necho note >&2\nexit 3\n')
        self.expect("setcustomscriptoption", call("setcustomscriptoption", ws, "reboot", "false"),
                    response(0))
        self.expect("runcustomscript", call("runcustomscript", ws, "job.sh", str(self.n)),
                    "<output><exitCode>3</exitCode><result>job %d\n</result><err>note\n</err>"
                    "</output>" % self.n)

    def login(self):
        self.expect("login", call("login"), response(0))

    def bad_request(self):
        choice = self.rnd.randrange(3)
        if choice == 0:
            self.expect("bad request", "this is not xml", "")
        elif choice == 1:
            self.expect("bad request", call("nosuchfunction", "x"), response(0))
        else:
            self.expect("bad request", call("getlog", "7"),
                        "<output><exitCode>1004</exitCode><err>Invalid log type specified."
                        "</err></output>")

    def abrupt_disconnect(self):
        """Half a request, or a whole one whose answer is not awaited, then RST."""
        self.drop()
        whole = self.rnd.random() < 0.5
        body = call("getstatus").encode()
        if self.mode == "tls":
            conn = TlsConn(self.ctx)
            conn.sock.sendall(body + b"#" if whole else body[:10])
            rst_close(conn.sock)
        else:
            s = socket.create_connection(("127.0.0.1", AGENT_PORT), timeout=IO_TIMEOUT)
            head = b"POST / HTTP/1.1\r\nHost: soak\r\nContent-Length: %d\r\n\r\n" % len(body)
            s.sendall(head + (body if whole else body[:10]))
            rst_close(s)
        self.c.abandon()

    def reconnect(self):
        self.drop()
        self.connect()

    ACTIONS = [("ping", 30), ("getstatus", 15), ("getlog", 10), ("custom_script", 8),
               ("login", 8), ("bad_request", 10), ("abrupt_disconnect", 5), ("reconnect", 5)]

    def run(self, deadline):
        names = [a for a, _ in self.ACTIONS]
        weights = [w for _, w in self.ACTIONS]
        while time.monotonic() < deadline:
            action = self.rnd.choices(names, weights)[0]
            try:
                if self.conn is None:
                    self.connect()
                getattr(self, action)()
            except Lost as e:
                self.c.problem("lost", str(e))
                self.drop()
            except Wrong as e:
                self.c.problem("wrong", str(e))
                self.drop()
            except (OSError, ssl.SSLError) as e:
                # a connection that could not be set up: no request was sent
                self.c.problem("lost", "connect or send: %r" % e)
                self.drop()
                time.sleep(0.2)
        self.drop()


# ---------------------------------------------------------------------------
# Sampling


def fd_count(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return None


def sampler(pid, every, stop, samples, started):
    while not stop.is_set():
        samples.append((time.monotonic() - started, benchlib.proc_status_kib(pid, "VmRSS"),
                        fd_count(pid)))
        stop.wait(every)


def wait_idle_fds(pid, baseline, timeout=15.0):
    """Descriptors once the clients are gone (waits for the count to settle)."""
    deadline = time.monotonic() + timeout
    n = fd_count(pid)
    while n is not None and n > baseline and time.monotonic() < deadline:
        time.sleep(0.2)
        n = fd_count(pid)
    return n


def soak_mode(mode, args, agent_id, client, installer_log):
    options = ["-d"] if mode == "tls" else ["-h", "-d"]
    ctx = None
    if mode == "tls":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.load_verify_locations(agent_id.crt)
        ctx.load_cert_chain(client.crt, client.key)
    counters = Counters()
    with benchlib.Agent(*options) as agent:
        # warm up once so the idle figures include what the first requests set up
        w = Worker(mode, ctx, counters, 0, installer_log)
        w.connect()
        w.ping()
        w.drop()
        time.sleep(0.5)
        idle_fds_before = fd_count(agent.pid)
        idle_rss_before = agent.rss()
        counters = Counters()

        started = time.monotonic()
        deadline = started + args.seconds
        samples = []
        stop = threading.Event()
        sampling = threading.Thread(target=sampler,
                                    args=(agent.pid, args.sample, stop, samples, started))
        sampling.start()
        workers = [Worker(mode, ctx, counters, i + 1, installer_log)
                   for i in range(args.connections)]
        threads = [threading.Thread(target=w.run, args=(deadline,)) for w in workers]
        for t in threads:
            t.start()
        for t in threads:
            t.join(max(0.1, deadline + 2 * IO_TIMEOUT + 30 - time.monotonic()))
        hung = sum(t.is_alive() for t in threads)
        stop.set()
        sampling.join()
        st = sandbox.proc_stat(agent.pid)
        alive = st is not None and st[1] != "Z"
        idle_fds_after = wait_idle_fds(agent.pid, idle_fds_before) if alive else None
        idle_rss_after = agent.rss() if alive else None
        leftovers = [n for n in os.listdir("/tmp") if n.startswith("orxScript-")]
        log_size = os.path.getsize(AGENT_LOG) if os.path.exists(AGENT_LOG) else 0
    return {
        "mode": mode, "seconds": args.seconds, "connections": args.connections,
        "counters": counters, "samples": samples, "hung": hung, "alive": alive,
        "idle_fds": (idle_fds_before, idle_fds_after), "idle_rss": (idle_rss_before, idle_rss_after),
        "leftover_workspaces": leftovers, "log_size": log_size,
    }


# ---------------------------------------------------------------------------
# Restart soak: the agent is stopped (SIGTERM) or killed (SIGKILL) at random
# moments while custom scripts run, and started again; every run's outcome is
# fetched afterwards with getcustomscriptresult.

RUNS_DIR = "/var/lib/zentak-orx/runs"
# Outside every workspace: each start of a script adds its run's name, so a
# run started twice shows as two lines.
COUNTER = "/var/log/orx-soak-runs"
RUN_GOING_ON, RUN_UNDETERMINED, RUN_UNKNOWN = 1007, 1008, 1009
START_WAIT = 15.0
STOP_WAIT = 30.0


def is_wrapper(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return b"--run-recorded" in f.read()
    except OSError:
        return False


class Reaper:
    """This driver is PID 1: the killed agents' wrappers and their scripts
    become its children. Every ended child is reaped here, its status kept."""

    def __init__(self):
        self.status = {}

    def reap(self):
        while True:
            try:
                pid, st = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            self.status[pid] = os.waitstatus_to_exitcode(st)

    def ended(self, pid):
        self.reap()
        return pid in self.status or sandbox.proc_stat(pid) is None

    def wait(self, pid, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.ended(pid):
                return True
            time.sleep(0.02)
        return False


class RestartedAgent:
    """The agent (TLS mode, -d) started again and again. Its pid is the one
    new zentak-orx process whose parent is this driver and which is not a
    run's wrapper (the orphaned wrappers run the same program)."""

    def __init__(self, reaper):
        self.reaper = reaper
        self.pid = None
        self.seen = set()
        self.start_failures = []
        self.ended_by_itself = 0
        self.stop_hung = 0
        self.stop_seconds = {"SIGTERM": [], "SIGKILL": []}

    def start(self):
        launcher = subprocess.Popen([benchlib.DAEMON, "-d"], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            out, _ = launcher.communicate(timeout=START_WAIT)
        except subprocess.TimeoutExpired:
            launcher.kill()
            out, _ = launcher.communicate()
        if launcher.returncode != 0:
            self.start_failures.append("status %s: %s" % (launcher.returncode,
                                                          out.decode(errors="replace")[-300:]))
            return False
        found = []
        for pid in sandbox.all_pids():
            st = sandbox.proc_stat(pid)
            if (st and st[0] == "zentak-orx" and st[2] == 1 and st[1] != "Z"
                    and pid not in self.seen and not is_wrapper(pid)):
                found.append(pid)
        if len(found) != 1:
            self.start_failures.append("expected one new agent process, found %r" % found)
            return False
        self.pid = found[0]
        self.seen.add(self.pid)
        return True

    def stop(self, sig):
        """Sends sig and waits for the end (SIGKILL after STOP_WAIT)."""
        if self.pid is None:
            return
        if self.reaper.ended(self.pid):
            self.ended_by_itself += 1
        else:
            t0 = time.monotonic()
            os.kill(self.pid, sig)
            ended = self.reaper.wait(self.pid, STOP_WAIT)
            self.stop_seconds[sig.name].append(time.monotonic() - t0)
            if not ended:
                self.stop_hung += 1
                os.kill(self.pid, signal.SIGKILL)
                self.reaper.wait(self.pid, STOP_WAIT)
        self.pid = None


class Run:
    """One custom-script run: its script adds its name to COUNTER, sleeps,
    writes a line to each stream and exits with a chosen code."""

    def __init__(self, name, seconds, code):
        self.name = name
        self.seconds = seconds
        self.code = code
        self.workspace = None
        self.sent = False      # runcustomscript was sent
        self.direct = None     # runcustomscript's own answer (code, out, err)
        self.cut = None        # why there was none
        self.final = None      # getcustomscriptresult's last answer (code, out, err)
        self.no_exit_record = False
        self.failed = None     # the run could not be asked for (no request sent)

    def script(self):
        return ('#!/bin/sh\necho %s >> %s\nsleep %.2f\necho "out %s"\necho "err %s" >&2\n'
                'exit %d\n' % (self.name, COUNTER, self.seconds, self.name, self.name, self.code))

    def expected(self):
        return (self.code, "out %s\n" % self.name, "err %s\n" % self.name)


def tls_connect_retrying(ctx, deadline, stopped=None):
    """A logged-in connection, tried until deadline or until the agent being
    waited for has been stopped (it may be starting)."""
    while True:
        try:
            conn = TlsConn(ctx)
        except (OSError, ssl.SSLError):
            if time.monotonic() > deadline or (stopped is not None and stopped.is_set()):
                raise
            time.sleep(0.05)
            continue
        answer = conn.request(call("login"))
        if answer != response(0):
            conn.close()
            raise Wrong("login: %r" % answer[:200])
        return conn


def start_run(run, ctx, stopped):
    """Asks for run on a connection of its own, as soon as the agent accepts."""
    conn = None
    try:
        conn = tls_connect_retrying(ctx, time.monotonic() + START_WAIT, stopped)
        code, ws, err = sandbox.parse_response(conn.request(call("preparetoruncustomscript")))
        if code != 0:
            run.failed = "preparetoruncustomscript: %d %s" % (code, err[:200])
            return
        run.workspace = ws
        with open(os.path.join(ws, "job.sh"), "w") as f:
            f.write(run.script())
        run.sent = True
        run.direct = sandbox.parse_response(conn.request(call("runcustomscript", ws, "job.sh")))
    except (Lost, OSError, ssl.SSLError) as e:
        # cut by the stop of the agent; a failure before the request was sent
        # (a workspace removed under the client, say) is kept apart
        if run.sent:
            run.cut = repr(e)[:200]
        else:
            run.failed = "before runcustomscript: %r" % e
    except (Wrong, AssertionError) as e:
        run.failed = str(e)[:300]
    finally:
        if conn is not None:
            conn.close()


def fetch_results(ctx, runs):
    """One getcustomscriptresult for each run not yet settled, on a new
    logged-in connection; a run still going stays unsettled."""
    pending = [r for r in runs if r.sent and (r.final is None or r.final[0] == RUN_GOING_ON)]
    if not pending:
        return 0
    conn = tls_connect_retrying(ctx, time.monotonic() + START_WAIT)
    try:
        for r in pending:
            r.final = sandbox.parse_response(conn.request(
                call("getcustomscriptresult", r.workspace)))
            if r.final[0] == 0 and not os.path.exists(
                    os.path.join(RUNS_DIR, os.path.basename(r.workspace), "exit")):
                r.no_exit_record = True
    finally:
        conn.close()
    return sum(1 for r in pending if r.final[0] == RUN_GOING_ON)


def counter_lines():
    counts = {}
    try:
        with open(COUNTER) as f:
            for line in f:
                counts[line.strip()] = counts.get(line.strip(), 0) + 1
    except FileNotFoundError:
        pass
    return counts


def restart_soak(args, agent_id, client):
    if sandbox.unprivate_overlays(("/var/lib",)):
        sys.stderr.write("refusing to run the restart soak: /var/lib is not the sandbox's overlay\n")
        sys.exit(2)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.load_verify_locations(agent_id.crt)
    ctx.load_cert_chain(client.crt, client.key)
    rnd = random.Random(args.seed)
    reaper = Reaper()
    agent = RestartedAgent(reaper)
    runs = []
    kills = {"SIGTERM": 0, "SIGKILL": 0}
    fetch_errors = []
    started = time.monotonic()
    for cycle in range(args.restarts):
        # The clients come while the agent starts, as a server reconnecting
        # at once would: their requests may meet its take-over of old runs.
        batch = [Run("c%03d-r%d" % (cycle, i),
                     0.0 if rnd.random() < 0.25 else rnd.uniform(0.05, 1.5),
                     rnd.choice([0, 0, 1, 2, 3, 42, 255])) for i in range(rnd.randint(1, 3))]
        runs += batch
        stopped = threading.Event()
        threads = [threading.Thread(target=start_run, args=(r, ctx, stopped)) for r in batch]
        for t in threads:
            t.start()
        if not agent.start():
            time.sleep(0.5)
            agent.start()
        t0 = time.monotonic()
        try:
            fetch_results(ctx, runs)
        except (Lost, Wrong, OSError, ssl.SSLError, AssertionError) as e:
            fetch_errors.append("cycle %d: %r" % (cycle, e))
        sig = rnd.choice([signal.SIGTERM, signal.SIGKILL])
        time.sleep(max(0.0, t0 + rnd.uniform(0.0, 1.2) - time.monotonic()))
        kills[sig.name] += 1
        agent.stop(sig)
        stopped.set()
        for t in threads:
            t.join(IO_TIMEOUT + START_WAIT)
        reaper.reap()
        if cycle % 20 == 19:
            log("restart soak: %d restarts, %d runs, %.0f s" % (
                cycle + 1, len(runs), time.monotonic() - started))

    # A last agent settles every run.
    agent.start()
    deadline = time.monotonic() + 120
    going = None
    while time.monotonic() < deadline:
        try:
            going = fetch_results(ctx, runs)
        except (Lost, Wrong, OSError, ssl.SSLError, AssertionError) as e:
            fetch_errors.append("final: %r" % e)
        if not going:
            break
        time.sleep(0.5)
    # The last finishes may still be removing their workspaces.
    time.sleep(1.0)
    leftovers = sorted(n for n in os.listdir("/tmp") if n.startswith("orxScript-"))
    agent.stop(signal.SIGTERM)
    reaper.reap()
    strays = [p for p in sandbox.all_pids() if p != 1 and (sandbox.proc_stat(p) or ("", "Z"))[1] != "Z"]
    sandbox.kill_everything_else()
    counts = counter_lines()
    return {"restarts": args.restarts, "seconds": time.monotonic() - started, "runs": runs,
            "kills": kills, "counts": counts, "leftovers": leftovers, "strays": len(strays),
            "agent": agent, "fetch_errors": fetch_errors, "still_going": going or 0}


def spread_text(values):
    if not values:
        return "-"
    return "%.2f / %.2f s" % (statistics.median(values), max(values))


def restart_report(r):
    runs, counts = r["runs"], r["counts"]
    sent = [x for x in runs if x.sent]
    ran = lambda x: counts.get(x.name, 0)
    finished = [x for x in sent if x.final and x.final[0] not in (RUN_GOING_ON, RUN_UNDETERMINED,
                                                                   RUN_UNKNOWN)]
    unknown = [x for x in sent if x.final and x.final[0] == RUN_UNKNOWN]
    # -1 from runcustomscript itself: refused before its record (workspace or
    # script not there); a later "unknown" is then right, but the refusal is counted
    refused_early = [x for x in unknown if ran(x) == 0 and x.direct and x.direct[0] == -1]
    lost = [x for x in unknown if ran(x) > 0 or (x.direct is not None and x.direct[0] != -1)]
    never_recorded = [x for x in unknown if ran(x) == 0 and x.direct is None]
    refused = [x for x in finished if x.final[0] == -1 and x.code != -1]
    undetermined = [x for x in sent if x.final and x.final[0] == RUN_UNDETERMINED]
    going = [x for x in sent if x.final and x.final[0] == RUN_GOING_ON]
    unasked = [x for x in sent if x.final is None]
    twice = [x for x in runs if ran(x) > 1]
    wrong = [x for x in finished if x.final != x.expected() and x.final[0] != -1]
    no_exit = [x for x in sent if x.no_exit_record]
    direct = [x for x in sent if x.direct is not None]
    direct_differs = [x for x in direct if x.final and x.final[0] != RUN_UNKNOWN
                      and x.direct != x.final]
    not_sent = [x for x in runs if not x.sent]
    a = r["agent"]
    lines = ["# Restart soak", "",
             "%d restarts (SIGTERM %d, SIGKILL %d) of the agent in %.0f s, with custom-script "
             "runs of 0-1.5 s started from 1-3 connections as each agent starts; every run's "
             "outcome fetched with getcustomscriptresult on a new connection after each start."
             % (r["restarts"], r["kills"]["SIGTERM"], r["kills"]["SIGKILL"], r["seconds"]),
             "", "| count | runs |", "|---|---:|",
             "| runs asked for (runcustomscript sent) | %d |" % len(sent),
             "| ... answered by runcustomscript itself | %d |" % len(direct),
             "| ... whose answer the stop of the agent cut | %d |" % (len(sent) - len(direct)),
             "| finished, outcome as the script made it | %d |" % (
                 len(finished) - len(wrong) - len(refused)),
             "| **refused** (-1: workspace or script gone), after its record | %d |" % len(refused),
             "| **refused** (-1) before its record, so unknown later | %d |" % len(refused_early),
             "| **lost** (unknown, yet the script ran or its answer came) | %d |" % len(lost),
             "| unknown, never recorded (the stop came before the record; the script never ran) "
             "| %d |" % len(never_recorded),
             "| **run twice** (counter file) | %d |" % len(twice),
             "| **success without an exit record** | %d |" % len(no_exit),
             "| **wrong outcome** (exit code or output not the script's) | %d |" % len(wrong),
             "| runcustomscript's answer differs from getcustomscriptresult's | %d |"
             % len(direct_differs),
             "| undetermined | %d |" % len(undetermined),
             "| still running at the end | %d |" % len(going),
             "| never asked for (stop came before runcustomscript was sent) | %d |" % len(not_sent),
             "| sent but never fetched | %d |" % len(unasked),
             "",
             "- workspaces left in /tmp at the end: %d%s" % (
                 len(r["leftovers"]), (" (" + ", ".join(r["leftovers"][:10]) + ")")
                 if r["leftovers"] else ""),
             "- processes left after the last agent stopped (wrappers, scripts): %d" % r["strays"],
             "- agent starts that failed: %d; agents that ended before their stop: %d; "
             "SIGTERM stops that took over %.0f s: %d" % (
                 len(a.start_failures), a.ended_by_itself, STOP_WAIT, a.stop_hung),
             "- time from the signal to the agent's end, median / max: SIGTERM %s, SIGKILL %s" % (
                 spread_text(a.stop_seconds["SIGTERM"]), spread_text(a.stop_seconds["SIGKILL"])),
             "- getcustomscriptresult rounds that failed: %d" % len(r["fetch_errors"])]
    for text in a.start_failures[:5] + r["fetch_errors"][:5]:
        lines.append("  - %s" % text[:300])
    details = [("refused", refused + refused_early), ("lost", lost), ("run twice", twice), ("success without exit record", no_exit),
               ("wrong", wrong), ("answers differ", direct_differs), ("undetermined", undetermined)]
    for what, xs in details:
        for x in xs[:5]:
            lines.append("  - %s: %s in %s: direct %r, final %r, counter %d, cut %s" % (
                what, x.name, x.workspace, x.direct, x.final and (x.final[0], x.final[1][:60],
                                                                  x.final[2][:160]),
                ran(x), x.cut))
    failed = [x for x in runs if x.failed]
    if failed:
        lines.append("- runs that failed before runcustomscript was sent: %d" % len(failed))
        for x in failed[:5]:
            lines.append("  - %s: %s" % (x.name, x.failed))
    lines.append("")
    text = "\n".join(lines)
    print(text)
    results_dir = os.environ.get("ORX_BENCH_RESULTS", "")
    if results_dir:
        with open(os.path.join(results_dir, "soak-restarts-latest.md"), "w") as f:
            f.write(text + "\n")
    bad = (lost or twice or no_exit or wrong or refused or refused_early or direct_differs
           or unasked or a.start_failures)
    if bad and results_dir and os.path.exists(benchlib.AGENT_LOG):
        # the agents' log (all starts) explains the faults
        shutil.copy(benchlib.AGENT_LOG, os.path.join(results_dir, "soak-restarts-agent.log"))
    return not bad


# ---------------------------------------------------------------------------
# Report


def flat(values, abs_slack, rel_slack):
    """(first, last, max, flat?) of the samples taken under load. Flat means
    the peak of the second half stays within the slack of the peak of the
    first half (the very first sample, taken as the load starts, is left out
    of the judgement)."""
    vals = [v for v in values if v is not None]
    if not vals:
        return None, None, None, False
    judged = vals[1:] if len(vals) > 2 else vals
    half = max(1, len(judged) // 2)
    early, late = max(judged[:half]), max(judged[half:] or judged[-1:])
    return vals[0], vals[-1], max(vals), late - early <= max(abs_slack, rel_slack * early)


def report(results):
    lines = ["# Soak run", ""]
    ok = True
    for r in results:
        c = r["counters"]
        sent = sum(c.sent.values())
        answered = sum(c.answered.values())
        rss = flat([s[1] for s in r["samples"]], 4096, 0.10)
        fds = flat([s[2] for s in r["samples"]], 8, 0.10)
        idle_fds_flat = (r["idle_fds"][1] is not None and r["idle_fds"][1] <= r["idle_fds"][0])
        lines += ["## %s mode: %d s, %d connections" % (r["mode"].upper(), r["seconds"],
                                                          r["connections"]), ""]
        lines.append("| request | sent | answered |")
        lines.append("|---|---|---|")
        for kind in sorted(c.sent):
            lines.append("| %s | %d | %d |" % (kind, c.sent[kind], c.answered.get(kind, 0)))
        lines.append("| **all** | %d | %d |" % (sent, answered))
        lines.append("")
        lines.append("- abrupt disconnects (answers not awaited): %d" % c.abandoned)
        lines.append("- requests per second: %.0f" % (answered / max(r["seconds"], 1)))
        lines.append("- lost answers: %d; wrong answers: %d; clients hung at the end: %d"
                     % (len(c.lost), len(c.wrong), r["hung"]))
        for text in (c.lost[:5] + c.wrong[:5]):
            lines.append("  - %s" % text[:300])
        lines.append("- VmRSS under load (KiB): first %s, last %s, max %s -> %s" % (
            rss[0], rss[1], rss[2], "flat" if rss[3] else "GROWING"))
        lines.append("- open descriptors under load: first %s, last %s, max %s -> %s" % (
            fds[0], fds[1], fds[2], "flat" if fds[3] else "GROWING"))
        lines.append("- idle before/after: VmRSS %s / %s KiB, descriptors %s / %s -> %s" % (
            r["idle_rss"][0], r["idle_rss"][1], r["idle_fds"][0], r["idle_fds"][1],
            "back to idle" if idle_fds_flat else "NOT back to idle"))
        lines.append("- workspaces left in /tmp: %d; agent log: %.1f MiB"
                     % (len(r["leftover_workspaces"]), r["log_size"] / MIB))
        lines.append("- agent still running at the end: %s" % ("yes" if r["alive"] else "NO"))
        lines.append("")
        lines.append("samples (s, VmRSS KiB, fds): " + ", ".join(
            "(%.0f, %s, %s)" % s for s in r["samples"]))
        lines.append("")
        if c.lost or c.wrong or r["hung"] or not r["alive"]:
            ok = False
    text = "\n".join(lines)
    print(text)
    results_dir = os.environ.get("ORX_BENCH_RESULTS", "")
    if results_dir:
        with open(os.path.join(results_dir, "soak-latest.md"), "w") as f:
            f.write(text + "\n")
    return ok


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=60, help="load time per mode (default 60)")
    ap.add_argument("--connections", type=int, default=32, help="concurrent clients (default 32)")
    ap.add_argument("--modes", default="tls,http", help="tls, http or both (default tls,http)")
    ap.add_argument("--sample", type=float, default=3.0, help="sampling interval, s (default 3)")
    ap.add_argument("--restarts", type=int, default=200,
                    help="stops and starts of the agent in the restarts mode (default 200)")
    ap.add_argument("--seed", type=int, default=1, help="the restarts mode's random seed")
    args = ap.parse_args()
    benchlib.check_sandbox()
    if not 1 <= args.seconds <= 3600 or not 1 <= args.connections <= 500:
        ap.error("--seconds must be 1..3600 and --connections 1..500")
    if not 1 <= args.restarts <= 5000:
        ap.error("--restarts must be 1..5000")
    unknown = set(args.modes.split(",")) - {"tls", "http", "restarts"}
    if unknown:
        ap.error("unknown mode(s) %s: choose from tls, http, restarts" % ", ".join(sorted(unknown)))

    agent_id, client = sandbox.identity("agent"), sandbox.identity("client")
    benchlib.set_up_host(agent_id, client)
    rnd = random.Random(5)
    installer_log = "".join("installer: step %d of %d, %s\n" % (i, 400, "x" * rnd.randrange(60))
                            for i in range(400)).encode()
    with open(INSTALLER_LOG, "wb") as f:
        f.write(installer_log)

    results = []
    ok = True
    for mode in args.modes.split(","):
        if mode == "restarts":
            log("restart soak: %d restarts" % args.restarts)
            ok = restart_report(restart_soak(args, agent_id, client)) and ok
            continue
        log("soak %s mode: %d s, %d connections" % (mode, args.seconds, args.connections))
        results.append(soak_mode(mode, args, agent_id, client, installer_log))
        sandbox.reap_all()
    if results:
        ok = report(results) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
