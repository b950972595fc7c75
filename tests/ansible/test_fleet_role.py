"""End to end with the real ansible-playbook over ssh: five sandboxed hosts
that start bare (no agent; the package is installed only inside each host's
own directories), the role zentak.orx.agent deploying the built .deb, then the
runbook playbooks of docs/fleet.md as they stand there, with its one
group_vars file: the management identity rotated fleet-wide while every host
has a request in flight and a deploy after it that keeps the new identity, a
deploy refused on the controller because it would drop the controller's
certificate, a broken package that stops the rollout at its batch, the
agent identity rotated through two pins; then mistakes (a private key, a
file that is no certificate, a broken file pushed by hand and reloaded) and a
reboot of a host whose agent the role enabled, an upgrade that restarts
every agent, from the hosts' apt sources, and an agent restarted as the
package restarts it while zentak.orx.script runs a long install. Run with
run-fleet --package."""

import glob
import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import threading
import time
import unittest

STAGE = os.environ.get("ORX_FLEET_STAGE", "")
sys.path.insert(0, os.path.join(STAGE, "tests", "ansible"))
sys.path.insert(0, os.path.join(STAGE, "ansible"))
sys.path.insert(0, os.path.join(STAGE, "tests", "support"))
import fleet  # noqa: E402
from repack import repack_with_version  # noqa: E402
from runbook import playbooks_of  # noqa: E402
import sandbox  # noqa: E402
from ansible_collections.zentak.orx.plugins.module_utils import orx_client  # noqa: E402

HOSTS = 5
REBOOTING = 2
# Every host in one batch, where a test needs no batches: the default ones go
# host by host on a fleet this small.
ALL_AT_ONCE = {"orx_deploy_batch": HOSTS}
PLAYBOOK_WAIT = 900
# Not the default: the role must carry the value into conf.xml.
METRICS_PATH = "/var/lib/orx-metrics/zentak-orx.prom"
IN_FLIGHT_WAIT = 300
# A request in flight: runs until the test lets it go (bounded).
HOLD_SH = """#!/bin/sh
touch /tmp/held-$2
i=0
while [ ! -e /tmp/release ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i + 1)); done
echo "held on $2 until released"
"""


def thumbprint_of(path):
    with open(path) as f:
        return orx_client.thumbprint_of_der(ssl.PEM_cert_to_DER_cert(f.read()))


class FleetRoleTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.work = os.path.dirname(os.path.dirname(os.environ["ORX_E2E_DAEMON"]))
        debs = glob.glob(os.path.join(STAGE, "package", "*.deb"))
        if len(debs) != 1:
            raise AssertionError("expected one .deb in %s, found %r" % (STAGE, debs))
        cls.deb = debs[0]
        cls.fleet = fleet.Fleet(HOSTS, os.environ["ORX_E2E_DAEMON"], cls.work, bare=True).start()
        try:
            cls.run_all()
        except BaseException:
            cls.fleet.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.fleet.stop()

    # set-up: every playbook in turn -------------------------------------------

    @classmethod
    def run_all(cls):
        f = cls.fleet
        cls.old = sandbox.identity("mgmt-old")
        cls.new = sandbox.identity("mgmt-new")
        cls.known_agents = os.path.join(cls.work, "known_agents")
        cls.garbage = os.path.join(cls.work, "garbage.crt")
        with open(cls.garbage, "w") as fh:
            fh.write("-----BEGIN CERTIFICATE-----\nnot one\n-----END CERTIFICATE-----\n")
        with open(os.path.join(STAGE, "docs", "fleet.md")) as fh:
            cls.playbooks = playbooks_of(fh.read())
        for name, text in cls.playbooks.items():
            with open(os.path.join(cls.work, name), "w") as fh:
                fh.write(text)
        cls.runs = {}
        retired = {"orx_mgmt_old_cert": cls.old.crt, "orx_mgmt_old_key": cls.old.key}

        cls.inventory(cls.old)
        cls.play("deploy", "deploy.yml", ALL_AT_ONCE)
        if cls.runs["deploy"]["rc"] != 0:
            raise AssertionError("the deploy failed; nothing else can run:\n"
                                 + cls.runs["deploy"]["output"][-6000:])
        cls.deployed = {h.name: cls.host_file_thumbprint(h) for h in f.hosts}
        cls.known_after_deploy = cls.read_known()
        cls.client_crt_after_deploy = {}
        for h in f.hosts:
            with open(h.root("/etc/zentak/orx_client.crt"), "rb") as fh:
                cls.client_crt_after_deploy[h.name] = fh.read()
        cls.play("deploy again", "deploy.yml", ALL_AT_ONCE)

        # the runbook's order: group_vars name the new pair first, the
        # rotation gets only the retired one, and a deploy after it keeps it
        cls.inventory(cls.new, extra={"orx_mgmt_new_cert": cls.new.crt, "orx_mgmt_new_key": cls.new.key})
        held = cls.hold_requests()
        cls.play("rotate management", "rotate-management.yml", retired)
        cls.held_results = cls.release(held)
        cls.play("deploy after rotation", "deploy.yml", ALL_AT_ONCE)
        cls.logins_after_deploy = {name: cls.try_login(ident) for name, ident in
                                   (("old", cls.old), ("new", cls.new))}
        # the trap of a stale list: the old certificate as the only one while
        # the controller logs in with the new
        cls.inventory(cls.new, certs=[cls.old.crt])
        cls.play("deploy with the old list", "deploy.yml", ALL_AT_ONCE)
        cls.inventory(cls.new, extra={"orx_mgmt_new_cert": cls.new.crt, "orx_mgmt_new_key": cls.new.key})
        cls.broken_batch()

        cls.play("rotate agent identity", "rotate-agent-identity.yml")
        cls.known_after_rotation = cls.read_known()
        cls.play("mistakes", os.path.join(STAGE, "tests", "ansible", "fleet-role-playbook.yml"),
                {"garbage_cert": cls.garbage,
                 "reboot_host": f.hosts[REBOOTING - 1].name})
        version = subprocess.run(["dpkg-deb", "-f", cls.deb, "Version"], check=True,
                                 capture_output=True, text=True).stdout.strip()
        major, minor, patch = version.split(".")
        cls.upgrade_version = "%s.%s.%d" % (major, minor, int(patch) + 1)
        repo = os.path.join(cls.work, "repo")
        repack_with_version(cls.deb, cls.upgrade_version, repo)
        shutil.rmtree(os.path.join(repo, "tree"))
        with open(os.path.join(repo, "Packages"), "w") as fh:
            subprocess.run(["dpkg-scanpackages", "--multiversion", "."], cwd=repo, check=True,
                           stdout=fh, stderr=subprocess.DEVNULL, timeout=120)
        cls.play("upgrade", os.path.join(STAGE, "tests", "ansible", "fleet-role-upgrade.yml"),
                 {"upgrade_repo": repo})
        cls.restart_during_install(f.hosts[0])

    @classmethod
    def restart_during_install(cls, h):
        """fleet-role-restart.yml runs a 20-s install on h; once it has
        started, the agent is restarted with the package's own command (its
        postinst's try-restart) over the host's ssh connection."""
        done = {}

        def restart():
            try:
                sandbox.wait_until(lambda: os.path.exists(h.path("tmp", "long-install-started")),
                                   IN_FLIGHT_WAIT, "the long install on " + h.name)
                r = subprocess.run(["ansible", "-i", cls.inventory_path, h.name, "-m",
                                    "ansible.builtin.command", "-a",
                                    "systemctl try-restart zentak-orx.service"],
                                   env=cls.fleet.ansible_env(os.path.join(STAGE, "ansible")),
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                   timeout=IN_FLIGHT_WAIT)
                done.update(rc=r.returncode, output=r.stdout + r.stderr,
                            step=h.read("tmp", "long-install-step").decode().strip())
            except Exception as e:   # reported by the test, not lost in the thread
                done["error"] = repr(e)

        t = threading.Thread(target=restart, daemon=True)
        t.start()
        cls.play("restart mid-install", os.path.join(STAGE, "tests", "ansible",
                                                     "fleet-role-restart.yml"),
                 {"install_host": h.name})
        t.join(IN_FLIGHT_WAIT)
        cls.mid_install_restart = done

    @classmethod
    def broken_batch(cls):
        """deploy.yml in batches of two, the first host of the first batch
        getting a file that is no package: the rollout stops there."""
        cls.broken_deb = os.path.join(cls.work, "zentak-orx_0.0.0-broken_amd64.deb")
        with open(cls.broken_deb, "wb") as fh:
            fh.write(b"not a package\n")
        first = cls.fleet.hosts[0].name
        cls.play("broken batch", "deploy.yml", {
            "orx_deploy_batch": 2,
            "orx_agent_package_deb": "{{ %r if inventory_hostname == %r else %r }}"
                                     % (cls.broken_deb, first, cls.deb)})

    @classmethod
    def inventory(cls, client, certs=None, extra=None):
        """The inventory as docs/fleet.md has it: the hosts, and the one
        group_vars file that names the management identity."""
        directory = os.path.join(cls.work, "inventory")
        os.makedirs(os.path.join(directory, "group_vars"), exist_ok=True)
        group = {"orx_agent_package_deb": cls.deb, "orx_agent_opts": "-d",
                 "orx_known_agents": cls.known_agents,
                 "orx_agent_metrics_path": METRICS_PATH, "orx_agent_watchdog_sec": 0}
        group.update(extra or {})
        cls.fleet.inventory(os.path.join(directory, "hosts.json"), group_vars=group)
        with open(os.path.join(directory, "group_vars", "fleet.yml"), "w") as fh:
            fh.write("orx_client_cert: %s\norx_client_key: %s\norx_agent_management_certs: %s\n"
                     % (client.crt, client.key,
                        json.dumps(certs) if certs else '["{{ orx_client_cert }}"]'))
        cls.inventory_path = directory

    @classmethod
    def try_login(cls, ident):
        """Each host's answer to a login with ident: 'ok' or the refusal."""
        found = {}
        for h in cls.fleet.hosts:
            client = orx_client.Client(orx_client.Settings(
                host=h.address, client_cert=ident.crt, client_key=ident.key,
                agent_thumbprint=[cls.deployed[h.name]], timeout=30))
            try:
                client.login()
                found[h.name] = "ok"
            except orx_client.OrxLoginRefused as e:
                found[h.name] = str(e)
            finally:
                client.close()
        return found

    @classmethod
    def play(cls, name, playbook, extra_vars=None):
        record = os.path.join(cls.work, "record-%s.jsonl" % name.replace(" ", "-"))
        env = cls.fleet.ansible_env(os.path.join(STAGE, "ansible"), record)
        env["ANSIBLE_PIPELINING"] = "True"     # as operators run the role: half the ssh round trips
        cmd = ["ansible-playbook", "-f", str(HOSTS), "-i", cls.inventory_path]
        if extra_vars:
            cmd += ["-e", json.dumps(extra_vars)]
        cmd.append(os.path.join(cls.work, playbook))
        started = time.monotonic()
        r = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=PLAYBOOK_WAIT)
        sys.stderr.write("%s: status %d after %.1f s\n" % (name, r.returncode, time.monotonic() - started))
        if os.environ.get("ORX_FLEET_VERBOSE"):
            sys.stderr.write(r.stdout + r.stderr)
        records = []
        if os.path.exists(record):
            with open(record) as fh:
                records = [json.loads(line) for line in fh]
        # each agent's log as this run left it
        logs = {h.name: h.read("log", "orx.log").decode(errors="replace") for h in cls.fleet.hosts}
        cls.runs[name] = {"rc": r.returncode, "output": r.stdout + r.stderr, "records": records,
                          "logs": logs}

    @classmethod
    def host_file_thumbprint(cls, h):
        return thumbprint_of(h.root("/usr/share/orx/orx.crt"))

    @classmethod
    def read_known(cls):
        with open(cls.known_agents) as fh:
            return {line.split()[0]: line.split()[1:] for line in fh if line.strip()}

    @classmethod
    def hold_requests(cls):
        """On every host a session logged in with the old management
        identity, running a script that waits for the test: in flight
        across the whole rotation."""
        held = []
        for h in cls.fleet.hosts:
            client = orx_client.Client(orx_client.Settings(
                host=h.address, client_cert=cls.old.crt, client_key=cls.old.key,
                agent_thumbprint=[cls.deployed[h.name]], timeout=30))
            ws = client.prepare_workspace()
            if ws.exit_code != 0:
                raise AssertionError("no workspace on %s: %r" % (h.name, ws.err))
            script = h.path("tmp", os.path.basename(ws.result.strip()), "hold.sh")
            with open(script, "w") as fh:
                fh.write(HOLD_SH)
            os.chmod(script, 0o755)
            out = {}
            t = threading.Thread(target=lambda c=client, w=ws.result.strip(), o=out, n=h.name: o.update(
                r=c.run_script(w, "hold.sh", ["0", n], timeout=IN_FLIGHT_WAIT)), daemon=True)
            t.start()
            held.append((h, client, t, out))
        for h, _, _, _ in held:
            sandbox.wait_until(lambda: os.path.exists(h.path("tmp", "held-" + h.name)), 60,
                               "the held script on " + h.name)
        return held

    @classmethod
    def release(cls, held):
        for h, _, _, _ in held:
            open(h.path("tmp", "release"), "w").close()
        results = {}
        for h, client, t, out in held:
            t.join(IN_FLIGHT_WAIT)
            client.close()
            results[h.name] = out.get("r")
        return results

    # helpers ------------------------------------------------------------------

    def records(self, run, task, status=None, play=None):
        """Every host's record of a task (matched by the end of its name,
        so a role's tasks match without their role prefix), in the play
        whose name starts with play if given."""
        found = {r["host"]: r for r in self.runs[run]["records"]
                 if r["task"].endswith(task) and (play is None or r["play"].startswith(play))}
        self.assertEqual(sorted(found), sorted(h.name for h in self.fleet.hosts),
                         "%s: %r\n%s" % (run, task, self.runs[run]["output"][-3000:]))
        if status:
            for r in found.values():
                self.assertEqual(r["status"], status, "%s: %r on %s: %r"
                                 % (run, task, r["host"], r["result"]))
        return found

    def assert_no_failed_task(self, run):
        self.assertEqual(self.runs[run]["rc"], 0, self.runs[run]["output"][-4000:])
        bad = [(r["task"], r["host"], r["result"].get("msg")) for r in self.runs[run]["records"]
               if r["status"] in ("failed", "unreachable", "ignored")]
        self.assertEqual(bad, [])

    def agent_log(self, h, run):
        """The agent's log as the run left it."""
        return self.runs[run]["logs"][h.name]

    # tests ----------------------------------------------------------------------

    def test_role_deploys_the_package_on_bare_hosts(self):
        self.assert_no_failed_task("deploy")
        self.records("deploy", "Install the package from the copied .deb", "ok")
        for h in self.fleet.hosts:
            with open(h.root("/var/lib/dpkg/status")) as fh:
                self.assertRegex(fh.read(), r"Package: zentak-orx\nStatus: install ok installed\n")
            with open(self.old.crt, "rb") as fh:
                self.assertEqual(self.client_crt_after_deploy[h.name], fh.read())
            with open(h.root("/etc/default/zentak-orx")) as fh:
                self.assertIn('\nORX_OPTS="-d"\n', fh.read())
            # the role's block, before the end of the package's conf.xml
            with open(h.root("/usr/share/orx/conf.xml")) as fh:
                conf = fh.read()
            self.assertIn("  <metrics>\n    <path>%s</path>\n  </metrics>\n" % METRICS_PATH, conf)
            self.assertIn("<port>902</port>", conf)
            self.assertTrue(conf.rstrip().endswith(
                "</metrics>\n  <!-- END zentak.orx.agent: metrics -->\n</config>"), conf[-300:])
            with open(h.root("/etc/systemd/system/zentak-orx.service.d/watchdog.conf")) as fh:
                self.assertRegex(fh.read(), r"\[Service\]\nWatchdogSec=0\n$")
            self.assertTrue(os.path.islink(h.root(fleet.ENABLED_UNIT)))
            self.assertIn("ORX initialized properly", self.agent_log(h, "deploy"))
            # the agent's own identity, pinned in the fact and the known-agents file
            tp = self.deployed[h.name]
            self.assertEqual(self.known_after_deploy[h.address], [tp])
            fact = self.records("deploy", "Keep them as the host's pins")[h.name]["result"]
            self.assertEqual(fact["ansible_facts"]["orx_agent_thumbprint"], [tp])
            r = self.records("deploy", "Ping through the agent", "ok")[h.name]["result"]
            self.assertEqual(r["ping"], h.name)
        # only inside the hosts
        with open("/var/lib/dpkg/status") as fh:
            self.assertNotIn("Package: zentak-orx\n", fh.read())
        self.assertFalse(os.path.exists("/usr/sbin/zentak-orx-keys"))

    def test_second_deploy_changes_nothing(self):
        self.assert_no_failed_task("deploy again")
        changed = [(r["task"], r["host"]) for r in self.runs["deploy again"]["records"]
                   if r["result"].get("changed")]
        self.assertEqual(changed, [])
        for h in self.fleet.hosts:
            log = self.agent_log(h, "deploy again")
            self.assertEqual(log.count("ORX initialized properly"), 1, h.name)
            self.assertNotIn("SIGHUP", log)

    def test_management_identity_rotated_with_requests_in_flight(self):
        self.assert_no_failed_task("rotate management")
        self.records("rotate management", "The new identity logs in", "ok", play="Allow the new")
        self.records("rotate management", "The new identity logs in", "ok", play="Allow only")
        self.records("rotate management", "The old identity still logs in", "ok")
        refused = self.records("rotate management", "The old identity is refused", "ok")
        # a rotation leaves the package alone
        self.records("rotate management", "Copy the package to the host", "skipped")
        self.records("rotate management", "Install the package from the copied .deb", "skipped")
        for h in self.fleet.hosts:
            msg = refused[h.name]["result"]["msg"]
            self.assertIn("login refused", msg)
            # the hint names the retired certificate and points at the current pair
            self.assertIn("certificate %s (thumbprint %s)" % (self.old.crt, self.old.thumbprint), msg)
            self.assertIn("this is the retired one: set orx_client_cert and orx_client_key to the "
                          "current pair", msg)
            # the session that logged in with the old identity kept its request
            r = self.held_results[h.name]
            self.assertIsNotNone(r, h.name)
            self.assertEqual((r.exit_code, r.result), (0, "held on %s until released\n" % h.name))
            log = self.agent_log(h, "rotate management")
            self.assertEqual(log.count("SIGHUP: reloading"), 2, h.name)
            reloads = re.findall(r"Reloaded: allowed client certificate thumbprints now ([^;]*);", log)
            self.assertEqual([r.upper() for r in reloads],
                             [self.old.thumbprint + ", " + self.new.thumbprint, self.new.thumbprint],
                             h.name)
            self.assertEqual(log.count("ORX initialized properly"), 1, "no restart on " + h.name)
            with open(h.root("/etc/zentak/orx_client.crt"), "rb") as a, open(self.new.crt, "rb") as b:
                self.assertEqual(a.read(), b.read())
        # the drop-in of the add step, and nothing else, came and went
        added = self.records("rotate management", "Install the further management certificates", "ok",
                             play="Allow the new")
        self.assertTrue(all(r["result"]["changed"] for r in added.values()))

    def test_a_deploy_after_the_rotation_keeps_the_new_identity(self):
        run = "deploy after rotation"
        self.assert_no_failed_task(run)
        changed = [(r["task"], r["host"]) for r in self.runs[run]["records"]
                   if r["result"].get("changed")]
        self.assertEqual(changed, [])
        self.records(run, "Ping through the agent", "ok")
        for h in self.fleet.hosts:
            self.assertEqual(self.agent_log(h, run).count("SIGHUP: reloading"),
                             self.agent_log(h, "rotate management").count("SIGHUP: reloading"), h.name)
            with open(h.root("/etc/zentak/orx_client.crt"), "rb") as a, open(self.new.crt, "rb") as b:
                self.assertEqual(a.read(), b.read())
            self.assertEqual(os.listdir(h.root("/etc/zentak/orx_client.d")), [])
        self.assertEqual(self.logins_after_deploy["new"], {h.name: "ok" for h in self.fleet.hosts})
        for h in self.fleet.hosts:
            self.assertIn("login refused", self.logins_after_deploy["old"][h.name])

    def test_a_deploy_that_drops_the_controllers_certificate_is_refused_on_the_controller(self):
        run = "deploy with the old list"
        self.assertEqual(self.runs[run]["rc"], 2, self.runs[run]["output"][-3000:])
        check = self.records(run, "Check that the controller's own management certificate stays allowed",
                             "failed")
        for h in self.fleet.hosts:
            msg = check[h.name]["result"]["msg"]
            self.assertIn("refused before touching the host", msg)
            self.assertIn("allow only %s (thumbprints %s)" % (self.old.crt, self.old.thumbprint), msg)
            self.assertIn("orx_client_cert %s (thumbprint %s)" % (self.new.crt, self.new.thumbprint), msg)
            # nothing reached the hosts: the agents allow what they did
            self.assertEqual(self.agent_log(h, run).count("SIGHUP: reloading"),
                             self.agent_log(h, "deploy after rotation").count("SIGHUP: reloading"))
        reached = sorted({r["task"].split(" : ", 1)[-1] for r in self.runs[run]["records"]})
        self.assertTrue(all(t.startswith(("Validating arguments", "Check ", "Refuse ")) for t in reached),
                        reached)

    def test_a_failed_host_stops_the_rollout_at_its_batch(self):
        run = "broken batch"
        out = self.runs[run]["output"]
        self.assertEqual(self.runs[run]["rc"], 2, out[-3000:])
        first, second = self.fleet.hosts[0], self.fleet.hosts[1]
        failed = [(r["host"], r["task"].split(" : ", 1)[-1]) for r in self.runs[run]["records"]
                  if r["status"] == "failed"]
        self.assertEqual(failed, [(first.name, "Install the package from the copied .deb")], out[-3000:])
        reached = {r["host"] for r in self.runs[run]["records"]}
        self.assertEqual(reached, {first.name, second.name})
        copied = "/var/cache/zentak-orx/" + os.path.basename(self.broken_deb)
        self.assertTrue(os.path.exists(first.root(copied)))
        for h in self.fleet.hosts[2:]:
            self.assertFalse(os.path.exists(h.root(copied)), h.name)
            self.assertNotIn(h.name, out.split("PLAY RECAP", 1)[-1])
        # the broken file replaced nothing: every agent still serves as it did
        for h in self.fleet.hosts:
            self.assertEqual(self.agent_log(h, run).count("ORX initialized properly"),
                             self.agent_log(h, "deploy after rotation").count("ORX initialized properly"),
                             h.name)
            with open(h.root("/var/lib/dpkg/status")) as fh:
                self.assertRegex(fh.read(), r"Package: zentak-orx\nStatus: install ok installed\n")

    def test_agent_identity_rotated_through_two_pins(self):
        self.assert_no_failed_task("rotate agent identity")
        pins = self.records("rotate agent identity", "Keep them as the host's pins")
        for h in self.fleet.hosts:
            old, new = self.deployed[h.name], self.host_file_thumbprint(h)
            self.assertNotEqual(old, new)
            self.assertFalse(os.path.exists(h.root("/usr/share/orx/orx-next.crt")))
            self.assertEqual(self.known_after_rotation[h.address], [new])
            self.assertEqual(pins[h.name]["result"]["ansible_facts"]["orx_agent_thumbprint"], [new])
            self.assertRegex(self.agent_log(h, "rotate agent identity"),
                             r"(?i)Reloaded: .*; agent certificate %s" % re.escape(new))
        staged = [r for r in self.runs["rotate agent identity"]["records"]
                  if r["task"].endswith("Keep them as the host's pins") and r["play"].startswith("Stage")]
        self.assertEqual(len(staged), HOSTS)
        for r in staged:
            self.assertEqual(len(r["result"]["ansible_facts"]["orx_agent_thumbprint"]), 2)

    def test_mistaken_certificates_are_refused_and_the_agents_keep_serving(self):
        run = "mistakes"
        self.assertEqual(self.runs[run]["rc"], 0, self.runs[run]["output"][-4000:])
        key = self.records(run, "Refuse a private key among the management certificates", "failed",
                           play="a private key")
        garbage = self.records(run, "Install the further management certificates", "failed",
                               play="a file that is no certificate")
        reload = self.records(run, "reload with the broken file", "ignored")
        self.records(run, "ping after the refused reload", "ok")
        self.records(run, "ping after the repair", "ok")
        for h in self.fleet.hosts:
            self.assertIn("holds a private key", json.dumps(key[h.name]["result"]))
            self.assertIn("failed to validate", json.dumps(garbage[h.name]["result"]))
            msg = reload[h.name]["result"]["msg"]
            self.assertIn("refused the reload", msg)
            self.assertIn("/etc/zentak/orx_client.d/oops.crt", msg)
            log = self.agent_log(h, run)
            self.assertRegex(log, r"Reload failed, nothing changed .*oops\.crt")
            # the repair removed the file nobody listed
            self.assertEqual(os.listdir(h.root("/etc/zentak/orx_client.d")), [])
            self.assertEqual(log.count("ORX initialized properly"),
                             2 if h.index == REBOOTING else 1, h.name)

    def test_an_upgrade_through_the_role_restarts_the_agent(self):
        run = "upgrade"
        self.assert_no_failed_task(run)
        installed = self.records(run, "Install the package from the host's apt sources", "ok")
        self.records(run, "ping after the upgrade", "ok")
        for h in self.fleet.hosts:
            self.assertTrue(installed[h.name]["result"]["changed"])
            with open(h.root("/var/lib/dpkg/status")) as fh:
                status = fh.read()
            self.assertRegex(status, r"Package: zentak-orx\nStatus: install ok installed\n(.+\n)*"
                                     r"Version: %s\n" % re.escape(self.upgrade_version))
            before = self.agent_log(h, "mistakes").count("ORX initialized properly")
            self.assertGreater(self.agent_log(h, run).count("ORX initialized properly"), before, h.name)

    def test_reboot_of_a_host_the_role_enabled(self):
        h = self.fleet.hosts[REBOOTING - 1]
        r = [x for x in self.runs["mistakes"]["records"]
             if x["task"] == "script with reboot" and x["host"] == h.name]
        self.assertEqual(len(r), 1, self.runs["mistakes"]["output"][-3000:])
        self.assertEqual(r[0]["status"], "ok", r[0]["result"])
        self.assertIs(r[0]["result"]["rebooted"], True)
        self.assertNotEqual(r[0]["result"]["boot_id_before"], r[0]["result"]["boot_id_after"])
        self.assertEqual(h.state()["boots"], 2)

    def test_an_install_outlives_the_agents_restart(self):
        run = "restart mid-install"
        h = self.fleet.hosts[0]
        restart = self.mid_install_restart
        self.assertEqual(restart.get("rc"), 0, restart)
        # restarted while the install ran: it had not reached its last step
        self.assertLess(int(restart["step"] or "0"), 20, restart)
        records = [r for r in self.runs[run]["records"] if r["host"] == h.name]
        got = {r["task"]: r for r in records}
        install = got.get("install while the agent restarts")
        self.assertIsNotNone(install, self.runs[run]["output"][-3000:])
        self.assertEqual(install["status"], "ok", install["result"])
        result = install["result"]
        self.assertEqual(result["exit_code"], 0)
        self.assertEqual(result["stdout"], "".join("step %d\n" % i for i in range(1, 21))
                         + "installed on %s\n" % h.name)
        self.assertIn("install notes on %s" % h.name, result["stderr"])
        self.assertIs(result["reconnected"], True)
        self.assertIn("[WARNING]: the connection to the agent was lost while the script ran",
                      self.runs[run]["output"])
        self.assertEqual(got["ping after the install"]["status"], "ok")
        # run once, under an agent that started once more
        self.assertEqual(h.read("tmp", "long-install-runs").decode(), "run\n")
        before = self.agent_log(h, "upgrade").count("ORX initialized properly")
        self.assertEqual(self.agent_log(h, run).count("ORX initialized properly"), before + 1)

    def test_no_secret_in_any_output(self):
        for ident in (self.old, self.new):
            with open(ident.key) as fh:
                body = [line for line in fh.read().splitlines() if "-----" not in line]
            for name, run in self.runs.items():
                dumped = json.dumps(run["records"])
                for line in body:
                    self.assertNotIn(line, run["output"], name)
                    self.assertNotIn(line, dumped, name)


if __name__ == "__main__":
    sandbox.check_sandbox()
    unittest.main(verbosity=2)
