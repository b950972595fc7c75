"""What running custom scripts under the recording wrapper costs (not a
test): runcustomscript of a trivial script and of a script writing 100 MiB,
through this agent (the script runs under its wrapper, its output goes to the
run's record and is read back) and through a previous agent (the script's
output comes to the agent through a pipe), in turns in one sandbox run. Runs
as PID 1 of the namespaces made by wrapper-cost.sh.

    wrapper_cost.py [--rounds N] [--calls N]

Each round starts each agent afresh (HTTP mode, -d) for each case, the
order of the two agents alternating from round to round; the tables show
medians of the rounds, their spread (min-max) and the ratio this/previous.
Nothing here fails on a figure.
"""

import argparse
import http.client
import json
import os
import shutil
import statistics
import sys
import time

import benchlib
import sandbox  # staged beside this file by tests/e2e/run-sandboxed
from benchlib import AGENT_PORT, DATA_DIR, MIB, log, write_file
from sandbox import call

PREVIOUS = os.path.join(benchlib.STAGE, "zentak-orx-previous")
RUNS_DIR = "/var/lib/zentak-orx/runs"
CONF = os.path.join(DATA_DIR, "conf.xml")
BIG = 100 * MIB
RAISED = 128 * MIB
TIMEOUT = 600


class Client:
    def __init__(self):
        self.conn = http.client.HTTPConnection("127.0.0.1", AGENT_PORT, timeout=TIMEOUT)

    def request(self, text):
        self.conn.request("POST", "/", body=text.encode(), headers={"Content-Type": "text/xml"})
        r = self.conn.getresponse()
        body = r.read()
        if r.status != 200:
            raise RuntimeError("HTTP %d: %r" % (r.status, body[:200]))
        return body

    def close(self):
        self.conn.close()


def prepare(client, script):
    code, ws, err = sandbox.parse_response(client.request(call("preparetoruncustomscript"))
                                           .decode())
    if code != 0:
        raise RuntimeError("preparetoruncustomscript: %d %s" % (code, err))
    write_file(os.path.join(ws, "job.sh"), script, 0o700)
    return ws


def timed_run(client, ws):
    """Seconds of one runcustomscript, answer read whole, and the answer."""
    t0 = time.monotonic()
    body = client.request(call("runcustomscript", ws, "job.sh"))
    return time.monotonic() - t0, body


def exit_code(body):
    head = body[:64].decode(errors="replace")
    return int(head.split("<exitCode>", 1)[1].split("<", 1)[0])


def trivial_case(agent, calls):
    client = Client()
    try:
        times = []
        for _ in range(calls):
            ws = prepare(client, "#!/bin/sh\nexit 0\n")
            seconds, body = timed_run(client, ws)
            if exit_code(body) != 0:
                raise RuntimeError("trivial script: %r" % body[:300])
            times.append(seconds)
    finally:
        client.close()
    return {"mean": statistics.mean(times), "p50": statistics.median(times),
            "hwm": agent.hwm()}


def big_case(agent):
    # Text lines, as a chatty script writes them; head ends yes.
    script = "#!/bin/sh\nyes 'output line of a chatty custom script, 64 bytes long ........' " \
             "| head -c %d\n" % BIG
    client = Client()
    try:
        ws = prepare(client, script)
        time.sleep(0.2)
        idle = agent.rss()
        seconds, body = timed_run(client, ws)
        if exit_code(body) != 0:
            raise RuntimeError("big script: %r" % body[:300])
    finally:
        client.close()
    return {"wall": seconds, "answer": len(body), "idle": idle, "hwm": agent.hwm()}


def clear_records():
    # The finished runs' records (each holding the output) would fill the
    # sandbox's tmpfs; the benchmark's own, removed with no agent running.
    if os.path.isdir(RUNS_DIR):
        for name in os.listdir(RUNS_DIR):
            shutil.rmtree(os.path.join(RUNS_DIR, name), ignore_errors=True)


def measure(program, case, calls):
    if case == "big-raised":
        write_file(CONF, "<config><commands><maxOutput>%d</maxOutput></commands></config>\n"
                   % RAISED)
    elif os.path.exists(CONF):
        os.unlink(CONF)
    try:
        with benchlib.Agent("-h", "-d", program=program) as agent:
            time.sleep(0.3)
            if case == "trivial":
                return trivial_case(agent, calls)
            return big_case(agent)
    finally:
        clear_records()
        if os.path.exists(CONF):
            os.unlink(CONF)


def spread(values):
    return "%s (%s-%s)" % (fmt(statistics.median(values)), fmt(min(values)), fmt(max(values)))


def fmt(v):
    if v >= 100:
        return "%.0f" % v
    if v >= 10:
        return "%.1f" % v
    return "%.2f" % v


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5, help="rounds (default 5)")
    ap.add_argument("--calls", type=int, default=50,
                    help="trivial runs per round and agent (default 50)")
    args = ap.parse_args()
    benchlib.check_sandbox()
    if not 1 <= args.rounds <= 50 or not 1 <= args.calls <= 2000:
        ap.error("--rounds must be 1..50 and --calls 1..2000")
    if sandbox.unprivate_overlays(("/var/lib",)):
        sys.stderr.write("refusing to run: /var/lib is not the sandbox's overlay\n")
        return 2
    # The daemon is found by its process name: the previous agent gets the
    # same name in a directory of its own.
    os.makedirs("/tmp/previous", exist_ok=True)
    previous = "/tmp/previous/zentak-orx"
    shutil.copy(PREVIOUS, previous)
    os.chmod(previous, 0o755)
    agent_id, client = sandbox.identity("agent"), sandbox.identity("client")
    benchlib.set_up_host(agent_id, client)

    load_start = os.getloadavg()
    started = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    programs = {"this": benchlib.DAEMON, "previous": previous}
    cases = ["trivial", "big-default", "big-raised"]
    samples = {(c, p): [] for c in cases for p in programs}
    for r in range(args.rounds):
        order = ["this", "previous"] if r % 2 == 0 else ["previous", "this"]
        for case in cases:
            for name in order:
                samples[(case, name)].append(measure(programs[name], case, args.calls))
        log("round %d of %d done" % (r + 1, args.rounds))
    load_end = os.getloadavg()
    with open(os.path.join(benchlib.RESULTS, "wrapper-cost-latest.json"), "w") as f:
        json.dump({"%s/%s" % k: v for k, v in samples.items()}, f, indent=1)

    rows = []

    def row(case, label, metric, key, scale, unit):
        this = [s[key] * scale for s in samples[(case, "this")]]
        prev = [s[key] * scale for s in samples[(case, "previous")]]
        rows.append("| %s | %s | %s %s | %s %s | %.2f |" % (
            label, metric, spread(this), unit, spread(prev), unit,
            statistics.median(this) / statistics.median(prev)))

    row("trivial", "`exit 0`", "runcustomscript, mean per call", "mean", 1e3, "ms")
    row("trivial", "`exit 0`", "runcustomscript, median per call", "p50", 1e3, "ms")
    row("trivial", "`exit 0`", "agent peak RSS (VmHWM)", "hwm", 1 / 1024, "MiB")
    for case, what in (("big-default", "100 MiB output, default maxOutput (64 MiB: cut)"),
                       ("big-raised", "100 MiB output, maxOutput 128 MiB (all kept)")):
        row(case, what, "runcustomscript wall time, answer read", "wall", 1, "s")
        row(case, what, "agent peak RSS (VmHWM)", "hwm", 1 / 1024, "MiB")
    answers = {c: samples[(c, "this")][0].get("answer") for c in cases}
    lines = ["# Wrapper cost: custom scripts through the recording wrapper vs. the pipe",
             "",
             "Started %s; %d CPUs; load average %.1f at start, %.1f at end; %d rounds, %d trivial "
             "runs per round and agent. \"this\": the agent of this checkout (the script runs under "
             "its wrapper, the output goes to files in the run's record and is read back); "
             "\"previous\": the agent given to wrapper-cost.sh (the output comes through a pipe). "
             "Both in HTTP mode (-h -d), a fresh agent per case and round, alternating. Figures: "
             "median of the rounds (min-max); ratio = this / previous." % (
                 started, os.cpu_count(), load_start[0], load_end[0], args.rounds, args.calls),
             "",
             "| case | metric | this | previous | ratio |",
             "|---|---|---:|---:|---:|"] + rows + [
             "",
             "- answer sizes (this agent): 100 MiB with the default bound %.1f MiB, raised %.1f MiB"
             % (answers["big-default"] / MIB, answers["big-raised"] / MIB),
             "- the runs' records live on the sandbox's /var/lib overlay, whose upper layer is a "
             "tmpfs: a disk-backed /var/lib writes the same pages to the page cache (the records "
             "are not synced), so this is close to a host's figure",
             ""]
    text = "\n".join(lines)
    print(text)
    with open(os.path.join(benchlib.RESULTS, "wrapper-cost-latest.md"), "w") as f:
        f.write(text + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
