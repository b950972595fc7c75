"""orxctl against the real daemon in the sandbox: the log streamed to a
file, agents recorded on first use and refused when they change, the
line on the likely cause of an agent exit code, and the end of a run fetched
after the client gave up on it. orxctl is staged into the
sandbox (run-sandboxed --stage); ORXCTL_BINARY names the build's copy."""

import os
import shlex
import shutil
import subprocess
import tempfile
import time

import sandbox
from sandbox import DATA_DIR, INSTALLER_LOG, SandboxTestCase, identity

ORXCTL = sandbox.staged_tool("orxctl", "ORXCTL_BINARY")
RUN_WAIT = 120


def write_installer_log(words):
    """Writes a log of several compression members (the agent compresses in
    bounded pieces) and returns its bytes."""
    lines = [b"installer: step %d %s, package %x\n" % (i, words, i * 7919) for i in range(400000)]
    content = b"".join(lines)
    with open(INSTALLER_LOG, "wb") as f:
        f.write(content)
    return content


class Orxctl(SandboxTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not ORXCTL:
            raise AssertionError("orxctl was not staged into the sandbox (run-sandboxed --stage "
                                 "ORXCTL) and ORXCTL_BINARY=%r does not name a program that "
                                 "runs here: build orxctl first"
                                 % os.environ.get("ORXCTL_BINARY", ""))

    def setUp(self):
        super().setUp()
        self.daemon = self.start("-d")
        # orxctl's settings live in the sandbox's /tmp, never in the host's home.
        self.home = tempfile.mkdtemp(prefix="orxctl-home-", dir="/tmp")
        self.known = os.path.join(self.home, ".config", "orxctl", "known_agents")

    def env(self):
        return {"PATH": "/usr/bin:/bin", "HOME": self.home,
                "ORXCTL_CONFIG": os.path.join(self.home, "none.conf")}

    def orxctl(self, *args, identity_args=True):
        argv = [ORXCTL, "--timeout", "30"]
        if identity_args:
            argv += ["--cert", self.client.crt, "--key", self.client.key]
        return subprocess.run(argv + list(args), env=self.env(), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=RUN_WAIT)

    def test_log_is_streamed_to_the_file_byte_for_byte(self):
        expected = write_installer_log(b"of the upgrade")
        out = os.path.join(self.home, "pallick.log")
        p = self.orxctl("--agent-thumbprint", self.agent.thumbprint, "log", "installer", "-o", out)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, b"")
        with open(out, "rb") as f:
            self.assertEqual(f.read(), expected)
        self.assertEqual(os.stat(out).st_mode & 0o777, 0o600)
        # The same over standard output.
        p = self.orxctl("--agent-thumbprint", self.agent.thumbprint, "log", "installer")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, expected)

    def test_log_over_http_is_decoded_from_its_chunks(self):
        self.stop(self.daemon)
        self.daemon = self.start("-h", "-d")
        expected = write_installer_log(b"over http")
        out = os.path.join(self.home, "pallick-http.log")
        p = self.orxctl("--http", "--port", str(sandbox.PORT), "log", "installer", "-o", out,
                        identity_args=False)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), expected)

    def test_agent_recorded_on_first_use_only_when_asked_then_a_change_refused(self):
        p = self.orxctl("status")
        self.assertEqual(p.returncode, 2)
        self.assertIn(b"--accept-new", p.stderr)
        self.assertFalse(os.path.exists(self.known))

        p = self.orxctl("--accept-new", "ping", "first")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, b"first")
        with open(self.known) as f:
            self.assertEqual(f.read(), "127.0.0.1 %s\n" % self.agent.thumbprint)

        p = self.orxctl("ping", "again")
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, b"again", b""))

        # The agent gets another identity: refused, with what to do.
        self.stop_all()
        other = identity("renewed-agent")
        shutil.copy(other.key, os.path.join(DATA_DIR, "orx.key"))
        shutil.copy(other.crt, os.path.join(DATA_DIR, "orx.crt"))
        self.daemon = self.start("-d")
        for extra in ([], ["--accept-new"]):
            p = self.orxctl(*extra, "ping", "third")
            self.assertEqual(p.returncode, 211, p.stderr)
            err = p.stderr.decode()
            self.assertIn("has the certificate thumbprint " + other.thumbprint, err)
            self.assertIn("%s (line 1) records %s" % (self.known, self.agent.thumbprint), err)
            self.assertIn("remove that line", err)
        # Nothing was sent after the handshake.
        self.assertFalse([m for m in sandbox.log_messages() if "third" in m])

    def workspace_with(self, pin, name, text):
        """A workspace made through orxctl, holding the script name."""
        p = self.orxctl(*pin, "prepare")
        self.assertEqual(p.returncode, 0, p.stderr)
        ws = p.stdout.decode().strip()
        with open(os.path.join(ws, name), "w") as f:
            f.write(text)
        return ws

    def test_agent_exit_codes_get_their_likely_cause(self):
        pin = ["--agent-thumbprint", self.agent.thumbprint]
        ws = self.workspace_with(pin, "noshebang.sh", "echo no interpreter line\n")
        cases = [
            (["run", ws, "missing.sh"], 201,
             "agent exit code -1: the script was not found in the workspace"),
            (["run", ws, "noshebang.sh"], 202,
             "agent exit code 1002: the command could not start"),
        ]
        for args, status, line in cases:
            with self.subTest(args=args):
                p = self.orxctl(*pin, *args)
                self.assertEqual(p.returncode, status, p.stderr)
                self.assertIn(("orxctl: " + line).encode(), p.stderr)
        # No client identity: the agent refuses the login.
        p = self.orxctl(*pin, "ping", "x", identity_args=False)
        self.assertEqual(p.returncode, 212)
        self.assertIn(b"login refused (exit code 1005)", p.stderr)

    def test_run_with_a_time_limit_fails_clearly_and_does_not_reboot(self):
        pin = ["--agent-thumbprint", self.agent.thumbprint]
        ws = self.workspace_with(pin, "slow.sh", "#!/bin/sh\necho started\nsleep 120\n")
        p = self.orxctl(*pin, "run", "--reboot", "--timeout", "1", ws, "slow.sh")
        self.assertEqual(p.returncode, 206, p.stderr)
        self.assertEqual(p.stdout, b"started\n")
        # Said once, by orxctl, with the agent's figure and where to raise it.
        self.assertIn(b"orxctl: agent exit code 1006: the script was stopped at its time limit "
                      b"after 1 s", p.stderr)
        self.assertIn(b"commands/customScriptTimeout in /usr/share/orx/conf.xml", p.stderr)
        self.assertEqual(p.stderr.count(b"time limit"), 1, p.stderr)
        self.assertNotIn(b"timed out", p.stderr)
        self.assertIn(b"does not reboot", p.stderr)
        self.assertNotIn("reboot.sh", sandbox.call_names())
        # A bad limit is refused before anything is sent.
        p = self.orxctl(*pin, "run", "--timeout", "1.5", ws, "slow.sh")
        self.assertEqual(p.returncode, 2)
        self.assertIn(b"whole seconds from 1 to 86400", p.stderr)

    def test_result_fetches_the_end_of_a_run_the_client_gave_up_on(self):
        pin = ["--agent-thumbprint", self.agent.thumbprint]
        ws = self.workspace_with(pin, "late.sh", "#!/bin/sh\necho begun\nsleep 5\necho ended\n"
                                                 "echo warned >&2\nexit 7\n")
        # The client stops waiting after 1 s; the script goes on.
        p = self.orxctl(*pin, "--timeout", "1", "run", ws, "late.sh")
        self.assertEqual(p.returncode, 210, p.stderr)
        err = p.stderr.decode()
        self.assertIn("orxctl: running late.sh in workspace %s\n" % ws, err)
        self.assertIn("The script goes on running on the agent host", err)
        # The command orxctl printed, as a shell reads it, fetches the end,
        # through a restart of the agent while it waits.
        printed = shlex.split(err.rsplit("with: ", 1)[1])
        self.assertEqual(printed[0], "orxctl")
        self.assertEqual(printed[-3:], ["result", "--wait", ws])
        waiter = subprocess.Popen([ORXCTL] + printed[1:], env=self.env(),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        try:
            time.sleep(1)
            self.stop(self.daemon)
            self.daemon = self.start("-d")
            out, err = waiter.communicate(timeout=RUN_WAIT)
        finally:
            if waiter.poll() is None:
                waiter.kill()
                waiter.wait()
        self.assertEqual(waiter.returncode, 7, err)
        self.assertEqual(out, b"begun\nended\n")
        self.assertIn(b"warned\n", err)
        self.assertIn(b"orxctl: agent exit code 7: the script exited with this status", err)


if __name__ == "__main__":
    sandbox.main()
