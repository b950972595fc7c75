#!/usr/bin/python
# -*- coding: utf-8 -*-
# Documentation only: the action plugin of the same name does the work on the
# controller.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
module: workspace
short_description: Prepare a custom-script workspace on a host
description:
  - Has the agent create a fresh private directory C(/tmp/orxScript-XXXXXX) for one script run and returns its path.
    Place the script into it by your own means, then use M(zentak.orx.run). M(zentak.orx.script) does all of it.
  - Needs a login. In check mode nothing is created.
version_added: 6.5.0
author: zentak-orx developers
extends_documentation_fragment: [zentak.orx.connection]
options: {}
'''

EXAMPLES = r'''
- zentak.orx.workspace:
  register: ws
'''

RETURN = r'''
path:
  description: The workspace's path (none in check mode).
  returned: success
  type: str
  sample: /tmp/orxScript-a1B2c3
'''
