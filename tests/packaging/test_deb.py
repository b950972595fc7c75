"""The .deb built by CPack: its contents and control data, then a real
`dpkg -i`, `dpkg -r` and `dpkg -P` with the package's maintainer scripts.

Installing and removing happen inside a private mount and network namespace
(the shared tests/e2e/sandbox-setup.sh) in which /usr, /etc and /var/lib
are overlays whose changes stay in the namespace and /run and /var/log are
empty scratch directories: dpkg
sees the machine's real package database and dependencies, but nothing it
writes reaches the host. The test re-runs itself inside that namespace and
refuses to install anything unless every overlay is in place."""

import os
import re
import shutil
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pkgsupport as pk  # noqa: E402

sys.path.insert(0, os.path.join(pk.SOURCE_DIR, "tests", "support"))
from project_version import next_patch, project_version  # noqa: E402
from repack import repack_with_version  # noqa: E402

PACKAGE = "zentak-orx"
VERSION = project_version(pk.SOURCE_DIR)
UPGRADE = next_patch(VERSION)
INSIDE = "ORX_DEB_SANDBOX"       # set to the scratch directory inside the namespace
LABEL = "orx-deb"
OVERLAYS = ["/usr", "/etc", "/var/lib"]
PRIVATE_DIRS = {"/run": "run", "/var/log": "log"}
WAIT = 300
# Private to the namespace: /usr is an overlay, /run a scratch directory.
FAKE_SYSTEMCTL = "/usr/local/sbin/systemctl"
SYSTEMCTL_CALLS = "/run/systemctl.calls"


def build_package(outdir):
    """Runs CPack on the build tree into outdir; returns the paths of the
    .deb and of its debug-symbol package."""
    pk.run(["cpack", "--config", os.path.join(pk.BUILD_DIR, "CPackConfig.cmake"), "-B", outdir],
           timeout=WAIT)
    found = []
    for ext in (".deb", ".ddeb"):
        files = [f for f in os.listdir(outdir) if f.endswith(ext)]
        if len(files) != 1:
            raise AssertionError("expected one %s in %s, found %r" % (ext, outdir, files))
        found.append(os.path.join(outdir, files[0]))
    return found


def build_id(path):
    """The GNU build id of an ELF file, from `file`."""
    m = re.search(r"BuildID\[sha1\]=([0-9a-f]+)", pk.run(["file", "-b", path]).stdout)
    if not m:
        raise AssertionError("no build id in " + path)
    return m.group(1)


def enter_sandbox():
    """Outside: builds the package, then runs this file again inside fresh
    namespaces and returns its status."""
    pk.require_root("the .deb test")
    pk.require_tools("cpack", "dpkg", "dpkg-deb", "unshare", "mount", "ip", "file", "readelf")
    pk.require_built("apps/orx/zentak-orx", "apps/orxctl/orxctl")
    work = pk.scratch_dir("orx-deb-")
    try:
        os.makedirs(os.path.join(work, "client"))
        deb, ddeb = build_package(os.path.join(work, "out"))
        env = dict(os.environ, **{INSIDE: work, "ORX_DEB": deb, "ORX_DDEB": ddeb,
                                  "PYTHONDONTWRITEBYTECODE": "1"})
        p = subprocess.run(pk.sandboxed(work, LABEL, OVERLAYS, PRIVATE_DIRS,
                                        [sys.executable, os.path.abspath(__file__)] + sys.argv[1:]),
                           env=env, timeout=WAIT + 60)
        return p.returncode
    finally:
        pk.remove_tree(work)


def check_inside(work):
    """Inside the namespaces: refuses to go on unless each overlay and
    private directory is really there."""
    problems = pk.sandbox.unprivate_overlays(OVERLAYS, LABEL)
    problems += [t for t, n in PRIVATE_DIRS.items()
                 if not os.path.samestat(os.stat(t), os.stat(os.path.join(work, n)))]
    if problems:
        sys.stderr.write("refusing to install: not private: %s\n" % ", ".join(problems))
        sys.exit(2)


def dpkg(*args, check=True):
    # The maintainer scripts find the fake systemctl first.
    return pk.run(["dpkg"] + list(args), timeout=WAIT, check=check,
                  env={"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"})


def status():
    p = pk.run(["dpkg-query", "-W", "-f=${Status}", PACKAGE], check=False)
    return p.stdout if p.returncode == 0 and "not-installed" not in p.stdout else "not-installed"


class PackageContentTest(unittest.TestCase):
    """What the .deb holds, read with dpkg-deb without installing."""

    @classmethod
    def setUpClass(cls):
        cls.deb = os.environ["ORX_DEB"]

    def test_lists_every_host_file_with_its_mode(self):
        listing = pk.run(["dpkg-deb", "-c", self.deb]).stdout
        entries = {}
        for line in listing.splitlines():
            fields = line.split()
            entries[os.path.normpath(fields[-1]).lstrip("./").lstrip("/")] = fields[0]
        for rel, mode in pk.INSTALLED.items():
            with self.subTest(file=rel):
                self.assertIn(rel, entries)
                self.assertEqual(entries[rel], "-" + stat.filemode(mode)[1:])
        leaked = [p for p in entries if re.search(r"\.(key|pem)$|orx\.crt$", p)]
        self.assertEqual(leaked, [])

    def test_control_data(self):
        fields = {f: pk.run(["dpkg-deb", "-f", self.deb, f]).stdout.strip()
                  for f in ("Package", "Version", "Architecture", "Depends")}
        self.assertEqual(fields["Package"], PACKAGE)
        self.assertEqual(fields["Version"], VERSION)
        self.assertEqual(fields["Architecture"],
                         pk.run(["dpkg", "--print-architecture"]).stdout.strip())
        depends = {d.split()[0] for d in fields["Depends"].split(",")}
        # The library dependencies come from the binaries (dpkg-shlibdeps).
        for dep in ("openssl", "libc6", "libssl3", "libstdc++6"):
            with self.subTest(depends=dep):
                self.assertIn(dep, depends)

    def test_maintainer_scripts_and_conffiles(self):
        info = pk.run(["dpkg-deb", "-I", self.deb]).stdout
        for member in ("conffiles", "postinst", "prerm", "postrm"):
            with self.subTest(member=member):
                self.assertRegex(info, r"\b%s\b" % member)
        ctrl = os.path.join(os.environ[INSIDE], "control")
        pk.run(["dpkg-deb", "-e", self.deb, ctrl])
        with open(os.path.join(ctrl, "conffiles")) as f:
            self.assertEqual(sorted(f.read().split()), sorted(pk.CONFFILES))
        for script in ("postinst", "prerm", "postrm"):
            with self.subTest(script=script):
                p = pk.run(["sh", "-n", os.path.join(ctrl, script)], check=False)
                self.assertEqual(p.returncode, 0, p.stderr)


    def test_binaries_are_stripped_with_their_symbols_in_the_dbgsym_package(self):
        work = os.path.join(os.environ[INSIDE], "contents")
        pk.run(["dpkg-deb", "-x", self.deb, work])
        pk.run(["dpkg-deb", "-x", os.environ["ORX_DDEB"], work])
        self.assertEqual(pk.run(["dpkg-deb", "-f", os.environ["ORX_DDEB"], "Package"]).stdout.strip(),
                         PACKAGE + "-dbgsym")
        for rel in ("usr/sbin/zentak-orx", "usr/bin/orxctl"):
            with self.subTest(binary=rel):
                binary = os.path.join(work, rel)
                kind = pk.run(["file", "-b", binary]).stdout
                self.assertRegex(kind, r"\bstripped\b")
                self.assertNotIn("not stripped", kind)
                self.assertNotIn(".debug_info", pk.run(["readelf", "-S", "-W", binary]).stdout)
                bid = build_id(binary)
                debug = os.path.join(work, "usr/lib/debug/.build-id", bid[:2], bid[2:] + ".debug")
                self.assertTrue(os.path.isfile(debug), "no debug file for " + rel)
                self.assertEqual(build_id(debug), bid)
                self.assertIn(".debug_info", pk.run(["readelf", "-S", "-W", debug]).stdout)


class InstallRemoveTest(unittest.TestCase):
    """One package life: install, use the key tool, remove, purge. The steps
    depend on each other, so they run as one test."""

    def setUp(self):
        self.deb = os.environ["ORX_DEB"]
        self.work = os.environ[INSIDE]
        if status().startswith("install ok"):
            self.skipTest("zentak-orx is already installed on this machine")

    def assert_files(self, rels, present):
        for rel in rels:
            with self.subTest(file=rel, present=present):
                self.assertEqual(os.path.lexists("/" + rel), present)

    def install_fake_systemctl(self):
        """A systemctl that records its calls, and the directory by which the
        maintainer scripts know that systemd runs: both private here."""
        os.makedirs("/run/systemd/system", exist_ok=True)
        with open(FAKE_SYSTEMCTL, "w") as f:
            f.write('#!/bin/sh\necho "$*" >> %s\n' % SYSTEMCTL_CALLS)
        os.chmod(FAKE_SYSTEMCTL, 0o755)

    def systemctl_calls(self):
        try:
            with open(SYSTEMCTL_CALLS) as f:
                calls = f.read().splitlines()
        except FileNotFoundError:
            return []
        os.unlink(SYSTEMCTL_CALLS)
        return calls

    def test_install_remove_purge(self):
        self.install_fake_systemctl()
        installed = dpkg("-i", self.deb)
        # A first installation starts nothing.
        self.assertEqual(self.systemctl_calls(), ["daemon-reload"])
        # No identity yet: the package says what to do next.
        self.assertIn("run zentak-orx-keys", installed.stdout + installed.stderr)
        self.assertEqual(status(), "install ok installed")
        for rel, mode in pk.INSTALLED.items():
            with self.subTest(file=rel):
                self.assertEqual(oct(stat.S_IMODE(os.stat("/" + rel).st_mode)), oct(mode))
        owned = set(pk.run(["dpkg", "-L", PACKAGE]).stdout.split())
        self.assertTrue({"/" + rel for rel in pk.INSTALLED} <= owned)
        verify = dpkg("--verify", PACKAGE, check=False)
        self.assertEqual((verify.returncode, verify.stdout), (0, ""))
        version = pk.run(["/usr/bin/orxctl", "--version"])
        self.assertIn(VERSION, version.stdout + version.stderr)

        # The operator creates the identity and edits the configuration.
        keys = pk.run(["/usr/sbin/zentak-orx-keys", "--client-out",
                       os.path.join(self.work, "client")])
        self.assertIn("installed as     /etc/zentak/orx_client.crt", keys.stdout)
        identity = ["usr/share/orx/orx.key", "usr/share/orx/orx.crt", "etc/zentak/orx_client.crt"]
        self.assert_files(identity, True)
        # A second management certificate, allowed beside the first: the tool
        # has systemd reload the agent, and a purge removes the file too.
        extra = os.path.join(self.work, "mgmt-next.crt")
        pk.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-days", "2", "-subj", "/CN=mgmt-next", "-keyout",
                os.path.join(self.work, "mgmt-next.key"), "-out", extra])
        self.systemctl_calls()
        added = pk.run(["/usr/sbin/zentak-orx-keys", "--add-client-cert", extra, "--name", "next"])
        self.assertIn("reloaded the agent: systemctl reload zentak-orx", added.stdout)
        self.assertEqual(self.systemctl_calls(), ["is-active --quiet zentak-orx", "reload zentak-orx"])
        identity.append("etc/zentak/orx_client.d/next.crt")
        self.assert_files(identity, True)
        edits = {"/usr/share/orx/conf.xml": "<!-- edited by the operator -->\n",
                 "/usr/share/orx/getstatus.sh": "# adapted by the operator\n",
                 "/usr/share/orx/reboot.sh": "# adapted by the operator\n",
                 "/etc/default/zentak-orx": "ORX_OPTS=\"-n\"\n"}
        for path, text in edits.items():
            with open(path, "a") as f:
                f.write(text)

        # An upgrade keeps every adapted file and restarts a running agent.
        upgrade = repack_with_version(self.deb, UPGRADE, os.path.join(self.work, "upgrade"))
        dpkg("-i", upgrade)
        self.assertEqual(pk.run(["dpkg-query", "-W", "-f=${Version}", PACKAGE]).stdout, UPGRADE)
        calls = self.systemctl_calls()
        self.assertEqual([c for c in calls if c != "daemon-reload"],
                         ["try-restart zentak-orx.service"])
        self.assertEqual(calls[-1], "try-restart zentak-orx.service", "restart before reload")
        for path, text in edits.items():
            with self.subTest(kept=path):
                with open(path) as f:
                    self.assertTrue(f.read().endswith(text))

        dpkg("-r", PACKAGE)
        self.assertEqual(status(), "deinstall ok config-files")
        self.assertIn("stop zentak-orx", self.systemctl_calls())
        conffiles = [c.lstrip("/") for c in pk.CONFFILES]
        programs = [rel for rel in pk.INSTALLED if rel not in conffiles]
        self.assert_files(programs, False)
        self.assert_files(conffiles + identity, True)
        with open("/usr/share/orx/conf.xml") as f:
            self.assertIn("edited by the operator", f.read())

        dpkg("-P", PACKAGE)
        self.assertEqual(status(), "not-installed")
        self.assert_files(conffiles + identity + ["usr/share/orx", "etc/zentak"], False)


if __name__ == "__main__":
    work = os.environ.get(INSIDE)
    if not work:
        sys.exit(enter_sandbox())
    check_inside(work)
    unittest.main(verbosity=2)
