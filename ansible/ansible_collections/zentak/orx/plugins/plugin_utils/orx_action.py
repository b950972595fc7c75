# -*- coding: utf-8 -*-
# Common part of the collection's action plugins: connection settings from
# task arguments, then host/group variables, then defaults; argument
# validation; the mapping of the client's errors to Ansible results.

from __future__ import absolute_import, division, print_function

from ansible.errors import AnsibleActionFail
from ansible.module_utils.common.text.converters import to_text
from ansible.plugins.action import ActionBase
from ansible.utils.display import Display

from ansible_collections.zentak.orx.plugins.module_utils.orx_client import (
    DEFAULT_PORT, DEFAULT_TIMEOUT, Client, OrxConfigError, OrxLoginRefused, OrxUnreachable, Settings)
from ansible_collections.zentak.orx.plugins.module_utils.orx_protocol import (
    EXIT_CODE_MEANINGS, EXIT_TIMED_OUT, MAX_SCRIPT_TIMEOUT, OrxError, OrxProtocolError, output_cuts,
    run_state)

__metaclass__ = type

display = Display()

# name: (type, default); every one may also be a host or group variable.
CONNECTION_OPTIONS = {
    "orx_host": ("str", None),
    "orx_transport": ("str", "tls"),
    "orx_port": ("int", DEFAULT_PORT),
    "orx_client_cert": ("path", None),
    "orx_client_key": ("path", None),
    "orx_agent_thumbprint": ("list", None),
    "orx_known_agents": ("path", None),
    "orx_ca": ("path", None),
    "orx_timeout": ("float", DEFAULT_TIMEOUT),
}


# How long the answer of a script without a time limit is awaited.
SCRIPT_ANSWER_WAIT = 3600.0
# Beyond a script's time limit, how long its answer may take: the agent's
# SIGTERM-to-SIGKILL grace (10 s unless changed) and the answer itself.
SCRIPT_STOP_MARGIN = 120.0


def exit_code_message(function, response):
    meaning = EXIT_CODE_MEANINGS.get(response.exit_code)
    first = (response.err or response.result or "").strip().splitlines()
    if response.exit_code == EXIT_TIMED_OUT:
        # the agent's own line comes last, after what the script printed
        first = [l for l in first if "timed out after" in l][-1:] or first
    text = "%s failed with exit code %d" % (function, response.exit_code)
    if meaning:
        text += " (%s)" % meaning
    if first:
        text += ": " + first[0][:200]
    return text


class OrxActionBase(ActionBase):
    """Subclasses set ARGUMENT_SPEC and implement orx_run(args, client,
    task_vars) returning the result dict."""

    TRANSFERS_FILES = False
    ARGUMENT_SPEC = {}
    ARGUMENT_RULES = {}

    def __init__(self, *a, **kw):
        super(OrxActionBase, self).__init__(*a, **kw)
        self._supports_check_mode = True

    def _argument_spec(self):
        spec = {name: {"type": t} for name, (t, _) in CONNECTION_OPTIONS.items()}
        spec["orx_transport"]["choices"] = ["tls", "http"]
        spec["orx_agent_thumbprint"]["elements"] = "str"
        spec.update(self.ARGUMENT_SPEC)
        return spec

    def _setting(self, name, args, task_vars):
        value = args.get(name)
        if value is None and name in task_vars:
            value = self._templar.template(task_vars[name])
        if value is None or value == "":
            return CONNECTION_OPTIONS[name][1]
        return value

    def orx_settings(self, args, task_vars):
        host = self._setting("orx_host", args, task_vars)
        if not host:
            host = self._templar.template(task_vars.get("ansible_host")
                                          or task_vars.get("inventory_hostname"))
        return Settings(
            host=host,
            port=self._setting("orx_port", args, task_vars),
            transport=self._setting("orx_transport", args, task_vars),
            client_cert=self._setting("orx_client_cert", args, task_vars),
            client_key=self._setting("orx_client_key", args, task_vars),
            agent_thumbprint=self._setting("orx_agent_thumbprint", args, task_vars),
            known_agents=self._setting("orx_known_agents", args, task_vars),
            ca=self._setting("orx_ca", args, task_vars),
            timeout=self._setting("orx_timeout", args, task_vars))

    def run(self, tmp=None, task_vars=None):
        task_vars = task_vars or {}
        result = super(OrxActionBase, self).run(tmp, task_vars)
        _, args = self.validate_argument_spec(self._argument_spec(), **self.ARGUMENT_RULES)
        try:
            settings = self.orx_settings(args, task_vars)
            with Client(settings) as client:
                result.update(self.orx_run(args, client, task_vars))
        except OrxUnreachable as e:
            display.vvv("zentak.orx: %s" % e, host=task_vars.get("inventory_hostname"))
            result.update(unreachable=True, changed=False, msg=to_text(e))
        except (OrxLoginRefused, OrxConfigError, OrxProtocolError) as e:
            result.update(failed=True, changed=False, msg=to_text(e))
        except OrxError as e:
            result.update(failed=True, changed=False, msg=to_text(e))
        return result

    def orx_run(self, args, client, task_vars):
        raise AnsibleActionFail("not implemented")

    def checked(self, function, response, result):
        """Adds exit_code, result and err; fails on a non-zero exit code
        (failed_when may override it)."""
        result.update(exit_code=response.exit_code, result=response.result, err=response.err)
        if response.exit_code != 0:
            result["failed"] = True
            result["msg"] = exit_code_message(function, response)
        return result


def run_fields(response, result):
    """The fields every result of a run carries, from the agent's answer."""
    result.update(stdout=response.result, stderr=response.err,
                  stdout_lines=response.result.splitlines(),
                  stderr_lines=response.err.splitlines(),
                  timed_out=response.exit_code == EXIT_TIMED_OUT)
    cuts = output_cuts(response)
    if cuts:
        result.setdefault("warnings", []).extend(cuts)
    return result


def state_fields(response, result, waited=None):
    """A run's state as getcustomscriptresult tells it: state, rc (the
    script's exit code, once finished) and the failure of a run that failed,
    ended undetermined, is unknown, or still ran after waited seconds (None:
    not waited for, so running is no failure)."""
    state = run_state(response.exit_code)
    result.update(exit_code=response.exit_code, result=response.result, err=response.err,
                  state=state)
    if state == "finished":
        result["rc"] = response.exit_code   # Ansible fails any result whose rc is not 0
    run_fields(response, result)
    if state == "running":
        if waited is not None:
            result.update(failed=True, msg="the run still went on after %g s; its output so far is "
                          "in stdout and stderr" % waited)
    elif state == "finished":
        if response.exit_code != 0:
            result.update(failed=True, msg=exit_code_message("the run", response))
    else:
        result.update(failed=True, msg=exit_code_message("getcustomscriptresult", response))
    return result


def outcome_fields(outcome, workspace, result, waited):
    """The result of zentak.orx.run or zentak.orx.script from a RunOutcome:
    as runcustomscript answered, or, after a lost connection, from the run's
    state read again, with reconnected and a warning."""
    response = outcome.response
    result["reconnected"] = outcome.reconnected
    if not outcome.reconnected:
        result.update(exit_code=response.exit_code, result=response.result, err=response.err)
        if response.exit_code != 0:
            result.update(failed=True, msg=exit_code_message("runcustomscript", response))
        return run_fields(response, result)
    state_fields(response, result, waited)
    result.pop("rc", None)   # the same fields as when the connection held
    if outcome.state == "finished" and response.exit_code != 0:
        result["msg"] = exit_code_message("runcustomscript", response)
    elif outcome.state == "running":
        result["msg"] += ("; read its result later with zentak.orx.result path=%s" % workspace)
    result.setdefault("warnings", []).append(
        "the connection to the agent was lost while the script ran (%s); the task reconnected and "
        "read the run's result from the agent" % outcome.lost)
    return result


def script_time_limit(args):
    """The timeout argument checked (whole seconds from 1 to 86400, or None),
    and how long to wait for the script's answer."""
    limit = args.get("timeout")
    if limit is None:
        return None, SCRIPT_ANSWER_WAIT
    if isinstance(limit, bool) or not isinstance(limit, int) or not 1 <= limit <= MAX_SCRIPT_TIMEOUT:
        raise OrxConfigError("timeout takes whole seconds from 1 to %d, not %r"
                             % (MAX_SCRIPT_TIMEOUT, limit))
    return limit, limit + SCRIPT_STOP_MARGIN


def set_run_options(client, workspace, limit, reboot):
    """Sets the workspace's timeout and reboot options before a run; the
    first refusal, or None."""
    if limit is not None:
        r = client.set_script_timeout(workspace, limit)
        if r.exit_code != 0:
            return r
    if reboot is not None:
        r = client.set_reboot(workspace, reboot)
        if r.exit_code != 0:
            return r
    return None


def check_script_args(script, script_args):
    """The agent runs '<workspace>/<script> arg...' split at blanks, without a
    shell: refuse what would not arrive as written."""
    if not script or "/" in script or script in (".", ".."):
        raise OrxConfigError("script %r must be a plain file name inside the workspace" % script)
    for a in script_args:
        if a == "" or any(c.isspace() for c in a):
            raise OrxConfigError(
                "script argument %r is empty or contains a blank: the agent splits the command "
                "line at blanks, so it would not arrive as one argument" % a)
