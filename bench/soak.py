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
import socket
import ssl
import struct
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
    args = ap.parse_args()
    benchlib.check_sandbox()
    if not 1 <= args.seconds <= 3600 or not 1 <= args.connections <= 500:
        ap.error("--seconds must be 1..3600 and --connections 1..500")

    agent_id, client = sandbox.identity("agent"), sandbox.identity("client")
    benchlib.set_up_host(agent_id, client)
    rnd = random.Random(5)
    installer_log = "".join("installer: step %d of %d, %s\n" % (i, 400, "x" * rnd.randrange(60))
                            for i in range(400)).encode()
    with open(INSTALLER_LOG, "wb") as f:
        f.write(installer_log)

    results = []
    for mode in args.modes.split(","):
        log("soak %s mode: %d s, %d connections" % (mode, args.seconds, args.connections))
        results.append(soak_mode(mode, args, agent_id, client, installer_log))
        sandbox.reap_all()
    return 0 if report(results) else 1


if __name__ == "__main__":
    sys.exit(main())
