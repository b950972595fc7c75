"""Fleet benchmark: the status of every host of a sandboxed fleet through
zentak.orx.status, side by side with ansible.builtin.command running the same
status script over ssh on the same hosts, in the same run. Prints a Markdown
report: wall time of ansible-playbook (median of the rounds) and controller
CPU per host (user+system of ansible-playbook and everything it started,
ssh included). Run with bench/fleet.sh (inside run-fleet's sandbox)."""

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


def one_run(f, workdir, kind, extra_env, forks, n):
    play = os.path.join(workdir, "bench-%s.yml" % kind)
    with open(play, "w") as fh:
        fh.write(PLAYS[kind])
    record = os.path.join(workdir, "bench-record.jsonl")
    if os.path.exists(record):
        os.unlink(record)
    env = f.ansible_env(os.path.join(os.environ["ORX_FLEET_STAGE"], "ansible"), record)
    env.update(extra_env)
    before = os.times()
    start = time.monotonic()
    run = subprocess.run(["ansible-playbook", "-f", str(forks), "-i",
                          os.path.join(workdir, "inventory.json"), play],
                         env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=RUN_WAIT)
    wall = time.monotonic() - start
    end_ssh_masters()
    after = os.times()
    cpu = (after.children_user - before.children_user) + \
          (after.children_system - before.children_system)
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
    a = p.parse_args()
    sandbox.check_sandbox()
    workdir = os.path.dirname(os.path.dirname(os.environ["ORX_E2E_DAEMON"]))
    t0 = time.monotonic()
    f = fleet.Fleet(a.hosts, os.environ["ORX_E2E_DAEMON"], workdir).start()
    setup = time.monotonic() - t0
    try:
        f.inventory(os.path.join(workdir, "inventory.json"))
        samples = {label: [] for _, label, _ in KINDS}
        for r in range(a.rounds):
            for kind, label, env in KINDS:
                wall, cpu = one_run(f, workdir, kind, env, a.forks, a.hosts)
                samples[label].append((wall, cpu))
                sys.stderr.write("round %d %-48s wall %6.2f s  cpu %6.2f s\n" % (r + 1, label, wall, cpu))
    finally:
        f.stop()
    ref = statistics.median(w for w, _ in samples[KINDS[1][1]])
    print("# Fleet benchmark: status of %d sandboxed hosts, forks %d" % (a.hosts, a.forks))
    print()
    print("Medians of %d rounds, run in turn on the same hosts; %d CPU(s), load average "
          "%.1f at the end; fleet set-up %.0f s." % (a.rounds, os.cpu_count(),
                                                   os.getloadavg()[0], setup))
    print()
    print("| run | wall s | ratio to ssh | controller CPU s | CPU ms per host |")
    print("|---|---:|---:|---:|---:|")
    for _, label, _ in KINDS:
        wall = statistics.median(w for w, _ in samples[label])
        cpu = statistics.median(c for _, c in samples[label])
        print("| %s | %.2f | %.2f | %.2f | %.0f |" % (label, wall, wall / ref, cpu,
                                                      1000 * cpu / a.hosts))
    print()
    print("All rounds (wall s / CPU s): " + "; ".join(
        "%s: %s" % (label.split(" (")[0].split(",")[-1].strip(),
                    ", ".join("%.1f/%.1f" % s for s in samples[label]))
        for _, label, _ in KINDS))


if __name__ == "__main__":
    main()
