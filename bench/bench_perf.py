"""Benchmarks of large answers, first answers and the request path, each beside
a reference measured in the same run. Loaded by bench.py (same sandbox, same
Report); chosen with bench/run.sh --only link,loopback-log,http-log,nagle,tls-path,
status-path,script-output (or --only perf for all of them).

- link: getlog of a large log over an emulated 100 Mbit/s link (link_relay.py,
  10 ms each way) through orxctl, against `ssh -C cat` and
  `ssh 'gzip -c' | gunzip` from an sshd in the same sandbox over the same
  kind of relay; also the raw request's time to its first byte.
- loopback-log: the same getlog on the plain loopback against cp + gzip -6 +
  base64 by hand; the agent's peak RSS.
- http-log: the same on the loopback with the agent in HTTP mode: an
  HTTP/1.1 request (answer in chunks while compressed) and an HTTP/1.0 one
  (answer built whole first, as every HTTP answer was before) against
  cp + gzip -6 + base64; the agent's peak RSS for each.
- nagle: the first request after a TLS 1.3 handshake from a client that
  leaves Nagle's algorithm on, against the same with TCP_NODELAY.
- tls-path: TLS ping over 100 logged-in connections (throughput) and over
  one (p50 latency) against the minimal C TLS server.
- status-path: getstatus against spawning the bare script.
- script-output: a custom script writing a large output; the agent's peak RSS
  against the output size.
"""

import http.client
import os
import socket
import statistics
import subprocess
import time

import benchlib as B

HERE = os.path.dirname(os.path.abspath(__file__))
RELAY = os.path.join(HERE, "link_relay.py")
SSH_DIR = "/tmp/bench-ssh"
SSH_PORT = 2222
AGENT_RELAY_PORT = 10902
SSH_RELAY_PORT = 12222
MIB = B.MIB


def raw_getlog(client, port, which="1"):
    """One getlog over TLS that counts the answer without decoding it:
    seconds to the first byte, seconds to "###", bytes."""
    ctx = B.client_context(client, tls13=True)
    t0 = time.monotonic()
    first = None
    total = 0
    last = b""
    with socket.create_connection(("127.0.0.1", port), timeout=600) as raw:
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with ctx.wrap_socket(raw) as s:
            s.sendall(('<call function="getlog"><arg>%s</arg></call>#' % which).encode())
            while True:
                c = s.recv(1 << 20)
                if not c:
                    raise RuntimeError("agent closed the connection during getlog")
                if first is None:
                    first = time.monotonic() - t0
                total += len(c)
                last = (last + c)[-32:]
                if last.endswith(b"###"):
                    break
    if not last.endswith(b"</output>###"):
        raise RuntimeError("getlog answer ends with %r" % last)
    return {"first": first, "wall": time.monotonic() - t0, "bytes": total}


def orxctl_log(client, agent_id, port):
    conn = B.orxctl_args(port, client, agent_id) + ["--timeout", "600"]
    t0 = time.monotonic()
    p = subprocess.run([B.ORXCTL] + conn + ["log", "installer", "-o", "/dev/null"],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=900)
    if p.returncode != 0:
        raise RuntimeError("orxctl log installer: status %d: %s" % (p.returncode,
                                                                    p.stderr[-1000:]))
    return time.monotonic() - t0


class Relay(B.Server):
    def __init__(self, listen, target):
        super().__init__(["/usr/bin/python3", RELAY, str(listen), str(target), "--mbit", "100",
                          "--delay-ms", "10"], listen, "relay-%d" % listen)


def sshd():
    """An sshd of our own on the private loopback: its keys, configuration and
    run directory live in the sandbox's /tmp."""
    os.makedirs(SSH_DIR + "/run/sshd", mode=0o755, exist_ok=True)
    os.chmod(SSH_DIR, 0o755)
    # sshd wants its privilege-separation directory at /run/sshd: give the
    # sandbox a /run of its own.
    subprocess.run(["mount", "--bind", SSH_DIR + "/run", "/run"], check=True)
    for name in ("host", "client"):
        key = "%s/%s_ed25519" % (SSH_DIR, name)
        if not os.path.exists(key):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True,
                           stdin=subprocess.DEVNULL)
    with open(SSH_DIR + "/client_ed25519.pub") as f:
        B.write_file(SSH_DIR + "/authorized_keys", f.read(), 0o600)
    B.write_file(SSH_DIR + "/sshd_config", "\n".join([
        "Port %d" % SSH_PORT, "ListenAddress 127.0.0.1",
        "HostKey %s/host_ed25519" % SSH_DIR,
        "AuthorizedKeysFile %s/authorized_keys" % SSH_DIR,
        "PermitRootLogin prohibit-password", "PasswordAuthentication no",
        "KbdInteractiveAuthentication no", "UsePAM no", "StrictModes no",
        "PrintMotd no", "PrintLastLog no", "PidFile %s/sshd.pid" % SSH_DIR, ""]))
    return B.Server(["/usr/sbin/sshd", "-D", "-e", "-f", SSH_DIR + "/sshd_config"], SSH_PORT,
                    "sshd")


def ssh_argv(port, compress, command):
    return (["ssh", "-F", "/dev/null", "-i", SSH_DIR + "/client_ed25519", "-o",
             "IdentitiesOnly=yes", "-o", "StrictHostKeyChecking=no", "-o",
             "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR",
             "-p", str(port)] + (["-C"] if compress else []) + ["root@127.0.0.1", command])


def ssh_fetch(port, mode):
    """Seconds to bring the installer log over ssh to /dev/null."""
    log_path = B.INSTALLER_LOG
    if mode == "cat":
        cmd = " ".join(ssh_argv(port, True, "cat " + log_path)) + " >/dev/null"
    else:
        cmd = " ".join(ssh_argv(port, False, "gzip -c " + log_path)) + " | gunzip >/dev/null"
    t0 = time.monotonic()
    p = subprocess.run(["bash", "-o", "pipefail", "-c", cmd], stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=600)
    if p.returncode != 0:
        raise RuntimeError("ssh fetch (%s): status %d: %s" % (mode, p.returncode, p.stderr[-500:]))
    return time.monotonic() - t0


def with_large_log(cfg, body):
    B.log("generating %d MiB of log text" % (cfg.log_size // MIB))
    size = B.generate_log(B.INSTALLER_LOG, cfg.log_size)
    try:
        body(size)
    finally:
        for suffix in ("", ".cpy", ".gz"):
            try:
                os.unlink(B.INSTALLER_LOG + suffix)
            except FileNotFoundError:
                pass
        B.write_file(B.INSTALLER_LOG, "installer: step 1\n")


def bench_link(rep, cfg, agent_id, client):
    def body(size):
        s = {"agent": [], "raw": [], "cat": [], "gzip": []}
        with sshd(), Relay(SSH_RELAY_PORT, SSH_PORT), Relay(AGENT_RELAY_PORT, B.AGENT_PORT), \
                B.Agent("-d") as a:
            ssh_fetch(SSH_RELAY_PORT, "cat")  # warm the page cache and both ends
            for i in range(cfg.reps):
                order = ["agent", "cat", "gzip"]
                order = order[i % 3:] + order[:i % 3]
                for who in order:
                    if who == "agent":
                        s["agent"].append({"wall": orxctl_log(client, agent_id,
                                                              AGENT_RELAY_PORT)})
                        s["raw"].append(raw_getlog(client, AGENT_RELAY_PORT))
                    else:
                        s[who].append({"wall": ssh_fetch(SSH_RELAY_PORT, who)})
            peak = a.hwm()
        a_w = B.median_of(s["agent"], "wall")
        ref = min(B.median_of(s["cat"], "wall"), B.median_of(s["gzip"], "wall"))
        case = "%d MiB log, 100 Mbit/s, 20 ms RTT" % (size // MIB)
        rep.add("7 getlog over a link", case, "wall (orxctl, decoded) vs faster ssh", "s", a_w,
                ref, "< 1.0x", a_w / ref < 1.0, samples=s)
        for who, label in (("cat", "ssh -C cat"), ("gzip", "ssh 'gzip -c' | gunzip")):
            rep.add("7 getlog over a link", case, "wall: " + label, "s",
                    B.median_of(s[who], "wall"), None)
        rep.add("7 getlog over a link", case, "raw request: wall", "s",
                B.median_of(s["raw"], "wall"), ref)
        rep.add("7 getlog over a link", case, "raw request: first byte", "s",
                B.median_of(s["raw"], "first"), None)
        b64 = B.median_of(s["raw"], "bytes")
        rep.add("7 getlog over a link", case, "answer bytes; time the link needs for them",
                "s", b64 / 12.5e6, ref)
        rep.add("7 getlog over a link", case, "agent peak RSS (whole run)", "MiB", peak / 1024,
                None)
    with_large_log(cfg, body)


def bench_loopback_log(rep, cfg, agent_id, client):
    def body(size):
        agent_s, hand_s = [], []
        for i in range(cfg.reps):
            order = ["agent", "hand"] if i % 2 == 0 else ["hand", "agent"]
            for who in order:
                if who == "hand":
                    hand_s.append(B.hand_pipeline(B.INSTALLER_LOG))
                    continue
                with B.Agent("-d") as a:
                    time.sleep(0.3)
                    r = raw_getlog(client, B.AGENT_PORT)
                    r["peak"] = a.hwm()
                    r["orxctl"] = orxctl_log(client, agent_id, B.AGENT_PORT)
                    agent_s.append(r)
        case = "%d MiB log, loopback" % (size // MIB)
        hw = B.median_of(hand_s, "wall")
        aw = B.median_of(agent_s, "wall")
        rep.add("8 getlog on loopback", case, "raw request wall vs cp+gzip -6+base64", "s", aw,
                hw, "<= 0.5x", aw / hw <= 0.5, samples={"agent": agent_s, "reference": hand_s})
        ow = B.median_of(agent_s, "orxctl")
        rep.add("8 getlog on loopback", case, "orxctl (decoded) vs cp+gzip -6+base64", "s", ow,
                hw)
        rep.add("8 getlog on loopback", case, "raw request: first byte", "s",
                B.median_of(agent_s, "first"), None)
        peak = B.median_of(agent_s, "peak") / 1024
        rep.add("8 getlog on loopback", case, "agent peak RSS (fresh agent)", "MiB", peak,
                B.median_of(hand_s, "peak") / 1024, "<= 64 MiB", peak <= 64)
    with_large_log(cfg, body)


def raw_http_getlog(port, version):
    """One getlog over HTTP (version "1.1" or "1.0") that counts the body
    without decoding it: seconds to the first body byte, to the end, bytes."""
    body = b'<call function="getlog"><arg>1</arg></call>'
    t0 = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=600) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(b"POST / HTTP/%s\r\nHost: agent\r\nContent-Length: %d\r\n\r\n"
                  % (version.encode(), len(body)) + body)
        r = http.client.HTTPResponse(s)
        r.begin()
        if r.status != 200:
            raise RuntimeError("getlog over HTTP/%s: status %d" % (version, r.status))
        last = r.read1(1 << 20)
        first = time.monotonic() - t0
        total = len(last)
        for c in iter(lambda: r.read1(1 << 20), b""):
            total, last = total + len(c), (last + c)[-32:]
        chunked = r.getheader("Transfer-Encoding") == "chunked"
    if not last.endswith(b"</output>"):
        raise RuntimeError("getlog answer over HTTP/%s ends with %r" % (version, last))
    return {"first": first, "wall": time.monotonic() - t0, "bytes": total, "chunked": chunked}


def bench_http_log(rep, cfg, agent_id, client):
    def body(size):
        s = {"1.1": [], "1.0": [], "hand": []}
        for i in range(cfg.reps):
            order = ["1.1", "1.0", "hand"]
            order = order[i % 3:] + order[:i % 3]
            for who in order:
                if who == "hand":
                    s["hand"].append(B.hand_pipeline(B.INSTALLER_LOG))
                    continue
                # A fresh agent for each, so each peak is its own.
                with B.Agent("-h", "-d") as a:
                    time.sleep(0.3)
                    r = raw_http_getlog(B.AGENT_PORT, who)
                    r["peak"] = a.hwm()
                    if who == "1.1":
                        r["orxctl"] = orxctl_log_http(B.AGENT_PORT)
                    s[who].append(r)
        case = "%d MiB log, loopback, HTTP" % (size // MIB)
        hw = B.median_of(s["hand"], "wall")
        hpeak = B.median_of(s["hand"], "peak") / 1024
        for version, how in (("1.1", "HTTP/1.1, chunked while compressed"),
                             ("1.0", "HTTP/1.0, built whole first")):
            w = B.median_of(s[version], "wall")
            peak = B.median_of(s[version], "peak") / 1024
            if version == "1.1":
                rep.add("8h getlog over HTTP", case, how + ": wall vs cp+gzip -6+base64", "s", w, hw,
                        "<= 0.5x", w / hw <= 0.5, samples=s)
                rep.add("8h getlog over HTTP", case, how + ": agent peak RSS", "MiB", peak, hpeak,
                        "<= 64 MiB", peak <= 64)
                rep.add("8h getlog over HTTP", case, "orxctl --http (decoded) vs cp+gzip -6+base64",
                        "s", B.median_of(s[version], "orxctl"), hw)
            else:
                rep.add("8h getlog over HTTP", case, how + ": wall vs cp+gzip -6+base64", "s", w, hw)
                rep.add("8h getlog over HTTP", case, how + ": agent peak RSS", "MiB", peak, hpeak)
            rep.add("8h getlog over HTTP", case, how + ": first body byte", "s",
                    B.median_of(s[version], "first"), None)
    with_large_log(cfg, body)


def orxctl_log_http(port):
    t0 = time.monotonic()
    p = subprocess.run([B.ORXCTL] + B.orxctl_args(port, None, None, http=True) +
                       ["--timeout", "600", "log", "installer", "-o", "/dev/null"],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=900)
    if p.returncode != 0:
        raise RuntimeError("orxctl --http log installer: status %d: %s"
                           % (p.returncode, p.stderr[-1000:]))
    return time.monotonic() - t0


def first_answer(client, nodelay):
    """Seconds from sending the first request after a TLS 1.3 handshake to the
    end of its answer."""
    ctx = B.client_context(client, tls13=True)
    with socket.create_connection(("127.0.0.1", B.AGENT_PORT), timeout=B.WAIT) as raw:
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1 if nodelay else 0)
        with ctx.wrap_socket(raw) as s:
            if s.version() != "TLSv1.3":
                raise RuntimeError("negotiated %s" % s.version())
            t0 = time.monotonic()
            answer = B.tls_request(s, '<call function="login"/>')
            secs = time.monotonic() - t0
    if "<exitCode>0</exitCode>" not in answer:
        raise RuntimeError("login refused: %r" % answer[:200])
    return secs


def bench_nagle(rep, cfg, agent_id, client):
    n = 10 if cfg.quick else 40
    on, off = [], []
    with B.Agent("-d"):
        first_answer(client, True)
        for i in range(n):
            for nodelay in ((False, True) if i % 2 == 0 else (True, False)):
                (off if nodelay else on).append(first_answer(client, nodelay) * 1e3)
    a, r = statistics.median(on), statistics.median(off)
    rep.add("9 first answer after a TLS 1.3 handshake", "%d connections each" % n,
            "client Nagle on vs TCP_NODELAY (median)", "ms", a, r, "<= 2x", a / r <= 2,
            samples={"agent": on, "reference": off})


def bench_tls_path(rep, cfg, agent_id, client):
    s = {k: [] for k in ("a100", "r100", "a1", "r1")}
    with B.Agent("-d"), B.tls_ref_server(agent_id):
        a_args = B.orxctl_args(B.AGENT_PORT, client, agent_id)
        r_args = B.orxctl_args(B.REF_TLS_PORT, client, agent_id)
        B.run_orxctl_bench(a_args, "ping", ["hello"], 10, seconds=1)
        B.run_orxctl_bench(r_args, "ping", ["hello"], 10, seconds=1)
        for i in range(cfg.reps):
            order = [("a", a_args), ("r", r_args)]
            if i % 2:
                order.reverse()
            for who, args in order:
                for conns in (100, 1):
                    s["%s%d" % (who, conns)].append(B.run_orxctl_bench(
                        args, "ping", ["hello"], conns, seconds=cfg.seconds))
    a, r = B.median_of(s["a100"], "rps"), B.median_of(s["r100"], "rps")
    rep.add("10 TLS request path", "ping, 100 logged-in connections", "req/s", "", a, r,
            ">= 0.35x reference", a / r >= 0.35, samples=s)
    a, r = B.median_of(s["a1"], "p50"), B.median_of(s["r1"], "p50")
    rep.add("10 TLS request path", "ping, 1 connection", "latency p50", "us", a, r,
            "<= 2x reference", a / r <= 2)


def bench_status_path(rep, cfg, agent_id, client):
    script = os.path.join(B.DATA_DIR, "getstatus.sh")
    per_round, rounds = (20 if cfg.quick else 100), 5
    agent_s, direct_s = [], []
    with B.Agent("-h", "-d"):
        conn = B.orxctl_args(B.AGENT_PORT, None, None, http=True)
        B.run_orxctl_bench(conn, "getstatus", [], 1, requests=20)
        B.spawn_loop(script, 20)
        for i in range(cfg.reps):
            a_time = d_time = 0.0
            calls = 0
            for k in range(rounds):
                for who in (("agent", "direct") if (i + k) % 2 == 0 else ("direct", "agent")):
                    if who == "agent":
                        r = B.run_orxctl_bench(conn, "getstatus", [], 1, requests=per_round,
                                               timeout=300)
                        a_time += r["elapsed"]
                        calls += r["requests"]
                    else:
                        d_time += B.spawn_loop(script, per_round) * per_round
            agent_s.append({"mean": a_time / max(1, calls) * 1e6})
            direct_s.append({"mean": d_time / (per_round * rounds) * 1e6})
    a, d = B.median_of(agent_s, "mean"), B.median_of(direct_s, "mean")
    rep.add("11 getstatus vs bare script", "HTTP keep-alive, 1 connection", "time per call",
            "us", a, d, "<= 1.2x", a / d <= 1.2, samples={"agent": agent_s, "reference": direct_s})


def script_output_runs(cfg, ctx, size):
    samples = []
    for _ in range(min(cfg.reps, 2)):
        with B.Agent("-d") as a:
            time.sleep(0.3)
            idle = a.rss()
            with socket.create_connection(("127.0.0.1", B.AGENT_PORT), timeout=600) as raw:
                with ctx.wrap_socket(raw) as s:
                    B.tls_request(s, '<call function="login"/>')
                    ans = B.tls_request(s, '<call function="preparetoruncustomscript"/>')
                    d = ans.split("<result>", 1)[1].split("</result>", 1)[0]
                    # 64-byte lines of plain text, nothing to escape.
                    B.write_file(os.path.join(d, "big.sh"),
                                 "#!/bin/sh\nyes 0123456789abcdef0123456789abcdef0123456789abcdef"
                                 "0123456789abcd | head -c %d\n" % size, 0o700)
                    t0 = time.monotonic()
                    s.sendall(('<call function="runcustomscript"><arg>%s</arg><arg>big.sh</arg>'
                               '</call>#' % d).encode())
                    total, last = 0, b""
                    while not last.endswith(b"###"):
                        c = s.recv(1 << 20)
                        if not c:
                            raise RuntimeError("connection closed during the answer")
                        total += len(c)
                        last = (last + c)[-16:]
                    wall = time.monotonic() - t0
            if total < size:
                raise RuntimeError("answer of %d bytes for %d bytes of output" % (total, size))
            samples.append({"peak": a.hwm(), "idle": idle, "wall": wall})
    return samples


def bench_script_output(rep, cfg, agent_id, client):
    size = cfg.log_size
    ctx = B.client_context(client, tls13=True)
    # The whole output is measured: the bound of kept output goes above it
    # (benchmark 4b measures the default bound).
    conf = os.path.join(B.DATA_DIR, "conf.xml")
    B.write_file(conf, "<config><commands><maxOutput>%d</maxOutput></commands></config>\n"
                 % (2 * size))
    try:
        samples = script_output_runs(cfg, ctx, size)
    finally:
        os.unlink(conf)
    peak = B.median_of(samples, "peak") / 1024
    limit = 2.2 * size / MIB + 32
    rep.add("12 script output", "%d MiB of output" % (size // MIB), "agent peak RSS", "MiB",
            peak, size / MIB, "<= 2.2x output + 32 MiB = %.0f MiB" % limit, peak <= limit,
            samples={"agent": samples})
    rep.add("12 script output", "%d MiB of output" % (size // MIB), "run and answer", "s",
            B.median_of(samples, "wall"), None)


BENCHES = {"link": bench_link, "loopback-log": bench_loopback_log, "http-log": bench_http_log,
           "nagle": bench_nagle, "tls-path": bench_tls_path, "status-path": bench_status_path,
           "script-output": bench_script_output}
