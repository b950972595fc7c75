"""The project's version as the top CMakeLists.txt gives it to the agent,
orxctl and the package: tests compare against this, never a copy of it."""

import os
import re

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def project_version(root=ROOT):
    with open(os.path.join(root, "CMakeLists.txt")) as f:
        m = re.search(r"^project\(zentak-orx VERSION (\d+\.\d+\.\d+)\b", f.read(), re.M)
    if not m:
        raise AssertionError("no 'project(zentak-orx VERSION x.y.z' line in %s/CMakeLists.txt"
                             % root)
    return m.group(1)


def next_patch(version):
    """The version an upgrade of version brings: its patch level plus one."""
    major, minor, patch = version.split(".")
    return "%s.%s.%d" % (major, minor, int(patch) + 1)
