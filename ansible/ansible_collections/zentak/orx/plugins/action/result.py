# -*- coding: utf-8 -*-
# zentak.orx.result: a run's result as the agent recorded it, read by its
# workspace, optionally waiting for its end. Changes nothing, so it runs in
# check mode too.

from __future__ import absolute_import, division, print_function

import time

from ansible_collections.zentak.orx.plugins.module_utils.orx_client import OrxConfigError, poll_run
from ansible_collections.zentak.orx.plugins.plugin_utils.orx_action import OrxActionBase, state_fields

__metaclass__ = type

DEFAULT_WAIT = 3600


class ActionModule(OrxActionBase):
    ARGUMENT_SPEC = {
        "path": {"type": "str", "required": True, "aliases": ["workspace"]},
        "wait": {"type": "bool", "default": False},
        "timeout": {"type": "int", "default": DEFAULT_WAIT},
    }

    def orx_run(self, args, client, task_vars):
        if args["timeout"] < 1:
            raise OrxConfigError("timeout takes whole seconds from 1, not %r" % (args["timeout"],))
        if not args["wait"]:
            return state_fields(client.script_result(args["path"]), {"changed": False})
        response = poll_run(client, args["path"], time.monotonic() + args["timeout"])
        return state_fields(response, {"changed": False}, waited=args["timeout"])
