#!/usr/bin/python
# -*- coding: utf-8 -*-
# Documentation only: the action plugin of the same name does the work on the
# controller.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
module: status
short_description: Status of a host from its zentak-orx agent
description:
  - Runs the host's status script (C(/usr/share/orx/getstatus.sh)) through the agent and returns its output.
  - Needs no login. Never reports a change; runs in check mode. A non-zero exit code fails the task.
version_added: 6.5.0
author: zentak-orx developers
extends_documentation_fragment: [zentak.orx.connection]
options: {}
'''

EXAMPLES = r'''
- name: Collect statuses
  zentak.orx.status:
  register: st

- name: Show the first line of each
  ansible.builtin.debug:
    msg: "{{ st.lines | first | default('') }}"
'''

RETURN = r'''
exit_code:
  description: Exit status of the status script (1002 when it could not run).
  returned: always
  type: int
result:
  description: Standard output of the status script.
  returned: always
  type: str
err:
  description: Standard error of the status script.
  returned: always
  type: str
lines:
  description: I(result) split into lines.
  returned: always
  type: list
  elements: str
'''
