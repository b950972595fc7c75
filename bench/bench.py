"""Benchmark driver for zentak-orx; runs as PID 1 of the private namespaces
made by run-sandboxed-bench (tests/e2e/run-sandboxed) and refuses to run anywhere else.

Every figure is measured side by side with a reference in the same run on the
same machine (agent and reference alternate within each repetition) and
reported as the median of the repetitions together with the ratio. Nothing
here asserts a timing: targets are reported as met or missed.

    bench.py [--quick] [--reps N] [--only NAME[,NAME...]] [--profile]
"""

import argparse
import base64
import json
import os
import re
import resource
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

import bench_perf
import sandbox  # staged beside this file by tests/e2e/run-sandboxed
from benchlib import (AGENT_LOG, AGENT_PORT, DATA_DIR, INSTALLER_LOG, MIB, ORXCTL,
                      REF_TLS_PORT, RESULTS, STAGE, WAIT, Agent, Server, check_sandbox,
                      client_context, error_total, generate_log, hand_pipeline, log, median_of,
                      orxctl_args, proc_status_kib, run_orxctl_bench, set_up_host, spawn_loop,
                      stop_pid, tail, tls_ref_server, tls_request, write_file)

PING_LUA = os.path.join(STAGE, "ping.lua")
NGINX_PORT = 8902
PING_REPLY = "<output><exitCode>0</exitCode><result>hello</result></output>"


def nginx_server():
    d = "/tmp/bench-nginx"
    os.makedirs(d, exist_ok=True)
    temp = "".join("  %s_temp_path %s/%s;\n" % (k, d, k)
                   for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    conf = """worker_processes 1;
daemon off;
master_process on;
user root;
pid %(d)s/nginx.pid;
error_log %(d)s/error.log warn;
worker_rlimit_nofile 8192;
events { worker_connections 4096; }
http {
  access_log off;
%(temp)s  keepalive_requests 100000000;
  keepalive_timeout 120s;
  server {
    listen 127.0.0.1:%(port)d;
    location / {
      default_type text/xml;
      return 200 '%(reply)s';
    }
  }
}
""" % {"d": d, "temp": temp, "port": NGINX_PORT, "reply": PING_REPLY}
    write_file(d + "/nginx.conf", conf)
    return Server(["nginx", "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"],
                  NGINX_PORT, "nginx")


# ---------------------------------------------------------------------------
# Load generators


def run_wrk(port, connections, seconds, close):
    env = dict(os.environ, BENCH_CLOSE="1" if close else "0")
    threads = min(2, connections)
    out = subprocess.run(
        ["wrk", "-t", str(threads), "-c", str(connections), "-d", "%ds" % seconds,
         "--timeout", "10s", "-s", PING_LUA, "http://127.0.0.1:%d/" % port],
        env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
        timeout=seconds + 60)
    for line in out.stdout.splitlines():
        if line.startswith("WRKJSON "):
            r = json.loads(line[len("WRKJSON "):])
            secs = r["durationMicroseconds"] / 1e6
            return {"rps": r["requests"] / secs if secs else 0.0, "p50": r["p50"],
                    "p99": r["p99"], "errors": r["errors"] + r["non2xx"],
                    "requests": r["requests"]}
    raise RuntimeError("wrk gave no result (status %d): %s %s"
                       % (out.returncode, out.stdout[-1000:], out.stderr[-1000:]))


# ---------------------------------------------------------------------------
# Results


class Report:
    def __init__(self, quick, reps):
        self.rows = []
        self.notes = []
        self.meta = {"quick": quick, "repetitions": reps,
                     "started": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                     "cpus": os.cpu_count(), "loadavg_start": os.getloadavg()}

    def add(self, bench, case, metric, unit, agent, reference, target=None, met=None,
            ratio=None, samples=None):
        if ratio is None and agent is not None and reference:
            ratio = agent / reference
        row = {"bench": bench, "case": case, "metric": metric, "unit": unit, "agent": agent,
               "reference": reference, "ratio": ratio, "target": target, "met": met,
               "samples": samples or {}}
        self.rows.append(row)
        log("%s | %s | %s: agent %s, reference %s, ratio %s%s" % (
            bench, case, metric, fmt(agent), fmt(reference), fmt(ratio, 2),
            "" if target is None else " (target %s: %s)" % (target, verdict(met))))

    def note(self, text):
        self.notes.append(text)
        log("note: " + text)

    def write(self):
        self.meta["finished"] = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        self.meta["loadavg_end"] = os.getloadavg()
        os.makedirs(RESULTS, exist_ok=True)
        with open(os.path.join(RESULTS, "latest.json"), "w") as f:
            json.dump({"meta": self.meta, "rows": self.rows, "notes": self.notes}, f, indent=1)
        md = self.markdown()
        with open(os.path.join(RESULTS, "latest.md"), "w") as f:
            f.write(md)
        sys.stdout.write(md)

    def markdown(self):
        m = self.meta
        lines = ["# zentak-orx benchmarks",
                 "",
                 "Started %s, finished %s; %s CPUs; load average %.1f at start, %.1f at end; "
                 "%d repetition(s)%s. Figures are medians of the repetitions; agent and "
                 "reference were measured alternately in the same run." % (
                     m["started"], m["finished"], m["cpus"], m["loadavg_start"][0],
                     m["loadavg_end"][0], m["repetitions"], ", quick mode" if m["quick"] else ""),
                 "",
                 "| Benchmark | Case | Metric | Agent | Reference | Ratio | Target | Met |",
                 "|---|---|---|---:|---:|---:|---|---|"]
        for r in self.rows:
            unit = " " + r["unit"] if r["unit"] else ""
            lines.append("| %s | %s | %s | %s%s | %s%s | %s | %s | %s |" % (
                r["bench"], r["case"], r["metric"], fmt(r["agent"]),
                unit if r["agent"] is not None else "", fmt(r["reference"]),
                unit if r["reference"] is not None else "", fmt(r["ratio"], 2),
                r["target"] or "", verdict(r["met"]) if r["target"] else ""))
        if self.notes:
            lines += ["", "Notes:", ""] + ["- " + n for n in self.notes]
        return "\n".join(lines) + "\n"


def fmt(v, digits=None):
    if v is None:
        return "-"
    if isinstance(v, str):
        return v
    if digits is not None:
        return "%.*f" % (digits, v)
    if abs(v) >= 100:
        return "%.0f" % v
    if abs(v) >= 10:
        return "%.1f" % v
    return "%.2f" % v


def verdict(met):
    return {True: "met", False: "MISSED", None: "n/a"}[met]


# ---------------------------------------------------------------------------
# 1. HTTP ping: agent (-h -d) against nginx, both loaded by wrk


def bench_http_ping(rep, cfg):
    cases = [("keep-alive, 10 connections", 10, False, 0.25),
             ("keep-alive, 100 connections", 100, False, 0.25),
             ("new connection per request, 10 concurrent", 10, True, 0.5)]
    samples = {c[0]: {"agent": [], "nginx": []} for c in cases}
    with Agent("-h", "-d"), nginx_server():
        # warm both up once
        run_wrk(AGENT_PORT, 10, 1, False)
        run_wrk(NGINX_PORT, 10, 1, False)
        for i in range(cfg.reps):
            for name, conns, close, _ in cases:
                order = [("agent", AGENT_PORT), ("nginx", NGINX_PORT)]
                if i % 2:
                    order.reverse()
                for who, port in order:
                    samples[name][who].append(run_wrk(port, conns, cfg.seconds, close))
    for name, _, _, target in cases:
        a, n = samples[name]["agent"], samples[name]["nginx"]
        ratio = median_of(a, "rps") / median_of(n, "rps") if median_of(n, "rps") else None
        rep.add("1 HTTP ping (wrk)", name, "req/s", "", median_of(a, "rps"), median_of(n, "rps"),
                ">= %.2fx nginx" % target, ratio is not None and ratio >= target, ratio,
                samples={"agent": a, "reference": n})
        rep.add("1 HTTP ping (wrk)", name, "latency p50", "us", median_of(a, "p50"),
                median_of(n, "p50"))
        rep.add("1 HTTP ping (wrk)", name, "latency p99", "us", median_of(a, "p99"),
                median_of(n, "p99"))
        if error_total(a) or error_total(n):
            rep.note("HTTP ping %s: errors agent %d, nginx %d" % (name, error_total(a),
                                                                 error_total(n)))


# ---------------------------------------------------------------------------
# 2. TLS ping: agent (default mode) against tls_ref_server, both loaded by orxctl


def bench_tls_ping(rep, cfg, agent_id, client):
    cases = [("1 connection", 1, False, None),
             ("10 connections", 10, False, None),
             ("100 connections", 100, False, 0.3),
             ("new connection per request, 10 concurrent", 10, True, 0.8)]
    samples = {c[0]: {"agent": [], "ref": []} for c in cases}
    with Agent("-d"), tls_ref_server(agent_id):
        a_args = orxctl_args(AGENT_PORT, client, agent_id)
        r_args = orxctl_args(REF_TLS_PORT, client, agent_id)
        run_orxctl_bench(a_args, "ping", ["hello"], 10, seconds=1)
        run_orxctl_bench(r_args, "ping", ["hello"], 10, seconds=1)
        for i in range(cfg.reps):
            for name, conns, newc, _ in cases:
                order = [("agent", a_args), ("ref", r_args)]
                if i % 2:
                    order.reverse()
                for who, args in order:
                    samples[name][who].append(run_orxctl_bench(
                        args, "ping", ["hello"], conns, seconds=cfg.seconds, new_connection=newc))
    for name, _, _, target in cases:
        a, r = samples[name]["agent"], samples[name]["ref"]
        ratio = median_of(a, "rps") / median_of(r, "rps") if median_of(r, "rps") else None
        rep.add("2 TLS ping (orxctl bench)", name, "req/s", "", median_of(a, "rps"),
                median_of(r, "rps"), ">= %.2fx reference" % target if target else None,
                (ratio is not None and ratio >= target) if target else None, ratio,
                samples={"agent": a, "reference": r})
        rep.add("2 TLS ping (orxctl bench)", name, "latency p50", "us", median_of(a, "p50"),
                median_of(r, "p50"))
        rep.add("2 TLS ping (orxctl bench)", name, "latency p99", "us", median_of(a, "p99"),
                median_of(r, "p99"))
        if error_total(a) or error_total(r):
            first = next((s["firstError"] for s in a + r if s.get("firstError")), "")
            rep.note("TLS ping %s: errors agent %d, reference %d (%s)" % (
                name, error_total(a), error_total(r), first))


# ---------------------------------------------------------------------------
# 3. getlog of a large installer log against cp + gzip -6 + base64 by hand
def tls_getlog_raw(client, agent_id, which="1"):
    """One getlog over TLS without decoding: (seconds, Base64 length, compressed bytes)."""
    ctx = client_context(client)
    t0 = time.monotonic()
    with socket.create_connection(("127.0.0.1", AGENT_PORT), timeout=600) as raw:
        with ctx.wrap_socket(raw) as s:
            s.sendall(('<call function="getlog"><arg>%s</arg></call>#' % which).encode())
            chunks, tailbuf = [], b""
            while True:
                c = s.recv(1 << 20)
                if not c:
                    raise RuntimeError("agent closed the connection during getlog")
                chunks.append(c)
                tailbuf = (tailbuf + c)[-3:]
                if tailbuf == b"###":
                    break
    secs = time.monotonic() - t0
    text = b"".join(chunks)[:-3].decode("ascii", "replace")
    start = text.find("<result>")
    end = text.find("</result>")
    if start < 0 or end < 0:
        raise RuntimeError("getlog answer without a result: %r" % text[:300])
    b64 = "".join(text[start + 8:end].split())
    return secs, len(b64), len(base64.b64decode(b64))


def bench_getlog(rep, cfg, agent_id, client):
    log("generating %d MiB of log text" % (cfg.log_size // MIB))
    size = generate_log(INSTALLER_LOG, cfg.log_size)
    conn = orxctl_args(AGENT_PORT, client, agent_id) + ["--timeout", "600"]
    agent_s, hand_s = [], []
    for i in range(cfg.reps):
        order = ["agent", "hand"] if i % 2 == 0 else ["hand", "agent"]
        for who in order:
            if who == "hand":
                hand_s.append(hand_pipeline(INSTALLER_LOG))
                continue
            with Agent("-d") as a:
                time.sleep(0.5)
                before = a.rss()
                t0 = time.monotonic()
                p = subprocess.run([ORXCTL] + conn + ["log", "installer", "-o", "/dev/null"],
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                   timeout=900)
                wall = time.monotonic() - t0
                if p.returncode != 0:
                    raise RuntimeError("orxctl log installer: status %d: %s\nagent log:\n%s" % (
                        p.returncode, p.stderr[-1000:], tail(AGENT_LOG)))
                peak = a.hwm()
                raw_secs, b64_len, comp = tls_getlog_raw(client, agent_id)
                agent_s.append({"wall": wall, "rss_before": before, "peak": peak,
                                "raw": raw_secs, "compressed": comp, "b64": b64_len})
    aw, hw = median_of(agent_s, "wall"), median_of(hand_s, "wall")
    comp = median_of(agent_s, "compressed")
    peak = median_of(agent_s, "peak")
    limit_kib = (3 * comp + 32 * MIB) / 1024
    case = "%d MiB log" % (size // MIB)
    rep.add("3 getlog", case, "wall time (orxctl, incl. its decoding)", "s", aw, hw,
            "<= 0.6x cp+gzip-6+base64", aw / hw <= 0.6, aw / hw,
            samples={"agent": agent_s, "reference": hand_s})
    ar = median_of(agent_s, "raw")
    rep.add("3 getlog", case, "wall time (raw TLS request, no decoding)", "s", ar, hw,
            "<= 0.6x cp+gzip-6+base64", ar / hw <= 0.6, ar / hw)
    rep.add("3 getlog", case, "peak memory (VmHWM / max RSS)", "MiB", peak / 1024,
            median_of(hand_s, "peak") / 1024,
            "< 3x compressed + 32 MiB = %.0f MiB" % (limit_kib / 1024), peak < limit_kib,
            ratio=peak / limit_kib)
    rep.add("3 getlog", case, "RSS before the request", "MiB",
            median_of(agent_s, "rss_before") / 1024, None)
    rep.add("3 getlog", case, "compressed size", "MiB", comp / MIB,
            median_of(hand_s, "compressed") / MIB)
    rep.note("getlog: hand-run parts cp/gzip/base64 (median s): %s; the peak-memory ratio "
             "is agent peak / allowed peak" % ", ".join(
                 "%.2f" % statistics.median(h["parts"][k] for h in hand_s) for k in range(3)))
    for suffix in ("", ".cpy", ".gz"):
        try:
            os.unlink(INSTALLER_LOG + suffix)
        except FileNotFoundError:
            pass
    write_file(INSTALLER_LOG, "installer: step 1\n")


# ---------------------------------------------------------------------------
# 4. getstatus over HTTP keep-alive, 1 connection, against spawning the script


def bench_getstatus(rep, cfg):
    script = os.path.join(DATA_DIR, "getstatus.sh")
    n = cfg.status_calls
    agent_s, direct_s = [], []
    with Agent("-h", "-d"):
        conn = orxctl_args(AGENT_PORT, None, None, http=True)
        run_orxctl_bench(conn, "getstatus", [], 1, requests=20)
        spawn_loop(script, 20)
        # Each repetition alternates five slices of agent and direct calls, so
        # both see the same background load.
        rounds = 5
        per_round = max(1, n // rounds)
        for i in range(cfg.reps):
            a_time = d_time = 0.0
            a_calls = errors = 0
            for k in range(rounds):
                order = ["agent", "direct"] if (i + k) % 2 == 0 else ["direct", "agent"]
                for who in order:
                    if who == "agent":
                        r = run_orxctl_bench(conn, "getstatus", [], 1, requests=per_round,
                                             timeout=300)
                        a_time += r["elapsed"]
                        a_calls += r["requests"]
                        errors += r["errors"]
                    else:
                        d_time += spawn_loop(script, per_round) * per_round
            if errors:
                rep.note("getstatus: %d errors" % errors)
            agent_s.append({"mean": a_time / max(1, a_calls) * 1e6})
            direct_s.append({"mean": d_time / (per_round * rounds) * 1e6})
    a, d = median_of(agent_s, "mean"), median_of(direct_s, "mean")
    rep.add("4 getstatus (HTTP keep-alive, 1 conn, %d calls)" % n, "trivial getstatus.sh",
            "mean time per call", "us", a, d, "<= 1.3x spawning the script", a / d <= 1.3,
            samples={"agent": agent_s, "reference": direct_s})
    rep.add("4 getstatus (HTTP keep-alive, 1 conn, %d calls)" % n, "trivial getstatus.sh",
            "agent minus direct per call", "us", a - d, None)


# ---------------------------------------------------------------------------
# 4b. Peak memory of a status script that prints far more than is kept


def bench_status_output(rep, cfg):
    """A status script printing 768 MiB (64 MiB with --quick): the agent's peak
    RSS over idle with the default bound of kept output, beside the same run
    with the bound raised to its maximum (2 GiB), which keeps everything as
    the agent did before output was bounded."""
    size = (64 if cfg.quick else 768) * MIB
    default_bound = 64 * MIB
    script = os.path.join(DATA_DIR, "getstatus.sh")
    conf = os.path.join(DATA_DIR, "conf.xml")
    write_file(script, "#!/bin/sh\nhead -c %d /dev/zero | tr '\\0' s\n" % size, 0o755)
    conn = orxctl_args(AGENT_PORT, None, None, http=True) + ["--timeout", "600"]
    cases = [("default bound (64 MiB)", None), ("bound at its maximum (keeps all, as before)", 1 << 31)]
    samples = {name: [] for name, _ in cases}
    try:
        for i in range(cfg.reps):
            for name, bound in (cases if i % 2 == 0 else cases[::-1]):
                if bound is None:
                    if os.path.exists(conf):
                        os.unlink(conf)
                else:
                    write_file(conf, "<config><commands><maxOutput>%d</maxOutput></commands>"
                               "</config>\n" % bound)
                with Agent("-h", "-d") as a:
                    time.sleep(0.5)
                    idle = a.rss()
                    t0 = time.monotonic()
                    with open(os.devnull, "wb") as sink:
                        p = subprocess.run([ORXCTL] + conn + ["status"], stdin=subprocess.DEVNULL,
                                           stdout=sink, stderr=subprocess.PIPE, timeout=900)
                    wall = time.monotonic() - t0
                    if p.returncode != 0:
                        raise RuntimeError("orxctl status: status %d: %s" % (
                            p.returncode, p.stderr.decode(errors="replace")[-1000:]))
                    samples[name].append({"idle": idle, "peak": a.hwm(), "wall": wall})
    finally:
        write_file(script, "#!/bin/sh\necho ok\n", 0o755)
        if os.path.exists(conf):
            os.unlink(conf)
    bounded, unbounded = (samples[name] for name, _ in cases)
    limit_kib = (2 * default_bound + 16 * MIB) / 1024
    over = median_of([{"v": x["peak"] - x["idle"]} for x in bounded], "v")
    over_all = median_of([{"v": x["peak"] - x["idle"]} for x in unbounded], "v")
    bench = "4b status script printing %d MiB" % (size // MIB)
    rep.add(bench, "default bound", "peak RSS over idle (VmHWM - VmRSS)", "MiB", over / 1024,
            over_all / 1024, "<= 2x bound + 16 MiB = %.0f MiB" % (limit_kib / 1024),
            over <= limit_kib, ratio=over / limit_kib, samples={"agent": bounded, "reference": unbounded})
    rep.add(bench, "default bound", "wall time of the call", "s", median_of(bounded, "wall"),
            median_of(unbounded, "wall"))
    rep.note("status output: the reference column is the same agent with commands/maxOutput at "
             "2^31, which keeps all %d MiB as every agent did before output was bounded" % (size // MIB))


# ---------------------------------------------------------------------------
# 5. Memory: idle, and with many idle logged-in TLS connections


def open_idle_connections(port, client, count):
    ctx = client_context(client)
    conns = []
    lock = threading.Lock()
    deadline = time.monotonic() + 300
    failures = []

    def opener(quota):
        # The handshakes run in OpenSSL without the interpreter lock, so a few
        # threads open the connections several times faster.
        try:
            for _ in range(quota):
                if time.monotonic() > deadline:
                    raise RuntimeError("opening %d connections took over 300 s" % count)
                raw = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
                s = ctx.wrap_socket(raw)
                with lock:
                    conns.append(s)
                # A login answer proves the server finished the handshake and
                # holds a logged-in connection.
                answer = tls_request(s, '<call function="login"/>')
                if "<exitCode>0</exitCode>" not in answer:
                    raise RuntimeError("login refused: %r" % answer[:200])
        except Exception as e:
            failures.append(e)

    workers = 4
    threads = [threading.Thread(target=opener, args=(count // workers + (i < count % workers),))
               for i in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(330)
    if failures or len(conns) != count:
        for s in conns:
            s.close()
        raise RuntimeError("could not open %d connections: %r" % (count, failures[:1]))
    return conns


def bench_memory(rep, cfg, agent_id, client):
    n = cfg.idle_conns
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < n + 200:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, n + 1000), hard))
    agent_s, ref_s = [], []
    for i in range(min(cfg.reps, 2)):
        with Agent("-d") as a:
            time.sleep(1.0)
            idle = a.rss()
            conns = open_idle_connections(AGENT_PORT, client, n)
            time.sleep(1.0)
            loaded = a.rss()
            for s in conns:
                s.close()
            agent_s.append({"idle": idle, "loaded": loaded, "per": (loaded - idle) / n})
        with tls_ref_server(agent_id) as r:
            time.sleep(0.5)
            idle = proc_status_kib(r.pid, "VmRSS")
            conns = open_idle_connections(REF_TLS_PORT, client, n)
            time.sleep(1.0)
            loaded = proc_status_kib(r.pid, "VmRSS")
            for s in conns:
                s.close()
            ref_s.append({"idle": idle, "loaded": loaded, "per": (loaded - idle) / n})
    idle = median_of(agent_s, "idle")
    per = median_of(agent_s, "per")
    rep.add("5 memory", "idle (TLS mode, after start)", "VmRSS", "MiB", idle / 1024,
            median_of(ref_s, "idle") / 1024, "< 10 MiB", idle / 1024 < 10,
            samples={"agent": agent_s, "reference": ref_s})
    rep.add("5 memory", "%d idle logged-in TLS connections" % n, "VmRSS", "MiB",
            median_of(agent_s, "loaded") / 1024, median_of(ref_s, "loaded") / 1024)
    rep.add("5 memory", "%d idle logged-in TLS connections" % n, "per connection", "KiB", per,
            median_of(ref_s, "per"), "< 64 KiB", per < 64)


# ---------------------------------------------------------------------------
# 6. Isolation: ping latency on one connection while a long custom script
# runs on another


def run_long_script(client, seconds, outcome):
    try:
        ctx = client_context(client)
        with socket.create_connection(("127.0.0.1", AGENT_PORT), timeout=seconds + 60) as raw:
            with ctx.wrap_socket(raw) as s:
                if "<exitCode>0</exitCode>" not in tls_request(s, '<call function="login"/>'):
                    raise RuntimeError("login refused")
                ans = tls_request(s, '<call function="preparetoruncustomscript"/>')
                d = ans.split("<result>", 1)[1].split("</result>", 1)[0]
                write_file(os.path.join(d, "long.sh"),
                           "#!/bin/sh\nsleep %d\necho finished\n" % seconds, 0o700)
                outcome["started"] = time.monotonic()
                ans = tls_request(s, '<call function="runcustomscript"><arg>%s</arg>'
                                     '<arg>long.sh</arg></call>' % d)
                outcome["ended"] = time.monotonic()
                outcome["answer"] = ans
    except Exception as e:  # reported by the caller
        outcome["error"] = repr(e)


def bench_isolation(rep, cfg, agent_id, client):
    secs = cfg.script_seconds
    # The ping window has to lie inside the script's run even when orxctl is
    # slow to start on a loaded machine.
    window = max(2, int(secs * 0.5))
    before_s, during_s = [], []
    with Agent("-d"):
        conn = orxctl_args(AGENT_PORT, client, agent_id)
        run_orxctl_bench(conn, "ping", ["hello"], 1, seconds=1)
        for _ in range(cfg.isolation_reps):
            before_s.append(run_orxctl_bench(conn, "ping", ["hello"], 1, seconds=window))
            outcome = {}
            t = threading.Thread(target=run_long_script, args=(client, secs, outcome),
                                 daemon=True)
            t.start()
            sandbox.wait_until(lambda: "started" in outcome or "error" in outcome, WAIT,
                       "the custom script to start")
            time.sleep(1.0)
            w0 = time.monotonic()
            during = run_orxctl_bench(conn, "ping", ["hello"], 1, seconds=window)
            w1 = time.monotonic()
            t.join(secs + 60)
            if "error" in outcome or "finished" not in outcome.get("answer", ""):
                rep.note("isolation: the custom script did not finish as expected: %r"
                         % outcome)
            elif not outcome["started"] <= w0 < w1 <= outcome["ended"]:
                rep.note("isolation: the ping window (%.1f..%.1f s; orxctl measured %.1f s) was "
                         "not inside the script's run (0..%.1f s)" % (
                             w0 - outcome["started"], w1 - outcome["started"], during["elapsed"],
                             outcome["ended"] - outcome["started"]))
            during_s.append(during)
    for metric, key, limit in (("latency p50", "p50", 1.5), ("latency p99", "p99", 3.0)):
        b, d = median_of(before_s, key), median_of(during_s, key)
        rep.add("6 isolation (1 ping conn, %d s script on another)" % secs,
                "during script vs. before", metric, "us", d, b,
                "during <= %.1fx before" % limit, d <= limit * b, d / b)
    b, d = median_of(before_s, "rps"), median_of(during_s, "rps")
    rep.add("6 isolation (1 ping conn, %d s script on another)" % secs,
            "during script vs. before", "req/s", "", d, b, None, None, d / b)
    if error_total(before_s) or error_total(during_s):
        rep.note("isolation: ping errors before %d, during %d" % (error_total(before_s),
                                                                 error_total(during_s)))


# ---------------------------------------------------------------------------
# Profiles (on request): where the agent spends its CPU time under ping load


def record_while(argv, out, err, settle, work, wait):
    """Runs the recorder argv while work() runs (after settle seconds for it to
    attach), then stops it with SIGINT, waiting at most wait seconds."""
    rec = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    try:
        time.sleep(settle)
        work()
    finally:
        rec.send_signal(signal.SIGINT)
        try:
            rec.wait(wait)
        except subprocess.TimeoutExpired:
            stop_pid(rec.pid)
    return rec


def perf_profile(pid, work, out_path):
    """Records pid with perf while work() runs, then writes the report."""
    data = "/tmp/bench-perf.data"
    errpath = "/tmp/bench-perf.stderr"
    with open(errpath, "wb") as err:
        rec = record_while(["perf", "record", "-F", "499", "-g", "-p", str(pid), "-o", data],
                           subprocess.DEVNULL, err, 0.5, work, 120)
    if rec.returncode not in (0, -signal.SIGINT) or not os.path.exists(data):
        raise RuntimeError("perf record failed: %s" % tail(errpath))
    parts = []
    for sort in ("dso", "symbol"):
        r = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children",
                            "--sort", sort, "-g", "none", "--percent-limit", "0.5"],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
        parts.append("## perf report --sort %s\n\n%s" % (sort, r.stdout))
    text = "\n".join(parts)
    # perf pads its columns to the longest C++ symbol; keep the files readable.
    text = "\n".join(re.sub(r"  +", "  ", line).rstrip() for line in text.splitlines())
    with open(out_path, "w") as f:
        f.write(text + "\n")
    os.unlink(data)


def strace_pings(conn, n, options, path):
    """Runs strace with options on a fresh agent during n TLS pings on one
    logged-in connection; the output goes to path."""
    with Agent("-d") as a:
        with open(path, "w") as out:
            out.write("strace -f %s of the agent during %d TLS pings on one connection "
                      "(plus one login)\n\n" % (" ".join(options), n))
            out.flush()
            record_while(["strace", "-f"] + options + ["-p", str(a.pid)], out, out, 1.0,
                         lambda: run_orxctl_bench(conn, "ping", ["hello"], 1, requests=n), 60)


def bench_profile(rep, cfg, agent_id, client):
    if subprocess.run(["sh", "-c", "command -v perf"], capture_output=True).returncode != 0:
        rep.note("profile: perf is not installed (Debian package linux-perf)")
        return
    secs = max(3, cfg.seconds)
    with Agent("-h", "-d") as a:
        path = os.path.join(RESULTS, "profile-http-keepalive-100.txt")
        perf_profile(a.pid, lambda: run_wrk(AGENT_PORT, 100, secs, False), path)
        rep.note("profile of the agent under HTTP keep-alive ping load: " + path)
    conn = orxctl_args(AGENT_PORT, client, agent_id)
    with Agent("-d") as a:
        path = os.path.join(RESULTS, "profile-tls-100.txt")
        perf_profile(a.pid, lambda: run_orxctl_bench(conn, "ping", ["hello"], 100, secs), path)
        rep.note("profile of the agent under TLS ping load (100 connections): " + path)
    with Agent("-d") as a:
        path = os.path.join(RESULTS, "profile-tls-1.txt")
        perf_profile(a.pid, lambda: run_orxctl_bench(conn, "ping", ["hello"], 1, secs), path)
        rep.note("profile of the agent under TLS ping load (1 connection): " + path)
    if subprocess.run(["sh", "-c", "command -v strace"], capture_output=True).returncode == 0:
        # System calls per request: one logged-in connection, a known count;
        # then where one request's time goes: every call of a few pings, timed.
        for n, options, name, what in ((2000, ["-c"], "syscalls-tls-ping.txt", "system calls"),
                                       (20, ["-tt", "-T"], "syscalls-tls-ping-trace.txt",
                                        "timed system calls")):
            path = os.path.join(RESULTS, name)
            strace_pings(conn, n, options, path)
            rep.note("%s of the agent for %d TLS pings: %s" % (what, n, path))
    else:
        rep.note("profile: strace is not installed; no system-call count")
    size = 64 * MIB
    generate_log(INSTALLER_LOG, size)
    try:
        with Agent("-d") as a:
            path = os.path.join(RESULTS, "profile-getlog-64MiB.txt")
            perf_profile(a.pid, lambda: tls_getlog_raw(client, agent_id), path)
            rep.note("profile of the agent during getlog of a 64 MiB log: " + path)
    finally:
        write_file(INSTALLER_LOG, "installer: step 1\n")


# ---------------------------------------------------------------------------


BENCHES = ["http", "tls", "getlog", "getstatus", "memory", "isolation"]
OPTIONAL = ["profile", "statusoutput"]


# Large answers, first answers and the request path (bench_perf.py); "perf"
# selects all of them.
OPTIONAL.extend(bench_perf.BENCHES)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="short smoke run")
    ap.add_argument("--reps", type=int, default=None, help="repetitions (default 3, quick 1)")
    ap.add_argument("--only", default=",".join(BENCHES),
                    help="comma-separated subset of " + ",".join(BENCHES + OPTIONAL))
    ap.add_argument("--profile", action="store_true",
                    help="also record perf profiles of the agent under ping load")
    args = ap.parse_args()
    check_sandbox()

    class Cfg:
        pass

    cfg = Cfg()
    cfg.reps = args.reps or (1 if args.quick else 3)
    cfg.seconds = 2 if args.quick else 5
    cfg.log_size = (32 if args.quick else 256) * MIB
    cfg.status_calls = 100 if args.quick else 500
    cfg.idle_conns = 200 if args.quick else 1000
    cfg.script_seconds = 8 if args.quick else 30
    cfg.isolation_reps = 1
    cfg.quick = args.quick
    only = [b.strip() for b in args.only.split(",") if b.strip()]
    if args.profile:
        only.append("profile")
    if "perf" in only:
        only = [b for b in only if b != "perf"] + list(bench_perf.BENCHES)
    unknown = [b for b in only if b not in BENCHES + OPTIONAL]
    if unknown:
        ap.error("unknown benchmark(s) %s; choose from %s" % (unknown, BENCHES))

    log("creating identities and host files")
    agent_id, client = sandbox.identity("agent"), sandbox.identity("client")
    set_up_host(agent_id, client)
    rep = Report(args.quick, cfg.reps)
    failed = []
    steps = {"http": lambda: bench_http_ping(rep, cfg),
             "tls": lambda: bench_tls_ping(rep, cfg, agent_id, client),
             "getlog": lambda: bench_getlog(rep, cfg, agent_id, client),
             "getstatus": lambda: bench_getstatus(rep, cfg),
             "memory": lambda: bench_memory(rep, cfg, agent_id, client),
             "isolation": lambda: bench_isolation(rep, cfg, agent_id, client),
             "profile": lambda: bench_profile(rep, cfg, agent_id, client),
             "statusoutput": lambda: bench_status_output(rep, cfg)}
    for name, fn in bench_perf.BENCHES.items():
        steps[name] = (lambda f: lambda: f(rep, cfg, agent_id, client))(fn)
    for name in BENCHES + OPTIONAL:
        if name not in only:
            continue
        log("benchmark %s" % name)
        t0 = time.monotonic()
        try:
            steps[name]()
        except Exception as e:  # one broken benchmark does not hide the others
            failed.append(name)
            rep.note("benchmark %s could not run: %s" % (name, str(e).splitlines()[0][:300]))
            sys.stderr.write("benchmark %s failed: %s\n" % (name, e))
        log("benchmark %s took %.0f s" % (name, time.monotonic() - t0))
        sandbox.reap_all()
    rep.write()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
