"""Starting: the process the operator starts tells how the start went, and a
start that fails leaves the host (and an agent that serves) alone."""

import os
import re
import socket
import subprocess

import sandbox
from sandbox import (AGENT_LOG, CLIENT_CERT, DATA_DIR, MARKER, PORT, WAIT, SandboxTestCase,
                     all_pids, hold_port, http_call, log_messages, parse_response, read_calls, response)

CONF = os.path.join(DATA_DIR, "conf.xml")
PID_FILE = "/var/log/zentak-orx.pid"   # private to the sandbox
USAGE_OPTIONS = ["-a", "-h", "-n", "-d", "-s", "--help", "--version"]


def write_conf(extra="", pid_file=PID_FILE):
    with open(CONF, "w") as f:
        f.write("<config><pidFile>%s</pidFile>%s</config>\n" % (pid_file, extra))


def read_pid_file():
    try:
        with open(PID_FILE) as f:
            return f.read()
    except FileNotFoundError:
        return None


def agent_pids():
    """Every zentak-orx process of the sandbox that has not been reaped."""
    return [p for p in all_pids() if (sandbox.proc_stat(p) or ("",))[0] == "zentak-orx"]


def spoil(path):
    with open(path, "w") as f:
        f.write("this is not PEM at all\n")


class StartStatus(SandboxTestCase):

    def test_failed_starts(self):
        key = os.path.join(DATA_DIR, "orx.key")
        crt = os.path.join(DATA_DIR, "orx.crt")
        # (case, options, prepare, status, reason, log line at error)
        cases = [
            ("-a with -h", ["-a", "-h"], None, 1,
             r"Invalid options: -a \(TLS mode\) and -h \(HTTP mode\) exclude each other; "
             r"give one of them", "Invalid options"),
            ("malformed conf.xml", [], lambda: self.touch(CONF, "<config><log>\n</config>\n"), 3,
             r"Cannot initialize the application: .*/usr/share/orx/conf\.xml.*", None),
            ("missing agent key", [], lambda: os.unlink(key), 4,
             r"Cannot load the agent's key /usr/share/orx/orx\.key or certificate "
             r"/usr/share/orx/orx\.crt \(zentak-orx-keys makes them\): cannot read private key "
             r"/usr/share/orx/orx\.key: No such file or directory",
             re.compile(r"exception initializing server: cannot read private key .*")),
            ("garbage agent certificate", ["-a", "-n"], lambda: spoil(crt), 4,
             r"Cannot load the agent's key .*: no PEM certificate in /usr/share/orx/orx\.crt.*",
             re.compile(r"exception initializing server: no PEM certificate .*")),
            ("missing client certificate", [], lambda: os.unlink(CLIENT_CERT), 5,
             r"Cannot use the client certificate /etc/zentak/orx_client\.crt \(install it, or "
             r"start with -s\): Could not open client cert file",
             "exception initializing server: Could not open client cert file"),
            ("garbage client certificate", ["-a"], lambda: spoil(CLIENT_CERT), 5,
             r"Cannot use the client certificate .*: Could not load client cert",
             "exception initializing server: Could not load client cert"),
            ("port taken, TLS mode", [], hold_port, 6,
             r"The port is in use already \(is another agent running\?\): .*:902: .+",
             re.compile(r"exception initializing server: .*:902: .+")),
            ("port taken, HTTP mode", ["-h"], hold_port, 6,
             r"The port is in use already \(is another agent running\?\): .*:902: .+",
             re.compile(r"port 902 in use already, error: .+")),
            ("unusable TLS port setting", ["-s"],
             lambda: write_conf("<authd><port>none</port></authd>"), 7,
             r"Cannot start the server \(see /var/log/orx\.log\): invalid authd/port \"none\".*",
             re.compile(r"exception initializing server: invalid authd/port .*")),
        ]
        for name, options, prepare, status, reason, log_line in cases:
            with self.subTest(case=name):
                self.fresh()
                write_conf()
                # a poll that ran would check and reboot at once
                self.touch("/var/log/completed")
                held = (prepare() if prepare else None) or []
                try:
                    d = self.start(*options, ready=False)
                finally:
                    for s in held:
                        s.close()
                self.assertEqual(d.launcher_status, status)
                self.assertRegex(d.launcher_output.decode(), r"\Azentak-orx: " + reason + r"\n\Z")
                self.assertEqual(d.wait_exit(WAIT), status, "the daemon's own status")
                if log_line is not None:
                    self.assertLogHas(log_line, level="error")
                self.assertFalse(os.path.lexists(MARKER), "marker written by a failed start")
                self.assertIsNone(read_pid_file(), "process id file written by a failed start")
                self.assertEqual(read_calls(), [], "host script run by a failed start")
                self.assertLogLacks("ORX initialized properly")
                self.assertEqual(agent_pids(), [], "something of the failed start is left")

    def test_start_returns_once_serving(self):
        http_note = (b"zentak-orx: -h serves plain HTTP on port 902 without encryption or login: whoever "
                     b"reaches the port can run commands as root\n")
        # (options, what the started process prints)
        cases = [
            ([], b""),
            (["-h"], http_note),
            (["-s", "-n"], b""),
            (["-x", "-dq", "-x"], b"zentak-orx: ignoring unknown option -x (zentak-orx --help lists the options)\n"
                                  b"zentak-orx: ignoring unknown option -q (zentak-orx --help lists the options)\n"),
            (["-hz"], b"zentak-orx: ignoring unknown option -z (zentak-orx --help lists the options)\n"
                      + http_note),
        ]
        for options, output in cases:
            with self.subTest(options=options):
                self.fresh()
                write_conf()
                d = self.start(*options, ready=False)
                # all of this holds the moment the started process returns
                self.assertEqual(d.launcher_status, 0)
                self.assertEqual(d.launcher_output, output)
                self.assertTrue(d.running())
                self.assertEqual(os.path.getsize(MARKER), 0)
                self.assertEqual(read_pid_file(), "%d\n" % d.pid)
                self.assertIn("ORX initialized properly", log_messages())
                if output.endswith(http_note):
                    self.assertEqual(http_call("ping", "up").text, response(0, "up"))
                else:
                    # allowed before a login, and with -s nobody can log in
                    with sandbox.TlsClient(self.client) as c:
                        self.assertEqual(parse_response(c.request("getstatus"))[0], 0)
                self.assertEqual(self.stop(d), 0)


class SecondStart(SandboxTestCase):
    """A stray second start beside an agent that serves: it fails on the port,
    and neither runs a host script (the poll would reboot at once here) nor
    touches the running agent's marker and process id file."""

    def test_second_start_leaves_running_agent_alone(self):
        for mode in ([], ["-h"]):
            with self.subTest(mode=mode):
                self.fresh()
                write_conf()
                first = self.start(*mode, "-d")
                self.assertEqual(read_pid_file(), "%d\n" % first.pid)
                marker = os.lstat(MARKER)
                self.touch("/var/log/completed")

                second = self.start(*mode, ready=False)
                self.assertEqual(second.launcher_status, 6)
                self.assertRegex(second.launcher_output.decode(),
                                 r"\Azentak-orx: The port is in use already .*\n\Z")
                self.assertEqual(second.wait_exit(WAIT), 6)

                self.assertEqual(read_pid_file(), "%d\n" % first.pid)
                self.assertEqual(read_calls(), [])
                # no script is still on its way either: only the test and the
                # first agent are left in the sandbox
                self.assertEqual(sorted(p for p in all_pids() if p != second.pid),
                                 sorted([1, first.pid]))
                self.assertEqual((os.lstat(MARKER).st_ino, os.lstat(MARKER).st_mtime_ns),
                                 (marker.st_ino, marker.st_mtime_ns))
                # the first agent serves on
                if "-h" in mode:
                    self.assertEqual(http_call("ping", "first").text, response(0, "first"))
                else:
                    with sandbox.TlsClient(self.client) as c:
                        self.assertEqual(parse_response(c.login())[0], 0)
                        self.assertEqual(parse_response(c.request("ping", "first")),
                                         (0, "first", ""))
                self.assertEqual(self.stop(first), 0)
                self.assertEqual(read_calls(), [])


class LongArguments(SandboxTestCase):
    """Words beginning with "--" are handled before anything starts."""

    def run_agent(self, *args):
        p = subprocess.run([self.daemon_path] + list(args), stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=WAIT)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def test_words(self):
        # (arguments, status, stdout (regex), stderr (regex))
        usage = r"\AUsage: zentak-orx .*"
        # The project's version, as CMake gives it to the agent and to ctest.
        version = os.environ.get("ORX_VERSION", "")
        self.assertRegex(version, r"\A\d+\.\d+\.\d+\Z",
                         "ORX_VERSION is not set: run the end-to-end tests through ctest")
        version_line = r"\Azentak-orx %s\n\Z" % re.escape(version)
        cases = [
            (["--help"], 0, usage, r"\Z"),
            (["-a", "--help"], 0, usage, r"\Z"),
            (["--version"], 0, version_line, r"\Z"),
            (["-h", "--version", "--bogus"], 0, version_line, r"\Z"),
            (["--bogus"], 2, r"\Z",
             r"\Azentak-orx: unknown option --bogus; zentak-orx --help lists the options\n\Z"),
            (["--h"], 2, r"\Z", r"\Azentak-orx: unknown option --h; .*\n\Z"),
            (["--help=all"], 2, r"\Z", r"\Azentak-orx: unknown option --help=all; .*\n\Z"),
            (["-h", "--bogus", "--help"], 2, r"\Z", r"\Azentak-orx: unknown option --bogus; .*\n\Z"),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                self.fresh()
                code, stdout, stderr = self.run_agent(*args)
                self.assertEqual(code, status)
                self.assertRegex(stdout, re.compile(out, re.S))
                self.assertRegex(stderr, re.compile(err, re.S))
                # nothing started
                self.assertEqual(agent_pids(), [])
                self.assertFalse(os.path.lexists(AGENT_LOG))
                self.assertFalse(os.path.lexists(MARKER))
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection(("127.0.0.1", PORT), timeout=WAIT).close()

    def test_help_lists_every_option(self):
        code, stdout, _ = self.run_agent("--help")
        self.assertEqual(code, 0)
        for option in USAGE_OPTIONS:
            self.assertRegex(stdout, re.compile(r"^  %s +\S" % re.escape(option), re.M))

    def test_bare_double_dash_ends_options(self):
        # "--help" after "--" is an ordinary argument, as getopt reads it
        d = self.start("-h", "-d", "--", "--help")
        self.assertEqual(d.launcher_status, 0)
        self.assertEqual(http_call("ping", "x").text, response(0, "x"))
        self.assertEqual(self.stop(d), 0)


if __name__ == "__main__":
    sandbox.main()
