"""Clients that never log in, stay silent, send too much, read slowly or hang
up: the agent stays bounded and the management server is still served.

ORX_FLOOD sets the number of connections of the flood (10,000 by default,
2,000 in sanitizer builds)."""

import os
import re
import resource
import socket
import ssl
import struct
import time

import sandbox
from sandbox import (DATA_DIR, INSTALLER_LOG, PORT, WAIT, SandboxTestCase, TlsClient, call,
                     decode_log, log_messages, log_records, parse_response, response,
                     wait_for_log, wait_until)

KIB = 1024
MIB = 1024 * KIB
TIMED_OUT = re.compile(r"Connection (\d+) timed out; closing\.")


def sanitized():
    return any(os.environ.get(v) for v in ("ASAN_OPTIONS", "TSAN_OPTIONS"))


FLOOD = int(os.environ.get("ORX_FLOOD", "2000" if sanitized() else "10000"))


def write_conf(**settings):
    """/usr/share/orx/conf.xml with the given "section/key" settings."""
    sections = {}
    for path, value in settings.items():
        section, key = path.split("__")
        sections.setdefault(section, []).append("<%s>%s</%s>" % (key, value, key))
    body = "".join("<%s>%s</%s>" % (s, "".join(keys), s) for s, keys in sections.items())
    with open(os.path.join(DATA_DIR, "conf.xml"), "w") as f:
        f.write("<config>%s</config>\n" % body)


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def reset(sock):
    """Closes with an RST instead of a FIN."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class HostileCase(SandboxTestCase):

    def logged_in(self, timeout=WAIT):
        c = TlsClient(self.client, timeout=timeout)
        self.assertEqual(c.login(), response(0))
        return c


class IdleConnections(HostileCase):

    def test_silent_connections_are_closed_after_the_idle_limit(self):
        write_conf(connections__idleTimeout=2)
        self.start("-d")
        # (logged in, part of a request sent before the silence)
        cases = [(False, ""), (True, ""), (False, "<call fun"), (True, "<call fun")]
        clients = []
        for login, partial in cases:
            c = self.logged_in() if login else TlsClient(None)
            if partial:
                c.send(partial)
            clients.append(c)
        for (login, partial), c in zip(cases, clients):
            with self.subTest(login=login, partial=partial):
                c.sock.settimeout(WAIT)
                self.assertTrue(c.is_closed_by_peer(), "silent connection kept open")
                c.close()
        wait_until(lambda: len([m for m in log_messages() if TIMED_OUT.fullmatch(m)]) >= len(cases),
                   what="one timed-out line per connection")
        for r in log_records():
            if TIMED_OUT.fullmatch(r.message):
                self.assertEqual(r.level, "info")
        self.assertLogLacks(re.compile(r"Error while reading: .*"))

    def test_request_in_flight_is_not_cut_off(self):
        write_conf(connections__idleTimeout=1)
        with open(os.path.join(DATA_DIR, "getstatus.sh"), "w") as f:
            f.write("#!/bin/sh\nsleep 3\necho slow status\n")
        self.start("-d")
        with self.logged_in() as c:
            code, result, _ = parse_response(c.request("getstatus"))
            self.assertEqual((code, result.strip()), (0, "slow status"))

    def test_active_connection_stays_open(self):
        write_conf(connections__idleTimeout=2)
        self.start("-d")
        with self.logged_in() as c:
            # Requests closer together than the limit, for longer than it.
            for i in range(6):
                self.assertEqual(c.request("ping", str(i)), response(0, str(i)))
                time.sleep(1)
            self.assertEqual(c.request("ping", "end"), response(0, "end"))


class RequestBounds(HostileCase):

    def test_request_before_login_is_bounded_at_64_kib(self):
        self.start("-d")
        # (bytes sent without a terminator, closed)
        cases = [(64 * KIB, False), (64 * KIB + 1, True), (1 * MIB, True)]
        for size, closed in cases:
            with self.subTest(size=size):
                since = len(log_messages())
                c = TlsClient(None)
                try:
                    c.send(b"x" * size)
                except (ssl.SSLError, OSError):
                    self.assertTrue(closed, "closed at or below the bound")
                if closed:
                    self.assertTrue(c.is_closed_by_peer())
                    wait_for_log(re.compile(r"Request from connection \d+ exceeds 65536 bytes "
                                            r"without a terminator; closing\."))
                else:
                    c.send("#")
                    self.assertEqual(c.read_answer(), "")
                    self.assertNotIn(True, [m.startswith("Request from connection")
                                            for m in log_messages()[since:]])
                c.close()

    def test_request_after_login_may_be_larger(self):
        self.start("-d")
        text = "y" * (1 * MIB)
        with self.logged_in() as c:
            self.assertEqual(c.request("ping", text), response(0, text))


class EndOfStream(HostileCase):

    def test_clean_end_is_info_and_a_reset_is_an_error(self):
        self.start("-d")
        # (how the client leaves, clean)
        cases = [("close_notify", True), ("tcp close", True), ("reset", False)]
        for how, clean in cases:
            with self.subTest(how=how):
                since = len(log_records())
                c = TlsClient(None)
                self.assertEqual(parse_response(c.request("getstatus"))[0], 0)
                if how == "close_notify":
                    c.sock.unwrap().close()
                elif how == "tcp close":
                    c.sock.close()
                else:
                    reset(c.sock)
                wait_for_log(re.compile(r"Closing client connection \d+"))
                wait_until(lambda: any(re.fullmatch(r"Connection \d+ closed by the client|"
                                                    r"Error while reading: .+", r.message)
                                       for r in log_records()[since:]),
                           what="the end of the connection in the log")
                records = log_records()[since:]
                ends = [r for r in records if re.fullmatch(r"Connection \d+ closed by the client", r.message)]
                errors = [r for r in records if r.message.startswith("Error while reading: ")]
                if clean:
                    self.assertEqual([r.level for r in ends], ["info"])
                    self.assertEqual(errors, [])
                else:
                    self.assertEqual(ends, [])
                    self.assertEqual([r.level for r in errors], ["error"])


class SlowReader(HostileCase):

    def test_slow_steady_reader_gets_the_whole_answer(self):
        # Nothing may stall for 2 s, but the whole answer takes far longer.
        write_conf(authd__writeTimeout=2)
        payload = os.urandom(2 * MIB)  # does not compress: the answer is ~2.8 MB
        with open(INSTALLER_LOG, "wb") as f:
            f.write(payload)
        self.start("-d")
        with self.logged_in() as c:
            # A small receive buffer, so that the pace of reading is what the
            # agent sees.
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 * KIB)
            c.send(call("getlog", "1") + "#")
            started = time.monotonic()
            # 64 KiB every 0.1 s, at most 640 KiB/s: the answer takes 4 s or more.
            since_pause = 0
            for _ in range(100000):
                if c.buf.endswith(b"###"):
                    break
                chunk = c.sock.recv(16 * KIB)
                if not chunk:
                    self.fail("the agent closed the connection after %d bytes, %.1f s"
                              % (len(c.buf), time.monotonic() - started))
                c.buf += chunk
                since_pause += len(chunk)
                if since_pause >= 64 * KIB:
                    time.sleep(0.1)
                    since_pause = 0
            elapsed = time.monotonic() - started
            code, result, err = parse_response(c.read_answer())
            self.assertEqual((code, err), (0, ""))
            self.assertEqual(decode_log(result), payload)
            print("slow reader: %d bytes in %.1f s" % (len(result), elapsed))
        self.assertLogLacks(re.compile(r"Exception while writing to stream: .*"))


class Flood(HostileCase):

    def test_management_server_is_served_during_a_flood(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        if hard < FLOOD + 200:
            self.skipTest("the test process may open only %d descriptors" % hard)
        d = self.start("-d")
        fds_before = fd_count(d.pid)
        rss_before = rss_kib(d.pid)
        idle_count = min(600, FLOOD // 4)
        silent_count = FLOOD - idle_count
        silent = []
        idle = []
        good_times = []
        peak = {"fds": 0, "rss": 0}

        def sample():
            peak["fds"] = max(peak["fds"], fd_count(d.pid))
            peak["rss"] = max(peak["rss"], rss_kib(d.pid))

        def good_client_round():
            sample()
            t0 = time.monotonic()
            with self.logged_in(timeout=30) as c:
                good_times.append(time.monotonic() - t0)
                self.assertEqual(c.request("ping", "still here"), response(0, "still here"))
                self.assertEqual(parse_response(c.request("getstatus"))[0], 0)
                code, result, _ = parse_response(c.request("getlog", "1"))
                self.assertEqual(code, 0)
                with open(INSTALLER_LOG, "rb") as f:
                    self.assertEqual(decode_log(result), f.read())

        try:
            started = time.monotonic()
            # Silent TCP connections, in the background as fast as the kernel
            # takes them, while TLS clients without the certificate connect
            # and then say nothing.
            for i in range(silent_count):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setblocking(False)
                try:
                    s.connect(("127.0.0.1", PORT))
                except (BlockingIOError, InterruptedError):
                    pass
                silent.append(s)
                if i % 1000 == 999:
                    good_client_round()
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            for i in range(idle_count):
                raw = socket.create_connection(("127.0.0.1", PORT), timeout=30)
                try:
                    idle.append(ctx.wrap_socket(raw))
                except (ssl.SSLError, OSError):
                    raw.close()
                if i % 200 == 199:
                    good_client_round()
            flood_time = time.monotonic() - started
            good_client_round()
            fds, rss = peak["fds"], peak["rss"]
            # Bounds of the listener and the registry (waiting for a first
            # byte 1024, handshakes 128, ready 16, without login 256), plus
            # the agent's own files, logged-in clients and pipes.
            self.assertLess(fds, 1024 + 128 + 16 + 256 + 100,
                            "descriptors not bounded during the flood")
            self.assertTrue(d.running())
            print("flood of %d (%d silent, %d idle TLS) in %.1f s: agent fds at most %d (%d "
                  "before), RSS at most %d KiB (%d before); good client login %s s (median %.3f s)"
                  % (FLOOD, silent_count, idle_count, flood_time, fds, fds_before, rss, rss_before,
                     " ".join("%.3f" % t for t in good_times),
                     sorted(good_times)[len(good_times) // 2]))
            self.assertLogHas(re.compile(r"More than 256 connections have not logged in: closed "
                                         r"\d+ of them, the oldest idle first \(reported at most "
                                         r"once a minute\)"), level="error")
        finally:
            for s in silent + idle:
                try:
                    s.close()
                except OSError:
                    pass
        # Once the flood is gone the agent lets go of it.
        wait_until(lambda: fd_count(d.pid) < 100, timeout=30, what="the flood's descriptors released")
        good_client_round()


if __name__ == "__main__":
    sandbox.main()
