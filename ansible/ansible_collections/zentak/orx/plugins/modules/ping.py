#!/usr/bin/python
# -*- coding: utf-8 -*-
# Documentation only: the action plugin of the same name does the work on the
# controller.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
module: ping
short_description: Ping a zentak-orx agent
description:
  - Sends I(data) to the host's zentak-orx agent, which echoes it back. Needs a login (I(orx_client_cert)).
  - Never reports a change; runs in check mode.
version_added: 6.5.0
author: zentak-orx developers
extends_documentation_fragment: [zentak.orx.connection]
options:
  data:
    description: Text to echo. It may not contain C(#) over TLS.
    type: str
    default: pong
'''

EXAMPLES = r'''
- name: Every agent answers
  zentak.orx.ping:
    data: "hello {{ inventory_hostname }}"
'''

RETURN = r'''
ping:
  description: The text the agent echoed.
  returned: success
  type: str
  sample: pong
exit_code:
  description: The agent's exit code (0).
  returned: always
  type: int
'''
