#!/usr/bin/python
# -*- coding: utf-8 -*-
# Documentation only: the action plugin of the same name does the work on the
# controller.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
module: run
short_description: Run a script placed into a zentak-orx workspace
description:
  - Runs I(script) in the workspace I(path) made by M(zentak.orx.workspace); the agent then deletes the workspace,
    and reboots the host if I(reboot) is true (this action does not wait for it; M(zentak.orx.script) does).
  - A non-zero exit code fails the task. Needs a login. In check mode nothing runs.
  - A connection lost after the run request went out (the agent stopped, restarted or was upgraded mid-run; its
    answer could not be read) does not end the run on the host. The task then connects again (for up to 2 minutes
    after each loss), logs in, and asks for the run's result (M(zentak.orx.result)) until it ends, within the time the
    task waits for the answer (see I(timeout)); it reports the script's real result with C(reconnected=true) and a
    warning. The run request is never sent twice, so the script never runs twice. An agent out of reach for longer
    makes the host UNREACHABLE while the run may go on; M(zentak.orx.result) reads it later.
version_added: 6.5.0
author: zentak-orx developers
extends_documentation_fragment: [zentak.orx.connection, zentak.orx.connection.script]
seealso:
  - module: zentak.orx.result
options:
  path:
    description: The workspace, as M(zentak.orx.workspace) returned it.
    type: str
    required: true
  script:
    description: File name of the script inside the workspace.
    type: str
    required: true
  reboot:
    description: Set the workspace's reboot option before the run (true reboots the host after the script).
    type: bool
'''

EXAMPLES = r'''
- zentak.orx.workspace:
  register: ws
- ansible.builtin.raw: "cp /srv/install.sh {{ ws.path }}/install.sh"
- zentak.orx.run:
    path: "{{ ws.path }}"
    script: install.sh
    args: [--fast]
'''

RETURN = r'''
reconnected:
  description:
    - Whether the connection to the agent was lost while the script ran (the agent restarted, its answer could not be
      read) and the task read the run's result again on a new connection. The other fields are then the run's real
      result as the agent recorded it, and the task carries a warning.
  returned: when the script ran
  type: bool
state:
  description:
    - After a reconnection, the run's state as the agent told it; C(finished) (the fields are the script's), or the
      failure's reason C(running) (it still ran when the task's time was up), C(undetermined) (it ended without an
      exit code, e.g. the host rebooted under it) or C(unknown) (the agent has no record of it).
  returned: when reconnected
  type: str
exit_code:
  description: The script's exit status (1002 if it could not start, -1 if its mode could not be changed, 1006 if it
    was stopped at its time limit).
  returned: always
  type: int
timed_out:
  description: Whether the agent stopped the script at its time limit (I(timeout)); C(stdout) then holds its output
    so far and C(stderr) ends with a line saying "timed out after N s".
  returned: when the script ran
  type: bool
stdout:
  description: The script's standard output (also as C(result)).
  returned: success
  type: str
stderr:
  description: The script's standard error (also as C(err)).
  returned: success
  type: str
'''
