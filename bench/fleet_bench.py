"""Fleet benchmark: the status of every host of a sandboxed fleet through
zentak.orx.status, side by side with ansible.builtin.command running the same
status script over ssh on the same hosts, in the same run. Prints a Markdown
report: wall time of each client (median of the rounds) and controller CPU
per host (user+system of the client and everything it started, ssh
included). With --clients orxctl,orx,adhoc: `orxctl --hosts` (staged with
run-fleet --stage), the playbook with zentak.orx.status, and the ad-hoc
`ansible -m command` over ssh. Run with bench/fleet.sh (inside run-fleet's
sandbox)."""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.environ.get("ORX_FLEET_STAGE", ""), "tests", "ansible"))
import fleet  # noqa: E402
import sandbox  # noqa: E402

RUN_WAIT = 1200

PLAYS = {
    "orx": """
- hosts: fleet
  gather_facts: false
  tasks:
    - zentak.orx.status:
""",
    "ssh": """
- hosts: fleet
  gather_facts: false
  tasks:
    - ansible.builtin.command: /usr/share/orx/getstatus.sh /var/log/pallick.log
      changed_when: false
""",
}

KINDS = [
    ("orx", "zentak.orx.status (TLS to the agent)", {}),
    ("ssh", "ansible.builtin.command over ssh (defaults)", {}),
    ("ssh", "ansible.builtin.command over ssh, pipelining on", {"ANSIBLE_PIPELINING": "True"}),
]
CLIENTS = {
    "orxctl": ("orxctl", "orxctl --hosts status (TLS to the agent)", {}),
    "orx": KINDS[0],
    "adhoc": ("adhoc", "ansible -m command over ssh (defaults)", {}),
}
STATUS_SCRIPT = "/usr/share/orx/getstatus.sh /var/log/pallick.log"


def ssh_leftovers():
    """ssh processes left to this init (ControlPersist masters)."""
    found = []
    for pid in sandbox.all_pids():
        st = sandbox.proc_stat(pid)
        if st and st[0] == "ssh" and st[2] == 1:
            found.append(pid)
    return found


def end_ssh_masters():
    """Stops the ControlPersist masters the run left and reaps them, so their
    CPU counts for the run that started them and no run reuses them."""
    for pid in ssh_leftovers():
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + sandbox.WAIT
    while time.monotonic() < deadline:
        left = ssh_leftovers()
        for pid in left:
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass
        if not ssh_leftovers():
            return
        time.sleep(0.05)


def timed(cmd, env):
    """Runs cmd; its result, wall time and CPU of it and its children."""
    before = os.times()
    start = time.monotonic()
    run = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=RUN_WAIT)
    wall = time.monotonic() - start
    end_ssh_masters()
    after = os.times()
    cpu = (after.children_user - before.children_user) + \
          (after.children_system - before.children_system)
    return run, wall, cpu


def orxctl_run(f, workdir, n, parallel):
    orxctl = sandbox.staged_tool("orxctl", "ORXCTL_BINARY")
    if not orxctl:
        raise SystemExit("orxctl was not staged: run bench/fleet.sh, which stages it")
    env = {"PATH": "/usr/bin:/bin", "HOME": "/root", "ORXCTL_CONFIG": "/dev/null"}
    run, wall, cpu = timed([orxctl, "--cert", f.client.crt, "--key", f.client.key, "--parallel",
                            str(parallel), "--hosts", os.path.join(workdir, "inventory-list.json"),
                            "status"], env)
    answered = sum(1 for line in run.stdout.splitlines() if line.endswith(": last: step 2"))
    if run.returncode != 0 or answered != n:
        sys.stderr.write(run.stdout[-3000:] + run.stderr[-3000:])
        raise SystemExit("orxctl run: status %d, %d of %d hosts answered"
                         % (run.returncode, answered, n))
    return wall, cpu


def adhoc_run(f, workdir, forks, n):
    env = f.ansible_env(os.path.join(os.environ["ORX_FLEET_STAGE"], "ansible"))
    run, wall, cpu = timed(["ansible", "fleet", "-f", str(forks), "-i",
                            os.path.join(workdir, "inventory.json"), "-m", "command", "-a",
                            STATUS_SCRIPT], env)
    ok = run.stdout.count(" | CHANGED | rc=0 >>") + run.stdout.count(" | SUCCESS | rc=0 >>")
    if run.returncode != 0 or ok != n:
        sys.stderr.write(run.stdout[-3000:] + run.stderr[-3000:])
        raise SystemExit("ansible -m command: status %d, %d of %d hosts ok"
                         % (run.returncode, ok, n))
    return wall, cpu


def one_run(f, workdir, kind, extra_env, forks, n):
    if kind == "orxctl":
        return orxctl_run(f, workdir, n, 256)
    if kind == "adhoc":
        return adhoc_run(f, workdir, forks, n)
    play = os.path.join(workdir, "bench-%s.yml" % kind)
    with open(play, "w") as fh:
        fh.write(PLAYS[kind])
    record = os.path.join(workdir, "bench-record.jsonl")
    if os.path.exists(record):
        os.unlink(record)
    env = f.ansible_env(os.path.join(os.environ["ORX_FLEET_STAGE"], "ansible"), record)
    env.update(extra_env)
    run, wall, cpu = timed(["ansible-playbook", "-f", str(forks), "-i",
                            os.path.join(workdir, "inventory.json"), play], env)
    with open(record) as fh:
        statuses = [json.loads(line)["status"] for line in fh]
    ok = statuses.count("ok")
    if run.returncode != 0 or ok != n:
        sys.stderr.write(run.stdout[-3000:] + run.stderr[-3000:])
        raise SystemExit("%s run: ansible-playbook status %d, %d of %d hosts ok"
                         % (kind, run.returncode, ok, n))
    return wall, cpu


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--hosts", type=int, default=50)
    p.add_argument("--forks", type=int, default=50)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--clients", default="",
                   help="orxctl,orx,adhoc (any of them) instead of the playbook runs")
    a = p.parse_args()
    kinds = [CLIENTS[c] for c in a.clients.split(",")] if a.clients else KINDS
    sandbox.check_sandbox()
    workdir = os.path.dirname(os.path.dirname(os.environ["ORX_E2E_DAEMON"]))
    t0 = time.monotonic()
    f = fleet.Fleet(a.hosts, os.environ["ORX_E2E_DAEMON"], workdir).start()
    setup = time.monotonic() - t0
    try:
        f.inventory(os.path.join(workdir, "inventory.json"))
        if any(k == "orxctl" for k, _, _ in kinds):
            # The JSON an operator gets from the inventory Ansible uses.
            listing = subprocess.run(
                ["ansible-inventory", "-i", os.path.join(workdir, "inventory.json"), "--list"],
                env=f.ansible_env(os.path.join(os.environ["ORX_FLEET_STAGE"], "ansible")),
                capture_output=True, text=True, timeout=RUN_WAIT, check=True)
            with open(os.path.join(workdir, "inventory-list.json"), "w") as fh:
                fh.write(listing.stdout)
        samples = {label: [] for _, label, _ in kinds}
        for r in range(a.rounds):
            for kind, label, env in kinds:
                wall, cpu = one_run(f, workdir, kind, env, a.forks, a.hosts)
                samples[label].append((wall, cpu))
                sys.stderr.write("round %d %-48s wall %6.2f s  cpu %6.2f s\n" % (r + 1, label, wall, cpu))
    finally:
        f.stop()
    ref_label = next((label for k, label, _ in kinds if k == "orx"), kinds[-1][1]) \
        if a.clients else KINDS[1][1]
    ref = statistics.median(w for w, _ in samples[ref_label])
    print("# Fleet benchmark: status of %d sandboxed hosts, forks %d" % (a.hosts, a.forks))
    print()
    print("Medians of %d rounds, run in turn on the same hosts; %d CPU(s), load average "
          "%.1f at the end; fleet set-up %.0f s." % (a.rounds, os.cpu_count(),
                                                   os.getloadavg()[0], setup))
    print()
    print("| run | wall s | ratio to %s | controller CPU s | CPU ms per host |"
          % ("zentak.orx.status" if a.clients else "ssh"))
    print("|---|---:|---:|---:|---:|")
    for _, label, _ in kinds:
        wall = statistics.median(w for w, _ in samples[label])
        cpu = statistics.median(c for _, c in samples[label])
        print("| %s | %.2f | %.3f | %.2f | %.1f |" % (label, wall, wall / ref, cpu,
                                                      1000 * cpu / a.hosts))
    print()
    print("All rounds (wall s / CPU s): " + "; ".join(
        "%s: %s" % (label.split(" (")[0].split(",")[-1].strip(),
                    ", ".join("%.1f/%.1f" % s for s in samples[label]))
        for _, label, _ in kinds))


if __name__ == "__main__":
    main()
