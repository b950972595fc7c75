# -*- coding: utf-8 -*-
# zentak.orx.workspace: a fresh custom-script workspace on the host.

from __future__ import absolute_import, division, print_function

from ansible_collections.zentak.orx.plugins.plugin_utils.orx_action import OrxActionBase

__metaclass__ = type


class ActionModule(OrxActionBase):

    def orx_run(self, args, client, task_vars):
        if self._task.check_mode:
            return {"changed": True, "path": None,
                    "msg": "check mode: would prepare a custom-script workspace"}
        response = client.prepare_workspace()
        result = self.checked("preparetoruncustomscript", response, {"changed": True})
        result["path"] = response.result or None
        if response.exit_code == 0 and not response.result:
            result.update(failed=True, msg="the agent prepared a workspace but sent no path")
        return result
