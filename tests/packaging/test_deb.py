"""The .deb built by CPack: its contents and control data, then a real
`dpkg -i`, `dpkg -r` and `dpkg -P` with the package's maintainer scripts.

Installing and removing happen inside a private mount and network namespace
in which /usr, /etc and /var/lib/dpkg are overlays whose changes stay in a
scratch directory and /run and /var/log are empty scratch directories: dpkg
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

PACKAGE = "zentak-orx"
INSIDE = "ORX_DEB_SANDBOX"       # set to the scratch directory inside the namespace
OVERLAYS = {"/usr": "usr", "/etc": "etc", "/var/lib/dpkg": "dpkg"}
PRIVATE_DIRS = {"/run": "run", "/var/log": "log"}
WAIT = 300


def build_package(outdir):
    """Runs CPack on the build tree into outdir; returns the .deb path."""
    pk.run(["cpack", "--config", os.path.join(pk.BUILD_DIR, "CPackConfig.cmake"), "-B", outdir],
           timeout=WAIT)
    debs = [f for f in os.listdir(outdir) if f.endswith(".deb")]
    if len(debs) != 1:
        raise AssertionError("expected one .deb in %s, found %r" % (outdir, debs))
    return os.path.join(outdir, debs[0])


def enter_sandbox():
    """Outside: builds the package, then runs this file again inside fresh
    namespaces and returns its status."""
    pk.require_root("the .deb test")
    pk.require_tools("cpack", "dpkg", "dpkg-deb", "unshare", "mount")
    pk.require_built("apps/orx/zentak-orx", "apps/orxctl/orxctl")
    work = pk.scratch_dir("orx-deb-")
    try:
        for name in list(OVERLAYS.values()) + list(PRIVATE_DIRS.values()) + ["client"]:
            os.makedirs(os.path.join(work, name))
            if name in OVERLAYS.values():
                os.makedirs(os.path.join(work, name + "-upper"))
                os.makedirs(os.path.join(work, name + "-work"))
        deb = build_package(os.path.join(work, "out"))
        env = dict(os.environ, **{INSIDE: work, "ORX_DEB": deb, "PYTHONDONTWRITEBYTECODE": "1"})
        p = subprocess.run(["unshare", "--mount", "--net", "--fork", "--kill-child",
                            "--propagation", "private", sys.executable, os.path.abspath(__file__)]
                           + sys.argv[1:], env=env, timeout=WAIT + 60)
        return p.returncode
    finally:
        pk.remove_tree(work)


def set_up_inside(work):
    """Inside the namespaces: the overlays and private directories, then a
    check that each is really there. Any failure ends the process."""
    for target, name in OVERLAYS.items():
        subprocess.run(["mount", "-t", "overlay", "orx-deb-" + name, "-o",
                        "lowerdir=%s,upperdir=%s/%s-upper,workdir=%s/%s-work"
                        % (target, work, name, work, name), target], check=True, timeout=30)
    for target, name in PRIVATE_DIRS.items():
        subprocess.run(["mount", "--bind", os.path.join(work, name), target], check=True,
                       timeout=30)
    problems = [t for t, n in OVERLAYS.items() if pk.mount_source(t) != ("overlay", "orx-deb-" + n)]
    problems += [t for t, n in PRIVATE_DIRS.items()
                 if not os.path.samestat(os.stat(t), os.stat(os.path.join(work, n)))]
    if problems:
        sys.stderr.write("refusing to install: not private: %s\n" % ", ".join(problems))
        sys.exit(2)


def dpkg(*args, check=True):
    return pk.run(["dpkg"] + list(args), timeout=WAIT, check=check)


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
        self.assertEqual(fields["Version"], "6.5.0")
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
            self.assertEqual(sorted(f.read().split()),
                             ["/etc/logrotate.d/zentak-orx", "/usr/share/orx/conf.xml"])
        for script in ("postinst", "prerm", "postrm"):
            with self.subTest(script=script):
                p = pk.run(["sh", "-n", os.path.join(ctrl, script)], check=False)
                self.assertEqual(p.returncode, 0, p.stderr)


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

    def test_install_remove_purge(self):
        installed = dpkg("-i", self.deb)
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
        self.assertIn("6.5", version.stdout + version.stderr)

        # The operator creates the identity and edits the configuration.
        keys = pk.run(["/usr/sbin/zentak-orx-keys", "--client-out",
                       os.path.join(self.work, "client")])
        self.assertIn("installed as     /etc/zentak/orx_client.crt", keys.stdout)
        identity = ["usr/share/orx/orx.key", "usr/share/orx/orx.crt", "etc/zentak/orx_client.crt"]
        self.assert_files(identity, True)
        with open("/usr/share/orx/conf.xml", "a") as f:
            f.write("<!-- edited by the operator -->\n")

        dpkg("-r", PACKAGE)
        self.assertEqual(status(), "deinstall ok config-files")
        conffiles = ["usr/share/orx/conf.xml", "etc/logrotate.d/zentak-orx"]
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
    set_up_inside(work)
    unittest.main(verbosity=2)
