"""orxctl --hosts against a sandboxed fleet (run with run-fleet --stage
ORXCTL): both inventory forms (the JSON one made by the real
ansible-inventory), answering, failing (wrong pin, stopped agent, an address
that swallows connections) and slow hosts, --json line by line, logs of
several hosts compared byte for byte, the failed hosts written by --failed
and asked again alone, and the refusal of changing commands."""

import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("ORX_FLEET_STAGE", ""), "tests", "ansible"))
import fleet  # noqa: E402
import sandbox  # noqa: E402

ORXCTL = sandbox.staged_tool("orxctl", "ORXCTL_BINARY")
HOSTS = 6
STOPPED = 5          # this host's agent is not running
WRONG_PIN = 6        # the inventory pins another host's thumbprint for it
SLOW = 4             # this host's status script takes SLOW_SECONDS
SLOW_SECONDS = 2
SWALLOW = fleet.SUBNET + ".250"   # no host there: connections go unanswered
RUN_WAIT = 120


class OrxctlFleet(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not ORXCTL:
            raise AssertionError("orxctl was not staged (run-fleet --stage ORXCTL)")
        workdir = os.path.dirname(os.path.dirname(os.environ["ORX_E2E_DAEMON"]))
        cls.workdir = workdir
        cls.fleet = fleet.Fleet(HOSTS, os.environ["ORX_E2E_DAEMON"], workdir,
                                stopped=(STOPPED,)).start()
        cls.h = {x.index: x for x in cls.fleet.hosts}
        path = cls.h[SLOW].path("orx", "getstatus.sh")
        with open(path) as f:
            body = f.read()
        with open(path, "w") as f:
            f.write(body.replace("\n", "\nsleep %d\n" % SLOW_SECONDS, 1))   # after the #! line
        cls.home = os.path.join(workdir, "orxctl-home")
        os.makedirs(cls.home)

    @classmethod
    def tearDownClass(cls):
        cls.fleet.stop()

    def orxctl(self, *args, stdin=None):
        env = {"PATH": "/usr/bin:/bin", "HOME": self.home,
               "ORXCTL_CONFIG": os.path.join(self.home, "none.conf")}
        c = self.fleet.client
        start = time.monotonic()
        p = subprocess.run([ORXCTL, "--cert", c.crt, "--key", c.key] + list(args), env=env,
                           input=stdin, capture_output=True, text=True, timeout=RUN_WAIT)
        return p, time.monotonic() - start

    def line_inventory(self, hosts, extra=""):
        path = os.path.join(self.workdir, "hosts-%d.txt" % time.monotonic_ns())
        with open(path, "w") as f:
            f.write("# the fleet, one agent a line\n\n")
            for x in hosts:
                pin = self.h[2 if x.index == WRONG_PIN else x.index].identity.thumbprint
                f.write("%s %s\n" % (x.address, pin))
            f.write(extra)
        return path

    def ansible_inventory(self):
        """The JSON of the real ansible-inventory over the fleet's inventory."""
        source = self.fleet.inventory(os.path.join(self.workdir, "inventory-src.json"))
        with open(source) as f:
            inv = json.load(f)
        inv["fleet"]["hosts"][self.h[WRONG_PIN].name]["orx_agent_thumbprint"] = \
            self.h[2].identity.thumbprint
        with open(source, "w") as f:
            json.dump(inv, f)
        env = self.fleet.ansible_env(os.path.join(os.environ["ORX_FLEET_STAGE"], "ansible"))
        p = subprocess.run(["ansible-inventory", "-i", source, "--list"], env=env,
                           capture_output=True, text=True, timeout=RUN_WAIT)
        self.assertEqual(p.returncode, 0, p.stderr)
        return p.stdout

    def test_line_inventory_mixed_hosts(self):
        inv = self.line_inventory(self.fleet.hosts, "%s %s\n" % (SWALLOW, self.h[1].identity.thumbprint))
        p, took = self.orxctl("--connect-timeout", "1", "--timeout", "10", "--hosts", inv, "status")
        self.assertEqual(p.returncode, 222, p.stdout + p.stderr)
        by = {}
        for line in p.stdout.splitlines():
            host, _, rest = line.partition(": ")
            by.setdefault(host, []).append(rest)
        for i in (1, 2, 3, SLOW):
            x = self.h[i]
            self.assertEqual(by[x.address], ["state: running on %s" % x.name, "last: step 2"])
        self.assertTrue(by[self.h[STOPPED].address][0].startswith("unreachable: "),
                        by[self.h[STOPPED].address])
        self.assertRegex(by[self.h[WRONG_PIN].address][0],
                         r"^failed: the agent at .* has the certificate thumbprint %s"
                         % self.h[WRONG_PIN].identity.thumbprint)
        self.assertEqual(len(by[SWALLOW]), 1)
        self.assertTrue(by[SWALLOW][0].startswith("unreachable: "), by[SWALLOW])
        self.assertIn("connecting took longer than 1 s", by[SWALLOW][0])
        self.assertIn("%d hosts: 4 answered, 1 failed, 2 unreachable" % (HOSTS + 1), p.stderr)
        # In parallel: the slow host and the swallowed address overlap.
        self.assertLess(took, SLOW_SECONDS + 1 + 5)
        # The slow host answers last among the answering ones.
        answered = [line.partition(": ")[0] for line in p.stdout.splitlines()
                    if line.endswith("last: step 2")]
        self.assertEqual(answered[-1], self.h[SLOW].address)

    def test_failed_hosts_are_asked_again_alone(self):
        swallow_pin = self.h[1].identity.thumbprint
        inv = self.line_inventory(self.fleet.hosts, "%s %s\n" % (SWALLOW, swallow_pin))
        failed = os.path.join(self.workdir, "failed.txt")
        p, _ = self.orxctl("--connect-timeout", "1", "--timeout", "10", "--hosts", inv,
                           "--failed", failed, "status")
        self.assertEqual(p.returncode, 222, p.stdout + p.stderr)
        # What to check about the hosts that did not take the connection:
        # said once for the run, not on each host's line.
        self.assertEqual(p.stderr.count("is zentak-orx running"), 1, p.stderr)
        self.assertNotIn("is zentak-orx running", p.stdout)
        self.assertIn("wrote 3 hosts to %s" % failed, p.stderr)
        with open(failed) as f:
            text = f.read()
        rows = [line.split("#")[0].split() for line in text.splitlines()
                if line.strip() and not line.startswith("#")]
        # Address and port asked on, and the pins the inventory gave.
        self.assertEqual(rows, [
            ["%s:902" % self.h[STOPPED].address, self.h[STOPPED].identity.thumbprint],
            ["%s:902" % self.h[WRONG_PIN].address, self.h[2].identity.thumbprint],
            ["%s:902" % SWALLOW, swallow_pin],
        ], text)

        # The README's command as typed: only those hosts, into a logs/ that
        # is not there yet.
        answering = (1, 2, 3, SLOW)
        asked_before = {i: self.h[i].read("log", "orx.log").count(b"getlog") for i in answering}
        logs = os.path.join(self.workdir, "failed-logs", "logs") + "/"
        p, _ = self.orxctl("--connect-timeout", "1", "--timeout", "10", "--hosts", failed,
                           "log", "installer", "-o", logs)
        self.assertEqual(p.returncode, 222, p.stdout + p.stderr)
        reached = {line.partition(": ")[0] for line in p.stdout.splitlines()}
        self.assertEqual(reached, {row[0] for row in rows}, p.stdout)
        self.assertIn("3 hosts: 0 answered, 1 failed, 2 unreachable", p.stderr)
        for i in answering:
            self.assertEqual(self.h[i].read("log", "orx.log").count(b"getlog"), asked_before[i],
                             "host %d was asked again" % i)
        self.assertTrue(os.path.isdir(logs))
        self.assertEqual(os.listdir(logs), [])

    def test_ansible_inventory_json_with_limit(self):
        text = self.ansible_inventory()
        path = os.path.join(self.workdir, "inventory-list.json")
        with open(path, "w") as f:
            f.write(text)
        p, _ = self.orxctl("--json", "--hosts", path, "ping", "hello")
        self.assertEqual(p.returncode, 222, p.stderr)
        rows = {}
        for line in p.stdout.splitlines():
            row = json.loads(line)
            rows[row["host"]] = row
        self.assertEqual(set(rows), {x.name for x in self.fleet.hosts})
        for i in (1, 2, 3, SLOW):
            r = rows[self.h[i].name]
            self.assertEqual((r["exitCode"], r["status"], r["result"]), (0, 0, "hello"), r)
            self.assertEqual(r["address"], self.h[i].address)
            self.assertGreater(r["elapsed"], 0)
        self.assertIsNone(rows[self.h[STOPPED].name]["exitCode"])
        self.assertEqual(rows[self.h[STOPPED].name]["status"], 210)
        self.assertEqual(rows[self.h[WRONG_PIN].name]["status"], 211)
        self.assertIn("thumbprint", rows[self.h[WRONG_PIN].name]["error"])

        # --limit, the inventory on standard input.
        limit = "%s,%s" % (self.h[1].name, self.h[3].name)
        p, _ = self.orxctl("--hosts", "-", "--limit", limit, "ping", "hi", stdin=text)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(sorted(p.stdout.splitlines()),
                         ["%s: hi" % self.h[1].name, "%s: hi" % self.h[3].name])
        p, _ = self.orxctl("--hosts", path, "--limit", "fleet", "login")
        self.assertEqual(p.returncode, 222, p.stderr)
        self.assertIn("%s: login accepted" % self.h[1].name, p.stdout.splitlines())
        # Ansible's exclusion: the group without the two hosts that fail.
        limit = "fleet:!%s:!%s" % (self.h[STOPPED].name, self.h[WRONG_PIN].name)
        p, _ = self.orxctl("--hosts", path, "--limit", limit, "ping", "hi")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(sorted(p.stdout.splitlines()),
                         sorted("%s: hi" % self.h[i].name for i in (1, 2, 3, SLOW)))

    def test_logs_of_several_hosts_byte_for_byte(self):
        out = os.path.join(self.workdir, "logs")
        os.makedirs(out)
        hosts = [self.h[i] for i in (1, 2, 3, STOPPED)]
        p, _ = self.orxctl("--hosts", self.line_inventory(hosts), "log", "installer", "-o", out)
        self.assertEqual(p.returncode, 221, p.stdout + p.stderr)
        for x in hosts[:3]:
            with open(os.path.join(out, x.address + ".log"), "rb") as f:
                self.assertEqual(f.read(), x.read("log", "pallick.log"))
        self.assertFalse(os.path.exists(os.path.join(out, self.h[STOPPED].address + ".log")))

    def test_changing_commands_are_refused(self):
        inv = self.line_inventory([self.h[1]])
        for cmd in (["prepare"], ["run", "/tmp/orxScript-x", "job.sh"], ["bench", "ping"]):
            p, _ = self.orxctl("--hosts", inv, *cmd)
            self.assertEqual(p.returncode, 2, p.stderr)
            self.assertIn("zentak.orx", p.stderr)
        # Nothing was asked of the agent: its log has no request of ours.
        self.assertNotIn(b"preparetoruncustomscript", self.h[1].read("log", "orx.log"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
