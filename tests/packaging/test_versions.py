"""Every place that shows the version outside the compiled code agrees with
the top CMakeLists.txt: the manual pages' headers, the Ansible collection's
galaxy.yml (its tarball's name) and changelog, the key tool, and what the
built orxctl prints."""

import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pkgsupport as pk  # noqa: E402

sys.path.insert(0, os.path.join(pk.SOURCE_DIR, "tests", "support"))
from project_version import project_version  # noqa: E402

VERSION = project_version(pk.SOURCE_DIR)
COLLECTION = os.path.join(pk.SOURCE_DIR, "ansible", "ansible_collections", "zentak", "orx")


class VersionTest(unittest.TestCase):
    def test_man_page_headers(self):
        for name in pk.MAN_SOURCES:
            with self.subTest(page=name):
                with open(os.path.join(pk.SOURCE_DIR, "packaging", "man", name)) as f:
                    th = next((line for line in f if line.startswith(".TH ")), "")
                # .TH TITLE SECTION DATE SOURCE MANUAL: the source names the version.
                self.assertIn('"zentak-orx %s"' % VERSION, th,
                              "%s: set the .TH line's source to \"zentak-orx %s\""
                              % (name, VERSION))

    def test_collection_version(self):
        with open(os.path.join(COLLECTION, "galaxy.yml")) as f:
            found = re.findall(r"^version:\s*['\"]?([^'\"\s]+)", f.read(), re.M)
        self.assertEqual(found, [VERSION],
                         "galaxy.yml: set 'version: %s' as in CMakeLists.txt" % VERSION)

    def test_collection_changelog_has_the_release(self):
        with open(os.path.join(COLLECTION, "changelogs", "changelog.yaml")) as f:
            releases = re.findall(r"^  ['\"]?(\d+\.\d+\.\d+)['\"]?:$", f.read(), re.M)
        self.assertIn(VERSION, releases,
                      "changelogs/changelog.yaml: add the release %s with its release_summary"
                      % VERSION)

    def test_key_tool_prints_it(self):
        tool = os.path.join(pk.SOURCE_DIR, "packaging", "zentak-orx-keys")
        p = subprocess.run(["sh", tool, "--version"], stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, timeout=pk.COMMAND_WAIT)
        self.assertEqual((p.returncode, p.stdout), (0, "zentak-orx-keys %s\n" % VERSION),
                         "packaging/zentak-orx-keys: set version=%s as in CMakeLists.txt" % VERSION)

    def test_orxctl_prints_it(self):
        orxctl = os.path.join(pk.BUILD_DIR, "apps", "orxctl", "orxctl")
        if not os.path.exists(orxctl):
            self.fail("%s is missing: build the orxctl target first" % orxctl)
        p = subprocess.run([orxctl, "--version"], stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, timeout=pk.COMMAND_WAIT)
        self.assertEqual((p.returncode, p.stdout), (0, "orxctl %s\n" % VERSION))


if __name__ == "__main__":
    unittest.main(verbosity=2)
