"""Audit records: a management session leaves one record per event in the
agent's log, tagged with its connection's number, and the same events in
the journal with structured fields; a script cannot forge a record, and a
flood of failures is bounded."""

import hashlib
import os
import re
import signal
import socket
import ssl
import struct
import subprocess
import time

import sandbox
from sandbox import (SandboxTestCase, TlsClient, parse_response, response, wait_until, write_script,
                     log_records)

JOURNAL_DIR = "/run/systemd/journal"
JOURNAL_SOCKET = JOURNAL_DIR + "/socket"

FORGED = "2026-01-01T00:00:00.000Z info [1] ORX: event=login.accepted cert_sha1=FORGED"


def fields_of(message):
    """{name: value} of an audit record's text (values unquoted)."""
    out = {}
    for m in re.finditer(r'(\w+)=("(?:[^"\\]|\\.)*"|\S+)', message):
        value = m.group(2)
        if value.startswith('"'):
            value = value[1:-1]
        out.setdefault(m.group(1), value)
    return out


def audit(event, records=None):
    """The records of event, in order."""
    records = log_records() if records is None else records
    return [r for r in records if r.logger == "ORX" and r.message.startswith("event=%s " % event)
            or r.message == "event=" + event]


def parse_native(data):
    """The fields of one datagram of the journal's native protocol."""
    fields = {}
    i = 0
    while i < len(data):
        nl = data.index(b"\n", i)
        line = data[i:nl]
        if b"=" in line:
            name, value = line.split(b"=", 1)
            fields[name.decode()] = value.decode("utf-8", "surrogateescape")
            i = nl + 1
        else:
            size = struct.unpack("<Q", data[nl + 1:nl + 9])[0]
            fields[line.decode()] = data[nl + 9:nl + 9 + size].decode("utf-8", "surrogateescape")
            i = nl + 9 + size + 1
    return fields


def fingerprint(der, kind):
    return ":".join("%02X" % b for b in hashlib.new(kind, der).digest())


class AuditRecords(SandboxTestCase):

    def open_journal(self):
        os.makedirs(JOURNAL_DIR, exist_ok=True)
        if os.path.exists(JOURNAL_SOCKET):
            os.unlink(JOURNAL_SOCKET)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(JOURNAL_SOCKET)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.addCleanup(os.unlink, JOURNAL_SOCKET)
        self.addCleanup(sock.close)
        return sock

    def read_journal(self, sock, settle=0.5):
        entries = []
        sock.settimeout(settle)
        while True:
            try:
                entries.append(parse_native(sock.recv(1 << 20)))
            except socket.timeout:
                return entries

    def test_a_session_leaves_its_records_in_the_log_and_the_journal(self):
        journal = self.open_journal()
        d = self.start("-d")
        with TlsClient(self.other) as c:
            self.assertEqual(parse_response(c.login())[0], 1005)
        with TlsClient(self.client) as c:
            self.assertEqual(c.login(), response(0))
            self.assertEqual(parse_response(c.request("getstatus"))[0], 0)
            self.assertEqual(parse_response(c.request("getlog", "1"))[0], 0)
            code, ws, _ = parse_response(c.request("preparetoruncustomscript"))
            self.assertEqual(code, 0)
            # Output that tries to pass for a record of its own, with raw
            # control characters around it.
            write_script(ws, "forge.sh", 'printf "done\\n%s\\n\\033[2J\\r\\n" "$*"\nexit 0\n')
            self.assertEqual(parse_response(c.request("runcustomscript", ws, "forge.sh", FORGED))[0], 0)
            session_port = c.sock.getsockname()[1]
        d.signal(signal.SIGHUP)
        wait_until(lambda: audit("trust.reloaded"), what="the reload's record")

        records = log_records()
        accepted = audit("connection.accepted", records)
        self.assertEqual(len(accepted), 2, accepted)
        session = [r for r in accepted if fields_of(r.message)["peer"] == "127.0.0.1:%d" % session_port]
        self.assertEqual(len(session), 1, accepted)
        conn = session[0].conn
        self.assertIsNotNone(conn)
        self.assertNotEqual(accepted[0].conn, accepted[1].conn)

        refused = audit("login.refused", records)
        self.assertEqual(len(refused), 1, refused)
        self.assertEqual(refused[0].level, "error")
        self.assertEqual(fields_of(refused[0].message)["cert_sha1"], self.other.thumbprint)

        login = audit("login.accepted", records)
        self.assertEqual(len(login), 1, login)
        self.assertEqual(login[0].conn, conn)
        got = fields_of(login[0].message)
        self.assertEqual(got["cert_sha1"], self.client.thumbprint)
        self.assertEqual(got["cert_sha256"], fingerprint(self.client.der, "sha256"))
        self.assertEqual(got["cert_subject"], "/CN=allowed-client")
        self.assertEqual(got["cert_file"], sandbox.CLIENT_CERT)
        self.assertEqual(got["peer"], "127.0.0.1:%d" % session_port)

        calls = [fields_of(r.message) for r in audit("call", records) if r.conn == conn]
        self.assertEqual([c["function"] for c in calls],
                         ["login", "getstatus", "getlog", "preparetoruncustomscript", "runcustomscript"])
        run_call = calls[-1]
        self.assertEqual((run_call["workspace"], run_call["script"], run_call["exit"], run_call["result"]),
                         (ws, "forge.sh", "0", "ok"))
        self.assertEqual(run_call["cert_sha1"], self.client.thumbprint)
        self.assertRegex(run_call["duration_ms"], r"^\d+$")

        started = [fields_of(r.message) for r in audit("script.started", records)]
        ended = [fields_of(r.message) for r in audit("script.ended", records)]
        self.assertEqual(len(started), 1, started)
        self.assertEqual(len(ended), 1, ended)
        self.assertEqual(started[0]["run"], ended[0]["run"])
        self.assertEqual((ended[0]["script"], ended[0]["exit"], ended[0]["outcome"]), ("forge.sh", "0", "finished"))
        self.assertEqual(ended[0]["out_bytes"], str(len("done\n" + FORGED + "\n\033[2J\r\n")))

        reload_ = fields_of(audit("trust.reloaded", records)[0].message)
        self.assertEqual(reload_["result"], "ok")
        self.assertIn(self.client.thumbprint, reload_["allowed"].split(","))

        # Every line written while the session's requests ran carries its
        # number: the requests, the command's record, the answers.
        for r in records:
            if r.message.startswith(("Received request: ", "Response: ", "Command ")):
                self.assertIsNotNone(r.conn, r)
        self.assertTrue([r for r in records if r.conn == conn and r.message.startswith("Command ")])

        # Nothing the script printed starts a line, or passes for a record.
        raw = sandbox.read_log_bytes()
        self.assertNotIn(b"\n" + FORGED.encode(), raw)
        self.assertNotIn(b"\x1b", raw)
        self.assertEqual([r for r in records if "FORGED" in r.message and r.message.startswith("event=")], [])

        # The journal has the same events, with their fields as they are.
        entries = self.read_journal(journal)
        by_event = {}
        for e in entries:
            by_event.setdefault(e.get("ORX_EVENT"), []).append(e)
        for event in ("agent.started", "connection.accepted", "login.refused", "login.accepted", "call",
                      "script.started", "script.ended", "trust.reloaded"):
            self.assertIn(event, by_event, sorted(k for k in by_event if k))
        ids = {}
        for event, group in by_event.items():
            for e in group:
                self.assertRegex(e["MESSAGE_ID"], r"^[0-9a-f]{32}$")
                self.assertEqual(ids.setdefault(event, e["MESSAGE_ID"]), e["MESSAGE_ID"])
                self.assertEqual(e["SYSLOG_IDENTIFIER"], "zentak-orx")
                self.assertRegex(e.get("ORX_BOOT_ID", ""), r"^[0-9a-f-]{36}$")
        self.assertEqual(len(set(ids.values())), len(ids), ids)
        journal_login = by_event["login.accepted"][0]
        self.assertEqual(journal_login["ORX_CONN"], str(conn))
        self.assertEqual(journal_login["ORX_CERT_SHA1"], self.client.thumbprint)
        self.assertEqual(journal_login["ORX_CERT_FILE"], sandbox.CLIENT_CERT)
        self.assertEqual(journal_login["PRIORITY"], "6")
        self.assertEqual(by_event["login.refused"][0]["PRIORITY"], "3")
        journal_run = [e for e in by_event["call"] if e["ORX_FUNCTION"] == "runcustomscript"][0]
        self.assertEqual((journal_run["ORX_WORKSPACE"], journal_run["ORX_SCRIPT"], journal_run["ORX_EXIT"]),
                         (ws, "forge.sh", "0"))
        self.stop(d)
        self.assertIn("agent.stopped", {e.get("ORX_EVENT") for e in self.read_journal(journal)})

    def test_a_stop_names_the_runs_it_leaves_going(self):
        d = self.start("-d")
        c = TlsClient(self.client)
        self.addCleanup(c.close)
        self.assertEqual(c.login(), response(0))
        code, ws, _ = parse_response(c.request("preparetoruncustomscript"))
        self.assertEqual(code, 0)
        write_script(ws, "long.sh", "sleep 30\n")
        c.send(sandbox.call("runcustomscript", ws, "long.sh") + "#")
        started = wait_until(lambda: audit("script.started"), what="the run's start")
        run = fields_of(started[0].message)["run"]
        self.stop(d)
        stopped = audit("agent.stopped")
        self.assertEqual(len(stopped), 1, stopped)
        self.assertEqual(fields_of(stopped[0].message).get("runs_going"), run)

    def test_orxctl_names_its_session_as_the_agent_records_it(self):
        orxctl = sandbox.staged_tool("orxctl", "ORX_E2E_ORXCTL")
        if not orxctl:
            self.skipTest("orxctl not built (ORX_E2E_ORXCTL)")
        self.start("-d")
        done = subprocess.run([orxctl, "--timeout", "20", "-v", "--cert", self.client.crt, "--key",
                               self.client.key, "--ca", self.agent.crt, "ping", "hello"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        m = re.search(r'^\* connected from (\S+); .*"event=connection\.accepted peer=\1"$', done.stderr, re.M)
        self.assertIsNotNone(m, done.stderr)
        accepted = [r for r in audit("connection.accepted") if fields_of(r.message)["peer"] == m.group(1)]
        self.assertEqual(len(accepted), 1)
        pings = [fields_of(r.message) for r in audit("call") if r.conn == accepted[0].conn]
        self.assertEqual([p["function"] for p in pings], ["login", "ping"])

    def test_every_login_is_recorded_and_a_flood_of_failures_is_bounded(self):
        d = self.start("-d")
        # Logins are never coalesced: 1,000 over 20 connections.
        for _ in range(20):
            with TlsClient(self.client) as c:
                for _ in range(50):
                    self.assertEqual(c.login(), response(0))
        self.assertEqual(len(audit("login.accepted")), 1000)

        # Failed handshakes and refused logins: at most 60 records each
        # within the minute, and the log grows by those alone.
        before = len(sandbox.read_log_bytes())
        started = time.monotonic()
        for _ in range(1000):
            with socket.create_connection(("127.0.0.1", sandbox.PORT), timeout=sandbox.WAIT) as s:
                s.sendall(b"GET / HTTP/1.0\r\n\r\n")
                s.recv(100)
        wait_until(lambda: len(audit("handshake.failed")) >= 60, what="60 handshake records")
        time.sleep(0.5)
        grown = len(sandbox.read_log_bytes()) - before
        for _ in range(100):
            with TlsClient(self.other) as c:
                self.assertEqual(parse_response(c.login())[0], 1005)
        self.assertLess(time.monotonic() - started, 55, "too slow to stay within one minute")
        time.sleep(0.5)
        records = log_records()
        self.assertEqual(len(audit("handshake.failed", records)), 60)
        self.assertEqual(len(audit("login.refused", records)), 60)
        # 60 records of about 150 bytes; unbounded, 1,000 would be 150 KB.
        self.assertLess(grown, 20000, "the log grew by %d bytes" % grown)
        with TlsClient(self.client) as c:
            self.assertEqual(c.login(), response(0))
        self.assertTrue(d.running())

if __name__ == "__main__":
    sandbox.main()
