"""The .deb of the build under another version, as an upgrade would bring it."""

import os
import re
import subprocess

WAIT = 300


def repack_with_version(deb, version, outdir):
    """A copy of deb whose control data says version; returns its path."""
    tree = os.path.join(outdir, "tree")
    os.makedirs(outdir, exist_ok=True)
    subprocess.run(["dpkg-deb", "-R", deb, tree], check=True, capture_output=True, timeout=WAIT)
    control = os.path.join(tree, "DEBIAN", "control")
    with open(control) as f:
        text = re.sub(r"(?m)^Version: .*$", "Version: " + version, f.read())
    with open(control, "w") as f:
        f.write(text)
    out = os.path.join(outdir, "zentak-orx_%s.deb" % version)
    subprocess.run(["dpkg-deb", "-b", "--root-owner-group", tree, out], check=True,
                   capture_output=True, timeout=WAIT)
    return out
