"""Process level: command line, marker file, signals, installation poll."""

import os
import re
import signal
import socket
import stat
import struct
import time

import sandbox
from sandbox import (CALLS_LOG, CLIENT_CERT, INSTALLER_LOG, MARKER, SandboxTestCase, call_names,
                     http_call, log_messages, parse_response, read_calls, response, wait_for_log,
                     wait_until)

AUTHD_START = [
    "server initialized",
    "initializing ssl context",
    "Initializing SSL",
    "Creating ORX SSL context...",
    "ORX SSL context created",
    "created authd server...",
    "bound to authd socket",
]
AUTHD_READY = ["ORX listening", "Marker file written", "ORX initialized properly"]
HTTP_START = ["logger created", "server initialized", "http svc created", "Marker file written",
              "ORX initialized properly"]


class CommandLine(SandboxTestCase):

    def test_modes_chosen_by_options(self):
        # (options, reboot setting, mode line, mode)
        cases = [
            ([], "true", "No option specified, starting authd-based server", "authd"),
            (["-a"], "true", "Starting authd-based server...", "authd"),
            (["-x", "-a"], "true", "Starting authd-based server...", "authd"),
            (["-n"], "false", "No option specified, starting authd-based server", "authd"),
            (["-h", "-s"], "true", "Starting http server...", "http"),
            (["-h", "-n", "-d"], "false", "Starting http server...", "http"),
            (["-hd", "extra-argument"], "true", "Starting http server...", "http"),
            (["-hd", "--", "--help"], "true", "Starting http server...", "http"),
        ]
        for options, reboot, mode_line, mode in cases:
            with self.subTest(options=options):
                self.fresh()
                d = self.start(*options)
                self.assertLogInOrder("Reboot after install: " + reboot, mode_line)
                if mode == "authd":
                    self.assertLogInOrder(mode_line, *AUTHD_START,
                                          "Getting thumbprint for cert " + CLIENT_CERT,
                                          "Cert thumbprint is " + self.client.thumbprint,
                                          *AUTHD_READY)
                    self.assertLogLacks("Starting http server...")
                else:
                    self.assertLogInOrder(mode_line, *HTTP_START)
                    self.assertLogLacks("initializing ssl context")
                    # serving for real over plain HTTP
                    reply = http_call("ping", "up")
                    self.assertEqual(reply.text, response(0, "up"))
                self.assertEqual(os.path.getsize(MARKER), 0)
                self.assertEqual(self.stop(d), 0)
                self.assertLogInOrder("ORX quitting normally", "ORX exiting")
                # The installation poll ends with the stop instead of holding
                # it up until the pool's time limit.
                still_running = re.compile(r"Thread pool shut down while \d+ work item\(s\) still run.*")
                self.assertEqual([m for m in log_messages(None) if still_running.fullmatch(m)], [])

    def test_conflicting_modes_refused(self):
        for options in (["-a", "-h"], ["-h", "-a"], ["-ah"], ["-d", "-ha"]):
            with self.subTest(options=options):
                self.fresh()
                d = self.start(*options, ready=False)
                self.assertEqual(d.wait_exit(sandbox.WAIT), 1)
                self.assertLogHas("Invalid options", level="error")
                self.assertFalse(os.path.lexists(MARKER), "marker written despite invalid options")
                for line in ("Starting authd-based server...", "Starting http server...",
                             "No option specified, starting authd-based server",
                             "Marker file written"):
                    self.assertLogLacks(line)

    def test_skip_poll_option(self):
        for options in (["-d"], ["-h", "-d"]):
            with self.subTest(options=options):
                self.fresh()
                self.touch("/var/log/completed")
                d = self.start(*options)
                # a request round trip through a worker, so a queued poll
                # would have had every chance to run
                if "-h" in options:
                    self.assertEqual(parse_response(http_call("getstatus").text)[0], 0)
                else:
                    with sandbox.TlsClient(self.client) as c:
                        self.assertEqual(parse_response(c.request("getstatus"))[0], 0)
                self.assertEqual(self.stop(d), 0)
                self.assertLogLacks("Checking if installation is complete")
                self.assertNotIn("check-completed.sh", call_names())
                self.assertNotIn("reboot.sh", call_names())


class MarkerFile(SandboxTestCase):

    def test_existing_marker_is_truncated(self):
        self.touch(MARKER, "left over from an earlier run\n")
        d = self.start("-h", "-d")
        self.assertEqual(os.path.getsize(MARKER), 0)
        self.assertFalse(os.path.islink(MARKER))
        self.assertEqual(self.stop(d), 0)

    def test_planted_marker_replaced(self):
        """Whatever another user put at the marker's path is replaced by a new
        file of the agent's own; it is never opened (a FIFO would block the
        start for ever) nor followed, and what was planted is left as it was."""
        foreign = 4242

        def fifo():
            os.mkfifo(MARKER, 0o666)

        def foreign_file():
            self.touch(MARKER, "ready, says someone else\n")
            os.chmod(MARKER, 0o666)

        def link():
            self.touch("/tmp/victim", "precious content\n")
            os.chown("/tmp/victim", foreign, foreign)
            os.symlink("/tmp/victim", MARKER)

        # (case, plant, options)
        cases = [("FIFO", fifo, ["-h", "-d"]), ("FIFO, TLS mode", fifo, ["-d"]),
                 ("foreign regular file", foreign_file, ["-h", "-d"]),
                 ("symbolic link", link, ["-h", "-d"])]
        for name, plant, options in cases:
            with self.subTest(case=name):
                self.fresh()
                plant()
                os.lchown(MARKER, foreign, foreign)
                planted = os.lstat(MARKER)
                # a second name keeps the planted object to look at afterwards
                os.link(MARKER, "/tmp/planted", follow_symlinks=False)
                d = self.start(*options)
                self.assertLogInOrder("Marker file written", "ORX initialized properly")
                marker = os.lstat(MARKER)
                self.assertTrue(stat.S_ISREG(marker.st_mode), name)
                self.assertEqual((marker.st_uid, marker.st_size, stat.S_IMODE(marker.st_mode)),
                                 (0, 0, 0o644))
                self.assertNotEqual(marker.st_ino, planted.st_ino)
                kept = os.lstat("/tmp/planted")
                self.assertEqual((kept.st_ino, kept.st_uid, kept.st_size, kept.st_mtime_ns),
                                 (planted.st_ino, foreign, planted.st_size, planted.st_mtime_ns))
                if name == "symbolic link":
                    with open("/tmp/victim") as f:
                        self.assertEqual(f.read(), "precious content\n")
                self.assertEqual([n for n in os.listdir("/tmp") if n.startswith("orx-init.")], [],
                                 "temporary marker left behind")
                self.assertEqual(self.stop(d), 0)

    def test_missing_client_certificate(self):
        os.unlink(CLIENT_CERT)
        d = self.start(ready=False)
        self.assertEqual(d.wait_exit(sandbox.WAIT), 5)
        self.assertLogInOrder("bound to authd socket",
                              "Getting thumbprint for cert " + CLIENT_CERT,
                              "Could not open client cert file",
                              "exception initializing server: Could not open client cert file")
        self.assertLogHas("Could not open client cert file", level="error")
        self.assertLogHas("exception initializing server: Could not open client cert file",
                          level="error")
        self.assertFalse(os.path.lexists(MARKER))
        self.assertLogLacks("ORX listening")

    def test_missing_client_certificate_ignored_without_verification(self):
        os.unlink(CLIENT_CERT)
        d = self.start("-s")
        self.assertLogInOrder("bound to authd socket", "client certificate verification disabled",
                              "ORX listening")
        self.assertLogLacks(re.compile(r"Getting thumbprint for cert .*"))
        self.assertEqual(self.stop(d), 0)


class Termination(SandboxTestCase):

    def check_orderly_stop(self, d, sig=signal.SIGTERM):
        d.signal(sig)
        self.assertEqual(d.wait_exit(), 0)
        msgs = log_messages()
        self.assertLogInOrder("TerminateHandler called.", "TerminateHandler completed", messages=msgs)
        self.assertLogInOrder("TerminateHandler called.", "ORX quitting normally", "ORX exiting",
                              messages=msgs)
        self.assertEqual(msgs.count("TerminateHandler called."), 1)
        self.assertEqual(msgs.count("ORX exiting"), 1)
        self.assertFalse(any(pid == d.pid for pid in sandbox.all_pids()))

    def test_sigterm_authd_mode_with_poll(self):
        d = self.start()
        wait_for_log("Checking if installation is complete")
        self.check_orderly_stop(d)

    def test_sigterm_http_mode(self):
        d = self.start("-h", "-d")
        self.check_orderly_stop(d)
        self.assertLogInOrder("ORX initialized properly", "ORX quitting normally", "ORX exiting")

    def test_sigint_stops_like_sigterm(self):
        for options in (["-d"], ["-h", "-d"]):
            with self.subTest(options=options):
                self.fresh()
                d = self.start(*options)
                self.check_orderly_stop(d, signal.SIGINT)

    def test_stray_signals_ignored(self):
        for options in (["-d"], ["-h", "-d"]):
            with self.subTest(options=options):
                self.fresh()
                d = self.start(*options)
                for sig in (signal.SIGHUP, signal.SIGPIPE, signal.SIGHUP):
                    d.signal(sig)
                # a round trip through the agent's threads after the signals
                if "-h" in options:
                    self.assertEqual(http_call("ping", "alive").text, response(0, "alive"))
                else:
                    with sandbox.TlsClient(self.client) as c:
                        self.assertEqual(parse_response(c.request("getstatus"))[0], 0)
                self.assertTrue(d.running(), "ended by a stray signal (status %r)" % d.status)
                self.assertLogLacks("TerminateHandler called.")
                self.check_orderly_stop(d)


class ServiceWatchdog(SandboxTestCase):
    """The agent under a service manager that watches it: pings on the
    manager's notify socket, sent by the daemon itself (the process its pid
    file names, as NotifyAccess=main asks)."""

    NOTIFY = "/run/orx-test-notify"

    def receive_pings(self, sock, seconds):
        """(sender pid, message) of each datagram within seconds."""
        got = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            sock.settimeout(max(deadline - time.monotonic(), 0.01))
            try:
                data, ancillary, _, _ = sock.recvmsg(4096, socket.CMSG_SPACE(12))
            except socket.timeout:
                break
            pid = None
            for level, kind, value in ancillary:
                if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                    pid = struct.unpack("iII", value[:12])[0]
            got.append((pid, data.decode()))
        return got

    def test_pings_come_from_the_daemon_while_it_serves(self):
        for mode in ([], ["-h"]):
            with self.subTest(mode=mode):
                self.fresh()
                with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sock:
                    if os.path.exists(self.NOTIFY):
                        os.unlink(self.NOTIFY)
                    sock.bind(self.NOTIFY)
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
                    d = self.start("-d", *mode, env={"NOTIFY_SOCKET": self.NOTIFY,
                                                     "WATCHDOG_USEC": "1000000"})
                    self.assertLogHas("Watchdog: telling systemd every 500 ms that the agent is alive, "
                                      "while its I/O threads and its thread pool make progress")
                    pings = self.receive_pings(sock, 2.0)
                    self.assertGreaterEqual(len(pings), 3, pings)
                    self.assertEqual({p for p in pings}, {(d.pid, "WATCHDOG=1")})
                    self.stop(d)
                    # Once it has ended, nothing more: a ping sent just before
                    # the stop may still wait in the socket.
                    self.receive_pings(sock, 0.05)
                    self.assertEqual(self.receive_pings(sock, 1.0), [])
                self.assertLogLacks(re.compile(r"Watchdog: the .*"))

    def test_no_watchdog_without_a_manager_that_asks_for_it(self):
        for env in ({}, {"WATCHDOG_USEC": "1000000"}, {"NOTIFY_SOCKET": self.NOTIFY, "WATCHDOG_USEC": "x"}):
            with self.subTest(env=env):
                self.fresh()
                d = self.start("-d", env=env)
                self.stop(d)
                self.assertLogLacks(re.compile(r"Watchdog: .*"))


class InstallationPoll(SandboxTestCase):

    def test_poll_outcomes(self):
        # (options, completed, aborted, expected lines after the check, reboots)
        cases = [
            ([], True, False, ["installation completed", "Rebooting now"], True),
            (["-n"], True, False, ["installation completed", "Rebooting now"], True),
            (["-n"], False, True, ["installation aborted", "Not rebooting"], False),
            ([], False, True, ["installation aborted", "Rebooting now"], True),
            (["-h"], False, True, ["installation aborted", "Rebooting now"], True),
        ]
        for options, completed, aborted, lines, reboots in cases:
            with self.subTest(options=options, completed=completed, aborted=aborted):
                self.fresh()
                if completed:
                    self.touch("/var/log/completed")
                if aborted:
                    self.touch("/var/log/aborted")
                d = self.start(*options)
                wait_for_log("Checking if installation is complete", *lines)
                if reboots:
                    wait_until(lambda: "reboot.sh" in call_names(), what="reboot.sh to be called")
                calls = read_calls()
                names = [n for n, _ in calls]
                self.assertEqual(calls[0], ("check-completed.sh", [INSTALLER_LOG]))
                if completed:
                    self.assertNotIn("check-aborted.sh", names)
                else:
                    self.assertEqual(calls[1], ("check-aborted.sh", [INSTALLER_LOG]))
                if reboots:
                    self.assertEqual(calls[names.index("reboot.sh")], ("reboot.sh", []))
                    self.assertLogLacks("Not rebooting")
                else:
                    # "Not rebooting" comes after the point where a reboot
                    # would have been started
                    self.assertNotIn("reboot.sh", names)
                    self.assertLogLacks("Rebooting now")
                self.assertEqual(self.stop(d), 0)

    def test_nothing_happens_while_installing(self):
        d = self.start("-h")
        wait_until(lambda: call_names()[:2] == ["check-completed.sh", "check-aborted.sh"],
                   what="both checks to run")
        # a request round trip, then nothing beyond the two checks
        self.assertEqual(http_call("ping", "x").text, response(0, "x"))
        self.assertEqual(self.stop(d), 0)
        self.assertEqual(call_names(), ["check-completed.sh", "check-aborted.sh"])
        for line in ("installation completed", "installation aborted", "Rebooting now",
                     "Not rebooting"):
            self.assertLogLacks(line)


if __name__ == "__main__":
    sandbox.main()
