# -*- coding: utf-8 -*-
# Options shared by every action of the collection: how to reach the agent.

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    DOCUMENTATION = r'''
options:
  orx_host:
    description:
      - Address of the agent.
      - Defaults to the host's C(ansible_host), else its inventory name.
    type: str
  orx_transport:
    description:
      - C(tls) for an agent in its default mode, C(http) for one started with C(-h) (no login, no encryption).
      - Like every C(orx_) option, also taken from the host or group variable of the same name; the task argument wins.
    type: str
    choices: [tls, http]
    default: tls
  orx_port:
    description: TCP port of the agent.
    type: int
    default: 902
  orx_client_cert:
    description:
      - PEM certificate of the client identity on the controller, whose SHA-1 thumbprint the agent accepts
        (its C(/etc/zentak/orx_client.crt)). Needed for every function but C(status) and C(log).
    type: path
  orx_client_key:
    description:
      - PEM private key of I(orx_client_cert), unencrypted, on the controller. Only its path is ever shown.
    type: path
  orx_agent_thumbprint:
    description:
      - SHA-1 thumbprints of the agent's certificate (C(orxctl thumbprint /usr/share/orx/orx.crt) on the host),
        with or without colons; any one of them matches. A list (or one text with several, separated by
        commas), so that the agent's identity can be rotated by adding the staged pin first
        (C(zentak-orx-keys --stage-identity)). A certificate matching none makes the host UNREACHABLE.
      - TLS without a pin or I(orx_ca) is refused.
    type: list
    elements: str
  orx_known_agents:
    description:
      - A known-agents file on the controller (lines of C(HOST THUMBPRINT...), the format of C(orxctl --known-agents)),
        as the role C(zentak.orx.agent) writes it. Without I(orx_agent_thumbprint), the agent's pins are those of
        its line there; HOST is the agent's address (see I(orx_host)), and C([HOST]:PORT) for another port than 902.
    type: path
  orx_ca:
    description: PEM file of CA certificates (or the agent's own certificate) to verify the agent's certificate.
    type: path
  orx_timeout:
    description: Seconds to connect, to complete the TLS handshake and to wait for an ordinary answer.
    type: float
    default: 30
attributes:
  check_mode:
    support: full
    description: Runs what changes nothing on the host; reports what the other actions would do.
notes:
  - Runs on the controller and talks to the agent directly; the host needs no Python. An agent that cannot be
    reached (refused, timed out, TLS failure, pin mismatch, connection lost) makes the host UNREACHABLE.
  - An agent exit code other than 0 fails the task with C(exit_code), C(result) and C(err) in the result,
    unless C(failed_when) says otherwise.
'''

    # Options of the actions that run a script: extends_documentation_fragment: zentak.orx.connection.script
    SCRIPT = r'''
options:
  args:
    description: Arguments; each reaches the script as written, so none may be empty or contain a blank.
    type: list
    elements: str
    default: []
  timeout:
    description:
      - The script's time limit on the host, whole seconds from 1 to 86400 (the workspace's C(timeout) option). At the
        limit the agent stops the script and every process it started (SIGTERM, then SIGKILL after the host's
        C(commands/killGrace), 10 s by default) and answers exit code 1006 with the output so far; the task fails
        with C(timed_out) true, and no reboot follows.
      - Without it the script has no limit on the host (unless the host's C(commands/customScriptTimeout) sets one);
        the task then waits up to 3600 s for its answer and fails after that while the script goes on.
    type: int
'''

