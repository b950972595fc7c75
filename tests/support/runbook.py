"""The runbook playbooks of docs/fleet.md, as the tests run them."""

import re


def playbooks_of(markdown):
    """The playbooks of a document: each ```yaml block whose first line is
    '# playbook: NAME'."""
    found = {}
    for block in re.findall(r"```yaml\n(.*?)```", markdown, re.S):
        m = re.match(r"# playbook: (\S+)\n", block)
        if m:
            found[m.group(1)] = block
    return found
