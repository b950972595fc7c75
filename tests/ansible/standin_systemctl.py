#!/usr/bin/python3
"""A stand-in for systemctl inside one sandboxed fleet host, where no systemd
runs. It serves what the package's maintainer scripts, zentak-orx-keys and
Ansible's systemd module ask of systemctl, for the units installed under
/lib/systemd/system, by reading the unit file the package installed:
EnvironmentFile, ExecStart (Type=forking: done once PIDFile names a live
process), ExecReload (with MAINPID) and KillMode. "enable" is a symlink in
/etc/systemd/system/multi-user.target.wants, as systemd makes it; the host's
init starts enabled units at each simulated boot. "reboot" and "poweroff" ask
the host's init (PID 1 of the host's namespaces) for a simulated reboot.

Every call is appended to /run/systemctl.calls."""

import os
import re
import shlex
import signal
import subprocess
import sys
import time

UNIT_DIRS = ("/etc/systemd/system", "/lib/systemd/system")
WANTS = "/etc/systemd/system/multi-user.target.wants"
CALLS = "/run/systemctl.calls"
WAIT = 30.0


def unit_name(name):
    return name if "." in name else name + ".service"


def unit_path(unit):
    for d in UNIT_DIRS:
        p = os.path.join(d, unit)
        if os.path.isfile(p):
            return p
    return None


def parse_unit(path):
    """The [Service] settings of a unit file: name -> list of values."""
    settings = {}
    section = None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line.strip("[]")
                continue
            if section == "Service" and "=" in line:
                key, value = line.split("=", 1)
                settings.setdefault(key.strip(), []).append(value.strip())
    return settings


def environment(settings):
    env = dict(os.environ)
    for item in settings.get("EnvironmentFile", []):
        optional = item.startswith("-")
        path = item.lstrip("-")
        try:
            with open(path) as f:
                for line in f:
                    line = line.strip()
                    if not line or line.startswith("#") or "=" not in line:
                        continue
                    key, value = line.split("=", 1)
                    words = shlex.split(value)
                    env[key.strip()] = words[0] if words else ""
        except FileNotFoundError:
            if not optional:
                raise
    return env


def command_line(text, env):
    """systemd's expansion: $VAR splits into words, ${VAR} stays one word."""
    words = []
    for word in shlex.split(text.lstrip("-@+!")):
        m = re.fullmatch(r"\$([A-Za-z_][A-Za-z0-9_]*)", word)
        if m:
            words.extend(env.get(m.group(1), "").split())
            continue
        words.append(re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}", lambda g: env.get(g.group(1), ""), word))
    return words


class Unit:
    def __init__(self, name):
        self.name = unit_name(name)
        self.path = unit_path(self.name)
        self.settings = parse_unit(self.path) if self.path else {}

    def setting(self, key, default=None):
        values = self.settings.get(key)
        return values[-1] if values else default

    def main_pid(self):
        pid_file = self.setting("PIDFile")
        if not pid_file:
            return 0
        try:
            with open(pid_file) as f:
                pid = int(f.read().strip() or 0)
        except (FileNotFoundError, ValueError):
            return 0
        if pid <= 0:
            return 0
        try:
            with open("/proc/%d/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except (FileNotFoundError, IndexError):
            return 0
        return 0 if state in ("Z", "X") else pid

    def active(self):
        return self.main_pid() > 0

    def enabled(self):
        return os.path.lexists(os.path.join(WANTS, self.name))

    def run(self, key, extra_env=None):
        env = environment(self.settings)
        env.update(extra_env or {})
        for line in self.settings.get(key, []):
            words = command_line(line, env)
            r = subprocess.run(words, env=env, stdin=subprocess.DEVNULL, timeout=WAIT)
            if r.returncode != 0 and not line.startswith("-"):
                return r.returncode
        return 0

    def start(self):
        if self.active():
            return 0
        status = self.run("ExecStart")
        if status != 0:
            sys.stderr.write("Job for %s failed: ExecStart exited with status %d\n" % (self.name, status))
            return 1
        deadline = time.monotonic() + WAIT
        while not self.active():
            if time.monotonic() > deadline:
                sys.stderr.write("Job for %s failed: no process in its PIDFile\n" % self.name)
                return 1
            time.sleep(0.05)
        return 0

    def stop(self):
        pid = self.main_pid()
        if not pid:
            return 0
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + WAIT
        while self.main_pid() == pid and time.monotonic() < deadline:
            time.sleep(0.05)
        if self.main_pid() == pid:
            os.kill(pid, signal.SIGKILL)
        return 0

    def reload(self):
        pid = self.main_pid()
        if not pid:
            sys.stderr.write("%s is not active, cannot reload.\n" % self.name)
            return 1
        return self.run("ExecReload", {"MAINPID": str(pid)})

    def show(self):
        active = self.active()
        fields = [
            ("Id", self.name),
            ("Names", self.name),
            ("LoadState", "loaded" if self.path else "not-found"),
            ("ActiveState", "active" if active else "inactive"),
            ("SubState", "running" if active else "dead"),
            ("MainPID", str(self.main_pid())),
            ("UnitFileState", ("enabled" if self.enabled() else "disabled") if self.path else ""),
            ("FragmentPath", self.path or ""),
        ]
        print("\n".join("%s=%s" % kv for kv in fields))
        return 0


def reboot():
    os.kill(1, signal.SIGUSR1)
    return 0


def main(argv):
    with open(CALLS, "a") as f:
        f.write(" ".join(argv) + "\n")
    words = [a for a in argv if not a.startswith("-")]
    quiet = "--quiet" in argv or "-q" in argv
    if not words:
        return 0
    verb, names = words[0], words[1:]
    if verb in ("daemon-reload", "daemon-reexec", "reset-failed"):
        return 0
    if verb in ("reboot", "poweroff", "halt"):
        return reboot()
    status = 0
    for name in names:
        unit = Unit(name)
        if verb == "show":
            status = unit.show() or status
            continue
        if verb == "is-active":
            state = "active" if unit.active() else "inactive"
            if not quiet:
                print(state)
            status = status or (0 if state == "active" else 3)
            continue
        if verb == "is-enabled":
            if not unit.path:
                sys.stderr.write("Failed to get unit file state for %s: No such file or directory\n" % unit.name)
                status = 1
                continue
            state = "enabled" if unit.enabled() else "disabled"
            if not quiet:
                print(state)
            status = status or (0 if state == "enabled" else 1)
            continue
        if not unit.path:
            sys.stderr.write("Unit %s not found.\n" % unit.name)
            status = 5
            continue
        if verb == "enable":
            os.makedirs(WANTS, exist_ok=True)
            if not unit.enabled():
                os.symlink(unit.path, os.path.join(WANTS, unit.name))
        elif verb == "disable":
            if unit.enabled():
                os.unlink(os.path.join(WANTS, unit.name))
        elif verb == "start":
            status = unit.start() or status
        elif verb == "stop":
            status = unit.stop() or status
        elif verb == "restart":
            unit.stop()
            status = unit.start() or status
        elif verb == "try-restart":
            if unit.active():
                unit.stop()
                status = unit.start() or status
        elif verb == "reload":
            status = unit.reload() or status
        else:
            sys.stderr.write("systemctl stand-in: '%s' is not served here\n" % verb)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
