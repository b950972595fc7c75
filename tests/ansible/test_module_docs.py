"""Each module's documentation (as ansible-doc shows it, fragments merged)
against the argument spec its action plugin validates with: the same option
names, types, defaults, choices, required flags, aliases and list elements,
so neither can drift from the other."""

import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ANSIBLE_DIR = os.path.abspath(os.path.join(HERE, "..", "..", "ansible"))
PLUGINS = os.path.join(ANSIBLE_DIR, "ansible_collections", "zentak", "orx", "plugins")

# The action plugins import Ansible, whose plugin loader installs its own
# finder for every ansible_collections name, over the configured paths.
os.environ["ANSIBLE_COLLECTIONS_PATH"] = ANSIBLE_DIR
import ansible.plugins.loader  # noqa: E402,F401

from ansible_collections.zentak.orx.plugins.plugin_utils import orx_action  # noqa: E402

WAIT = 120


def plugin_names(kind):
    return sorted(f[:-3] for f in os.listdir(os.path.join(PLUGINS, kind))
                  if f.endswith(".py") and f != "__init__.py")


MODULES = plugin_names("modules")


def test_every_module_has_an_action_plugin_and_back():
    assert MODULES and MODULES == plugin_names("action")


@pytest.fixture(scope="module")
def documented(tmp_path_factory):
    """name: options, from one ansible-doc --json run over every module."""
    home = tmp_path_factory.mktemp("ansible-doc")
    env = dict(os.environ, HOME=str(home), ANSIBLE_LOCAL_TEMP=str(home / "tmp"),
               ANSIBLE_COLLECTIONS_PATH=ANSIBLE_DIR, ANSIBLE_NOCOLOR="1",
               PYTHONDONTWRITEBYTECODE="1")
    p = subprocess.run(["ansible-doc", "--json", "-t", "module"] +
                       ["zentak.orx." + m for m in MODULES], env=env, capture_output=True,
                       text=True, timeout=WAIT)
    assert p.returncode == 0, p.stderr
    docs = json.loads(p.stdout)
    assert sorted(docs) == ["zentak.orx." + m for m in MODULES], p.stderr
    return {name[len("zentak.orx."):]: d["doc"].get("options") or {} for name, d in docs.items()}


def action_spec(module):
    """The spec the action plugin validates its arguments with. A connection
    option has no default there: it falls back to the host or group variable
    first, and only then to CONNECTION_OPTIONS' default, which is the one the
    documentation shows."""
    mod = __import__("ansible_collections.zentak.orx.plugins.action." + module,
                     fromlist=["ActionModule"])
    cls = mod.ActionModule
    spec = cls.__new__(cls)._argument_spec()
    for name, (_, default) in orx_action.CONNECTION_OPTIONS.items():
        if default is not None:
            assert "default" not in spec[name], name + ": a spec default would hide host variables"
            spec[name] = dict(spec[name], default=default)
    return spec


def normal(option):
    """What must agree, with Ansible's own defaults filled in."""
    return {"type": option.get("type", "str"),
            "default": option.get("default"),
            "choices": option.get("choices"),
            "required": bool(option.get("required", False)),
            "aliases": sorted(option.get("aliases") or []),
            "elements": option.get("elements")}


@pytest.mark.parametrize("module", MODULES)
def test_documentation_matches_the_argument_spec(documented, module):
    docs, spec = documented[module], action_spec(module)
    assert sorted(docs) == sorted(spec), "options documented vs. accepted"
    drift = {}
    for name in spec:
        d, s = normal(docs[name]), normal(spec[name])
        if d != s:
            drift[name] = {k: (d[k], s[k]) for k in d if d[k] != s[k]}
    # {option: {field: (documented, accepted)}}
    assert drift == {}
