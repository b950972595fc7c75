# Records every task result as one JSON line in $ORX_RECORD_FILE, so the
# tests can check each host's outcome of each task.

from __future__ import absolute_import, division, print_function

import json
import os

from ansible.parsing.ajson import AnsibleJSONEncoder
from ansible.plugins.callback import CallbackBase

__metaclass__ = type

DOCUMENTATION = '''
name: orx_record
type: aggregate
short_description: record task results as JSON lines (tests)
description: Writes one JSON line per host and task into the file named by ORX_RECORD_FILE.
'''


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "orx_record"
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self):
        super(CallbackModule, self).__init__()
        self._path = os.environ.get("ORX_RECORD_FILE")
        self._play = None

    def v2_playbook_on_play_start(self, play):
        self._play = play.get_name()

    def _record(self, status, result):
        if not self._path:
            return
        line = {"play": self._play, "task": result._task.get_name(),
                "host": result._host.get_name(), "status": status, "result": result._result}
        with open(self._path, "a") as f:
            f.write(json.dumps(line, cls=AnsibleJSONEncoder) + "\n")

    def v2_runner_on_ok(self, result):
        self._record("ok", result)

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self._record("ignored" if ignore_errors else "failed", result)

    def v2_runner_on_unreachable(self, result):
        self._record("unreachable", result)

    def v2_runner_on_skipped(self, result):
        self._record("skipped", result)
