"""ansible-test sanity on a copy of the collection, with the tests that run
offline on Debian's ansible-core. The others (ansible-doc, changelog, import,
pep8, pylint, runtime-metadata, validate-modules, yamllint) first install
pinned requirements with pip into a virtual environment, which needs the
Python package index; pslint needs PowerShell."""

import os
import shutil
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
COLLECTION = os.path.abspath(os.path.join(HERE, "..", "..", "ansible", "ansible_collections",
                                          "zentak", "orx"))
OFFLINE_TESTS = [
    "action-plugin-docs", "compile", "empty-init", "future-import-boilerplate", "ignores",
    "line-endings", "metaclass-boilerplate", "no-assert", "no-basestring", "no-dict-iteritems",
    "no-dict-iterkeys", "no-dict-itervalues", "no-get-exception", "no-illegal-filenames",
    "no-main-display", "no-smart-quotes", "no-unicode-literals", "replace-urlopen", "shebang",
    "shellcheck", "symlinks", "use-argspec-type-path", "use-compat-six",
]
WAIT = 300


def copy_collection(base):
    """The collection under base/ansible_collections/zentak/orx, as
    ansible-test needs it, without byte-code caches; ansible-test writes its
    output there too, not into the checkout."""
    dest = base / "ansible_collections" / "zentak" / "orx"
    shutil.copytree(COLLECTION, dest, ignore=shutil.ignore_patterns("__pycache__", "output"))
    return dest


def sanity(collection, home, tests):
    """ansible-test sanity on the system interpreter; its virtual environments
    go to home."""
    env = dict(os.environ, HOME=str(home), ANSIBLE_NOCOLOR="1", PYTHONDONTWRITEBYTECODE="1")
    argv = ["ansible-test", "sanity", "--color", "no",
            "--python", "%d.%d" % sys.version_info[:2]]
    for t in tests:
        argv += ["--test", t]
    return subprocess.run(argv, cwd=collection, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=WAIT)


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    return tmp_path_factory.mktemp("home")


def test_offline_sanity_tests_pass(tmp_path, home):
    p = sanity(copy_collection(tmp_path), home, OFFLINE_TESTS)
    assert p.returncode == 0, p.stdout + p.stderr


def test_a_planted_fault_is_reported(tmp_path, home):
    # Proves the copy is where ansible-test looks for the collection's files.
    collection = copy_collection(tmp_path)
    with open(collection / "plugins" / "modules" / "planted.py", "w") as f:
        f.write("# -*- coding: utf-8 -*-\nimport os\nassert os\n")
    p = sanity(collection, home, ["metaclass-boilerplate", "no-assert"])
    out = p.stdout + p.stderr
    assert p.returncode != 0, out
    assert "plugins/modules/planted.py:0:0: missing: __metaclass__ = type" in out
    assert "plugins/modules/planted.py:3:1: raise AssertionError instead of: assert" in out
