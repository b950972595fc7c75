# -*- coding: utf-8 -*-
# zentak.orx.log: fetches the agent's or the installer's log to the
# controller, like ansible.builtin.fetch: decoded and decompressed while it
# arrives into a temporary file beside the destination, which replaces the
# destination only when its content differs.

from __future__ import absolute_import, division, print_function

import hashlib
import os
import tempfile

from ansible.errors import AnsibleActionFail

from ansible_collections.zentak.orx.plugins.module_utils.orx_protocol import LOG_FILE_NAMES
from ansible_collections.zentak.orx.plugins.plugin_utils.orx_action import OrxActionBase

__metaclass__ = type


def file_sha1(path):
    h = hashlib.sha1()
    try:
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1024 * 1024), b""):
                h.update(block)
    except FileNotFoundError:
        return None
    return h.hexdigest()


class ActionModule(OrxActionBase):
    ARGUMENT_SPEC = {
        "log": {"type": "str", "required": True, "choices": ["agent", "installer"]},
        "dest": {"type": "path", "required": True},
        "flat": {"type": "bool", "default": False},
        "timeout": {"type": "float", "default": 600.0},
    }

    def destination(self, args, task_vars):
        name = LOG_FILE_NAMES[args["log"]]
        # a relative dest is the playbook's, as for ansible.builtin.fetch
        dest = self._loader.path_dwim(args["dest"])
        if args["flat"]:
            return os.path.join(dest, name) if args["dest"].endswith(os.sep) else dest
        return os.path.join(dest, task_vars.get("inventory_hostname", "localhost"), name)

    def orx_run(self, args, client, task_vars):
        dest = self.destination(args, task_vars)
        directory = os.path.dirname(dest) or "."
        try:
            os.makedirs(directory, exist_ok=True)
            fd, tmp = tempfile.mkstemp(prefix=".orx-log-", dir=directory)
        except OSError as e:
            raise AnsibleActionFail("cannot write into %s: %s" % (directory, e.strerror or e))
        try:
            with os.fdopen(fd, "wb") as out:
                response, sink = client.fetch_log(args["log"], out, timeout=args["timeout"])
            result = self.checked("getlog", response, {"changed": False, "dest": dest,
                                                       "log": args["log"]})
            if response.exit_code != 0:
                return result
            result.update(size=sink.size, checksum=sink.checksum)
            if file_sha1(dest) == sink.checksum:
                return result
            result["changed"] = True
            if self._task.check_mode:
                return result
            os.replace(tmp, dest)
            tmp = None
            return result
        finally:
            if tmp is not None:
                try:
                    os.unlink(tmp)
                except OSError:
                    pass
