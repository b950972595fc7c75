#!/usr/bin/python
# -*- coding: utf-8 -*-
# Documentation only: the action plugin of the same name does the work on the
# controller.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
module: script
short_description: Run a local script on hosts through their zentak-orx agents, with an optional reboot
description:
  - Asks the agent for a fresh workspace, places I(src) from the controller into it through the host's ordinary
    Ansible connection (ssh; mode 0700), sets the reboot option when I(reboot=true), runs the script with I(args)
    through the agent and returns its exit code and output.
  - With I(reboot=true) it then waits, like M(ansible.builtin.reboot), for the agent to go down and to answer
    again, and reports C(rebooted) and C(elapsed). The reboot is confirmed by the host's boot id
    (I(boot_id_command)), read over the host's connection before and after; an agent that came back on the same
    boot fails the task.
  - The connection's user must be able to write into the workspace (root, or become root).
  - A non-zero exit code fails the task with C(exit_code), C(result) and C(err), unless C(failed_when) says otherwise.
  - Needs a login. In check mode nothing is placed or run; the task reports what it would do.
  - A connection lost after the run request went out (the agent stopped, restarted or was upgraded mid-run; its
    answer could not be read) does not end the run on the host. The task then connects again (for up to 2 minutes
    after each loss), logs in, and asks for the run's result (M(zentak.orx.result)) until it ends, within the time the
    task waits for the answer (see I(timeout)); it reports the script's real result with C(reconnected=true) and a
    warning. The run request is never sent twice, so the script never runs twice. An agent out of reach for longer
    makes the host UNREACHABLE while the run may go on; M(zentak.orx.result) reads it later.
version_added: 6.5.0
author: zentak-orx developers
extends_documentation_fragment: [zentak.orx.connection, zentak.orx.connection.script]
options:
  src:
    description: The script on the controller (searched in the role's or playbook's C(files/) like M(ansible.builtin.copy)).
    type: str
    required: true
  name:
    description: File name in the workspace. Defaults to the base name of I(src).
    type: str
  reboot:
    description: Reboot the host after the script, then wait for the agent.
    type: bool
    default: false
  reboot_timeout:
    description: Seconds to wait for the agent to go down and to answer again.
    type: float
    default: 600
  post_reboot_delay:
    description: Seconds to wait after the agent went down before probing it.
    type: float
    default: 0
  boot_id_command:
    description:
      - With I(reboot=true), the command run over the host's own connection before the script and again once the
        agent answers, as M(ansible.builtin.reboot) does. Only a changed output counts as a reboot; the same boot
        id means the agent merely restarted, and the task fails.
    type: str
    default: cat /proc/sys/kernel/random/boot_id
seealso:
  - module: zentak.orx.run
  - module: zentak.orx.result
  - module: ansible.builtin.reboot
'''

EXAMPLES = r'''
- name: Patch a batch of hosts, rebooting each
  hosts: fleet
  serial: 50
  gather_facts: false
  tasks:
    - zentak.orx.script:
        src: files/patch.sh
        args: [--level, "2"]
        reboot: true
        reboot_timeout: 900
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
  description: The script's standard output (the agent's result text; also as C(result)).
  returned: success
  type: str
stderr:
  description: The script's standard error (also as C(err)).
  returned: success
  type: str
workspace:
  description: The workspace the script ran in (deleted by the agent afterwards).
  returned: success
  type: str
rebooted:
  description: Whether the host was rebooted (its boot id changed) and its agent answered again.
  returned: always
  type: bool
boot_id_before:
  description: The host's boot id before the script ran.
  returned: when I(reboot=true) and the agent answered again
  type: str
boot_id_after:
  description: The host's boot id once the agent answered again.
  returned: when I(reboot=true) and the agent answered again
  type: str
elapsed:
  description: Seconds from the end of the script until the agent answered again.
  returned: when rebooted
  type: float
'''
