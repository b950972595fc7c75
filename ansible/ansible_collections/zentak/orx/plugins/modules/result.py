#!/usr/bin/python
# -*- coding: utf-8 -*-
# Documentation only: the action plugin of the same name does the work on the
# controller.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
module: result
short_description: Read the result of a script run through a zentak-orx agent, by its workspace
description:
  - Asks the agent how the run of the workspace I(path) went. The agent records every run, and the run goes on when
    the agent stops, restarts or is upgraded, so its result can be read on a later connection, even by another
    playbook.
  - C(state) is C(finished) (C(rc) is then the script's exit code, as M(zentak.orx.run) would have reported it),
    C(running), C(undetermined) (the run ended without an exit code, e.g. the host rebooted under it) or C(unknown)
    (the agent has no record of a run there).
  - A finished run with a non-zero exit code, an undetermined or unknown run fails the task, unless C(failed_when)
    says otherwise. A run still going on does not, unless the task waited for it (I(wait)).
  - With I(wait=true) it asks again until the run no longer runs, up to I(timeout) seconds; a connection lost
    meanwhile (the agent restarting) is opened again.
  - Needs a login. Changes nothing, so it runs in check mode too.
version_added: 6.5.0
author: zentak-orx developers
extends_documentation_fragment: [zentak.orx.connection]
options:
  path:
    description: The workspace the script ran in, as M(zentak.orx.workspace) or M(zentak.orx.script) returned it.
    type: str
    required: true
    aliases: [workspace]
  wait:
    description: Wait until the run no longer runs (within I(timeout)); the task fails if it still runs then.
    type: bool
    default: false
  timeout:
    description: With I(wait=true), the most seconds to wait for the run's end.
    type: int
    default: 3600
seealso:
  - module: zentak.orx.run
  - module: zentak.orx.script
'''

EXAMPLES = r'''
- zentak.orx.workspace:
  register: ws

- ansible.builtin.copy:
    src: files/install.sh
    dest: "{{ ws.path }}/install.sh"
    mode: "0700"

- name: A long install; the agent may be out of reach for longer than the run survives
  zentak.orx.run:
    path: "{{ ws.path }}"
    script: install.sh
  ignore_unreachable: true
  register: install

- name: Its result, once the agent answers again (or later, from another playbook)
  zentak.orx.result:
    path: "{{ ws.path }}"
    wait: true
    timeout: 1800
  register: install_result
  when: install is unreachable

- ansible.builtin.debug:
    msg: "{{ install_result.state }}: {{ install_result.stdout_lines | last | default('') }}"
  when: install is unreachable
'''

RETURN = r'''
state:
  description: C(finished), C(running), C(undetermined) or C(unknown).
  returned: always
  type: str
  sample: finished
rc:
  description: The script's exit code (1002 if it could not start, -1 if its mode could not be changed, 1006 if it was
    stopped at its time limit).
  returned: when C(state) is C(finished)
  type: int
exit_code:
  description: The agent's exit code; C(rc) once finished, else 1007 (running), 1008 (undetermined) or 1009 (unknown).
  returned: always
  type: int
timed_out:
  description: Whether the agent stopped the script at its time limit.
  returned: always
  type: bool
stdout:
  description: The script's standard output (so far, while it runs; also as C(result)).
  returned: always
  type: str
stderr:
  description: The script's standard error, or the agent's text saying why the run is undetermined or unknown (also
    as C(err)).
  returned: always
  type: str
'''
