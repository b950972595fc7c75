"""The files `cmake --install` gives a host, installed into a scratch DESTDIR:
which files, their modes, the systemd unit and logrotate entry, and how the
host scripts and the key tool behave. Nothing here runs as a service, touches
the host's real paths or runs reboot.sh."""

import datetime
import gzip
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pkgsupport as pk  # noqa: E402


class InstallTreeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = pk.scratch_dir("orx-install-")
        cls.root = os.path.join(cls.work, "root")
        pk.install_tree(cls.root)

    @classmethod
    def tearDownClass(cls):
        pk.remove_tree(cls.work)

    def path(self, rel):
        return os.path.join(self.root, rel)

    def read(self, rel):
        with open(self.path(rel)) as f:
            return f.read()

    # ---- the file set ------------------------------------------------------

    def test_every_host_file_is_installed_with_its_mode(self):
        for rel, mode in pk.INSTALLED.items():
            with self.subTest(file=rel):
                st = os.lstat(self.path(rel))
                self.assertTrue(stat.S_ISREG(st.st_mode), rel + " is not a regular file")
                self.assertEqual(oct(stat.S_IMODE(st.st_mode)), oct(mode))

    def test_nothing_else_is_installed(self):
        # Secrets, static libraries or test programs must never reach a host.
        unexpected = []
        for dirpath, _, files in os.walk(self.root):
            for name in files:
                rel = os.path.relpath(os.path.join(dirpath, name), self.root)
                if rel not in pk.INSTALLED and not rel.startswith(pk.DOC_DIR + "/"):
                    unexpected.append(rel)
        self.assertEqual(unexpected, [])

    def test_no_identity_is_installed(self):
        # The key tool creates the identity on each host; a shipped key would
        # be shared by every host.
        for rel in ("usr/share/orx/orx.key", "usr/share/orx/orx.crt", "etc/zentak/orx_client.crt"):
            with self.subTest(file=rel):
                self.assertFalse(os.path.lexists(self.path(rel)))

    def test_shell_scripts_parse(self):
        scripts = ["usr/share/orx/" + s for s in pk.HOST_SCRIPTS] + ["usr/sbin/zentak-orx-keys"]
        for rel in scripts:
            with self.subTest(script=rel):
                self.assertTrue(self.read(rel).startswith("#!/bin/sh\n"))
                p = pk.run(["sh", "-n", self.path(rel)], check=False)
                self.assertEqual(p.returncode, 0, p.stderr)

    def test_binaries_are_the_built_ones(self):
        for built, rel in (("apps/orx/zentak-orx", "usr/sbin/zentak-orx"),
                           ("apps/orxctl/orxctl", "usr/bin/orxctl")):
            with self.subTest(file=rel):
                with open(os.path.join(pk.BUILD_DIR, built), "rb") as a, \
                        open(self.path(rel), "rb") as b:
                    self.assertTrue(a.read() == b.read(), rel + " differs from the build")

    # ---- service manager and log rotation ---------------------------------

    def test_unit_runs_the_forking_daemon_by_its_pid_file(self):
        unit = pk.parse_unit(self.read("lib/systemd/system/zentak-orx.service"))
        service = unit["Service"]
        expected = {"Type": ["forking"], "KillMode": ["process"], "Restart": ["on-failure"]}
        for key, value in expected.items():
            with self.subTest(key=key):
                self.assertEqual(service.get(key), value)
        self.assertEqual(service["ExecStart"][0].split()[0], "/usr/sbin/zentak-orx")
        self.assertIn("multi-user.target", unit["Install"]["WantedBy"][0].split())
        # systemd learns the daemon's pid from the file the agent writes, so
        # both must name the same file.
        conf = ET.parse(self.path("usr/share/orx/conf.xml")).getroot()
        self.assertEqual(service["PIDFile"], [conf.findtext("pidFile").strip()])

    def test_unit_takes_the_agent_options_from_the_defaults_file(self):
        service = pk.parse_unit(self.read("lib/systemd/system/zentak-orx.service"))["Service"]
        # "-": a missing file is no error.
        self.assertEqual(service["EnvironmentFile"], ["-/etc/default/zentak-orx"])
        self.assertEqual(service["ExecStart"], ["/usr/sbin/zentak-orx $ORX_OPTS"])
        # The shipped defaults file sets ORX_OPTS empty, in shell syntax
        # systemd also reads.
        p = pk.run(["sh", "-c", '. "$1" && printf "[%s]" "${ORX_OPTS-unset}"', "sh",
                    self.path("etc/default/zentak-orx")])
        self.assertEqual(p.stdout, "[]")

    def test_manual_pages(self):
        self.assertTrue({"zentak-orx.8", "zentak-orx-keys.8"} <= set(pk.MAN_SOURCES),
                        pk.MAN_SOURCES)
        for rel in pk.MAN_PAGES:
            name, section = os.path.basename(rel)[:-len(".gz")].rsplit(".", 1)
            with self.subTest(page=rel):
                with gzip.open(self.path(rel), "rt") as f:
                    text = f.read()
                m = re.search(r"^\.TH\s+(\S+)\s+(\S+)", text, re.M)
                self.assertIsNotNone(m, "no .TH line")
                self.assertEqual((m.group(1).lower(), m.group(2)), (name.lower(), section))
                self.assertRegex(text, r"(?m)^\.SH NAME\n%s \\- " % re.escape(name))

    def test_copyright_file_is_machine_readable(self):
        text = self.read(pk.DOC_DIR + "/copyright")
        self.assertTrue(text.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        stanzas = [st for st in text.split("\n\n") if st.strip()]
        self.assertIn("Upstream-Name: zentak-orx", stanzas[0])
        files = [st for st in stanzas if st.startswith("Files:")]
        self.assertTrue(files)
        for st in files:
            with self.subTest(stanza=st.splitlines()[0]):
                self.assertRegex(st, r"(?m)^Copyright: \S")
                self.assertRegex(st, r"(?m)^License: \S")

    def test_systemd_accepts_the_unit(self):
        if shutil.which("systemd-analyze") is None:
            self.skipTest("systemd-analyze is not installed")
        # Documentation= names man pages: man looks for them in the tree, so a
        # page the package does not install is a complaint too.
        env = dict(os.environ, MANPATH=self.path("usr/share/man"))
        p = pk.run(["systemd-analyze", "verify", "--root=" + self.root,
                    "/lib/systemd/system/zentak-orx.service"], check=False, env=env)
        # The scratch root has none of the machine's own units (sysinit.target
        # and the like), so only the complaints about the unit itself count:
        # bad keys or values, a missing or non-executable ExecStart.
        ours = [l for l in (p.stdout + p.stderr).splitlines()
                if "zentak-orx" in l and not re.search(r"Unit \S+ not found", l)]
        self.assertEqual(ours, [])

    def test_journal_reads_the_catalogue_of_audit_records(self):
        if shutil.which("journalctl") is None:
            self.skipTest("journalctl is not installed")
        # What the package's postinst runs, on a root of its own, so the
        # installed tree stays as the package made it.
        root = tempfile.mkdtemp(prefix="orx-catalog-")
        self.addCleanup(shutil.rmtree, root, True)
        os.makedirs(os.path.join(root, "usr/lib/systemd/catalog"))
        shutil.copy(self.path("usr/lib/systemd/catalog/zentak-orx.catalog"),
                    os.path.join(root, "usr/lib/systemd/catalog"))
        pk.run(["journalctl", "--root=" + root, "--update-catalog"])
        listed = pk.run(["journalctl", "--root=" + root, "--list-catalog"]).stdout
        ours = re.findall(r"^([0-9a-f]{32}) zentak-orx: .*\((\S+)\)$", listed, re.M)
        events = [event for _, event in ours]
        self.assertEqual(len(set(i for i, _ in ours)), len(ours), listed)
        for event in ("connection.accepted", "handshake.failed", "login.accepted", "login.refused", "call",
                      "call.refused", "script.started", "script.ended", "trust.reloaded", "reboot",
                      "agent.started", "agent.stopped", "audit.suppressed"):
            self.assertIn(event, events, listed)

    def test_logrotate_copies_and_truncates_the_agent_log(self):
        text = self.read("etc/logrotate.d/zentak-orx")
        m = re.search(r"^(\S+)\s*\{(.*?)^\}", text, re.S | re.M)
        self.assertIsNotNone(m, "no log block in the logrotate entry")
        self.assertEqual(m.group(1), "/var/log/orx.log")
        directives = {l.strip().split()[0] for l in m.group(2).splitlines()
                      if l.strip() and not l.strip().startswith("#")}
        # The agent keeps its log open: a moving rotation would leave it
        # writing to the old file.
        self.assertIn("copytruncate", directives)
        self.assertNotIn("create", directives)

    def test_logrotate_caps_the_getlog_copies(self):
        text = self.read("etc/logrotate.d/zentak-orx")
        blocks = {}
        for paths, body in re.findall(r"^([^#{}\n]+?)\s*\{(.*?)^\}", text, re.S | re.M):
            lines = [l.strip().split() for l in body.splitlines()
                     if l.strip() and not l.strip().startswith("#")]
            for p in paths.split():
                blocks[p] = {l[0]: l[1:] for l in lines}
        # getlog's copies stay beside both logs until the next getlog.
        for copy in ("/var/log/orx.log.cpy", "/var/log/pallick.log.cpy"):
            with self.subTest(copy=copy):
                self.assertIn(copy, blocks, "no logrotate entry for " + copy)
                self.assertEqual(blocks[copy].get("rotate"), ["0"])
                self.assertIn("maxsize", blocks[copy])
        if shutil.which("logrotate"):
            state = os.path.join(self.work, "logrotate.state")
            p = pk.run(["logrotate", "--debug", "--state", state,
                        self.path("etc/logrotate.d/zentak-orx")], check=False)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def test_conf_xml_is_well_formed_with_the_default_port(self):
        conf = ET.parse(self.path("usr/share/orx/conf.xml")).getroot()
        self.assertEqual(conf.findtext("authd/port").strip(), "902")
        self.assertEqual(conf.findtext("log/level").strip(), "info")


class CheckScriptTest(unittest.TestCase):
    """The default check scripts answer yes only on their exact marker line;
    getstatus.sh reports the state and the end of the log."""

    CASES = [
        # name, log text (None: no log file), completed?, aborted?
        ("completed marker", "step 1\n" + pk.COMPLETED_MARKER + "\nlast\n", True, False),
        ("aborted marker", "step 1\n" + pk.ABORTED_MARKER + "\n", False, True),
        ("marker on the last line without newline", "step 1\n" + pk.COMPLETED_MARKER, True, False),
        ("both markers", pk.ABORTED_MARKER + "\n" + pk.COMPLETED_MARKER + "\n", True, True),
        ("no marker", "step 1\nstep 2\n", False, False),
        ("empty log", "", False, False),
        ("marker inside a longer line",
         "x " + pk.COMPLETED_MARKER + "\n" + pk.ABORTED_MARKER + " soon\n", False, False),
        ("marker with a trailing blank", pk.COMPLETED_MARKER + " \n", False, False),
        ("marker in other case", pk.COMPLETED_MARKER.upper() + "\n", False, False),
        ("missing log", None, False, False),
    ]

    @classmethod
    def setUpClass(cls):
        cls.work = pk.scratch_dir("orx-scripts-")
        cls.root = os.path.join(cls.work, "root")
        pk.install_tree(cls.root)
        cls.scripts = os.path.join(cls.root, "usr/share/orx")

    @classmethod
    def tearDownClass(cls):
        pk.remove_tree(cls.work)

    def write_log(self, name, text):
        path = os.path.join(self.work, re.sub(r"\W+", "-", name) + ".log")
        if os.path.exists(path):
            os.unlink(path)
        if text is not None:
            with open(path, "w") as f:
                f.write(text)
        return path

    def script(self, name, *args):
        return pk.run([os.path.join(self.scripts, name)] + list(args), check=False)

    def test_check_scripts_answer_only_on_the_exact_marker(self):
        for name, text, completed, aborted in self.CASES:
            log = self.write_log(name, text)
            with self.subTest(case=name, script="check-completed.sh"):
                self.assertEqual(self.script("check-completed.sh", log).returncode,
                                 0 if completed else 1)
            with self.subTest(case=name, script="check-aborted.sh"):
                self.assertEqual(self.script("check-aborted.sh", log).returncode,
                                 0 if aborted else 1)

    def test_check_scripts_without_argument_answer_no(self):
        for script in ("check-completed.sh", "check-aborted.sh"):
            with self.subTest(script=script):
                self.assertEqual(self.script(script).returncode, 1)

    def test_getstatus_reports_the_state_and_the_log(self):
        for name, text, completed, aborted in self.CASES:
            if text is None:
                continue
            log = self.write_log(name, text)
            with self.subTest(case=name):
                p = self.script("getstatus.sh", log)
                self.assertEqual(p.returncode, 0, p.stderr)
                state = "completed" if completed else "aborted" if aborted else "running"
                expected = "state: %s\nlast lines of %s:\n%s" % (state, log, text)
                self.assertEqual(p.stdout, expected)

    def test_getstatus_shows_only_the_last_twenty_lines(self):
        lines = ["line %d" % i for i in range(1, 31)]
        log = self.write_log("long", "\n".join(lines) + "\n")
        p = self.script("getstatus.sh", log)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout.splitlines()[2:], lines[10:])

    def test_getstatus_without_a_readable_log_says_unknown(self):
        missing = self.write_log("absent", None)
        for case, args in (("missing log", [missing]), ("no argument", [])):
            with self.subTest(case=case):
                p = self.script("getstatus.sh", *args)
                self.assertEqual(p.returncode, 1)
                self.assertEqual(p.stdout, "state: unknown\n")
                self.assertIn("is not readable", p.stderr)


# A line of --list: a certificate the agent takes, or a file it cannot use.
CERT_LINE = re.compile(r"^(agent|staged|allowed|ignored) +(\S+)  (.*)  (expires|expired) (\d{4}-\d\d-\d\d)  (\S+)$")
TROUBLE_LINE = re.compile(r"^(broken) +(\S+): (.+)$|^(empty|missing) +(\S+)$")


class KeyToolBase(unittest.TestCase):
    """zentak-orx-keys, run from the install tree with its paths redirected
    into a scratch directory."""

    @classmethod
    def setUpClass(cls):
        if shutil.which("openssl") is None:
            raise unittest.SkipTest("openssl is not installed")
        cls.install = pk.scratch_dir("orx-keys-install-")
        pk.install_tree(cls.install)
        cls.tool = os.path.join(cls.install, "usr/sbin/zentak-orx-keys")

    @classmethod
    def tearDownClass(cls):
        pk.remove_tree(cls.install)

    def setUp(self):
        self.work = pk.scratch_dir("orx-keys-")
        self.data = os.path.join(self.work, "data")
        self.client_cert = os.path.join(self.work, "etc/zentak/orx_client.crt")
        self.client_out = os.path.join(self.work, "client")
        self.drop_in = os.path.join(self.work, "etc/zentak/orx_client.d")
        self.pid_file = os.path.join(self.work, "zentak-orx.pid")
        self.default_file = os.path.join(self.work, "default")
        self.env = {"ORX_DATA_DIR": self.data, "ORX_CLIENT_CERT": self.client_cert,
                    "ORX_PID_FILE": self.pid_file, "ORX_LOG_FILE": os.path.join(self.work, "orx.log"),
                    "ORX_DEFAULT_FILE": self.default_file}

    def tearDown(self):
        pk.remove_tree(self.work)

    def keys(self, *args):
        return pk.run([self.tool, "--client-out", self.client_out] + list(args),
                      env=self.env, check=False)

    def public_key(self, args):
        return pk.run(["openssl"] + args).stdout

    def files(self):
        return {
            "agent key": os.path.join(self.data, "orx.key"),
            "agent cert": os.path.join(self.data, "orx.crt"),
            "client key": os.path.join(self.client_out, "orx_client.key"),
            "client cert": os.path.join(self.client_out, "orx_client.crt"),
            "accepted client cert": self.client_cert,
        }

    def snapshot(self):
        out = {}
        for name, path in self.files().items():
            with open(path, "rb") as f:
                out[name] = f.read()
        return out

    def management_identity(self, name):
        key = os.path.join(self.work, name + ".key")
        crt = os.path.join(self.work, name + ".crt")
        pk.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=" + name,
                "-keyout", key, "-out", crt])
        return key, crt

    def run_tool(self, *args):
        return pk.run([self.tool] + list(args), env=self.env, check=False)

    def write_pid(self, pid):
        with open(self.pid_file, "w") as f:
            f.write("%d\n" % pid)

    def allowed(self):
        with open(self.client_cert, "rb") as f:
            return f.read()



class KeyToolTest(KeyToolBase):

    def test_creates_both_identities_with_private_keys(self):
        p = self.keys()
        self.assertEqual(p.returncode, 0, p.stderr)
        modes = {"agent key": 0o600, "agent cert": 0o644, "client key": 0o600,
                 "client cert": 0o644, "accepted client cert": 0o644}
        for name, path in self.files().items():
            with self.subTest(file=name):
                self.assertEqual(oct(stat.S_IMODE(os.stat(path).st_mode)), oct(modes[name]))
        with open(self.files()["client cert"], "rb") as a, open(self.client_cert, "rb") as b:
            self.assertEqual(a.read(), b.read())
        for who in ("agent", "client"):
            with self.subTest(pair=who):
                f = self.files()
                self.assertEqual(
                    self.public_key(["pkey", "-pubout", "-in", f[who + " key"]]),
                    self.public_key(["x509", "-noout", "-pubkey", "-in", f[who + " cert"]]))

    def test_prints_the_thumbprints_the_agent_compares(self):
        p = self.keys()
        self.assertEqual(p.returncode, 0, p.stderr)
        printed = re.findall(r"thumbprint\s+(\S+)", p.stdout)
        f = self.files()
        self.assertEqual(printed, [pk.thumbprint(f["agent cert"]), pk.thumbprint(f["client cert"])])
        for tp in printed:
            self.assertRegex(tp, r"^([0-9A-F]{2}:){19}[0-9A-F]{2}$")

    def test_keeps_an_existing_identity_unless_forced(self):
        self.assertEqual(self.keys().returncode, 0)
        first = self.snapshot()
        again = self.keys()
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("keeping existing", again.stdout)
        self.assertEqual(self.snapshot(), first)
        forced = self.keys("--force")
        self.assertEqual(forced.returncode, 0, forced.stderr)
        replaced = self.snapshot()
        # --force concerns the allowed client certificate: a new agent key
        # would break every client's pin of this agent.
        for name in first:
            with self.subTest(file=name):
                if name.startswith("agent"):
                    self.assertEqual(replaced[name], first[name])
                else:
                    self.assertNotEqual(replaced[name], first[name])
        self.assertNotIn("restart the agent", forced.stdout)

    def test_unknown_option_is_refused(self):
        p = self.keys("--bogus")
        self.assertEqual(p.returncode, 2)
        self.assertIn("unknown option --bogus", p.stderr)
        self.assertFalse(os.path.exists(self.data))

    # ---- a fleet: one management certificate for every host ---------------

    def test_installs_an_existing_management_certificate(self):
        _, crt = self.management_identity("mgmt")
        p = self.run_tool("--client-cert", crt)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(crt, "rb") as f:
            self.assertEqual(self.allowed(), f.read())
        printed = re.findall(r"thumbprint\s+(\S+)", p.stdout)
        self.assertEqual(printed[1], pk.thumbprint(crt))
        # no agent runs: it takes the new identity when it starts
        self.assertNotIn("restart", p.stdout)
        # No client key is made on the host, nor any other private key than
        # the agent's.
        self.assertFalse(os.path.exists(self.client_out))
        keys = [os.path.join(d, f) for d, _, fs in os.walk(self.work) for f in fs
                if f.endswith(".key") and not d == self.work]
        self.assertEqual(keys, [os.path.join(self.data, "orx.key")])

    def test_says_restart_only_when_an_agent_runs(self):
        _, crt = self.management_identity("mgmt")
        running = subprocess.Popen(["sleep", "60"])
        self.addCleanup(lambda: (running.kill(), running.wait()))
        gone = subprocess.Popen(["true"])
        gone.wait()
        cases = [
            # name, pid in the pid file, whether the restart is asked for
            ("no pid file", None, False),
            ("the pid file's process is gone", gone.pid, False),
            ("an agent runs", running.pid, True),
        ]
        for name, pid, restart in cases:
            with self.subTest(case=name):
                pk.remove_tree(self.data)
                for path in (self.client_cert, self.pid_file):
                    if os.path.exists(path):
                        os.unlink(path)
                if pid is not None:
                    self.write_pid(pid)
                p = self.run_tool("--client-cert", crt)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertIn("installed as", p.stdout)
                self.assertEqual("restart the agent to take the new identity" in p.stdout, restart, p.stdout)

    def test_keeps_a_different_allowed_certificate_unless_forced(self):
        _, first = self.management_identity("mgmt-a")
        _, second = self.management_identity("mgmt-b")
        self.assertEqual(self.run_tool("--client-cert", first).returncode, 0)
        before = self.allowed()
        cases = [
            # name, arguments, status, allowed certificate afterwards, text
            ("same certificate again", ["--client-cert", first], 0, first, "already the allowed"),
            ("another certificate", ["--client-cert", second], 1, first, "use --force"),
            ("a new client identity", ["--client-out", self.client_out], 1, first, "use --force"),
            ("another one, forced", ["--client-cert", second, "--force"], 0, second,
             "no running agent found"),
        ]
        for name, args, status, expected, text in cases:
            with self.subTest(case=name):
                p = self.run_tool(*args)
                self.assertEqual(p.returncode, status, p.stdout + p.stderr)
                self.assertIn(text, p.stdout + p.stderr)
                with open(expected, "rb") as f:
                    self.assertEqual(self.allowed(), f.read())
                if status == 1:
                    self.assertIn(pk.thumbprint(first), p.stderr)
                    self.assertFalse(os.path.exists(self.client_out))
        self.assertNotEqual(self.allowed(), before)

    def test_argument_errors_are_refused_before_anything_is_written(self):
        key, crt = self.management_identity("mgmt")
        garbage = os.path.join(self.work, "garbage.crt")
        with open(garbage, "w") as f:
            f.write("not a certificate\n")
        with open(key) as k, open(crt) as c:
            bundle_text = c.read() + k.read()
        bundle = os.path.join(self.work, "bundle.pem")
        with open(bundle, "w") as f:
            f.write(bundle_text)
        cases = [
            # arguments, status, text on standard error
            (["--client-cert"], 2, "--client-cert needs a value"),
            (["--client-out"], 2, "--client-out needs a value"),
            (["--name"], 2, "--name needs a value"),
            (["--client-cert", os.path.join(self.work, "missing.crt")], 2, "no such readable file"),
            (["--client-cert", garbage], 1, "is not a PEM certificate"),
            (["--client-cert", key], 1, "holds a private key"),
            (["--client-cert", bundle], 1, "holds a private key"),
            (["--client-cert", crt, "--client-out", self.client_out], 2, "give one of them"),
            (["--name", "a,DNS:evil"], 2, "is not a host name"),
            (["--name", "-x"], 2, "is not a host name"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                p = self.run_tool(*args)
                self.assertEqual(p.returncode, status, p.stdout + p.stderr)
                self.assertIn(text, p.stderr)
                self.assertFalse(os.path.exists(self.data))
                self.assertFalse(os.path.exists(self.client_cert))

    def test_help_describes_every_option(self):
        p = self.run_tool("--help")
        self.assertEqual(p.returncode, 0, p.stderr)
        for option in ("--client-cert FILE", "--client-out DIR", "--name NAME", "--force"):
            with self.subTest(option=option):
                self.assertIn(option, p.stdout)
        self.assertFalse(os.path.exists(self.data))

    def test_agent_certificate_names_the_host(self):
        cases = [
            # name, arguments, names that must verify, a name that must not
            ("default", [], [socket.gethostname()], "not-this-host.invalid"),
            ("given names", ["--name", "agent1.example.test", "--name", "agent1"],
             ["agent1.example.test", "agent1"], socket.gethostname() + ".other.invalid"),
        ]
        for name, args, good, bad in cases:
            with self.subTest(case=name):
                pk.remove_tree(self.data)
                p = self.run_tool("--force", "--client-out", self.client_out, *args)
                self.assertEqual(p.returncode, 0, p.stderr)
                crt = os.path.join(self.data, "orx.crt")
                # What a client with --ca orx.crt --verify-name NAME checks.
                for host in good:
                    v = pk.run(["openssl", "verify", "-CAfile", crt, "-verify_hostname", host, crt],
                               check=False)
                    self.assertEqual(v.returncode, 0, host + ": " + v.stdout + v.stderr)
                v = pk.run(["openssl", "verify", "-CAfile", crt, "-verify_hostname", bad, crt],
                           check=False)
                self.assertNotEqual(v.returncode, 0)


class KeyToolSetTest(KeyToolBase):
    """The allowed set beside the main certificate, the two-step agent identity
    rotation, and the reload of a running agent after each change."""

    def setUp(self):
        super().setUp()
        _, self.main = self.management_identity("mgmt-main")
        self.assertEqual(self.run_tool("--client-cert", self.main).returncode, 0)
        self.agent_before = self.snapshot_agent()
        self.agent_crt = os.path.join(self.data, "orx.crt")
        self.agent_key = os.path.join(self.data, "orx.key")
        self.next_in = os.path.join(self.drop_in, "next.crt")

    def snapshot_agent(self):
        out = []
        for name in ("orx.key", "orx.crt"):
            with open(os.path.join(self.data, name), "rb") as f:
                out.append(f.read())
        return out

    def hup_catcher(self, verdict="Reloaded: allowed client certificate thumbprints now AB"):
        """A stand-in for the agent: its pid is in the pid file, and on each
        SIGHUP it writes a file and, unless verdict is None, a line to its log
        as the agent does once it has reloaded."""
        marker = os.path.join(self.work, "hups")
        proc = subprocess.Popen(
            [sys.executable, "-c",
             "import signal, sys, time\n"
             "def hup(*a):\n"
             "    open(sys.argv[1], 'a').write('hup\\n')\n"
             "    if sys.argv[3]:\n"
             "        open(sys.argv[2], 'a').write('2026-12-14 [info] ' + sys.argv[3] + '\\n')\n"
             "signal.signal(signal.SIGHUP, hup)\n"
             "print('ready', flush=True)\n"
             "time.sleep(30)\n", marker, self.env["ORX_LOG_FILE"], verdict or ""],
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (proc.kill(), proc.wait(), proc.stdout.close()))
        self.assertEqual(proc.stdout.readline(), "ready\n")
        self.write_pid(proc.pid)
        return proc, marker

    def hups(self, marker):
        try:
            with open(marker) as f:
                return f.read().count("hup")
        except FileNotFoundError:
            return 0

    def wait_hups(self, marker, n):
        deadline = time.monotonic() + 10
        while self.hups(marker) < n and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.hups(marker)

    def listed(self):
        p = self.run_tool("--list")
        self.assertEqual(p.returncode, 0, p.stderr)
        return [line.split()[:2] for line in p.stdout.splitlines()]

    def test_add_list_remove_with_reload(self):
        proc, marker = self.hup_catcher()
        _, extra = self.management_identity("mgmt-next")
        p = self.run_tool("--add-client-cert", extra, "--name", "next")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("reloaded the agent: SIGHUP to process %d" % proc.pid, p.stdout)
        self.assertEqual(self.wait_hups(marker, 1), 1)
        with open(os.path.join(self.drop_in, "next.crt"), "rb") as a, open(extra, "rb") as b:
            self.assertEqual(a.read(), b.read())
        agent_tp = pk.thumbprint(os.path.join(self.data, "orx.crt"))
        self.assertEqual(self.listed(), [["agent", agent_tp], ["allowed", pk.thumbprint(self.main)],
                                         ["allowed", pk.thumbprint(extra)]])
        p = self.run_tool("--list")
        self.assertIn("/CN=mgmt-next  expires ", p.stdout)
        self.assertIn(os.path.join(self.drop_in, "next.crt"), p.stdout)

        # by thumbprint, in lower case as well
        p = self.run_tool("--remove-client-cert", pk.thumbprint(extra).lower())
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(self.wait_hups(marker, 2), 2)
        self.assertEqual(os.listdir(self.drop_in), [])
        self.assertEqual(self.snapshot_agent(), self.agent_before)

    def test_reload_alone_as_the_unit_runs_it(self):
        p = self.run_tool("--reload")
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        self.assertIn("no running agent found", p.stderr)
        proc, marker = self.hup_catcher()
        os.unlink(self.pid_file)   # systemd names the process in MAINPID
        p = pk.run([self.tool, "--reload"], env=dict(self.env, MAINPID=str(proc.pid)), check=False)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(self.wait_hups(marker, 1), 1)
        self.assertEqual(self.snapshot_agent(), self.agent_before)

    def test_reload_waits_for_the_agents_verdict(self):
        # the agent's log already holds a refusal from before: only what
        # follows the signal counts
        with open(self.env["ORX_LOG_FILE"], "w") as f:
            f.write("old [error] Reload failed, nothing changed (...): /etc/zentak/orx_client.d/old.crt\n")
        cases = [
            ("reloaded", "Reloaded: allowed client certificate thumbprints now AB", 0, ""),
            ("nothing to reload", "SIGHUP: nothing to reload (plain HTTP mode, or started with -s)", 0, ""),
            ("refused", "Reload failed, nothing changed (mend or remove the file, then reload again): "
                        "/etc/zentak/orx_client.d/bad.crt holds no certificate", 1,
              "the agent refused the reload, nothing changed (mend or remove the file, then reload "
             "again): /etc/zentak/orx_client.d/bad.crt holds no certificate"),
            ("silent", None, 1, "the agent did not report the reload within 1 s"),
        ]
        for name, verdict, status, text in cases:
            with self.subTest(name):
                proc, marker = self.hup_catcher(verdict)
                p = pk.run([self.tool, "--reload"], env=dict(self.env, ORX_RELOAD_WAIT="1"), check=False)
                self.assertEqual(p.returncode, status, p.stdout + p.stderr)
                self.assertIn(text, p.stderr)
                proc.kill()

    def test_reload_of_an_agent_that_logs_only_errors(self):
        # Such an agent never says it reloaded: only a refusal fails.
        os.makedirs(self.data, exist_ok=True)
        with open(os.path.join(self.data, "conf.xml"), "w") as f:
            f.write("<config><log><level>error</level></log></config>\n")
        for verdict, status in ((None, 0), ("Reload failed, nothing changed (...): x.crt holds no "
                                            "certificate", 1)):
            with self.subTest(verdict=verdict):
                proc, _ = self.hup_catcher(verdict)
                p = pk.run([self.tool, "--reload"], env=self.env, check=False)
                self.assertEqual(p.returncode, status, p.stdout + p.stderr)
                if status == 0:
                    self.assertIn("logs only errors", p.stderr)
                proc.kill()

    def test_refusals_change_nothing(self):
        key, crt = self.management_identity("mgmt-x")
        garbage = os.path.join(self.work, "garbage.crt")
        with open(garbage, "w") as f:
            f.write("not a certificate\n")
        cases = [
            ("a private key", ["--add-client-cert", key], 1, "holds a private key"),
            ("not a certificate", ["--add-client-cert", garbage], 1, "is not a PEM certificate"),
            ("a bad name", ["--add-client-cert", crt, "--name", "../x"], 2, "is not a host name"),
            ("unknown to remove", ["--remove-client-cert", "nothing"], 1, "no allowed client certificate"),
            ("the main one", ["--remove-client-cert", pk.thumbprint(self.main)], 1,
             "allow its successor with zentak-orx-keys --add-client-cert FILE --name NAME, then make it "
             "the main certificate with zentak-orx-keys --promote-client-cert NAME"),
            ("promote before stage", ["--promote-identity"], 1, "run zentak-orx-keys --stage-identity first"),
            ("two modes", ["--list", "--stage-identity"], 2, "give one of"),
        ]
        for name, args, status, text in cases:
            with self.subTest(case=name):
                p = self.run_tool(*args)
                self.assertEqual(p.returncode, status, p.stdout + p.stderr)
                self.assertIn(text, p.stderr)
                self.assertFalse(os.path.exists(self.drop_in) and os.listdir(self.drop_in))
                self.assertEqual(self.snapshot_agent(), self.agent_before)

    def test_identity_rotation_in_two_steps(self):
        proc, marker = self.hup_catcher()
        old_tp = pk.thumbprint(os.path.join(self.data, "orx.crt"))
        p = self.run_tool("--stage-identity")
        self.assertEqual(p.returncode, 0, p.stderr)
        staged = os.path.join(self.data, "orx-next.crt")
        new_tp = pk.thumbprint(staged)
        self.assertIn("thumbprint       " + new_tp, p.stdout)
        self.assertNotEqual(new_tp, old_tp)
        # staged, not used: the agent is not told and its files stay
        self.assertEqual(self.snapshot_agent(), self.agent_before)
        self.assertEqual(self.hups(marker), 0)
        self.assertIn(["staged", new_tp], self.listed())
        # a second stage keeps the first staged identity
        self.assertEqual(self.run_tool("--stage-identity").returncode, 0)
        self.assertEqual(pk.thumbprint(staged), new_tp)

        p = self.run_tool("--promote-identity")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(self.wait_hups(marker, 1), 1)
        self.assertEqual(pk.thumbprint(os.path.join(self.data, "orx.crt")), new_tp)
        self.assertFalse(os.path.exists(staged))
        self.assertEqual(
            self.public_key(["pkey", "-pubout", "-in", os.path.join(self.data, "orx.key")]),
            self.public_key(["x509", "-noout", "-pubkey", "-in", os.path.join(self.data, "orx.crt")]))
        self.assertEqual(oct(stat.S_IMODE(os.stat(os.path.join(self.data, "orx.key")).st_mode)), oct(0o600))


    def reset_set(self):
        """The good set: the agent's identity, the main certificate and one
        drop-in; no staged identity and no options."""
        for path, content in zip((self.agent_key, self.agent_crt), self.agent_before):
            self.write(path, content)
        pk.remove_tree(self.drop_in)
        for path in (self.drop_in, os.path.join(self.data, "orx-next.crt"),
                     os.path.join(self.data, "orx-next.key"), self.default_file):
            if os.path.lexists(path):
                os.unlink(path)
        shutil.copy(self.main, self.client_cert)
        os.makedirs(self.drop_in)
        shutil.copy(self.next, self.next_in)

    def write(self, path, content):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb" if isinstance(content, bytes) else "w") as f:
            f.write(content)

    def read_text(self, path):
        with open(path) as f:
            return f.read()

    def expired_identity(self, name):
        """A certificate that ended in 2020, made by a throwaway openssl ca."""
        ca = os.path.join(self.work, "ca-" + name)
        os.makedirs(ca)
        self.write(os.path.join(ca, "index.txt"), "")
        self.write(os.path.join(ca, "serial"), "01\n")
        conf = os.path.join(ca, "ca.cnf")
        self.write(conf, "[ca]\ndefault_ca = x\n[x]\ndatabase = %s/index.txt\nnew_certs_dir = %s\n"
                   "serial = %s/serial\ndefault_md = sha256\npolicy = p\n[p]\ncommonName = supplied\n"
                   % (ca, ca, ca))
        key, csr, crt = (os.path.join(ca, name + ext) for ext in (".key", ".csr", ".crt"))
        pk.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-subj", "/CN=" + name, "-keyout", key, "-out", csr])
        pk.run(["openssl", "ca", "-batch", "-config", conf, "-selfsign", "-keyfile", key, "-in", csr,
                "-startdate", "20200101000000Z", "-enddate", "20200102000000Z", "-notext", "-out", crt])
        return crt

    def cert(self, state, path, crt):
        """The row of a certificate the agent takes from path: its date as
        the agent logs it, YYYY-MM-DD in UTC."""
        end = pk.run(["openssl", "x509", "-in", crt, "-noout", "-enddate"]).stdout.strip()
        end = datetime.datetime.strptime(end.split("=", 1)[1], "%b %d %H:%M:%S %Y %Z")
        verb = "expired" if end < datetime.datetime.utcnow() else "expires"
        return (state, path, pk.thumbprint(crt), "%s %s" % (verb, end.strftime("%Y-%m-%d")))

    def rows(self, stdout):
        out = []
        for line in stdout.splitlines():
            m = CERT_LINE.match(line)
            t = TROUBLE_LINE.match(line)
            if m:
                out.append((m.group(1), m.group(6), m.group(2), m.group(4) + " " + m.group(5)))
            elif t and t.group(1):
                out.append(("broken", t.group(2), t.group(3)))
            elif t:
                out.append((t.group(4), t.group(5)))
            else:
                self.fail("not a line of --list: %r" % line)
        return out

    def test_list_shows_every_file_with_its_state_and_the_start_status(self):
        _, self.next = self.management_identity("mgmt-next")
        expired = self.expired_identity("mgmt-old")
        _, other = self.management_identity("mgmt-other")
        key_only = self.read_text(os.path.join(self.work, "mgmt-next.key"))
        der_file = os.path.join(self.work, "main.der")
        pk.run(["openssl", "x509", "-in", self.main, "-outform", "DER", "-out", der_file])
        with open(der_file, "rb") as f:
            der_bytes = f.read()
        corrupt = self.read_text(other).replace("\n", "\n!!", 2)   # the base64 broken
        agent, main, nxt = self.agent_crt, self.client_cert, self.next_in
        staged = os.path.join(self.data, "orx-next.crt")
        good = [self.cert("agent", agent, agent), self.cert("allowed", main, self.main),
                self.cert("allowed", nxt, self.next)]

        def drop_in(name, content):
            return lambda: self.write(os.path.join(self.drop_in, name), content)

        def dangling():
            os.symlink(os.path.join(self.work, "gone.crt"), os.path.join(self.drop_in, "gone.crt"))

        def dir_named_crt():
            os.makedirs(os.path.join(self.drop_in, "dir.crt"))

        def drop_in_dir_is_a_file():
            pk.remove_tree(self.drop_in)
            self.write(self.drop_in, self.read_text(self.next))

        cases = [
            # name, arrangement, rows of --list, status
            ("all usable", lambda: None, good, 0),
            ("main empty", lambda: self.write(main, ""),
             [good[0], ("empty", main), good[2]], 5),
            ("main missing", lambda: os.unlink(main), [good[0], ("missing", main), good[2]], 5),
            ("main garbage", lambda: self.write(main, "not a certificate\n"),
             [good[0], ("broken", main, "holds no PEM certificate"), good[2]], 5),
            ("main in DER, which openssl alone would read", lambda: self.write(main, der_bytes),
             [good[0], ("broken", main, "holds no PEM certificate"), good[2]], 5),
            ("main holds two: the agent takes the first", lambda: self.write(main, self.read_text(self.main)
                                                                             + self.read_text(other)),
             good[:2] + [self.cert("ignored", main, other), good[2]], 0),
            ("main over 1 MiB", lambda: self.write(main, self.read_text(self.main) + "#" * (1 << 20) + "\n"),
             [good[0], ("broken", main, "larger than 1 MiB"), good[2]], 5),
            ("drop-in empty", drop_in("zz.crt", ""), good + [("empty", os.path.join(self.drop_in, "zz.crt"))],
             5),
            ("drop-in with a key and no certificate", drop_in("key.crt", key_only),
             good[:2] + [("broken", os.path.join(self.drop_in, "key.crt"), "holds no PEM certificate"),
                         good[2]], 5),
            ("drop-in a dangling link", dangling,
             good[:2] + [("broken", os.path.join(self.drop_in, "gone.crt"),
                          "unreadable (No such file or directory)"), good[2]], 5),
            ("drop-in a directory", dir_named_crt,
             good[:2] + [("broken", os.path.join(self.drop_in, "dir.crt"), "unreadable (Is a directory)"),
                         good[2]], 5),
            ("drop-in hidden and empty", drop_in(".hidden.crt", ""),
             good[:2] + [("empty", os.path.join(self.drop_in, ".hidden.crt")), good[2]], 5),
            ("drop-in of two certificates", drop_in("two.crt", self.read_text(self.next) + self.read_text(other)),
             good + [self.cert("allowed", os.path.join(self.drop_in, "two.crt"), self.next),
                     self.cert("allowed", os.path.join(self.drop_in, "two.crt"), other)], 0),
            ("drop-in whose second certificate is corrupt: the agent stops there",
             drop_in("two.crt", self.read_text(self.next) + corrupt),
             good + [self.cert("allowed", os.path.join(self.drop_in, "two.crt"), self.next)], 0),
            ("drop-in not named .crt", drop_in("notes.txt", "not a certificate\n"), good, 0),
            ("drop-in directory is a file", drop_in_dir_is_a_file,
             good[:2] + [("broken", self.drop_in, "not a readable directory")], 5),
            ("expired certificate", drop_in("old.crt", self.read_text(expired)),
             good + [self.cert("allowed", os.path.join(self.drop_in, "old.crt"), expired)], 0),
            ("agent key missing", lambda: os.unlink(self.agent_key),
             [good[0], ("missing", self.agent_key)] + good[1:], 4),
            ("agent key of another certificate",
             lambda: self.write(self.agent_key, key_only),
             [good[0], ("broken", self.agent_key, "does not match the certificate " + agent)] + good[1:], 4),
            ("agent certificate garbage and main empty: the identity fails first",
             lambda: (self.write(agent, "garbage\n"), self.write(main, "")),
             [("broken", agent, "holds no PEM certificate"), ("empty", main), good[2]], 4),
            ("staged certificate without its key: not in use",
             lambda: shutil.copy(agent, staged),
             [good[0], self.cert("staged", staged, agent),
              ("missing", os.path.join(self.data, "orx-next.key"))] + good[1:], 0),
            ("-h: plain HTTP reads no file", lambda: (os.unlink(main), os.unlink(self.agent_key),
                                                      self.write(self.default_file, 'ORX_OPTS="-n -h"\n')),
             [good[0], ("missing", self.agent_key), ("missing", main), good[2]], 0),
            ("-s: no client certificate is read", lambda: (os.unlink(main),
                                                           self.write(self.default_file, "ORX_OPTS='-ds'\n")),
             [good[0], ("missing", main), good[2]], 0),
            ("-s still needs the identity", lambda: (os.unlink(self.agent_key),
                                                     self.write(self.default_file, "ORX_OPTS=-s\n")),
             [good[0], ("missing", self.agent_key)] + good[1:], 4),
        ]
        for name, arrange, rows, status in cases:
            with self.subTest(case=name):
                self.reset_set()
                arrange()
                p = self.run_tool("--list")
                self.assertEqual(self.rows(p.stdout), rows, p.stdout + p.stderr)
                self.assertEqual(p.returncode, status, p.stdout + p.stderr)
                if status:
                    self.assertIn("next start would fail with status %d" % status, p.stderr)
                else:
                    self.assertNotIn("would fail", p.stderr)


    def test_promote_a_drop_in_to_the_main_certificate(self):
        proc, marker = self.hup_catcher()
        _, nxt = self.management_identity("mgmt-next")
        _, other = self.management_identity("mgmt-other")
        main_tp, next_tp = pk.thumbprint(self.main), pk.thumbprint(nxt)
        cases = [
            # name, drop-ins {name: certificates}, arguments, status, main certificate
            # afterwards, drop-ins left, text
            ("by name", {"next": [nxt]}, ["--promote-client-cert", "next"], 0, [nxt], [],
             "made client certificate %s the main one" % next_tp),
            ("by thumbprint in lower case", {"next": [nxt], "other": [other]},
             ["--promote-client-cert=" + next_tp.lower()], 0, [nxt], ["other.crt"], "in place of " + main_tp),
            ("unknown", {"next": [nxt]}, ["--promote-client-cert", "nothing"], 1, [self.main], ["next.crt"],
             "no allowed client certificate named or with thumbprint nothing"),
            ("a file of two certificates", {"two": [nxt, other]}, ["--promote-client-cert", "two"], 1,
             [self.main], ["two.crt"], "holds 2 certificates"),
            ("a file of no certificate", {"bad": []}, ["--promote-client-cert", "bad"], 1, [self.main],
             ["bad.crt"], "holds no certificate the agent can use"),
            ("a thumbprint in two files", {"a": [nxt], "b": [nxt]}, ["--promote-client-cert", next_tp], 1,
             [self.main], ["a.crt", "b.crt"], "in more than one file"),
            ("the main one already", {}, ["--promote-client-cert", main_tp], 0, [self.main], [],
             "is the main client certificate already"),
            ("removing the main one points to the promotion", {"next": [nxt]},
             ["--remove-client-cert", main_tp], 1, [self.main], ["next.crt"],
             "zentak-orx-keys --promote-client-cert NAME (NAME: next)"),
        ]
        for name, drop_ins, args, status, main, left, text in cases:
            with self.subTest(case=name):
                shutil.copy(self.main, self.client_cert)
                pk.remove_tree(self.drop_in)
                os.makedirs(self.drop_in)
                for base, certs in drop_ins.items():
                    with open(os.path.join(self.drop_in, base + ".crt"), "w") as f:
                        f.write("".join(self.read_text(c) for c in certs) or "not a certificate\n")
                hups = self.hups(marker)
                p = self.run_tool(*args)
                self.assertEqual(p.returncode, status, p.stdout + p.stderr)
                self.assertIn(text, p.stdout + p.stderr)
                self.assertEqual(self.read_text(self.client_cert), "".join(self.read_text(c) for c in main))
                self.assertEqual(sorted(os.listdir(self.drop_in)), left)
                changed = main != [self.main]
                self.assertEqual(self.wait_hups(marker, hups + 1) if changed else self.hups(marker),
                                 hups + changed)
                self.assertEqual(self.snapshot_agent(), self.agent_before)


if __name__ == "__main__":
    pk.require_built("apps/orx/zentak-orx", "apps/orxctl/orxctl")
    pk.require_tools("cmake")
    unittest.main(verbosity=2)
