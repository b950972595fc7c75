#!/usr/bin/python
# -*- coding: utf-8 -*-
# Documentation only: the action plugin of the same name does the work on the
# controller.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
module: log
short_description: Fetch the agent's or the installer's log to the controller
description:
  - Fetches C(/var/log/orx.log) (I(log=agent)) or the installer's log C(/var/log/pallick.log) (I(log=installer))
    through the agent, decoding and decompressing it straight into a file beside the destination, so memory
    stays small whatever the log's size.
  - Like M(ansible.builtin.fetch), the file goes to I(dest)/<inventory_hostname>/<orx.log|pallick.log> unless I(flat).
  - Reports C(changed) only when the file on the controller changed. Needs no login.
  - In check mode the log is fetched and compared, but I(dest) is left as it is.
version_added: 6.5.0
author: zentak-orx developers
extends_documentation_fragment: [zentak.orx.connection]
options:
  log:
    description: Which log.
    type: str
    choices: [agent, installer]
    required: true
  dest:
    description: Directory on the controller (a file path when I(flat=true); with a trailing C(/), the log's name is added).
    type: path
    required: true
  flat:
    description: Use I(dest) as it is instead of adding the host name and the log's name.
    type: bool
    default: false
  timeout:
    description: Seconds to wait for the whole log.
    type: float
    default: 600
'''

EXAMPLES = r'''
- name: Every host's installer log, as logs/<host>/pallick.log
  zentak.orx.log:
    log: installer
    dest: logs
'''

RETURN = r'''
dest:
  description: Path of the log on the controller.
  returned: always
  type: str
size:
  description: Size of the decoded log in bytes.
  returned: success
  type: int
checksum:
  description: SHA-1 of the decoded log.
  returned: success
  type: str
exit_code:
  description: The agent's exit code (1004 for no log; the copy command's status when the log is missing).
  returned: always
  type: int
err:
  description: The agent's error text.
  returned: always
  type: str
'''
