# -*- coding: utf-8 -*-
# zentak.orx.status: the output of the host's status script. Never changes
# anything, so it runs in check mode too.

from __future__ import absolute_import, division, print_function

from ansible_collections.zentak.orx.plugins.module_utils.orx_protocol import output_cuts
from ansible_collections.zentak.orx.plugins.plugin_utils.orx_action import OrxActionBase

__metaclass__ = type


class ActionModule(OrxActionBase):

    def orx_run(self, args, client, task_vars):
        response = client.status()
        result = self.checked("getstatus", response, {"changed": False})
        result["lines"] = response.result.splitlines()
        cuts = output_cuts(response)
        if cuts:
            result.setdefault("warnings", []).extend(cuts)
        return result
