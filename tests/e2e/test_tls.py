"""Default mode: framed requests over TLS, login by client certificate,
authorization, framing, concurrency and the request bound."""

import glob
import os
import random
import re
import ssl
import threading
import time

import sandbox
from sandbox import (INSTALLER_LOG, MAX_REQUEST, ConnectionClosed, SandboxTestCase, TlsClient,
                     call, call_names, decode_log, log_messages, parse_response, read_calls,
                     response, wait_for_log, wait_until)

REFUSED = response(1005)


def write_script(directory, name, body):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    return path


class TlsCase(SandboxTestCase):

    def setUp(self):
        super().setUp()
        self.daemon = self.start("-d")

    def logged_in(self):
        c = TlsClient(self.client)
        self.assertEqual(c.login(), response(0))
        return c


class Login(TlsCase):

    def test_allowed_certificate(self):
        with TlsClient(self.client) as c:
            self.assertEqual(c.login(), response(0))
            self.assertLogHas("Client thumbprint verified", level="info")
            self.assertEqual(c.request("ping", "after login"), response(0, "after login"))
            # logging in again is harmless
            self.assertEqual(c.login(), response(0))
            self.assertEqual(c.request("ping", "again"), response(0, "again"))
        wait_for_log(re.compile(r"Closing client connection \d+"))

    def test_other_certificate_refused_connection_stays_open(self):
        with TlsClient(self.other) as c:
            self.assertEqual(c.login(), REFUSED)
            self.assertLogInOrder("Client thumbprint mismatch: got " + self.other.thumbprint,
                                  "Client authentication error")
            self.assertLogHas("Client thumbprint mismatch: got " + self.other.thumbprint,
                              level="error")
            # still open, still not logged in
            self.assertEqual(parse_response(c.request("getstatus"))[0], 0)
            self.assertEqual(c.request("ping", "x"), REFUSED)
            self.assertTrue(c.is_closed_by_peer())

    def test_no_client_certificate_refused(self):
        with TlsClient(None) as c:
            self.assertEqual(c.login(), REFUSED)
            self.assertLogHas("Client authentication error", level="error")
            self.assertEqual(c.request("ping", "x"), REFUSED)
            self.assertTrue(c.is_closed_by_peer())

    def test_login_is_per_connection(self):
        with self.logged_in() as first, TlsClient(self.client) as second:
            self.assertEqual(first.request("ping", "1"), response(0, "1"))
            self.assertEqual(second.request("ping", "2"), REFUSED)
            self.assertTrue(second.is_closed_by_peer())
            self.assertEqual(first.request("ping", "3"), response(0, "3"))


class Authorization(TlsCase):

    def test_allowed_before_login(self):
        with TlsClient(self.client) as c:
            code, _, _ = parse_response(c.request("getstatus"))
            self.assertEqual(code, 0)
            code, result, err = parse_response(c.request("getlog", "1"))
            self.assertEqual((code, err), (0, ""))
            with open(INSTALLER_LOG, "rb") as f:
                self.assertEqual(decode_log(result), f.read())
            self.assertEqual(c.request("getlog", "7"),
                             response(1004, err="Invalid log type specified."))
            # the connection is still open and usable
            self.assertEqual(c.login(), response(0))

    def test_refused_before_login_then_closed(self):
        cases = [
            ("ping", ["x"]),
            ("preparetoruncustomscript", []),
            ("setcustomscriptoption", ["/tmp/x", "reboot", "true"]),
            ("runcustomscript", ["/tmp/x", "s.sh"]),
            ("PING", ["x"]),
            ("GETSTATUS", []),
            ("getLog", ["0"]),
            ("Login", []),
            ("nosuchfunction", []),
        ]
        for name, args in cases:
            with self.subTest(name=name):
                with TlsClient(self.client) as c:
                    c.send(call(name, *args) + "#")
                    self.assertEqual(c.read_answer(), REFUSED)
                    self.assertEqual(c.pending(), b"")
                    self.assertTrue(c.is_closed_by_peer(), "connection left open after refusal")
        self.assertEqual(glob.glob("/tmp/orxScript-*"), [])
        msgs = log_messages()
        self.assertEqual(msgs.count("Ignoring request, not authorized"), len(cases))
        self.assertGreaterEqual(msgs.count("Closing client connection"), len(cases))

    def test_the_agents_own_log_needs_a_login_unless_the_configuration_allows_it(self):
        # It holds other sessions' script arguments and output excerpts.
        for arg in ("0", "00", " 0", "0x"):
            with self.subTest(arg=arg):
                with TlsClient(self.client) as c:
                    self.assertEqual(parse_response(c.request("getstatus"))[0], 0)
                    c.send(call("getlog", arg) + "#")
                    self.assertEqual(c.read_answer(), REFUSED)
                    self.assertTrue(c.is_closed_by_peer())
        self.assertLogHas("Ignoring request, not authorized: the agent's own log is served only after a "
                          "login (security/agentLogBeforeLogin)", level="error")
        with self.logged_in() as c:
            code, result, err = parse_response(c.request("getlog", "0"))
            self.assertEqual((code, err), (0, ""))
            self.assertIn(b"Client thumbprint verified", decode_log(result))

        for setting, open_before_login in (("true", True), ("no", False), ("maybe", False)):
            with self.subTest(setting=setting):
                self.stop(self.daemon)
                with open(os.path.join(sandbox.DATA_DIR, "conf.xml"), "w") as f:
                    f.write("<config><security><agentLogBeforeLogin>%s</agentLogBeforeLogin>"
                            "</security></config>\n" % setting)
                self.daemon = self.start("-d")
                with TlsClient(self.client) as c:
                    answer = c.request("getlog", "0")
                    if open_before_login:
                        self.assertEqual(parse_response(answer)[0], 0)
                    else:
                        self.assertEqual(answer, REFUSED)
        self.assertLogHas('Ignoring security/agentLogBeforeLogin = "maybe" in the configuration: give '
                          'true or false; using false', level="error")

    def test_everything_allowed_after_login(self):
        with self.logged_in() as c:
            self.assertEqual(c.request("ping", "a<b>&'\"c"), response(0, "a<b>&'\"c"))
            self.assertEqual(c.request("PING", "x"), response(0))
            self.assertLogHas("Unrecognized call PING : ignoring it", level="error")
            self.touch("/var/log/status.stdout", "busy\n")
            self.touch("/var/log/status.rc", "4")
            self.assertEqual(c.request("getstatus"), response(4, "busy\n"))

    def test_custom_script_cycle(self):
        with self.logged_in() as c:
            code, ws, _ = parse_response(c.request("preparetoruncustomscript"))
            self.assertEqual(code, 0)
            self.assertRegex(ws, r"/tmp/orxScript-[A-Za-z0-9]{6}")
            write_script(ws, "job.sh", 'echo "args: $*"\necho warn >&2\nexit 3\n')
            self.assertEqual(c.request("setcustomscriptoption", ws, "reboot", "true"), response(0))
            self.assertEqual(c.request("runcustomscript", ws, "job.sh", "x", "y"),
                             response(3, "args: x y\n", "warn\n"))
            self.assertFalse(os.path.exists(ws))
            self.assertEqual(read_calls()[-1], ("reboot.sh", []))
            # a refused run answers with the terminator only; the connection stays
            c.send(call("runcustomscript", ws, "job.sh") + "#")
            self.assertEqual(c.read_answer(), "")
            self.assertEqual(c.request("ping", "still"), response(0, "still"))

    def test_large_log_over_tls(self):
        rnd = random.Random(11)
        content = bytes(rnd.getrandbits(8) for _ in range(1_500_000))
        with open(INSTALLER_LOG, "wb") as f:
            f.write(content)
        with TlsClient(self.client) as c:
            code, result, err = parse_response(c.request("getlog", "1"))
            self.assertEqual((code, err), (0, ""))
            self.assertEqual(decode_log(result), content)


class Framing(TlsCase):

    def test_request_in_pieces(self):
        with self.logged_in() as c:
            for piece in ('<call function="ping">', "<arg>pie", "ces</arg></call>", "#"):
                c.send(piece)
                time.sleep(0.05)
            self.assertEqual(c.read_answer(), response(0, "pieces"))

    def test_bytes_after_terminator_discarded(self):
        with self.logged_in() as c:
            c.send(call("ping", "a") + "#trailing bytes without terminator")
            self.assertEqual(c.read_answer(), response(0, "a"))
            self.assertEqual(c.request("ping", "b"), response(0, "b"))

    def test_two_requests_in_one_write(self):
        with self.logged_in() as c:
            c.send(call("ping", "first") + "#" + call("ping", "second") + "#")
            self.assertEqual(c.read_answer(), response(0, "first"))
            self.assertEqual(c.request("ping", "third"), response(0, "third"))
            self.assertEqual(c.pending(), b"")
        self.assertFalse(any("second" in m and m.startswith("Received call")
                             for m in log_messages()))
        self.assertNotIn("Received request: " + call("ping", "second"), log_messages())

    def test_empty_answers(self):
        with self.logged_in() as c:
            for request in ("#", "not xml at all#", '<Call function="ping"/>#'):
                with self.subTest(request=request):
                    c.send(request)
                    self.assertEqual(c.read_answer(), "")
                    self.assertEqual(c.pending(), b"")
            self.assertEqual(c.request("ping", "ok"), response(0, "ok"))

    def test_request_bound(self):
        with self.logged_in() as c:
            chunk = b"A" * (1024 * 1024)
            closed = False
            try:
                for _ in range(17):
                    c.send(chunk)
            except (OSError, ssl.SSLError):
                closed = True
            if not closed:
                closed = c.is_closed_by_peer()
            self.assertTrue(closed, "connection not closed after 17 MiB without a terminator")
        wait_for_log(re.compile(r"Request from connection \d+ exceeds %d bytes without a "
                                r"terminator; closing\." % MAX_REQUEST))
        # the agent serves on
        with self.logged_in() as c:
            self.assertEqual(c.request("ping", "alive"), response(0, "alive"))


class Concurrency(TlsCase):

    def test_many_connections(self):
        count = 200
        barrier = threading.Barrier(count, timeout=90)
        errors = []
        lock = threading.Lock()

        def client(i):
            try:
                with TlsClient(self.client, timeout=60) as c:
                    barrier.wait()
                    got = (c.login(), c.request("ping", "conn-%d" % i))
                    if got != (response(0), response(0, "conn-%d" % i)):
                        raise AssertionError("connection %d got %r" % (i, got))
            except Exception as e:
                with lock:
                    errors.append("%d: %r" % (i, e))
                barrier.abort()

        threads = [threading.Thread(target=client, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        deadline = time.monotonic() + 120
        for t in threads:
            t.join(max(0.1, deadline - time.monotonic()))
        self.assertFalse(any(t.is_alive() for t in threads), "clients still running after 120 s")
        self.assertEqual(errors[:5], [])
        self.assertEqual(log_messages().count("Client thumbprint verified"), count)

    def test_slow_script_beside_fast_ping(self):
        with self.logged_in() as slow, self.logged_in() as fast:
            code, ws, _ = parse_response(slow.request("preparetoruncustomscript"))
            self.assertEqual(code, 0)
            write_script(ws, "slow.sh",
                         "touch /tmp/slow-started\n"
                         "i=0\n"
                         "while [ ! -e /tmp/slow-release ] && [ $i -lt 300 ]; do sleep 0.1; "
                         "i=$((i+1)); done\n"
                         "echo released\n")
            slow.send(call("runcustomscript", ws, "slow.sh") + "#")
            try:
                wait_until(lambda: os.path.exists("/tmp/slow-started"),
                           what="the slow script to start")
                self.assertEqual(fast.request("ping", "quick"), response(0, "quick"))
                self.assertEqual(parse_response(fast.request("getstatus"))[0], 0)
                # the slow answer cannot have come: the script waits for us
                self.assertFalse(slow.answer_waiting())
            finally:
                self.touch("/tmp/slow-release")
            slow.sock.settimeout(60)
            self.assertEqual(slow.read_answer(), response(0, "released\n"))


class WithoutVerification(SandboxTestCase):

    def test_login_refused_for_everyone(self):
        d = self.start("-d", "-s")
        self.assertLogHas("client certificate verification disabled")
        for ident in (self.client, self.other, None):
            with self.subTest(client=ident.name if ident else None):
                with TlsClient(ident) as c:
                    self.assertEqual(c.login(), REFUSED)
                    self.assertEqual(parse_response(c.request("getstatus"))[0], 0)
                    self.assertEqual(c.request("ping", "x"), REFUSED)
                    self.assertTrue(c.is_closed_by_peer())
        self.assertLogLacks("Client thumbprint verified")
        self.assertEqual(self.stop(d), 0)


if __name__ == "__main__":
    sandbox.main()
