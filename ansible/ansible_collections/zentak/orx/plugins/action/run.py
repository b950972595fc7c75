# -*- coding: utf-8 -*-
# zentak.orx.run: runs a script already placed into a workspace.

from __future__ import absolute_import, division, print_function

from ansible_collections.zentak.orx.plugins.plugin_utils.orx_action import (
    OrxActionBase, check_script_args)

__metaclass__ = type


class ActionModule(OrxActionBase):
    ARGUMENT_SPEC = {
        "path": {"type": "str", "required": True},
        "script": {"type": "str", "required": True},
        "args": {"type": "list", "elements": "str", "default": []},
        "reboot": {"type": "bool"},
        "timeout": {"type": "float", "default": 3600.0},
    }

    def orx_run(self, args, client, task_vars):
        check_script_args(args["script"], args["args"])
        if self._task.check_mode:
            return {"changed": True, "msg": "check mode: would run %s in %s%s"
                    % (args["script"], args["path"], " and reboot" if args["reboot"] else "")}
        if args["reboot"] is not None:
            r = client.set_reboot(args["path"], args["reboot"])
            if r.exit_code != 0:
                return self.checked("setcustomscriptoption", r, {"changed": False})
        response = client.run_script(args["path"], args["script"], args["args"],
                                     timeout=args["timeout"])
        result = self.checked("runcustomscript", response, {"changed": True})
        result.update(stdout=response.result, stderr=response.err,
                      stdout_lines=response.result.splitlines(),
                      stderr_lines=response.err.splitlines(),
                      reboot_requested=bool(args["reboot"]))
        return result
