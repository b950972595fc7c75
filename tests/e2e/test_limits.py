"""Bounds on the commands the agent runs: the output kept, and opt-in time
limits that end a script together with the children it started."""

import os
import re
import signal
import time

import sandbox
from sandbox import (DATA_DIR, INSTALLER_LOG, WAIT, SandboxTestCase, http_call, log_messages,
                     parse_response, response, wait_for_log, wait_until)

TIMED_OUT = 1006
LIMIT = 2   # seconds, the limit that is hit
GRACE = 3   # commands/killGrace of these tests
CHILD_PID = "/tmp/child.pid"
SCRIPT_PID = "/tmp/script.pid"


def quoted(text):
    """text as a log record quotes a command's output (no control characters
    but line breaks here)."""
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")


def write_conf(**commands):
    body = "".join("<%s>%s</%s>" % (k, v, k) for k, v in commands.items())
    with open(os.path.join(DATA_DIR, "conf.xml"), "w") as f:
        f.write("<config><commands>%s</commands></config>\n" % body)


def script_body(run_seconds, ignore_term=False):
    """Prints a line, leaves a child that would live two minutes, then runs
    for run_seconds."""
    return ("%s"
            "sleep 120 &\n"
            "echo $! >%s\n"
            "echo $$ >%s\n"
            "echo partial\n"
            "sleep %s\n"
            "echo whole\n") % ("trap '' TERM\n" if ignore_term else "", CHILD_PID, SCRIPT_PID,
                               run_seconds)


def write_host_script(name, body):
    path = os.path.join(DATA_DIR, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)


def running(pid):
    st = sandbox.proc_stat(pid)
    return st is not None and st[1] != "Z"


def pid_from(path):
    with open(path) as f:
        return int(f.read())


class LimitCase(SandboxTestCase):

    def start_with(self, *options, **commands):
        write_conf(killGrace=GRACE, **commands)
        return self.start(*options)

    def check_outcome(self, case, code, result, err, took, limit):
        """limit: the limit the case runs under (None: none)."""
        if case.startswith("hit"):
            self.assertEqual(code, TIMED_OUT, err)
            self.assertEqual(result, "partial\n")
            self.assertIn("timed out after %d s" % limit, err)
            self.assertLess(took, limit + GRACE + 3)
            # both the script and the child it left are gone by the answer
            for path in (SCRIPT_PID, CHILD_PID):
                pid = pid_from(path)
                self.assertTrue(wait_until(lambda: not running(pid), 1.0, "pid %d to end" % pid))
        else:
            self.assertEqual((code, result, err), (0, "partial\nwhole\n", ""))
            if limit is None:
                self.assertGreaterEqual(took, LIMIT + 1 - 0.5, "ran past the limit of the others")
            # a script that ended by itself leaves its children alone
            child = pid_from(CHILD_PID)
            self.assertTrue(running(child))
            os.kill(child, signal.SIGKILL)


# (case, conf.xml settings, the script's run time, how it treats SIGTERM)
STATUS_CASES = [
    ("hit", {"statusTimeout": LIMIT}, 120, False),
    ("hit, SIGTERM ignored", {"statusTimeout": LIMIT}, 120, True),
    ("not hit", {"statusTimeout": 10}, 0, False),
    ("no limit", {}, LIMIT + 1, False),
]


class StatusScriptLimits(LimitCase):

    def test_table(self):
        for case, conf, run_seconds, ignore_term in STATUS_CASES:
            with self.subTest(case=case):
                self.fresh()
                write_host_script("getstatus.sh", script_body(run_seconds, ignore_term))
                self.start_with("-h", "-d", **conf)
                begin = time.monotonic()
                code, result, err = parse_response(http_call("getstatus", timeout=60).text)
                took = time.monotonic() - begin
                self.check_outcome(case, code, result, err, took, conf.get("statusTimeout"))
                if ignore_term:
                    self.assertGreaterEqual(took, LIMIT + GRACE - 0.5, "SIGKILL before the grace")
                if case.startswith("hit"):
                    self.assertLogHas("Command '/usr/share/orx/getstatus.sh %s' timed out after %d s; "
                                      "stopping its process group" % (INSTALLER_LOG, LIMIT),
                                      level="error")
                    self.assertLogHas("Command '/usr/share/orx/getstatus.sh %s' finished with exit "
                                      "status %d; stdout: %s; stderr: %s"
                                      % (INSTALLER_LOG, TIMED_OUT, quoted("partial\n"), quoted(err)))


# (case, conf.xml settings, the workspace's timeout option, run time)
CUSTOM_CASES = [
    ("hit", {}, str(LIMIT), 120, False),
    ("hit by the configured default", {"customScriptTimeout": LIMIT}, None, 120, False),
    ("hit, SIGTERM ignored", {}, str(LIMIT), 120, True),
    ("not hit", {}, "10", 0, False),
    ("not hit, option over the default", {"customScriptTimeout": 1}, "10", LIMIT, False),
    ("no limit", {}, None, LIMIT + 1, False),
]


class CustomScriptLimits(LimitCase):

    def test_table(self):
        for case, conf, option, run_seconds, ignore_term in CUSTOM_CASES:
            with self.subTest(case=case):
                self.fresh()
                self.start_with("-h", "-d", **conf)
                code, ws, _ = parse_response(http_call("preparetoruncustomscript").text)
                self.assertEqual(code, 0)
                if option is not None:
                    self.assertEqual(http_call("setcustomscriptoption", ws, "timeout", option).text,
                                     response(0))
                with open(os.path.join(ws, "job.sh"), "w") as f:
                    f.write("#!/bin/sh\n" + script_body(run_seconds, ignore_term))
                begin = time.monotonic()
                code, result, err = parse_response(http_call("runcustomscript", ws, "job.sh",
                                                             timeout=60).text)
                took = time.monotonic() - begin
                limit = int(option) if option else conf.get("customScriptTimeout")
                self.check_outcome("no limit" if limit is None else case, code, result, err, took,
                                   limit)
                self.assertFalse(os.path.exists(ws), "the workspace is removed after any run")

    def test_invalid_timeouts_are_refused_and_the_workspace_stays(self):
        self.start_with("-h", "-d")
        code, ws, _ = parse_response(http_call("preparetoruncustomscript").text)
        self.assertEqual(code, 0)
        for value in ("0", "-5", "abc", "1.5", "86401", ""):
            with self.subTest(value=value):
                reply = http_call("setcustomscriptoption", ws, "timeout", value)
                self.assertEqual((reply.status, reply.body), (200, b""))
                self.assertLogHas('Incorrect parameters, invalid value "%s" for option timeout: '
                                  'give whole seconds from 1 to 86400' % value, level="error")
                self.assertEqual(http_call("setcustomscriptoption", ws, "reboot", "false").text,
                                 response(0), "the workspace was dropped")
        with open(os.path.join(ws, "quick.sh"), "w") as f:
            f.write("#!/bin/sh\necho fine\n")
        self.assertEqual(http_call("runcustomscript", ws, "quick.sh").text, response(0, "fine\n"))

    def test_no_reboot_after_a_timed_out_script(self):
        self.start_with("-h", "-d")
        code, ws, _ = parse_response(http_call("preparetoruncustomscript").text)
        for option, value in (("reboot", "true"), ("timeout", "1")):
            self.assertEqual(http_call("setcustomscriptoption", ws, option, value).text, response(0))
        with open(os.path.join(ws, "install.sh"), "w") as f:
            f.write("#!/bin/sh\necho halfway\nsleep 120\n")
        code, result, err = parse_response(http_call("runcustomscript", ws, "install.sh",
                                                     timeout=60).text)
        self.assertEqual((code, result), (TIMED_OUT, "halfway\n"))
        self.assertIn("timed out after 1 s", err)
        self.assertLogHas("Not rebooting after custom script: it timed out after 1 s", level="error")
        self.assertLogLacks("Rebooting after custom script")
        self.assertLogLacks("Rebooting now")
        self.assertNotIn("reboot.sh", sandbox.call_names())


# (case, conf.xml settings, the completion check's run time)
CHECK_CASES = [
    ("hit", {"checkTimeout": LIMIT}, 120),
    ("not hit", {"checkTimeout": 10}, 0),
    ("no limit", {}, LIMIT + 1),
]


class PollCheckLimits(LimitCase):

    def test_table(self):
        completed = "/usr/share/orx/check-completed.sh " + INSTALLER_LOG
        for case, conf, run_seconds in CHECK_CASES:
            with self.subTest(case=case):
                self.fresh()
                # a check that says "not complete" when it ends by itself
                write_host_script("check-completed.sh", script_body(run_seconds) + "exit 1\n")
                begin = time.monotonic()
                self.start_with("-h", **conf)
                wait_for_log("Checking if installation is complete",
                             re.compile(r"Command '/usr/share/orx/check-aborted\.sh .*' finished "
                                        r"with exit status 1(; .*)?"),
                             timeout=LIMIT + GRACE + WAIT)
                took = time.monotonic() - begin
                record = [m for m in log_messages()
                          if m.startswith("Command '%s' finished" % completed)]
                self.assertEqual(len(record), 1, record)
                if case == "hit":
                    self.assertLogHas("Command '%s' timed out after %d s; stopping its process group"
                                      % (completed, LIMIT), level="error")
                    self.assertTrue(record[0].startswith(
                        "Command '%s' finished with exit status %d; stdout: \"partial\\n\""
                        % (completed, TIMED_OUT)), record[0])
                    self.assertLess(took, LIMIT + GRACE + WAIT)
                    for path in (SCRIPT_PID, CHILD_PID):
                        pid = pid_from(path)
                        self.assertTrue(wait_until(lambda: not running(pid), 1.0,
                                                   "pid %d to end" % pid))
                else:
                    self.assertTrue(record[0].startswith(
                        "Command '%s' finished with exit status 1; stdout: \"partial\\nwhole\\n\""
                        % completed), record[0])
                    if case == "no limit":
                        self.assertGreaterEqual(took, LIMIT + 0.5)
                    child = pid_from(CHILD_PID)
                    self.assertTrue(running(child))
                    os.kill(child, signal.SIGKILL)
                self.assertLogLacks("installation completed")


class OutputBound(LimitCase):

    def test_large_output_keeps_its_head_and_tail_with_a_notice_between(self):
        bound = 65536
        total = 5 * 1024 * 1024
        last = "installer: error: no space left on /boot\n"
        write_host_script("getstatus.sh", "head -c %d /dev/zero | tr '\\0' s\nprintf '%%s\\n' '%s'\n"
                          % (total - len(last), last.strip()))
        self.start_with("-h", "-d", maxOutput=bound)
        code, result, err = parse_response(http_call("getstatus", timeout=60).text)
        self.assertEqual((code, err), (0, ""))
        half = bound // 2
        notice = ("\n[output cut: %d bytes in all; the first %d and the last %d kept, the %d between "
                  "dropped here; commands/maxOutput sets the bound]\n" % (total, half, half, total - bound))
        self.assertEqual(result, "s" * half + notice + "s" * (half - len(last)) + last)
        self.assertLogHas("Output of command '/usr/share/orx/getstatus.sh %s' cut to %d bytes: it "
                          "wrote %d bytes in all; the first and the last part of each cut stream kept "
                          "(commands/maxOutput)" % (INSTALLER_LOG, bound, total), level="error")

    def test_a_custom_scripts_cut_output_is_the_same_in_its_answer_and_its_result(self):
        # The run's output goes to files as it comes; the tail joins them at
        # the end, so the answer and a later getcustomscriptresult agree.
        bound = 8192
        self.start_with("-h", "-d", maxOutput=bound)
        code, ws, _ = parse_response(http_call("preparetoruncustomscript").text)
        self.assertEqual(code, 0)
        with open(os.path.join(ws, "install.sh"), "w") as f:
            f.write("#!/bin/sh\necho 'step 1'\nhead -c 300000 /dev/zero | tr '\\0' .\n"
                    "echo\necho 'error: the disk is full' >&2\nexit 5\n")
        answer = parse_response(http_call("runcustomscript", ws, "install.sh", timeout=60).text)
        code, result, err = answer
        self.assertEqual(code, 5)
        self.assertTrue(result.startswith("step 1\n...."), result[:40])
        self.assertIn("\n[output cut: 300008 bytes in all; the first %d and the last " % (bound // 2), result)
        self.assertTrue(result.endswith("....\n"), result[-40:])
        self.assertEqual(err, "error: the disk is full\n")
        self.assertLessEqual(len(result) - result.index("\n[output cut"), bound // 2 + 200)
        self.assertEqual(parse_response(http_call("getcustomscriptresult", ws).text), answer)

    def test_invalid_bound_is_reported_and_the_default_used(self):
        self.start_with("-h", "-d", maxOutput=4095)
        self.assertLogHas('Ignoring commands/maxOutput = "4095" in the configuration: give a whole '
                          'number from 4096 to 2147483648; using 67108864', level="error")
        self.assertEqual(http_call("getstatus").text, response(0))


if __name__ == "__main__":
    sandbox.main()
