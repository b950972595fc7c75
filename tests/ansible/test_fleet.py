"""End to end with the real ansible-playbook: ten sandboxed hosts, each with
its own agent and sshd, driven in parallel by one playbook from a controller
namespace (run with run-fleet). Checks every host's result of every task and
the hosts' and controller's files afterwards."""

import hashlib
import json
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ.get("ORX_FLEET_STAGE", ""), "tests", "ansible"))
import fleet  # noqa: E402
import sandbox  # noqa: E402

HOSTS = 10
STOPPED = 9          # this host's agent is not running
FAILING = 3          # this host's script exits 3
REBOOTING = 2        # this host's script asks for a reboot
RESTART_ONLY = 4     # this host's script asks for a reboot, but only the agent restarts
PLAYBOOK_WAIT = 900


class FleetTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        stage = os.environ["ORX_FLEET_STAGE"]
        workdir = os.path.dirname(os.path.dirname(os.environ["ORX_E2E_DAEMON"]))
        cls.fleet = fleet.Fleet(HOSTS, os.environ["ORX_E2E_DAEMON"], workdir,
                                stopped=(STOPPED,)).start()
        try:
            cls.run_playbook(stage, workdir)
        except BaseException:
            cls.fleet.stop()
            raise

    @classmethod
    def run_playbook(cls, stage, workdir):
        f = cls.fleet
        h = {x.index: x for x in f.hosts}
        cls.fetch_dir = os.path.join(workdir, "fetched")
        cls.check_dir = os.path.join(workdir, "checked")
        record = os.path.join(workdir, "record.jsonl")
        inventory = f.inventory(
            os.path.join(workdir, "inventory.json"),
            extra_hosts={"wrongpin": {"ansible_host": h[1].address,
                                      "orx_agent_thumbprint": h[2].identity.thumbprint}},
            group_vars={"fetch_dir": cls.fetch_dir, "check_dir": cls.check_dir})
        with open(inventory) as fh:
            inv = json.load(fh)
        inv["fleet"]["hosts"][h[FAILING].name]["job_exit"] = 3
        with open(inventory, "w") as fh:
            json.dump(inv, fh)
        playbook = os.path.join(stage, "tests", "ansible", "fleet-playbook.yml")
        env = f.ansible_env(os.path.join(stage, "ansible"), record)
        run = subprocess.run(["ansible-playbook", "-f", str(HOSTS + 1), "-i", inventory,
                              "-e", "reboot_host=" + h[REBOOTING].name,
                              "-e", "restart_only_host=" + h[RESTART_ONLY].name, playbook],
                             env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=PLAYBOOK_WAIT)
        cls.output = run.stdout + run.stderr
        cls.returncode = run.returncode
        with open(record) as fh:
            cls.records = [json.loads(line) for line in fh]
        cls.results = {(r["task"], r["host"]): r for r in cls.records}

    @classmethod
    def tearDownClass(cls):
        cls.fleet.stop()

    # helpers ------------------------------------------------------------------

    def host(self, index):
        return self.fleet.hosts[index - 1]

    def active(self):
        """Hosts whose agent runs (the stopped one aside)."""
        return [x for x in self.fleet.hosts if x.index != STOPPED]

    def result(self, task, host, status="ok"):
        name = host if isinstance(host, str) else host.name
        r = self.results.get((task, name))
        self.assertIsNotNone(r, "no result of %r on %s\n%s" % (task, name, self.output[-1500:]))
        self.assertEqual(r["status"], status, "%r on %s: %r" % (task, name, r["result"]))
        return r["result"]

    def workspaces(self, host):
        return sorted(n for n in os.listdir(host.path("tmp")) if n.startswith("orxScript-"))

    # tests ----------------------------------------------------------------------

    def test_playbook_ran_to_the_end_with_the_expected_failures(self):
        # 4: some hosts were unreachable (and one failed); anything else is a crash or a bad play
        self.assertEqual(self.returncode, 4, self.output[-4000:])
        self.assertRegex(self.output, r"PLAY RECAP")

    def test_ping_and_status_on_every_reachable_host(self):
        for x in self.active():
            r = self.result("ping", x)
            self.assertEqual((r["ping"], r["exit_code"], r["changed"]), ("hello " + x.name, 0, False))
            r = self.result("status", x)
            self.assertEqual(r["lines"], ["state: running on %s" % x.name, "last: step 2"])
            self.assertEqual((r["exit_code"], r["err"], r["changed"]), (0, "", False))

    def test_stopped_agent_and_wrong_pin_make_the_host_unreachable_and_others_go_on(self):
        r = self.result("ping", self.host(STOPPED), "unreachable")
        self.assertIn("cannot connect", r["msg"])
        r = self.result("ping", "wrongpin", "unreachable")
        self.assertIn("not the pinned", r["msg"])
        self.assertIn(self.host(2).identity.thumbprint, r["msg"])
        for name in (self.host(STOPPED).name, "wrongpin"):
            later = [t for t, n in self.results if n == name and t != "ping"]
            self.assertEqual(later, [], "an unreachable host got more tasks")
        # the same address with the right pin worked throughout
        self.result("after the failure", self.host(1))

    def test_logs_are_fetched_per_host_and_changed_only_once(self):
        for x in self.active():
            path = os.path.join(self.fetch_dir, x.name, "pallick.log")
            expected = x.read("log", "pallick.log")
            with open(path, "rb") as fh:
                self.assertEqual(fh.read(), expected)
            first = self.result("installer log", x)
            self.assertEqual((first["changed"], first["size"], first["checksum"], first["dest"]),
                             (True, len(expected), hashlib.sha1(expected).hexdigest(), path))
            again = self.result("installer log again", x)
            self.assertEqual((again["changed"], again["checksum"]), (False, first["checksum"]))
            agent = self.result("agent log", x)
            with open(os.path.join(self.fetch_dir, "agent-%s.log" % x.name), "rb") as fh:
                text = fh.read()
            self.assertEqual(agent["size"], len(text))
            self.assertIn(b"ORX initialized properly", text)

    def test_workspace_run_and_script(self):
        for x in self.active():
            ws = self.result("workspace", x)
            self.assertRegex(ws["path"], r"^/tmp/orxScript-[A-Za-z0-9]{6}$")
            r = self.result("run", x)
            self.assertEqual((r["exit_code"], r["stdout"], r["changed"]),
                             (0, "ran by run: %s\n" % x.name, True))
            r = self.result("script", x)
            self.assertEqual(r["exit_code"], 0)
            self.assertRegex(r["stdout"], r"^job on %s in /tmp/orxScript-\w{6}\n$" % x.name)
            self.assertEqual(r["stderr_lines"], ["job stderr on %s" % x.name])
            self.assertIs(r["rebooted"], False)
            # only the spare workspace is left on the host: run and script
            # removed theirs, check mode made none; an agent that started
            # again since removed it too, as no run uses it
            spare = self.results[("spare workspace", x.name)]["result"]["path"]
            restarted = x.name in (self.host(REBOOTING).name, self.host(RESTART_ONLY).name)
            self.assertEqual(self.workspaces(x), [] if restarted else [os.path.basename(spare)])

    def test_check_mode_runs_only_what_changes_nothing(self):
        for x in self.active():
            self.assertEqual(self.result("check status", x)["lines"][0], "state: running on " + x.name)
            self.result("check ping", x)
            log = self.result("check log", x)
            self.assertTrue(log["changed"])
            self.assertFalse(os.path.exists(os.path.join(self.check_dir, x.name, "pallick.log")))
            self.assertEqual(self.result("check workspace", x)["path"], None)
            for task in ("check run", "check script"):
                r = self.result(task, x)
                self.assertTrue(r["changed"])
                self.assertIn("check mode: would", r["msg"])
            self.assertNotIn("reboots", os.listdir(x.path("log"))) if x.index != REBOOTING else None

    def test_script_with_reboot_waits_for_the_agent(self):
        x = self.host(REBOOTING)
        r = self.result("script with reboot", x)
        self.assertIs(r["rebooted"], True)
        self.assertNotEqual(r["boot_id_before"], r["boot_id_after"])
        self.assertEqual(r["boot_id_after"], x.read("boot_id").decode().strip())
        self.assertGreater(r["elapsed"], 0)
        self.assertEqual(r["exit_code"], 0)
        self.assertEqual(len(x.read("log", "reboots").splitlines()), 1)
        self.assertEqual(x.state()["boots"], 2)
        self.assertEqual(self.result("ping after the reboot", x)["ping"], "back")
        for other in self.active():
            if other is not x:
                self.assertEqual(other.state()["boots"], 1)
                self.assertEqual(other.read("log", "reboots"), b"")

    def test_agent_restart_without_reboot_fails_the_script(self):
        x = self.host(RESTART_ONLY)
        rec = self.results[("script with an agent restart only", x.name)]
        self.assertEqual(rec["status"], "ignored")
        r = rec["result"]
        self.assertIs(r["rebooted"], False)
        self.assertEqual(r["boot_id_before"], r["boot_id_after"])
        self.assertIn("did not reboot", r["msg"])
        self.assertEqual(len(x.read("log", "agent-restarts").splitlines()), 1)
        self.assertEqual(x.read("log", "reboots"), b"")
        self.assertEqual(self.result("ping after the agent restart", x)["ping"], "still here")

    def test_failing_script_fails_its_host_only(self):
        x = self.host(FAILING)
        r = self.result("failing script", x, "failed")
        self.assertEqual(r["exit_code"], 3)
        self.assertRegex(r["result"], r"^job on %s in " % x.name)
        self.assertEqual(r["err"], "job stderr on %s\n" % x.name)
        self.assertEqual(r["msg"], "runcustomscript failed with exit code 3: job stderr on %s"
                         % x.name)
        self.assertNotIn(("after the failure", x.name), self.results)
        for other in self.active():
            if other is not x:
                self.assertEqual(self.result("failing script", other)["exit_code"], 0)
                self.result("after the failure", other)

    def test_no_secret_in_the_output_or_results(self):
        with open(self.fleet.client.key) as fh:
            body = [l for l in fh.read().splitlines() if "-----" not in l]
        dumped = json.dumps(self.records)
        for line in body:
            self.assertNotIn(line, self.output)
            self.assertNotIn(line, dumped)


if __name__ == "__main__":
    sandbox.check_sandbox()
    unittest.main(verbosity=2)
