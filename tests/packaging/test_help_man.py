"""Each program's --help and its manual page name the same options (and, for
orxctl, the same commands and each command's options), so that neither can
drift from the other. The agent's --help runs inside private namespaces (it
must start nothing, but a test never risks the host's /var/log or /tmp)."""

import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pkgsupport as pk  # noqa: E402

MAN_DIR = os.path.join(pk.SOURCE_DIR, "packaging", "man")
KEYS_TOOL = os.path.join(pk.SOURCE_DIR, "packaging", "zentak-orx-keys")
AGENT = os.environ.get("ORX_AGENT", os.path.join(pk.BUILD_DIR, "apps", "orx", "zentak-orx"))
ORXCTL = os.environ.get("ORXCTL_BINARY", os.path.join(pk.BUILD_DIR, "apps", "orxctl", "orxctl"))

OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*)")


def roff_text(line):
    """A roff line as the reader sees its words: no font changes, no quotes."""
    line = re.sub(r"\\f[BIRP]|\\f\(..|\\\(..|\\&|\\e", "", line)
    return line.replace("\\-", "-").replace('"', " ")


def man_sections(page):
    with open(os.path.join(MAN_DIR, page)) as f:
        text = f.read()
    sections, name = {}, None
    for line in text.splitlines():
        m = re.match(r'\.SH\s+"?([^"]+)"?', line)
        if m:
            name = m.group(1).strip()
            sections[name] = []
        elif name:
            sections[name].append(line)
    return sections


def tagged_lines(lines):
    """The tag line of each .TP entry (the line that follows .TP)."""
    return [roff_text(lines[i + 1]) for i, l in enumerate(lines[:-1]) if l.strip() == ".TP"]


def man_options(page, section="OPTIONS"):
    found = set()
    for tag in tagged_lines(man_sections(page)[section]):
        found.update(OPTION.findall(tag))
    return found


def help_options(text):
    """Options of the entries of a help text: lines indented by two blanks
    that start with an option, up to the first run of two blanks."""
    found = set()
    for line in text.splitlines():
        m = re.match(r"  (-\S.*)", line)
        if m:
            found.update(OPTION.findall(re.split(r"\s{2,}", m.group(1))[0]))
    return found


def section_of(text, heading):
    """The lines after the line beginning with heading, up to a blank line."""
    lines = text.splitlines()
    start = next(i for i, l in enumerate(lines) if l.startswith(heading)) + 1
    end = next((i for i in range(start, len(lines)) if not lines[i].strip()), len(lines))
    return "\n".join(lines[start:end])


def run(args):
    p = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=pk.COMMAND_WAIT)
    if p.returncode != 0:
        raise AssertionError("%s exited with %d: %s" % (args, p.returncode, p.stderr))
    return p.stdout


class HelpMatchesManual(unittest.TestCase):

    def assertSameOptions(self, from_help, from_man, what):
        self.assertTrue(from_help, "no options found in the help of " + what)
        self.assertEqual(sorted(from_help - from_man), [],
                         "%s: in --help but not in the manual page" % what)
        self.assertEqual(sorted(from_man - from_help), [],
                         "%s: in the manual page but not in --help" % what)

    def test_agent(self):
        if os.geteuid() != 0:
            self.skipTest("the agent's --help runs only inside private namespaces (root)")
        if not os.access(AGENT, os.X_OK):
            self.fail("%s is missing: build zentak-orx first" % AGENT)
        work = pk.scratch_dir("orx-help-")
        try:
            text = run(pk.sandboxed(work, "orx-help", ["/usr/share", "/etc"],
                                    {"/var/log": "log", "/tmp": "tmp", "/run": "run"},
                                    [AGENT, "--help"]))
        finally:
            pk.remove_tree(work)
        self.assertSameOptions(help_options(text), man_options("zentak-orx.8"), "zentak-orx")

    def test_key_tool(self):
        text = run(["sh", KEYS_TOOL, "--help"])
        self.assertSameOptions(help_options(text), man_options("zentak-orx-keys.8"),
                               "zentak-orx-keys")
        # The help is the script's leading comment and nothing of its code.
        self.assertNotRegex(text, r"(?m)^(set |[A-Z_]+=)")

    def test_orxctl_global_options(self):
        text = run([ORXCTL, "--help"])
        self.assertSameOptions(help_options(section_of(text, "Global options")),
                               man_options("orxctl.1", "GLOBAL OPTIONS"), "orxctl")

    def test_orxctl_commands_and_their_options(self):
        overview = run([ORXCTL, "--help"])
        helped = [l.split()[0] for l in section_of(overview, "Commands:").splitlines()
                  if re.match(r"  \S", l)]
        in_man = {}
        for tag in tagged_lines(man_sections("orxctl.1")["COMMANDS"]):
            words = tag.split()[1:]   # after the macro
            in_man[words[0]] = set(OPTION.findall(" ".join(words[1:])))
        self.assertEqual(sorted(helped), sorted(in_man), "commands of --help and orxctl(1)")
        for command in helped:
            with self.subTest(command=command):
                text = run([ORXCTL, command, "--help"])
                options = help_options(section_of(text, "Options:")) if "\nOptions:" in text \
                    else set()
                self.assertEqual(sorted(options), sorted(in_man[command]),
                                 "options of orxctl %s --help and of its entry in orxctl(1)"
                                 % command)


if __name__ == "__main__":
    unittest.main(verbosity=2)
