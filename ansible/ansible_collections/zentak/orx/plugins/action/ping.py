# -*- coding: utf-8 -*-
# zentak.orx.ping: the agent echoes data back. Never changes anything.

from __future__ import absolute_import, division, print_function

from ansible_collections.zentak.orx.plugins.plugin_utils.orx_action import OrxActionBase

__metaclass__ = type


class ActionModule(OrxActionBase):
    ARGUMENT_SPEC = {"data": {"type": "str", "default": "pong"}}

    def orx_run(self, args, client, task_vars):
        response = client.ping(args["data"])
        result = self.checked("ping", response, {"changed": False})
        if not result.get("failed") and response.result != args["data"]:
            result.update(failed=True, msg="the agent answered the ping with %r instead of %r"
                          % (response.result[:100], args["data"][:100]))
        result["ping"] = response.result
        return result
