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
version_added: 6.5.0
author: zentak-orx developers
extends_documentation_fragment: [zentak.orx.connection, zentak.orx.connection.script]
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
