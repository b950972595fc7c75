"""The collection as users get it: built into a tarball, installed with
ansible-galaxy, documented by ansible-doc, and run by ansible-playbook
against in-process fake agents on the loopback (results, failures,
UNREACHABLE, argument validation, check mode, no secret in the output, runs
whose connection is lost, results of recorded runs)."""

import json
import os
import subprocess
import sys

import pytest
import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

from fake_agent import FakeHttpAgent, FakeRuns, FakeTlsAgent, document, make_identities  # noqa: E402
from project_version import project_version  # noqa: E402
from runbook import playbooks_of  # noqa: E402

WAIT = 120


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """The tarball built by tools/build-collection.sh, installed."""
    base = tmp_path_factory.mktemp("collection")
    env = dict(os.environ, TMPDIR=str(base), HOME=str(base))
    tarball = subprocess.run(["bash", os.path.join(ROOT, "tools", "build-collection.sh"),
                              str(base / "dist")], env=env, check=True, capture_output=True,
                             text=True, timeout=WAIT).stdout.strip().splitlines()[-1]
    assert os.path.basename(tarball) == "zentak-orx-%s.tar.gz" % project_version()
    dest = base / "collections"
    subprocess.run(["ansible-galaxy", "collection", "install", "-p", str(dest), tarball],
                   env=env, check=True, capture_output=True, timeout=WAIT)
    assert (dest / "ansible_collections" / "zentak" / "orx" / "plugins" / "action" /
            "script.py").is_file()
    return base, dest


def ansible_env(base, dest):
    return dict(os.environ, HOME=str(base), ANSIBLE_COLLECTIONS_PATH=str(dest),
                ANSIBLE_LOCAL_TEMP=str(base / "tmp"), ANSIBLE_NOCOLOR="1",
                ANSIBLE_CALLBACK_PLUGINS=os.path.join(HERE, "callback_plugins"),
                ANSIBLE_CALLBACKS_ENABLED="orx_record", ORX_RECORD_FILE=str(base / "record.jsonl"),
                ANSIBLE_HOST_KEY_CHECKING="False", ANSIBLE_RETRY_FILES_ENABLED="False",
                PYTHONDONTWRITEBYTECODE="1")


@pytest.mark.parametrize("action,expected", [
    ("script", ["ZENTAK.ORX.SCRIPT", "reboot_timeout", "post_reboot_delay", "orx_agent_thumbprint",
                "EXAMPLES", "RETURN VALUES", "rebooted"]),
    ("log", ["ZENTAK.ORX.LOG", "installer", "checksum"]),
    ("status", ["ZENTAK.ORX.STATUS", "lines"]),
    ("result", ["ZENTAK.ORX.RESULT", "undetermined", "wait", "aliases: [workspace]", "RETURN VALUES"]),
    ("run", ["ZENTAK.ORX.RUN", "reconnected", "zentak.orx.result"]),
])
def test_ansible_doc_shows_the_installed_documentation(installed, action, expected):
    base, dest = installed
    out = subprocess.run(["ansible-doc", "zentak.orx." + action], env=ansible_env(base, dest),
                         check=True, capture_output=True, text=True, timeout=WAIT).stdout
    for text in expected:
        assert text in out


def test_ansible_doc_shows_the_role(installed):
    base, dest = installed
    out = subprocess.run(["ansible-doc", "-t", "role", "zentak.orx.agent"], env=ansible_env(base, dest),
                         check=True, capture_output=True, text=True, timeout=WAIT).stdout
    for text in ["ENTRY POINT: main", "ENTRY POINT: thumbprint", "orx_agent_package_deb",
                 "orx_agent_management_certs", "orx_agent_opts", "orx_known_agents",
                 "/etc/zentak/orx_client.d/NAME.crt"]:
        assert text in out


ROLE_PLAYBOOK = """
- hosts: all
  gather_facts: false
  roles:
    - zentak.orx.agent
"""


@pytest.mark.parametrize("role_vars,why", [
    ({}, "orx_agent_management_certs is empty: list the management certificate"),
    ({"orx_agent_management_certs": ["{key}"]}, "holds a private key: list certificates only"),
    ({"orx_agent_management_certs": ["{crt}"], "orx_agent_opts": "-d; rm -rf /"},
     "holds characters that are not the agent's options"),
    ({"orx_agent_management_certs": ["{crt}", "{crt}", "{crt}"]}, "need distinct file names"),
    ({"orx_agent_management_certs": ["{crt}"], "orx_agent_metrics_path": "metrics.prom"},
     "give orx_agent_metrics_path as an absolute path ending in .prom"),
    ({"orx_agent_management_certs": ["{crt}"], "orx_agent_metrics_path": "/var/lib/node-exporter/orx.txt"},
     "give orx_agent_metrics_path as an absolute path ending in .prom"),
    ({"orx_agent_management_certs": ["{crt}"], "orx_agent_watchdog_sec": -5},
     "give orx_agent_watchdog_sec as whole seconds"),
    ({"orx_agent_management_certs": ["{crt}"], "orx_agent_package_state": "gone"},
     "orx_agent_package_state must be one of"),
    ({"orx_agent_management_certs": ["{other}"], "orx_client_cert": "{crt}", "orx_client_key": "{key}"},
     "refused before touching the host: the agent would then allow only"),
])
def test_the_role_refuses_unusable_settings_before_touching_a_host(installed, tmp_path, role_vars, why):
    # Refused on the controller: the first task that would reach a host never
    # runs (and could not: the host's address refuses every connection).
    base, dest = installed
    ids = make_identities(tmp_path / "ids")
    paths = dict(key=ids["client"].key, crt=ids["client"].crt, other=ids["other"].crt)
    values = {k: ([x.format(**paths) for x in v] if isinstance(v, list) else
                  v.format(**paths) if isinstance(v, str) else v) for k, v in role_vars.items()}
    (tmp_path / "play.yml").write_text(ROLE_PLAYBOOK)
    env = dict(ansible_env(base, dest), ORX_RECORD_FILE=str(tmp_path / "record.jsonl"))
    r = subprocess.run(["ansible-playbook", "-i", "bare-host,", "-e", json.dumps(values),
                        "-e", "ansible_host=127.0.0.1 ansible_port=9", str(tmp_path / "play.yml")],
                       env=env, capture_output=True, text=True, timeout=WAIT)
    out = r.stdout + r.stderr
    assert r.returncode == 2, out
    assert why in out
    with open(env["ORX_RECORD_FILE"]) as f:
        reached = [json.loads(line)["task"] for line in f]
    checks = ("Validating arguments", "Check ", "Refuse ")
    assert reached and all(t.split(" : ", 1)[1].startswith(checks) for t in reached), reached
    with open(ids["client"].key) as f:
        assert f.read().splitlines()[1] not in out


def reached_tasks(record):
    """(host, task without its role prefix, status) of every recorded result."""
    if not os.path.exists(record):
        return []
    with open(record) as f:
        return [(r["host"], r["task"].split(" : ", 1)[-1], r["status"])
                for r in map(json.loads, f)]


def offline_inventory(directory, group_vars, hosts=("h1",)):
    """An inventory directory of hosts whose ssh port refuses every
    connection, with group_vars/fleet.yml: any task that reaches a host is
    UNREACHABLE, so the record tells what ran on the controller alone."""
    directory.mkdir()
    (directory / "hosts.yml").write_text(yaml.safe_dump({"fleet": {
        "hosts": {h: {"ansible_host": "127.0.0.1", "ansible_port": 9} for h in hosts}}}))
    (directory / "group_vars").mkdir()
    (directory / "group_vars" / "fleet.yml").write_text(group_vars)
    return directory


def runbook(installed, tmp_path, name, inventory, *extra):
    base, dest = installed
    with open(os.path.join(ROOT, "docs", "fleet.md")) as f:
        (tmp_path / name).write_text(playbooks_of(f.read())[name])
    env = dict(ansible_env(base, dest), ORX_RECORD_FILE=str(tmp_path / "record.jsonl"))
    r = subprocess.run(["ansible-playbook", "-i", str(inventory)] + list(extra) + [str(tmp_path / name)],
                       env=env, capture_output=True, text=True, timeout=WAIT)
    return r, r.stdout + r.stderr, reached_tasks(env["ORX_RECORD_FILE"])


GROUP_VARS = """
orx_client_cert: {crt}
orx_client_key: {key}
orx_agent_management_certs: {certs}
"""

CONTROLLER_CHECK = "Check that the controller's own management certificate stays allowed"


@pytest.mark.parametrize("case,certs,extra,refused", [
    # the trap after a rotation: the controller switched, the list did not
    ("only another certificate listed", "['{other}']", {}, True),
    ("the same certificate under another path", "['{copy}']", {}, False),
    ("listed through the controller's own variable", "['{{{{ orx_client_cert }}}}']", {}, False),
    ("allowed as retiring during a rotation", "['{other}']",
     {"orx_agent_retiring_certs": ["{crt}"]}, False),
    ("no login over HTTP", "['{other}']", {"orx_transport": "http"}, False),
    ("no login with -s", "['{other}']", {"orx_agent_opts": "-s"}, False),
])
def test_a_deploy_that_drops_the_controllers_certificate_is_refused_on_the_controller(
        installed, tmp_path, case, certs, extra, refused):
    ids = make_identities(tmp_path / "ids")
    copy = tmp_path / "ids" / "copy-of-client.crt"
    copy.write_bytes(open(ids["client"].crt, "rb").read())
    paths = dict(crt=ids["client"].crt, key=ids["client"].key, other=ids["other"].crt, copy=copy)
    inventory = offline_inventory(tmp_path / "inventory", GROUP_VARS.format(
        crt=ids["client"].crt, key=ids["client"].key, certs=certs.format(**paths)))
    extra = {k: [x.format(**paths) for x in v] if isinstance(v, list) else v for k, v in extra.items()}
    r, out, reached = runbook(installed, tmp_path, "deploy.yml", inventory, "-e", json.dumps(extra))
    assert r.returncode != 0, out
    check = [status for _, task, status in reached if task == CONTROLLER_CHECK]
    host_tasks = [task for _, task, status in reached if status == "unreachable"]
    if refused:
        assert check == ["failed"], out
        assert host_tasks == [], out
        assert "refused before touching the host" in out
        for thumbprint in (ids["client"].thumbprint, ids["other"].thumbprint):
            assert thumbprint in out
        assert ids["client"].crt in out and ids["other"].crt in out
        assert "rotate-management.yml" in out
    else:
        assert check == ["skipped"], out
        assert len(host_tasks) == 1, out      # went on to the host's first task


@pytest.mark.parametrize("batch,attempted", [
    (None, ["h1"]),                 # the default: one host first
    ("2", ["h1", "h2"]),
    ('{"orx_deploy_batch": [3, 1]}', ["h1", "h2", "h3"]),
])
def test_the_runbook_deploy_stops_after_a_failed_batch(installed, tmp_path, batch, attempted):
    ids = make_identities(tmp_path / "ids")
    inventory = offline_inventory(tmp_path / "inventory", GROUP_VARS.format(
        crt=ids["client"].crt, key=ids["client"].key, certs="['{{ orx_client_cert }}']"),
        hosts=["h%d" % i for i in range(1, 6)])
    extra = [] if batch is None else ["-e", batch if batch.startswith("{") else "orx_deploy_batch=" + batch]
    r, out, reached = runbook(installed, tmp_path, "deploy.yml", inventory, *extra)
    assert r.returncode == 4, out           # unreachable
    assert sorted({h for h, _, _ in reached}) == attempted, out
    assert sorted(h for h, _, status in reached if status == "unreachable") == attempted, out


@pytest.mark.parametrize("case,client,certs", [
    ("group_vars still name the old pair", "old", "['{{{{ orx_client_cert }}}}']"),
    ("the list still names the old certificate", "new", "['{old}']"),
    ("the list keeps the old certificate beside the new", "new", "['{new}', '{old}']"),
])
def test_the_runbook_rotation_refuses_an_inventory_that_names_the_retired_pair(
        installed, tmp_path, case, client, certs):
    ids = make_identities(tmp_path / "ids")
    pairs = {"old": ids["client"], "new": ids["other"]}
    inventory = offline_inventory(tmp_path / "inventory", GROUP_VARS.format(
        crt=pairs[client].crt, key=pairs[client].key,
        certs=certs.format(old=pairs["old"].crt, new=pairs["new"].crt)))
    old = ["-e", "orx_mgmt_old_cert=%s orx_mgmt_old_key=%s" % (pairs["old"].crt, pairs["old"].key)]
    for tags in ([], ["--tags", "remove"]):
        r, out, reached = runbook(installed, tmp_path, "rotate-management.yml", inventory, *(old + tags))
        assert r.returncode == 2, out
        assert [(t, s) for _, t, s in reached] == [
            ("Check that group_vars no longer name the retired certificate", "failed")], out
        assert "the inventory still names the retired certificate %s" % pairs["old"].crt in out
        assert "first point orx_client_cert and orx_client_key in group_vars at the new pair" in out
        os.remove(tmp_path / "record.jsonl")


PLAYBOOK = """
- hosts: all
  gather_facts: false
  tasks:
    - name: status
      zentak.orx.status:
    - name: ping
      zentak.orx.ping:
        data: "hi {{ inventory_hostname }}"
    - name: bad argument
      zentak.orx.run:
        path: /tmp/orxScript-x
        script: a/b.sh
      ignore_errors: true
    - name: check mode run
      zentak.orx.run:
        path: /tmp/orxScript-x
        script: s.sh
      check_mode: true
    - name: unknown option
      zentak.orx.status:
        bogus: 1
      ignore_errors: true
"""


def test_the_installed_collection_carries_its_license_and_changelog(installed):
    _, dest = installed
    root = dest / "ansible_collections" / "zentak" / "orx"
    assert (root / "LICENSE").read_text().lstrip().startswith("GNU GENERAL PUBLIC LICENSE")
    with open(root / "changelogs" / "changelog.yaml") as f:
        releases = yaml.safe_load(f)["releases"]
    assert releases[project_version()]["changes"]["release_summary"]


def test_playbook_results_failures_and_unreachable(installed, tmp_path):
    base, dest = installed
    ids = make_identities(tmp_path / "ids")
    fakes = []
    try:
        good = FakeHttpAgent(lambda body: (200, document(0, "state: running\nok" if "getstatus"
                                                         in body else body.split("<arg>")[1]
                                                         .split("</arg>")[0])))
        failing = FakeHttpAgent(lambda body: (200, document(3, "half", "disk full")))
        tls = FakeTlsAgent(ids, lambda r: document(0, "tls fine" if "getstatus" in r else
                                                   r.split("<arg>")[1].split("</arg>")[0]))
        fakes += [good, failing, tls]
        closed = tls.port + 1 if tls.port < 65535 else tls.port - 1
        inventory = {
            "all": {"hosts": {
                "good": {"orx_transport": "http", "orx_port": good.port},
                "failing": {"orx_transport": "http", "orx_port": failing.port},
                "down": {"orx_transport": "http", "orx_port": closed},
                "pinned": {"orx_port": tls.port, "orx_agent_thumbprint": ids["agent"].thumbprint,
                           "orx_client_cert": ids["client"].crt, "orx_client_key": ids["client"].key},
                "wrongpin": {"orx_port": tls.port, "orx_agent_thumbprint": ids["other"].thumbprint},
                "nopin": {"orx_port": tls.port},
            }, "vars": {"ansible_host": "127.0.0.1", "ansible_connection": "local",
                        "orx_timeout": 5}}}
        (tmp_path / "inv.json").write_text(json.dumps(inventory))
        (tmp_path / "play.yml").write_text(PLAYBOOK)
        env = ansible_env(base, dest)
        env["ORX_RECORD_FILE"] = str(tmp_path / "record.jsonl")
        run = subprocess.run(["ansible-playbook", "-vvv", "-i", str(tmp_path / "inv.json"),
                              str(tmp_path / "play.yml")], env=env, capture_output=True, text=True,
                             timeout=WAIT)
    finally:
        for f in fakes:
            f.close()
    output = run.stdout + run.stderr
    assert run.returncode in (2, 4), output[-3000:]
    records = [json.loads(l) for l in (tmp_path / "record.jsonl").read_text().splitlines()]
    got = {(r["task"], r["host"]): r for r in records}

    def status(task, host):
        return got[(task, host)]["status"]

    assert status("status", "good") == "ok"
    assert got[("status", "good")]["result"]["lines"] == ["state: running", "ok"]
    assert got[("status", "good")]["result"]["changed"] is False
    assert status("status", "pinned") == "ok"
    assert got[("status", "pinned")]["result"]["result"] == "tls fine"
    f = got[("status", "failing")]
    assert f["status"] == "failed"
    assert (f["result"]["exit_code"], f["result"]["result"], f["result"]["err"]) == \
        (3, "half", "disk full")
    assert f["result"]["msg"] == "getstatus failed with exit code 3: disk full"
    for host, why in (("down", "cannot connect"), ("wrongpin", "not the pinned")):
        assert status("status", host) == "unreachable"
        assert why in got[("status", host)]["result"]["msg"]
    assert status("status", "nopin") == "failed"
    assert "orx_agent_thumbprint" in got[("status", "nopin")]["result"]["msg"]
    # the play went on with the hosts left
    assert status("ping", "good") == "ok" and got[("ping", "good")]["result"]["ping"] == "hi good"
    assert status("ping", "pinned") == "ok" and got[("ping", "pinned")]["result"]["ping"] == "hi pinned"
    assert not any(h in ("down", "wrongpin", "failing", "nopin") for t, h in got if t == "ping")
    assert status("bad argument", "good") == "ignored"
    assert "plain file name" in got[("bad argument", "good")]["result"]["msg"]
    assert status("check mode run", "good") == "ok"
    assert got[("check mode run", "good")]["result"]["changed"] is True
    assert "would run" in got[("check mode run", "good")]["result"]["msg"]
    assert status("unknown option", "good") == "ignored"
    assert "bogus" in got[("unknown option", "good")]["result"]["msg"]
    # a check-mode run sends nothing that changes the host
    assert not any("runcustomscript" in r for r in good.requests)
    key_body = [l for l in open(ids["client"].key).read().splitlines() if "-----" not in l]
    assert key_body and not any(l in output for l in key_body)


LIMIT_PLAYBOOK = """
- hosts: all
  gather_facts: false
  tasks:
    - name: limited run
      zentak.orx.run:
        path: /tmp/orxScript-x
        script: s.sh
        timeout: 5
        reboot: true
      ignore_errors: true
    - name: limit out of range
      zentak.orx.run:
        path: /tmp/orxScript-x
        script: s.sh
        timeout: 86401
      ignore_errors: true
    - name: limit not whole
      zentak.orx.run:
        path: /tmp/orxScript-x
        script: s.sh
        timeout: 1.5
      ignore_errors: true
"""


def test_a_run_stopped_at_its_time_limit_fails_with_the_agents_line(installed, tmp_path):
    base, dest = installed
    stopped = ("The command timed out after 5 s and was stopped with the processes it started; the "
               "output so far is kept. Raise the time limit or make it end sooner.\n")
    agent = FakeHttpAgent(lambda body: (200, document(1006, "partial\n", "warning: slow\n" + stopped)
                                        if "runcustomscript" in body else document(0)))
    try:
        inventory = {"all": {"hosts": {"h": {"orx_transport": "http", "orx_port": agent.port}},
                             "vars": {"ansible_host": "127.0.0.1", "ansible_connection": "local"}}}
        (tmp_path / "inv.json").write_text(json.dumps(inventory))
        (tmp_path / "play.yml").write_text(LIMIT_PLAYBOOK)
        env = ansible_env(base, dest)
        env["ORX_RECORD_FILE"] = str(tmp_path / "record.jsonl")
        run = subprocess.run(["ansible-playbook", "-i", str(tmp_path / "inv.json"),
                              str(tmp_path / "play.yml")], env=env, capture_output=True, text=True,
                             timeout=WAIT)
    finally:
        agent.close()
    output = run.stdout + run.stderr
    records = [json.loads(l) for l in (tmp_path / "record.jsonl").read_text().splitlines()]
    got = {r["task"]: r for r in records}
    limited = got["limited run"]
    assert limited["status"] == "ignored", output[-3000:]
    result = limited["result"]
    assert (result["exit_code"], result["stdout"], result["timed_out"]) == (1006, "partial\n", True)
    assert "stopped at its time limit" in result["msg"]
    assert "timed out after 5 s" in result["msg"], result["msg"]
    # the limit, then the reboot, are set before the run
    assert agent.requests == [
        '<call function="setcustomscriptoption"><arg>/tmp/orxScript-x</arg><arg>timeout</arg>'
        '<arg>5</arg></call>',
        '<call function="setcustomscriptoption"><arg>/tmp/orxScript-x</arg><arg>reboot</arg>'
        '<arg>true</arg></call>',
        '<call function="runcustomscript"><arg>/tmp/orxScript-x</arg><arg>s.sh</arg></call>',
    ], agent.requests
    # refused limits send nothing
    for task in ("limit out of range", "limit not whole"):
        assert got[task]["status"] == "ignored", output[-3000:]
    assert "whole seconds from 1 to 86400" in got["limit out of range"]["result"]["msg"]


LOST_PLAYBOOK = """
- hosts: all
  gather_facts: false
  tasks:
    - name: run
      zentak.orx.run:
        path: /tmp/orxScript-Lost01
        script: install.sh
        args: [--fast]
        timeout: 60
      when: kind == "run"
      ignore_errors: true
    - name: script
      zentak.orx.script:
        src: "{{ script_src }}"
      when: kind == "script"
    - name: results
      zentak.orx.result:
        path: "{{ item.path }}"
        wait: "{{ item.wait }}"
        timeout: "{{ item.timeout | default(omit) }}"
      loop: "{{ cases }}"
      when: kind == "records"
      ignore_errors: true
    - name: result in check mode
      zentak.orx.result:
        workspace: /tmp/orxScript-Fin000
      check_mode: true
      when: kind == "records"
"""

# path, its record (None: none), wait, timeout -> state, rc, failed, a piece of msg
RESULT_CASES = [
    ("/tmp/orxScript-Fin000", dict(state="finished", stdout="done\n"), False, None,
     "finished", 0, False, None),
    ("/tmp/orxScript-Fin004", dict(state="finished", exit_code=4, stdout="half\n", stderr="oops\n"),
     False, None, "finished", 4, True, "the run failed with exit code 4: oops"),
    ("/tmp/orxScript-RunNow", dict(state="running", duration=600, stdout="step 1\n"), False, None,
     "running", None, False, None),
    ("/tmp/orxScript-RunEnd", dict(state="running", asks=2, exit_code=5, stdout="all\n"), True, 60,
     "finished", 5, True, "exit code 5"),
    ("/tmp/orxScript-RunOut", dict(state="running", duration=600), True, 2,
     "running", None, True, "still went on after 2 s"),
    ("/tmp/orxScript-Undet0", dict(state="undetermined", stdout="half\n"), False, None,
     "undetermined", None, True, "ended without an exit code"),
    ("/tmp/orxScript-Never0", None, False, None, "unknown", None, True, "no record of a run"),
]


def test_runs_survive_a_lost_connection_and_recorded_results_are_read(installed, tmp_path):
    base, dest = installed
    ids = make_identities(tmp_path / "ids")
    workspace = tmp_path / "orxScript-Ws0001"   # the script action places its file here
    workspace.mkdir()
    src = tmp_path / "install.sh"
    src.write_text("#!/bin/sh\necho installing\n")
    runs = {
        "run-restart": FakeRuns(duration=3, stdout="installed\n", lose="restart", down_for=1.5),
        "run-drop": FakeRuns(duration=2, exit_code=3, stdout="half\n", stderr="disk full\n",
                             lose="drop"),
        "script-cut": FakeRuns(duration=2, stdout="placed and run\n", lose="cut",
                               workspace=str(workspace)),
        "records": FakeRuns(),
    }
    for path, record, *_ in RESULT_CASES:
        if record:
            runs["records"].record(path, **record)
    agents = {}
    try:
        for name, r in runs.items():
            if name == "run-drop":
                agents[name] = FakeHttpAgent(r.http_answer)
            else:
                agents[name] = FakeTlsAgent(ids, r.answer)
            r.agent = agents[name]
        tls = {"orx_agent_thumbprint": ids["agent"].thumbprint, "orx_client_cert": ids["client"].crt,
               "orx_client_key": ids["client"].key}
        hosts = {
            "run-restart": dict(tls, kind="run"),
            "run-drop": {"kind": "run", "orx_transport": "http"},
            "script-cut": dict(tls, kind="script"),
            "records": dict(tls, kind="records"),
        }
        for name, h in hosts.items():
            h["orx_port"] = agents[name].port
        cases = [{"path": p, "wait": w, **({"timeout": t} if t else {})}
                 for p, _, w, t, *_ in RESULT_CASES]
        inventory = {"all": {"hosts": hosts, "vars": {
            "ansible_host": "127.0.0.1", "ansible_connection": "local", "orx_timeout": 5,
            "script_src": str(src), "cases": cases}}}
        (tmp_path / "inv.json").write_text(json.dumps(inventory))
        (tmp_path / "play.yml").write_text(LOST_PLAYBOOK)
        env = ansible_env(base, dest)
        env["ORX_RECORD_FILE"] = str(tmp_path / "record.jsonl")
        run = subprocess.run(["ansible-playbook", "-i", str(tmp_path / "inv.json"),
                              str(tmp_path / "play.yml")], env=env, capture_output=True, text=True,
                             timeout=WAIT)
    finally:
        for a in agents.values():
            a.close()
    output = run.stdout + run.stderr
    records = [json.loads(l) for l in (tmp_path / "record.jsonl").read_text().splitlines()]
    got = {(r["task"], r["host"]): r for r in records}

    # the run's real result, as if the connection had never dropped
    for host, status, code, stdout, msg in (
            ("run-restart", "ok", 0, "installed\n", None),
            ("run-drop", "ignored", 3, "half\n", "runcustomscript failed with exit code 3: disk full"),
            ("script-cut", "ok", 0, "placed and run\n", None)):
        task = "script" if host == "script-cut" else "run"
        r = got[(task, host)]
        assert r["status"] == status, (host, r, output[-3000:])
        res = r["result"]
        assert (res["exit_code"], res["stdout"], res["reconnected"], res["state"]) == \
            (code, stdout, True, "finished"), host
        assert res.get("msg") == msg, host
        assert "rc" not in res, host   # the fields of a run whose connection held
        requests = agents[host].requests
        assert len([q for q in requests if '"runcustomscript"' in q]) == 1, (host, requests)
        assert any('"getcustomscriptresult"' in q for q in requests), host
    assert output.count("[WARNING]: the connection to the agent was lost while the script ran") == 3, \
        output[-3000:]
    restarted = agents["run-restart"].requests
    assert restarted[restarted.index(next(q for q in restarted if "runcustomscript" in q)) + 1] == \
        '<call function="login"/>', restarted
    assert (workspace / "install.sh").read_text() == src.read_text()
    assert got[("script", "script-cut")]["result"]["workspace"] == str(workspace)

    # recorded runs, each state
    items = got[("results", "records")]["result"]["results"]
    assert [i["item"]["path"] for i in items] == [c[0] for c in RESULT_CASES]
    for item, (path, _, _, _, state, rc, failed, msg) in zip(items, RESULT_CASES):
        assert (item["state"], item.get("rc"), item.get("failed", False)) == (state, rc, failed), item
        assert item["changed"] is False
        if msg:
            assert msg in item["msg"], item
    by_path = {i["item"]["path"]: i for i in items}
    assert by_path["/tmp/orxScript-Fin000"]["stdout"] == "done\n"
    assert by_path["/tmp/orxScript-RunNow"]["stdout"] == "step 1\n"
    assert "without an exit code" in by_path["/tmp/orxScript-Undet0"]["stderr"]
    asked = [q for q in agents["records"].requests if "orxScript-RunEnd" in q]
    assert len(asked) == 3, asked   # running twice, then finished
    check = got[("result in check mode", "records")]
    assert check["status"] == "ok" and check["result"]["state"] == "finished", check
