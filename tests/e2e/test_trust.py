"""The allowed management certificates beside orx_client.crt, their reload on
SIGHUP without a restart, the agent's identity reloaded for new connections
only, and the warning before a certificate ends."""

import os
import re
import shutil
import signal
import ssl
import threading

import sandbox
from sandbox import (CLIENT_CERT, DATA_DIR, WAIT, SandboxTestCase, TlsClient, identity,
                     log_messages, parse_response, response, wait_for_log)

DROP_IN = "/etc/zentak/orx_client.d"
REFUSED = response(1005)
RELOADED = re.compile(r"Reloaded: allowed client certificate thumbprints now .*")
RELOAD_FAILED = re.compile(r"Reload failed, nothing changed .*")


def drop_in(name, *idents, text=None):
    os.makedirs(DROP_IN, exist_ok=True)
    path = os.path.join(DROP_IN, name)
    with open(path, "w") as f:
        if text is not None:
            f.write(text)
        for ident in idents:
            with open(ident.crt) as c:
                f.write(c.read())
    return path


def can_log_in(ident):
    with TlsClient(ident) as c:
        return c.login() == response(0)


def count(pattern):
    return sum(1 for m in log_messages() if pattern.fullmatch(m))


class TrustCase(SandboxTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.second = identity("second-client")
        cls.third = identity("third-client")
        cls.next_agent = identity("next-agent")

    def reload(self, d, pattern=RELOADED):
        before = count(pattern)
        d.signal(signal.SIGHUP)
        sandbox.wait_until(lambda: count(pattern) > before, WAIT, "a log line %s" % pattern.pattern)
        return [m for m in log_messages() if pattern.fullmatch(m)][-1]


class StartLayouts(TrustCase):

    def test_drop_in_layouts(self):
        c, s, t = self.client, self.second, self.third
        # (case, prepare, allowed, refused)
        cases = [
            ("no directory", lambda: None, [c], [s, t]),
            ("empty directory", lambda: os.makedirs(DROP_IN), [c], [s]),
            ("one file", lambda: drop_in("a.crt", s), [c, s], [t]),
            ("two certificates in one file", lambda: drop_in("a.crt", s, t), [c, s, t], []),
            ("other names ignored",
             lambda: (drop_in("a.crt.bak", s), drop_in("README", t), drop_in("b.crt", t)), [c, t], [s]),
            ("same certificate twice", lambda: (drop_in("a.crt", c), drop_in("b.crt", s)), [c, s], [t]),
        ]
        for name, prepare, allowed, refused in cases:
            with self.subTest(case=name):
                self.fresh()
                prepare()
                self.start("-d")
                for ident in allowed:
                    self.assertTrue(can_log_in(ident), ident.name)
                    self.assertLogHas(re.compile(r"Allowed client certificate %s \(/CN=%s\) from .*"
                                                 % (ident.thumbprint, ident.name)), level="info")
                for ident in refused:
                    self.assertFalse(can_log_in(ident), ident.name)
                self.assertLogHas("Allowed client certificate %s (/CN=%s) from %s"
                                  % (c.thumbprint, c.name, CLIENT_CERT))

    def test_unusable_drop_in_fails_the_start(self):
        cases = [
            ("no certificate", lambda: drop_in("bad.crt", text="not a certificate\n"),
             "holds no PEM certificate"),
            ("a private key", lambda: shutil.copy(self.second.key, os.path.join(DROP_IN, "bad.crt")),
             "holds no PEM certificate"),
            ("unreadable", lambda: os.makedirs(os.path.join(DROP_IN, "bad.crt")), "Is a directory"),
        ]
        for name, prepare, reason in cases:
            with self.subTest(case=name):
                self.fresh()
                drop_in("a.crt", self.second)
                prepare()
                d = self.start("-d", ready=False)
                self.assertEqual(d.launcher_status, 5)
                self.assertEqual(
                    d.launcher_output.decode(),
                    "zentak-orx: Cannot use a client certificate file of /etc/zentak/orx_client.d "
                    "(mend or remove it, or start with -s): %s/bad.crt: %s\n" % (DROP_IN, reason))
                self.assertEqual(d.wait_exit(WAIT), 5)

    def test_no_check_reads_nothing(self):
        drop_in("bad.crt", text="not a certificate\n")
        os.unlink(CLIENT_CERT)
        d = self.start("-s", "-d")
        self.assertLogLacks(re.compile(r"Allowed client certificate .*"))
        self.reload(d, re.compile(r"SIGHUP: nothing to reload \(plain HTTP mode, or started with -s\)"))
        # still serving (with -s nobody logs in, but getstatus needs no login)
        with TlsClient(None) as c:
            self.assertEqual(parse_response(c.request("getstatus"))[0], 0)


class Reload(TrustCase):

    def test_add_and_remove_while_a_session_works(self):
        d = self.start("-d")
        # a getstatus of 5 s runs across both reloads
        script = os.path.join(DATA_DIR, "getstatus.sh")
        with open(script) as f:
            body = f.read()
        with open(script, "w") as f:
            f.write(body.replace("#!/bin/sh\n", "#!/bin/sh\nsleep 5\n", 1))
        session = TlsClient(self.client)
        self.assertEqual(session.login(), response(0))
        slow = TlsClient(self.client)
        slow.sock.settimeout(WAIT)
        result = {}
        worker = threading.Thread(target=lambda: result.update(answer=slow.request("getstatus")))
        worker.start()
        try:
            self.assertFalse(can_log_in(self.second))
            path = drop_in("second.crt", self.second)
            line = self.reload(d)
            self.assertEqual(line, "Reloaded: allowed client certificate thumbprints now %s, %s; "
                                   "agent certificate %s"
                             % (self.client.thumbprint, self.second.thumbprint, self.agent.thumbprint))
            self.assertTrue(can_log_in(self.second))
            self.assertEqual(session.request("ping", "a"), response(0, "a"))

            # the management side switches: the old certificate leaves
            shutil.copy(self.second.crt, CLIENT_CERT)
            os.unlink(path)
            self.reload(d)
            self.assertFalse(can_log_in(self.client))
            self.assertTrue(can_log_in(self.second))
            # logged in before: keeps its login
            self.assertEqual(session.request("ping", "b"), response(0, "b"))
            self.assertTrue(worker.is_alive(), "the getstatus ended before the reloads")
        finally:
            worker.join(WAIT)
            session.close()
            slow.close()
        self.assertEqual(parse_response(result["answer"])[0], 0)

    def test_broken_file_changes_nothing(self):
        d = self.start("-d")
        drop_in("a.crt", self.second)
        self.reload(d)
        cases = [
            ("drop-in without a certificate", lambda: drop_in("b.crt", self.third, text="garbage\n") and
             drop_in("c.crt", text="garbage\n"), "%s/c.crt: holds no PEM certificate" % DROP_IN),
            ("main file gone", lambda: os.unlink(CLIENT_CERT),
             "%s: No such file or directory" % CLIENT_CERT),
            ("agent key spoilt", lambda: self.touch(os.path.join(DATA_DIR, "orx.key"), "x\n"),
             re.compile(r".*/usr/share/orx/orx\.key.*")),
        ]
        for name, prepare, reason in cases:
            with self.subTest(case=name):
                for f in os.listdir(DROP_IN):
                    os.unlink(os.path.join(DROP_IN, f))
                drop_in("a.crt", self.second)
                self.install_client_cert(self.client)
                shutil.copy(self.agent.key, os.path.join(DATA_DIR, "orx.key"))
                prepare()
                line = self.reload(d, RELOAD_FAILED)
                prefix = "Reload failed, nothing changed (mend or remove the file, then reload again): "
                self.assertTrue(line.startswith(prefix), line)
                if isinstance(reason, str):
                    self.assertEqual(line[len(prefix):], reason)
                else:
                    self.assertRegex(line[len(prefix):], reason)
                self.assertLogHas(line, level="error")
                self.assertTrue(can_log_in(self.client))
                self.assertTrue(can_log_in(self.second))
                self.assertFalse(can_log_in(self.third))

    def test_agent_identity_for_new_connections_only(self):
        d = self.start("-d")
        before = TlsClient(self.client)
        self.assertEqual(before.login(), response(0))
        shutil.copy(self.next_agent.key, os.path.join(DATA_DIR, "orx.key"))
        shutil.copy(self.next_agent.crt, os.path.join(DATA_DIR, "orx.crt"))
        line = self.reload(d)
        self.assertTrue(line.endswith("agent certificate " + self.next_agent.thumbprint), line)
        with self.assertRaises(ssl.SSLCertVerificationError):
            TlsClient(self.client)
        with TlsClient(self.client, agent_crt=self.next_agent.crt) as after:
            self.assertEqual(after.login(), response(0))
        self.assertEqual(before.request("ping", "old"), response(0, "old"))
        before.close()

    def test_http_mode_has_nothing_to_reload(self):
        d = self.start("-h", "-d")
        self.reload(d, re.compile(r"SIGHUP: nothing to reload \(plain HTTP mode, or started with -s\)"))
        self.assertLogLacks(RELOADED)
        self.assertEqual(sandbox.http_call("ping", "up").text, response(0, "up"))


class Expiry(TrustCase):

    def test_warned_at_start_and_reload(self):
        soon = identity("ends-soon", days=5)
        drop_in("soon.crt", soon)
        d = self.start("-d")
        expected = re.compile(r"Certificate %s/soon\.crt \(/CN=ends-soon\) expires on \d{4}-\d\d-\d\d, "
                              r"in less than 30 days: replace it before then" % DROP_IN)
        self.assertLogHas(expected, level="error")
        self.assertLogLacks(re.compile(r"Certificate .*(/CN=allowed-client|/CN=agent).*"))
        self.reload(d)
        self.assertEqual(count(expected), 2)
        self.assertTrue(can_log_in(soon))


if __name__ == "__main__":
    sandbox.main()
