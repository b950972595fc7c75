"""tools/demo.sh as a newcomer runs it (against the already built tree, with
its own state directory): every function shows working, the helper commands
reach the running agent, a second start replaces the first demo, and stop
ends the agent and the namespaces. The host's own agent paths stay as they
were."""

import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pkgsupport as pk  # noqa: E402

DEMO = os.path.join(pk.SOURCE_DIR, "tools", "demo.sh")
DEMO_WAIT = 240
HOST_PATHS = ["/usr/share/orx", "/etc/zentak", "/var/log/orx.log", "/var/log/pallick.log",
              "/tmp/orx-init", "/run/zentak-orx.pid"]


def host_snapshot():
    """Existence and change time of the host paths the demo must not touch."""
    out = {}
    for path in HOST_PATHS:
        try:
            st = os.lstat(path)
            out[path] = (st.st_ino, st.st_mtime_ns, st.st_ctime_ns)
        except FileNotFoundError:
            out[path] = None
    return out


def nspid(pid):
    """The pid's number inside its innermost PID namespace, or None if gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            if f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                return None
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("NSpid:"):
                    return int(line.split()[-1])
    except (FileNotFoundError, ProcessLookupError):
        return None
    return None


def children(pid):
    p = pk.run(["ps", "-o", "pid=", "--ppid", str(pid)], check=False)
    return [int(x) for x in p.stdout.split()]


def after_command(output, command):
    """The lines the demo printed after it showed `$ orxctl $ORX_ID <command>`,
    up to the next shown command or heading, without blank lines and the
    demo's own remarks in parentheses."""
    lines = output.splitlines()
    marker = "$ orxctl $ORX_ID " + command
    for i, line in enumerate(lines):
        if line == marker:
            out = []
            for follow in lines[i + 1:]:
                if follow.startswith(("$ ", "== ")):
                    break
                if follow.strip() and not follow.startswith("   ("):
                    out.append(follow)
            return out
    raise AssertionError("the demo did not show %r:\n%s" % (marker, output))


class DemoTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.state = pk.scratch_dir("orx-demo-")
        # The user's home as the demo sees it: nothing may be written there.
        cls.home = pk.scratch_dir("orx-demo-home-")
        cls.env = {"ORX_BUILD_DIR": pk.BUILD_DIR, "ORX_DEMO_DIR": cls.state, "HOME": cls.home}
        cls.before = host_snapshot()

    @classmethod
    def tearDownClass(cls):
        # A failed test may leave the sandbox running: end it by its pid.
        try:
            with open(os.path.join(cls.state, "ns.pid")) as f:
                init = int(f.read())
            if nspid(init) == 1:
                os.kill(init, 9)
        except (OSError, ValueError):
            pass
        pk.remove_tree(cls.state)
        pk.remove_tree(cls.home)

    def demo(self, *args, input=None):
        return pk.run(["bash", DEMO] + list(args), env=self.env, timeout=DEMO_WAIT,
                      check=False, cwd=pk.SOURCE_DIR, input=input)

    def init_pid(self):
        with open(os.path.join(self.state, "ns.pid")) as f:
            return int(f.read())

    def agent_pid(self, init):
        """Host pid of the agent: the init's child with the pid (inside the
        sandbox) that the agent wrote to its pid file."""
        with open(os.path.join(self.state, "run", "zentak-orx.pid")) as f:
            inner = int(f.read())
        found = [c for c in children(init) if nspid(c) == inner]
        self.assertEqual(len(found), 1, "no child of the init is the agent")
        return found[0]

    def assert_shows_every_function(self, out):
        self.assertEqual(after_command(out, "login"),
                         ["login accepted: the agent accepts this client certificate"])
        self.assertEqual(after_command(out, "ping 'hello from the demo'"), ["hello from the demo"])
        status = after_command(out, "status")
        self.assertEqual(status[:2], ["state: running", "last lines of /var/log/pallick.log:"])
        self.assertIn("installer: configuring network", status[-1])
        agent_log = after_command(out, "log agent")
        self.assertRegex(agent_log[0], r"^\d{4}-\d\d-\d\dT[\d:.]+Z info \[\d+\] \w+: ")
        self.assertTrue(any(" ORX: " in l for l in agent_log), agent_log)
        self.assertIn("installer: started", after_command(out, "log installer")[0])
        ws = after_command(out, "prepare")
        self.assertEqual(len(ws), 1)
        self.assertRegex(ws[0], r"^/tmp/orxScript-\w{6}$")
        self.assertEqual(after_command(out, "set-option %s reboot true" % ws[0]), [])
        run = after_command(out, "run %s hello.sh first second" % ws[0])
        self.assertIn("hello from a custom script, running as root in %s" % ws[0], run)
        self.assertIn("my arguments: first second", run)
        self.assertIn("this line goes to standard error", run)
        reboots = out.split("$ cat /var/log/reboot-requests.log", 1)[1].splitlines()[1]
        self.assertRegex(reboots, r"^\d{4}-\d\d-\d\dT[\d:]+Z reboot requested$")
        self.assertRegex(out, r"ls: cannot access '%s'" % re.escape(ws[0]))
        # The agent's own record of the run, on the host side of the sandbox.
        with open(os.path.join(self.state, "log", "orx.log")) as f:
            log = f.read()
        for line in ("Reboot after = true", "Rebooting after custom script", "Marker file written"):
            with self.subTest(log_line=line):
                self.assertIn(line, log)

    def test_demo_start_use_restart_stop(self):
        first = self.demo("--no-deps")
        self.assertEqual(first.returncode, 0, first.stdout + first.stderr)
        self.assert_shows_every_function(first.stdout)
        self.assertIn("demo.sh stop", first.stdout)
        init = self.init_pid()
        self.assertEqual(nspid(init), 1)
        agent = self.agent_pid(init)

        with self.subTest(step="orxctl helper"):
            p = self.demo("orxctl", "ping", "still-there")
            self.assertEqual((p.returncode, p.stdout), (0, "still-there"), p.stderr)

        with self.subTest(step="the sandbox shell has its own home"):
            p = self.demo("shell", input='echo "home=$HOME"\norxctl $ORX_ID ping from-the-shell\n'
                                         'echo\nexit\n')
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            home = os.path.join(self.state, "home")
            self.assertIn("home=" + home, p.stdout.splitlines())
            self.assertIn("from-the-shell", p.stdout.splitlines())
            self.assertTrue(os.path.isfile(os.path.join(home, ".bash_history")))

        with self.subTest(step="second start replaces the first"):
            second = self.demo("--no-deps")
            self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
            self.assertIn("== stopping the earlier demo", second.stdout)
            self.assertIsNone(nspid(init))
            self.assertIsNone(nspid(agent))
            self.assert_shows_every_function(second.stdout)
            init = self.init_pid()
            agent = self.agent_pid(init)

        stop = self.demo("stop")
        self.assertEqual(stop.returncode, 0, stop.stdout + stop.stderr)
        self.assertIn("ORX exiting", stop.stdout)
        self.assertIn("the agent has stopped", stop.stdout)
        for pid in (init, agent):
            with self.subTest(gone=pid):
                self.assertIsNone(nspid(pid))
        self.assertFalse(os.path.exists(os.path.join(self.state, "ns.pid")))

        again = self.demo("stop")
        self.assertEqual((again.returncode, again.stdout.strip()), (0, "no demo is running"))
        helper = self.demo("orxctl", "ping", "x")
        self.assertNotEqual(helper.returncode, 0)
        self.assertIn("no demo is running", helper.stderr)

        self.assertEqual(host_snapshot(), self.before, "the demo changed a host path")
        self.assertEqual(os.listdir(self.home), [], "the demo wrote into the user's home")


if __name__ == "__main__":
    pk.require_root("the demo test")
    pk.require_tools("unshare", "nsenter", "ip", "openssl", "cmake")
    pk.require_built("apps/orx/zentak-orx", "apps/orxctl/orxctl")
    unittest.main(verbosity=2)
