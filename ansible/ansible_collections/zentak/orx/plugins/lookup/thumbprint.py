# -*- coding: utf-8 -*-
# zentak.orx.thumbprint: the SHA-1 thumbprints of certificate files on the
# controller, in the form the agent logs and compares them.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
name: thumbprint
author: zentak-orx developers
short_description: SHA-1 thumbprints of PEM certificate files on the controller
description:
  - Reads each file on the controller and returns the thumbprint of its first certificate, as the agent compares
    client certificates and as C(zentak-orx-keys --list) and C(orxctl thumbprint) print them (upper-case
    hexadecimal bytes joined by C(:)).
  - Relative paths are looked up like those of M(ansible.builtin.copy)'s I(src) (the role's or playbook's C(files/)).
  - A file that holds no PEM certificate fails the lookup and names the file.
options:
  _terms:
    description: Certificate files on the controller.
    type: list
    elements: path
    required: true
"""

EXAMPLES = r"""
- name: Show the thumbprint the agents must allow for this controller
  ansible.builtin.debug:
    msg: "{{ lookup('zentak.orx.thumbprint', orx_client_cert) }}"

- name: Every allowed certificate's thumbprint
  ansible.builtin.debug:
    msg: "{{ query('zentak.orx.thumbprint', *orx_agent_management_certs) }}"
"""

RETURN = r"""
_raw:
  description: One thumbprint per file, in the order given.
  type: list
  elements: str
"""

from ansible.errors import AnsibleError, AnsibleLookupError
from ansible.module_utils.common.text.converters import to_native, to_text
from ansible.plugins.lookup import LookupBase

from ansible_collections.zentak.orx.plugins.module_utils.orx_client import pem_thumbprint


class LookupModule(LookupBase):

    def run(self, terms, variables=None, **kwargs):
        self.set_options(var_options=variables, direct=kwargs)
        found = []
        for term in terms:
            path = self.find_file_in_search_path(variables, "files", term)
            if not path:
                raise AnsibleLookupError("certificate file %s not found on the controller" % term)
            try:
                data, _ = self._loader._get_file_contents(path)
            except (AnsibleError, OSError) as e:
                raise AnsibleLookupError("cannot read %s: %s" % (path, to_native(e)))
            tp = pem_thumbprint(to_text(data, errors="surrogate_or_replace"))
            if tp is None:
                raise AnsibleLookupError("%s holds no PEM certificate" % path)
            found.append(tp)
        return found
