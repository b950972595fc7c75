"""Helpers shared by the tests of the installed files, the .deb and the demo.

The build tree comes from ORX_BUILD_DIR and the checkout from ORX_SOURCE_DIR
(tests/packaging/CMakeLists.txt sets both). Every command runs with a time
limit; scratch space is made under /var/tmp, never under the paths the agent
uses on a host.
"""

import hashlib
import os
import shutil
import ssl
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import sandbox  # noqa: E402,F401  (the one sandbox helper, re-exported)

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.environ.get("ORX_SOURCE_DIR", os.path.join(HERE, "..", "..")))
BUILD_DIR = os.path.abspath(os.environ.get("ORX_BUILD_DIR", os.path.join(SOURCE_DIR, "build")))
SCRATCH_PARENT = os.environ.get("ORX_PKG_SCRATCH", "/var/tmp")
SANDBOX_DIR = os.path.join(SOURCE_DIR, "tests", "e2e")
SANDBOX_SETUP = os.path.join(SANDBOX_DIR, "sandbox-setup.sh")
SKIP = 77            # ctest SKIP_RETURN_CODE
COMMAND_WAIT = 120   # bound of an ordinary command, seconds

# What an installation puts on a host, with the modes it must have. Paths are
# relative to the root of the installation.
INSTALLED = {
    "usr/sbin/zentak-orx": 0o755,
    "usr/bin/orxctl": 0o755,
    "usr/sbin/zentak-orx-keys": 0o755,
    "usr/share/orx/conf.xml": 0o644,
    "usr/share/orx/getstatus.sh": 0o755,
    "usr/share/orx/check-completed.sh": 0o755,
    "usr/share/orx/check-aborted.sh": 0o755,
    "usr/share/orx/reboot.sh": 0o755,
    "lib/systemd/system/zentak-orx.service": 0o644,
    "etc/logrotate.d/zentak-orx": 0o644,
    "etc/default/zentak-orx": 0o644,
    "usr/lib/systemd/catalog/zentak-orx.catalog": 0o644,
    "usr/share/doc/zentak-orx/copyright": 0o644,
}
# Every manual page in packaging/man is installed, compressed.
MAN_SOURCES = sorted(f for f in os.listdir(os.path.join(SOURCE_DIR, "packaging", "man"))
                     if f.endswith((".1", ".8")))
MAN_PAGES = {"usr/share/man/man%s/%s.gz" % (f[-1], f): 0o644 for f in MAN_SOURCES}
INSTALLED.update(MAN_PAGES)
DOC_DIR = "usr/share/doc/zentak-orx"
# The files an operator adapts: an upgrade keeps the operator's version.
CONFFILES = ["/usr/share/orx/conf.xml", "/usr/share/orx/getstatus.sh",
             "/usr/share/orx/check-completed.sh", "/usr/share/orx/check-aborted.sh",
             "/usr/share/orx/reboot.sh", "/etc/default/zentak-orx", "/etc/logrotate.d/zentak-orx"]
HOST_SCRIPTS = ["getstatus.sh", "check-completed.sh", "check-aborted.sh", "reboot.sh"]
COMPLETED_MARKER = "ORX-INSTALL-STATUS: completed"
ABORTED_MARKER = "ORX-INSTALL-STATUS: aborted"


def require_root(what):
    if os.geteuid() != 0:
        sys.stderr.write("%s needs root (namespaces, overlay mounts); skipping\n" % what)
        sys.exit(SKIP)


def require_tools(*tools):
    for tool in tools:
        if shutil.which(tool) is None:
            sys.stderr.write("'%s' not found: run tools/install-deps.sh; skipping\n" % tool)
            sys.exit(SKIP)


def require_built(*relpaths):
    for rel in relpaths:
        path = os.path.join(BUILD_DIR, rel)
        if not os.access(path, os.X_OK):
            sys.stderr.write("%s is missing: build the tree %s first\n" % (path, BUILD_DIR))
            sys.exit(1)


def run(args, timeout=COMMAND_WAIT, check=True, env=None, cwd=None, input=None):
    """Runs a command, text output captured; fails the test on a non-zero
    status when check is set, showing what the command printed."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    p = subprocess.run(args, stdin=subprocess.DEVNULL if input is None else None, input=input,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       timeout=timeout, env=full_env, cwd=cwd)
    if check and p.returncode != 0:
        raise AssertionError("%s exited %d\n--- stdout\n%s\n--- stderr\n%s"
                             % (" ".join(args), p.returncode, p.stdout, p.stderr))
    return p


def scratch_dir(prefix):
    return tempfile.mkdtemp(prefix=prefix, dir=SCRATCH_PARENT)


def remove_tree(path):
    if path and os.path.isdir(path):
        subprocess.run(["rm", "-rf", "--one-file-system", "--", path], timeout=COMMAND_WAIT,
                       check=False)


def install_tree(destdir):
    """`cmake --install` of the build tree into destdir, prefix /usr."""
    run(["cmake", "--install", BUILD_DIR, "--prefix", "/usr"], env={"DESTDIR": destdir})


def thumbprint(cert_path):
    """SHA-1 thumbprint of a PEM certificate, upper-case hex pairs joined by ':'."""
    with open(cert_path) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    return ":".join("%02X" % b for b in hashlib.sha1(der).digest())


def parse_unit(text):
    """Sections of a systemd unit file: {section: {key: [values]}}."""
    sections = {}
    current = None
    for raw in text.splitlines():
        line = raw.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1], {})
            continue
        if current is None or "=" not in line:
            raise ValueError("not a unit-file line: %r" % raw)
        key, value = line.split("=", 1)
        current.setdefault(key.strip(), []).append(value.strip())
    return sections


def sandboxed(work, label, overlays, privates, command):
    """The command line that runs command in fresh mount and network
    namespaces set up by the shared sandbox-setup.sh: overlays over each of
    overlays, work/NAME over each DIR of privates {DIR: NAME}."""
    args = ["unshare", "--mount", "--net", "--fork", "--kill-child", "--propagation", "private",
            "/bin/bash", SANDBOX_SETUP, work, "--label", label]
    for d in overlays:
        args += ["--overlay", d]
    for d, name in privates.items():
        args += ["--private", "%s=%s" % (d, name)]
    return args + ["--"] + list(command)
