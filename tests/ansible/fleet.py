"""A fleet of sandboxed hosts for the Ansible end-to-end test and the fleet
benchmark.

The controller is PID 1 of the private namespaces that tests/e2e/run-sandboxed
makes (its own mounts, network and PIDs). From there every host gets its own
mount, network and PID namespaces (unshare), a veth link to a bridge of the
controller with an address of 10.77.0.0/24 (which exists only inside these
namespaces), and runs, as its PID 1, this file's host part: it mounts the
host's private /tmp, /var/log, /run, /root, /usr/share/orx, /etc/zentak and
state directory /var/lib/zentak-orx,
starts its own sshd (own host key, authorized key made for the test) and the
agent, and restarts the agent when the host's reboot script asks it to (a
"reboot", which gives the host a new boot id: a file of its own is bound over
/proc/sys/kernel/random/boot_id). With /var/log/restart-only on the host the
agent restarts without a new boot id, as if it had only been restarted.
Nothing leaves these namespaces.

A bare host starts without the agent: /usr, /var/lib and /var/cache are
overlays of its own and /etc a copy of its own (on a tmpfs of its mount
namespace), so a package installed there with dpkg stays in that host. No
systemd runs in it: a stand-in systemctl (standin_systemctl.py, in place of
/usr/bin/systemctl in the host's /usr) starts, stops and reloads the units
the package installed, and a simulated reboot stops the agent and starts it
again only when its unit is enabled.

    fleet.py host HOSTDIR ADDRESS DAEMON [stopped|bare]     (the host part)
"""

import json
import os
import signal
import subprocess
import sys
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
for candidate in (os.path.join(HERE, "..", "e2e"), HERE):
    if os.path.exists(os.path.join(candidate, "sandbox.py")):
        sys.path.insert(0, candidate)
        break
import sandbox  # noqa: E402

PYTHON = "/usr/bin/python3"
SUBNET = "10.77.0"
BRIDGE = "orxfleet0"
CONTROLLER_IP = SUBNET + ".1"
HOST_LIFETIME = 3600.0      # a host ends by itself after this long, whatever happens
READY_WAIT = 120.0          # bound of set-up steps; generous, the machine may be loaded

REBOOT_SH = """#!/bin/sh
# Records the reboot and has this sandbox's init restart the agent, the way a
# rebooted host comes back with a fresh agent (and a new boot id, unless
# /var/log/restart-only asks for an agent restart alone).
if [ -e /var/log/restart-only ]; then
    date +%s.%N >> /var/log/agent-restarts
else
    date +%s.%N >> /var/log/reboots
fi
kill -USR1 1
exit 0
"""
BOOT_ID_FILE = "/proc/sys/kernel/random/boot_id"
# What a bare host gets of its own, as overlays over the machine's directories.
BARE_OVERLAYS = ("/usr", "/var/lib", "/var/cache")
SYSTEMCTL = "/usr/bin/systemctl"
AGENT_UNIT = "zentak-orx.service"
ENABLED_UNIT = "/etc/systemd/system/multi-user.target.wants/" + AGENT_UNIT
REBOOT_STANDIN = "#!/bin/sh\n# A sandboxed host's reboot: its init restarts what a boot starts.\nkill -USR1 1\n"


def run(*cmd, **kw):
    r = subprocess.run(list(cmd), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=READY_WAIT, **kw)
    if r.returncode != 0:
        raise AssertionError("%s failed with status %d: %s"
                             % (" ".join(cmd), r.returncode, r.stderr.decode(errors="replace")))
    return r


def host_address(index):
    return "%s.%d" % (SUBNET, 10 + index)


# ---------------------------------------------------------------------------
# Host part (PID 1 of one host's namespaces)


class HostInit:
    def __init__(self, hostdir, address, daemon, stopped, bare=False):
        self.dir = hostdir
        self.address = address
        self.daemon_path = daemon
        self.stopped = stopped or bare
        self.bare = bare
        self.agent = None
        self.sshd = None
        self.reboot_asked = False
        self.ending = False

    def mounts(self):
        d = self.dir
        if self.bare:
            self.bare_overlays()
        binds = (("log", "/var/log"), ("tmp", "/tmp"))
        if not self.bare:
            # Each agent its own run records and reboot memory: agents that
            # shared them would take each other's runs for their own.
            binds = (("orx", "/usr/share/orx"), ("zentak", "/etc/zentak"),
                     ("state", sandbox.STATE_DIR)) + binds
        for src, dst in binds:
            run("mount", "--bind", os.path.join(d, src), dst)
        run("mount", "-t", "tmpfs", "-o", "mode=0755,size=16m", "orx-fleet-run", "/run")
        run("mount", "-t", "tmpfs", "-o", "mode=0700,size=16m", "orx-fleet-root", "/root")
        os.makedirs("/run/sshd", mode=0o755)
        # Written in place on each simulated reboot, so the bound inode stays.
        self.boot_id = os.path.join(d, "boot_id")
        self.new_boot_id()
        run("mount", "--bind", self.boot_id, BOOT_ID_FILE)
        if self.bare:
            self.bare_standins()

    def bare_overlays(self):
        """This host's own copies of the directories a package changes;
        nothing goes on unless each is in place."""
        ovl = os.path.join(self.dir, "ovl")
        run("mount", "-t", "tmpfs", "-o", "mode=0700,size=512m", "orx-fleet-ovl", ovl)
        # /etc is a copy: the controller's /etc is an overlay already, and one
        # more on top of it is too deep where / itself is an overlay (containers).
        etc = os.path.join(ovl, "etc")
        run("cp", "-a", "/etc", etc)
        run("mount", "--bind", etc, "/etc")
        if top_mount("/etc") != ("tmpfs", "orx-fleet-ovl"):
            raise AssertionError("/etc is not this host's copy: %r" % (top_mount("/etc"),))
        for n, target in enumerate(BARE_OVERLAYS):
            upper, work = os.path.join(ovl, "upper%d" % n), os.path.join(ovl, "work%d" % n)
            os.makedirs(upper)
            os.makedirs(work)
            source = "orx-fleet" + target.replace("/", "-")
            run("mount", "-t", "overlay", source,
                "-o", "lowerdir=%s,upperdir=%s,workdir=%s" % (target, upper, work), target)
            if top_mount(target) != ("overlay", source):
                raise AssertionError("%s is not this host's overlay: %r" % (target, top_mount(target)))

    def bare_standins(self):
        """systemctl, reboot and shutdown of this host only, and the
        directory by which maintainer scripts know that systemd runs."""
        with open(os.path.join(HERE, "standin_systemctl.py")) as f:
            systemctl = f.read()
        for path, text in ((SYSTEMCTL, systemctl), ("/usr/sbin/reboot", REBOOT_STANDIN),
                           ("/usr/sbin/shutdown", REBOOT_STANDIN)):
            if os.path.lexists(path):
                os.unlink(path)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        os.makedirs("/run/systemd/system")
        os.makedirs(os.path.dirname(ENABLED_UNIT), exist_ok=True)

    def new_boot_id(self):
        with open(self.boot_id, "w") as f:
            f.write(str(uuid.uuid4()) + "\n")

    def network(self):
        run("ip", "link", "set", "lo", "up")
        def have_eth0():
            # /proc/net is this network namespace's view (/sys is the machine's)
            with open("/proc/net/dev") as f:
                return any(line.split(":")[0].strip() == "eth0" for line in f)
        sandbox.wait_until(have_eth0, READY_WAIT, "the controller's link eth0")
        run("ip", "addr", "add", self.address + "/24", "dev", "eth0")
        run("ip", "link", "set", "eth0", "up")

    def start_agent(self):
        if self.bare:
            # as a boot does: only an installed, enabled unit
            if os.path.lexists(ENABLED_UNIT):
                subprocess.run([SYSTEMCTL, "start", AGENT_UNIT], stdin=subprocess.DEVNULL,
                               timeout=READY_WAIT)
            return
        try:
            os.unlink(sandbox.MARKER)
        except FileNotFoundError:
            pass
        self.agent = sandbox.Daemon(self.daemon_path, ["-d"]).start()
        sandbox.wait_until(lambda: os.path.exists(sandbox.MARKER), READY_WAIT,
                           "the agent's marker file")

    def stop_agent(self):
        if self.bare:
            if os.path.exists(SYSTEMCTL):
                subprocess.run([SYSTEMCTL, "stop", AGENT_UNIT], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               timeout=READY_WAIT)
            return
        if self.agent and self.agent.running():
            try:
                self.agent.terminate()
            except AssertionError:
                self.agent.kill()

    def reap_orphans(self):
        """Reaps ended processes that were left to this init, but not the
        agent and sshd, whose status their owners collect."""
        own = {self.sshd.pid, self.agent.pid if self.agent else None}
        for pid in sandbox.all_pids():
            st = sandbox.proc_stat(pid)
            if st and st[1] == "Z" and st[2] == 1 and pid not in own:
                try:
                    os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    pass

    def write_state(self, **state):
        path = os.path.join(self.dir, "state.json")
        with open(path + ".new", "w") as f:
            json.dump(state, f)
        os.replace(path + ".new", path)

    def main(self):
        signal.signal(signal.SIGUSR1, lambda *a: setattr(self, "reboot_asked", True))
        signal.signal(signal.SIGTERM, lambda *a: setattr(self, "ending", True))
        self.mounts()
        self.network()
        with open("/var/log/sshd.log", "ab") as log:
            self.sshd = subprocess.Popen(
                ["/usr/sbin/sshd", "-D", "-e", "-f", os.path.join(self.dir, "ssh", "sshd_config")],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        if not self.stopped:
            self.start_agent()
        boots = 1
        self.write_state(ready=True, boots=boots, agent=not self.stopped)
        deadline = time.monotonic() + HOST_LIFETIME
        while not self.ending and time.monotonic() < deadline:
            if self.reboot_asked:
                self.reboot_asked = False
                time.sleep(0.5)   # the agent's answer goes out first, as on a real host
                self.stop_agent()
                restart_only = os.path.exists("/var/log/restart-only")
                if not restart_only:
                    self.new_boot_id()
                self.start_agent()
                boots += 0 if restart_only else 1
                self.write_state(ready=True, boots=boots, agent=True)
            if self.sshd.poll() is not None:
                break
            self.reap_orphans()
            time.sleep(0.1)
        self.stop_agent()
        self.sshd.terminate()


def top_mount(target):
    """(fstype, source) of the top mount at target, from this process's view."""
    found = None
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if fields[4] == target:
                rest = fields[fields.index("-") + 1:]
                found = (rest[0], rest[1])
    return found


def host_main(argv):
    hostdir, address, daemon = argv[:3]
    HostInit(hostdir, address, daemon, "stopped" in argv[3:], "bare" in argv[3:]).main()


# ---------------------------------------------------------------------------
# Controller part


class Host:
    def __init__(self, fleet, index, stopped=False, bare=False):
        self.index = index
        self.name = "h%02d" % index
        self.address = host_address(index)
        self.dir = os.path.join(fleet.dir, self.name)
        self.stopped = stopped
        self.bare = bare
        self.proc = None
        self.init_pid = None
        self.identity = None

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def root(self, path):
        """A path as the host sees it (its own overlays), from the controller."""
        return "/proc/%d/root%s" % (self.init_pid, path)

    def state(self):
        try:
            with open(self.path("state.json")) as f:
                return json.load(f)
        except (FileNotFoundError, ValueError):
            return {}

    def read(self, *parts):
        try:
            with open(self.path(*parts), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""


class Fleet:
    """count hosts; stopped: indexes of hosts whose agent is not started;
    bare: every host starts without the agent (see the module's text)."""

    def __init__(self, count, daemon, workdir, stopped=(), bare=False):
        self.daemon = daemon
        self.dir = os.path.join(workdir, "fleet")
        self.hosts = [Host(self, i, i in stopped, bare) for i in range(1, count + 1)]
        self.client = None
        self.ssh_key = os.path.join(self.dir, "ssh_id")
        self.known_hosts = os.path.join(self.dir, "known_hosts")

    # set-up -----------------------------------------------------------------

    def start(self):
        sandbox.check_sandbox()
        # ssh and Ansible use root's home: a private one, never the machine's.
        run("mount", "-t", "tmpfs", "-o", "mode=0700,size=64m", "orx-fleet-home", "/root")
        os.makedirs(self.dir)
        for d in ("/usr/share/orx", "/etc/zentak", sandbox.STATE_DIR):
            os.makedirs(d, exist_ok=True)     # mount points, in the controller's overlays
        self.client = sandbox.identity("fleet-client")
        run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "orx-fleet", "-f", self.ssh_key)
        run("ip", "link", "set", "lo", "up")
        run("ip", "link", "add", BRIDGE, "type", "bridge")
        run("ip", "addr", "add", CONTROLLER_IP + "/24", "dev", BRIDGE)
        run("ip", "link", "set", BRIDGE, "up")
        known = []
        for h in self.hosts:
            known.append(self.prepare(h))
        with open(self.known_hosts, "w") as f:
            f.write("".join(known))
        try:
            for h in self.hosts:
                self.spawn(h)
            for h in self.hosts:
                self.link(h)
            for h in self.hosts:
                sandbox.wait_until(lambda: h.state().get("ready") or self.died(h), READY_WAIT,
                                   "host %s to be ready" % h.name)
                if self.died(h):
                    raise AssertionError("host %s ended during its set-up:\n%s\n%s" % (
                        h.name, h.read("init.log")[-3000:].decode(errors="replace"),
                        h.read("log", "sshd.log")[-2000:].decode(errors="replace")))
        except BaseException:
            for h in self.hosts:
                if h.proc and self.died(h):
                    sys.stderr.write("host %s ended early:\n%s\n" % (
                        h.name, h.read("init.log")[-3000:].decode(errors="replace")))
            self.stop()
            raise
        return self

    def died(self, h):
        return h.proc.poll() is not None

    def prepare(self, h):
        """Files of one host; returns its known_hosts line."""
        for d in ("orx", "zentak", "state", "log", "tmp", "ssh", "ovl"):
            os.makedirs(h.path(d), mode=0o700)
        for d in ("log", "tmp"):
            with open(h.path(d, sandbox.SANDBOX_TOKEN_FILE), "w") as f:
                f.write(os.environ.get("ORX_E2E_TOKEN", ""))
        if not h.bare:
            self.prepare_agent_files(h)
        return self.prepare_ssh(h)

    def prepare_agent_files(self, h):
        """The agent's files of a host that starts with the agent."""
        h.identity = sandbox.identity("agent-" + h.name)
        for src, name, mode in ((h.identity.key, "orx.key", 0o600), (h.identity.crt, "orx.crt", 0o644)):
            with open(src, "rb") as f, open(h.path("orx", name), "wb") as out:
                out.write(f.read())
            os.chmod(h.path("orx", name), mode)
        scripts = dict(sandbox.FAKE_SCRIPTS)
        for name, body in scripts.items():
            text = REBOOT_SH if name == "reboot.sh" else sandbox._RECORD % name + body
            with open(h.path("orx", name), "w") as f:
                f.write(text)
            os.chmod(h.path("orx", name), 0o755)
        with open(self.client.crt, "rb") as f, open(h.path("zentak", "orx_client.crt"), "wb") as out:
            out.write(f.read())
        with open(h.path("log", "pallick.log"), "w") as f:
            f.write("installer on %s: step 1\ninstaller on %s: step 2\n" % (h.name, h.name))
        with open(h.path("log", "status.stdout"), "w") as f:
            f.write("state: running on %s\nlast: step 2\n" % h.name)

    def prepare_ssh(self, h):
        hostkey = h.path("ssh", "host_ed25519")
        run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", h.name, "-f", hostkey)
        with open(self.ssh_key + ".pub") as f, open(h.path("ssh", "authorized_keys"), "w") as out:
            out.write(f.read())
        with open(h.path("ssh", "sshd_config"), "w") as f:
            f.write("\n".join([
                "ListenAddress %s:22" % h.address,
                "HostKey %s" % hostkey,
                "AuthorizedKeysFile %s" % h.path("ssh", "authorized_keys"),
                "PermitRootLogin prohibit-password",
                "PasswordAuthentication no",
                "KbdInteractiveAuthentication no",
                "UsePAM no",
                # the files lie below /var/tmp, which is world-writable
                "StrictModes no",
                "PidFile none",
                "MaxStartups 200:30:400",
                "MaxSessions 50",
                "LogLevel ERROR",
                "Subsystem sftp /usr/lib/openssh/sftp-server",
                ""]))
        with open(hostkey + ".pub") as f:
            return "%s %s\n" % (h.address, " ".join(f.read().split()[:2]))

    def spawn(self, h):
        cmd = ["unshare", "--mount", "--net", "--pid", "--fork", "--kill-child", "--mount-proc",
               "--propagation", "private", PYTHON, os.path.abspath(__file__), "host", h.dir,
               h.address, self.daemon] + (["stopped"] if h.stopped else []) + (["bare"] if h.bare else [])
        with open(h.path("init.log"), "wb") as log:
            h.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=log)

    def link(self, h):
        def child():
            try:
                with open("/proc/%d/task/%d/children" % (h.proc.pid, h.proc.pid)) as f:
                    pids = f.read().split()
            except OSError:
                return None
            return int(pids[0]) if pids else None
        pid = sandbox.wait_until(child, READY_WAIT, "host %s's namespaces" % h.name)
        h.init_pid = pid
        veth = "v" + h.name
        run("ip", "link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", str(pid))
        run("ip", "link", "set", veth, "master", BRIDGE)
        run("ip", "link", "set", veth, "up")

    def stop(self):
        for h in self.hosts:
            if h.proc and h.proc.poll() is None:
                h.proc.terminate()
        deadline = time.monotonic() + sandbox.STOP_WAIT
        for h in self.hosts:
            if h.proc:
                try:
                    h.proc.wait(max(0.1, deadline - time.monotonic()))
                except subprocess.TimeoutExpired:
                    h.proc.kill()
                    h.proc.wait(sandbox.WAIT)

    # Ansible ------------------------------------------------------------------

    def inventory(self, path, hosts=None, extra_hosts=None, group_vars=None):
        """A JSON inventory of the hosts (group 'fleet')."""
        hosts = self.hosts if hosts is None else hosts
        entries = {h.name: dict({"ansible_host": h.address},
                                **({"orx_agent_thumbprint": h.identity.thumbprint} if h.identity else {}))
                   for h in hosts}
        entries.update(extra_hosts or {})
        variables = {
            "ansible_user": "root",
            "ansible_ssh_private_key_file": self.ssh_key,
            "ansible_ssh_common_args": "-o UserKnownHostsFile=%s -o StrictHostKeyChecking=yes "
                                       "-o IdentitiesOnly=yes -o ConnectTimeout=20" % self.known_hosts,
            "ansible_python_interpreter": PYTHON,
            "orx_client_cert": self.client.crt,
            "orx_client_key": self.client.key,
            "orx_timeout": 30,
        }
        variables.update(group_vars or {})
        with open(path, "w") as f:
            json.dump({"fleet": {"hosts": entries, "vars": variables}}, f, indent=1)
        return path

    @staticmethod
    def ansible_env(collections, record=None):
        env = dict(os.environ, HOME="/root", ANSIBLE_COLLECTIONS_PATH=collections,
                   ANSIBLE_NOCOLOR="1", ANSIBLE_RETRY_FILES_ENABLED="False",
                   ANSIBLE_LOCAL_TEMP="/root/.ansible/tmp", PYTHONDONTWRITEBYTECODE="1",
                   ANSIBLE_CALLBACK_PLUGINS=os.path.join(HERE, "callback_plugins"),
                   ANSIBLE_SSH_RETRIES="3", ANSIBLE_TIMEOUT="30")
        if record:
            env.update(ANSIBLE_CALLBACKS_ENABLED="orx_record", ORX_RECORD_FILE=record)
        return env


if __name__ == "__main__" and len(sys.argv) > 1 and sys.argv[1] == "host":
    host_main(sys.argv[2:])
