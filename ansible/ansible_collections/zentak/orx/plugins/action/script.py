# -*- coding: utf-8 -*-
# zentak.orx.script: places a script from the controller into a fresh
# workspace on the host through the task's own connection (ssh), runs it
# through the agent and, when asked, waits for the host to reboot and for the
# agent to answer again, as ansible.builtin.reboot does, and confirms the
# reboot by the host's boot id read over that connection. A connection lost
# mid-run is survived by reading the run's result again.

from __future__ import absolute_import, division, print_function

import os
import shlex
import time

from ansible.errors import AnsibleActionFail, AnsibleError
from ansible.module_utils.common.text.converters import to_text

from ansible_collections.zentak.orx.plugins.module_utils.orx_client import run_to_end, wait_for_restart
from ansible_collections.zentak.orx.plugins.plugin_utils.orx_action import (
    OrxActionBase, check_script_args, outcome_fields, script_time_limit, set_run_options)

__metaclass__ = type


DEFAULT_BOOT_ID_COMMAND = "cat /proc/sys/kernel/random/boot_id"


class ActionModule(OrxActionBase):
    ARGUMENT_SPEC = {
        "src": {"type": "str", "required": True},
        "name": {"type": "str"},
        "args": {"type": "list", "elements": "str", "default": []},
        "reboot": {"type": "bool", "default": False},
        "reboot_timeout": {"type": "float", "default": 600.0},
        "post_reboot_delay": {"type": "float", "default": 0.0},
        "boot_id_command": {"type": "str", "default": DEFAULT_BOOT_ID_COMMAND},
        "timeout": {"type": "int"},
    }

    def place(self, source, workspace, name):
        """Copies source to workspace/name over the task's connection, mode
        0700 (through a temporary file and mv when becoming another user)."""
        dest = workspace + "/" + name
        if self._play_context.become:
            tmpdir = self._make_tmp_path()
            staged = self._connection._shell.join_path(tmpdir, name)
            self._transfer_file(source, staged)
            self._fixup_perms2((tmpdir, staged))
            cmd = "mv -f %s %s && chmod 0700 %s" % (shlex.quote(staged), shlex.quote(dest),
                                                    shlex.quote(dest))
        else:
            self._connection.put_file(source, dest)
            cmd = "chmod 0700 %s" % shlex.quote(dest)
        res = self._low_level_execute_command(cmd, sudoable=True)
        if res.get("rc") != 0:
            raise AnsibleActionFail("cannot place the script as %s on the host: %s"
                                    % (dest, to_text(res.get("stderr") or res.get("stdout")).strip()))

    def boot_id(self, command, deadline=None):
        """The host's boot id over the task's connection. After a reboot the
        connection is opened anew, and tried again until deadline."""
        while True:
            if deadline is not None:
                try:
                    self._connection.reset()
                except Exception:   # a connection without reset starts afresh anyway
                    pass
            try:
                res = self._low_level_execute_command(command, sudoable=True)
            except AnsibleError as e:
                res = {"rc": None, "stderr": to_text(e)}
            boot_id = to_text(res.get("stdout") or "").strip()
            if res.get("rc") == 0 and boot_id:
                return boot_id
            why = to_text(res.get("stderr") or res.get("stdout") or "no output").strip()
            if deadline is None or time.monotonic() >= deadline:
                raise AnsibleActionFail("cannot read the host's boot id with %r: %s (set boot_id_command)"
                                        % (command, why))
            time.sleep(1)

    def orx_run(self, args, client, task_vars):
        try:
            source = self._find_needle("files", args["src"])
        except AnsibleError as e:
            raise AnsibleActionFail(to_text(e))
        if not os.path.isfile(source):
            raise AnsibleActionFail("src %s is not a file" % source)
        name = args["name"] or os.path.basename(source)
        check_script_args(name, args["args"])
        limit, answer_wait = script_time_limit(args)
        if self._task.check_mode:
            return {"changed": True, "rebooted": False,
                    "msg": "check mode: would place %s into a fresh workspace and run it%s"
                    % (source, " with a reboot afterwards" if args["reboot"] else "")}
        r = client.prepare_workspace()
        if r.exit_code != 0 or not r.result:
            return self.checked("preparetoruncustomscript", r, {"changed": False})
        workspace = r.result
        self.place(source, workspace, name)
        boot_before = self.boot_id(args["boot_id_command"]) if args["reboot"] else None
        refused = set_run_options(client, workspace, limit, True if args["reboot"] else None)
        if refused is not None:
            return self.checked("setcustomscriptoption", refused, {"changed": False})
        outcome = run_to_end(client, workspace, name, args["args"], answer_wait)
        result = outcome_fields(outcome, workspace, {"changed": True, "workspace": workspace,
                                                     "rebooted": False}, answer_wait)
        # A script stopped at its limit, or whose end is not known, is not
        # followed by its reboot.
        if args["reboot"] and outcome.state == "finished" and not result["timed_out"]:
            started = time.monotonic()
            result["elapsed"] = round(wait_for_restart(client, args["reboot_timeout"],
                                                       args["post_reboot_delay"]), 1)
            boot_after = self.boot_id(args["boot_id_command"],
                                      deadline=started + args["reboot_timeout"])
            result.update(boot_id_before=boot_before, boot_id_after=boot_after)
            if boot_after == boot_before:
                result.update(failed=True, msg=(
                    "the agent answered again but the host did not reboot: its boot id %s is "
                    "unchanged (the agent only restarted?)" % boot_after))
            else:
                result["rebooted"] = True
        return result
