# -*- coding: utf-8 -*-
# zentak.orx.run: runs a script already placed into a workspace; a connection
# lost mid-run is survived by reading the run's result again.

from __future__ import absolute_import, division, print_function

from ansible_collections.zentak.orx.plugins.module_utils.orx_client import run_to_end
from ansible_collections.zentak.orx.plugins.plugin_utils.orx_action import (
    OrxActionBase, check_script_args, outcome_fields, script_time_limit, set_run_options)

__metaclass__ = type


class ActionModule(OrxActionBase):
    ARGUMENT_SPEC = {
        "path": {"type": "str", "required": True},
        "script": {"type": "str", "required": True},
        "args": {"type": "list", "elements": "str", "default": []},
        "reboot": {"type": "bool"},
        "timeout": {"type": "int"},
    }

    def orx_run(self, args, client, task_vars):
        check_script_args(args["script"], args["args"])
        limit, answer_wait = script_time_limit(args)
        if self._task.check_mode:
            return {"changed": True, "msg": "check mode: would run %s in %s%s"
                    % (args["script"], args["path"], " and reboot" if args["reboot"] else "")}
        refused = set_run_options(client, args["path"], limit, args["reboot"])
        if refused is not None:
            return self.checked("setcustomscriptoption", refused, {"changed": False})
        outcome = run_to_end(client, args["path"], args["script"], args["args"], answer_wait)
        return outcome_fields(outcome, args["path"], {"changed": True,
                                                      "reboot_requested": bool(args["reboot"])},
                              answer_wait)
