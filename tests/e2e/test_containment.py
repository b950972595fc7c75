"""Containment: the agent's log stays bounded, root's file operations stay
inside the workspace and next to the logs whatever links are planted, and
every answer is a well-formed XML document, over both transports."""

import os
import re
import shutil
import subprocess
import threading
import xml.etree.ElementTree as ET

import sandbox
from sandbox import (AGENT_LOG, INSTALLER_LOG, SandboxTestCase, TlsClient, call, decode_log, http_call,
                     http_post, log_messages, parse_response, wait_until)

WORKSPACE = re.compile(r"/tmp/orxScript-[A-Za-z0-9]{6}")
# What one getlog or one large request may add to the agent's log: the
# excerpts of request and response (4 KiB each) and the fixed records.
LOG_GROWTH_BOUND = 32 * 1024


def xml_answer(raw):
    """(exit code, result, err) of an answer that a strict parser accepts."""
    root = ET.fromstring(raw)  # expat: raises on anything not well-formed
    assert root.tag == "output", root.tag
    result = root.find("result")
    err = root.find("err")
    return (int(root.find("exitCode").text), "" if result is None else result.text,
            "" if err is None else err.text)


def xml_clean(data):
    """The text an answer carries for the bytes data: UTF-8 with each broken
    sequence, each control character but tab, line feed and carriage return,
    and U+FFFE/U+FFFF replaced by U+FFFD."""
    text = data.decode("utf-8", "replace")
    return "".join("\ufffd" if (ord(c) < 0x20 and c not in "\t\n\r") or c in "\ufffe\uffff" else c
                   for c in text)


def write_script(directory, name, body, mode=0o644):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, mode)
    return path


class Transport:
    """The same calls over HTTP or over a logged-in TLS connection; the raw
    answer bytes."""

    def __init__(self, case, mode):
        self.case = case
        self.mode = mode
        self.tls = None

    def __enter__(self):
        if self.mode == "tls":
            self.tls = TlsClient(self.case.client)
            self.case.assertEqual(parse_response(self.tls.login())[0], 0)
        return self

    def __exit__(self, *exc):
        if self.tls:
            self.tls.close()

    def raw(self, function, *args):
        if self.mode == "http":
            reply = http_call(function, *args, timeout=60)
            self.case.assertEqual(reply.status, 200)
            return reply.body
        return self.tls.request(function, *args).encode("utf-8", "surrogateescape")


class BothTransports(SandboxTestCase):
    def each_transport(self):
        for mode in ("http", "tls"):
            with self.subTest(transport=mode):
                self.fresh()
                self.start("-d", *(["-h"] if mode == "http" else []))
                with Transport(self, mode) as t:
                    yield t


class LogStaysBounded(BothTransports):

    def test_getlog_of_large_logs_adds_a_bounded_amount(self):
        for t in self.each_transport():
            # Incompressible: its Base64 archive is larger than the log.
            content = os.urandom(3 * 1024 * 1024)
            with open(INSTALLER_LOG, "wb") as f:
                f.write(content)
            growth = []
            for log_type, expected in (("1", content), ("1", content), ("0", None), ("0", None), ("0", None)):
                before = os.path.getsize(AGENT_LOG)
                code, result, err = xml_answer(t.raw("getlog", log_type))
                growth.append(os.path.getsize(AGENT_LOG) - before)
                self.assertEqual((code, err), (0, ""))
                log = decode_log(result)
                if expected is not None:
                    self.assertEqual(log, expected)
                self.assertGreater(len(result), 0)
            print("log growth per getlog (%s, 3 MiB log, then the agent log): %s bytes"
                  % (t.mode, growth))
            for g in growth:
                self.assertLess(g, LOG_GROWTH_BOUND, growth)

    def test_large_request_adds_a_bounded_amount(self):
        for t in self.each_transport():
            text = "r" * (4 * 1024 * 1024 if t.mode == "http" else 1024 * 1024)
            before = os.path.getsize(AGENT_LOG)
            self.assertEqual(xml_answer(t.raw("ping", text)), (0, text, ""))
            grown = os.path.getsize(AGENT_LOG) - before
            print("log growth for a %d-byte ping (%s): %d bytes" % (len(text), t.mode, grown))
            self.assertLess(grown, LOG_GROWTH_BOUND)
            self.assertTrue(any(m.startswith("Response: <output><exitCode>0</exitCode><result>rrr")
                                and m.endswith(" bytes in all)") for m in log_messages()))

    def test_large_script_output_is_answered_whole_and_logged_in_part(self):
        for t in self.each_transport():
            with open("/var/log/status.stdout", "wb") as f:
                f.write(b"s" * (2 * 1024 * 1024))
            before = os.path.getsize(AGENT_LOG)
            code, result, err = xml_answer(t.raw("getstatus"))
            grown = os.path.getsize(AGENT_LOG) - before
            self.assertEqual((code, len(result), err), (0, 2 * 1024 * 1024, ""))
            self.assertLess(grown, LOG_GROWTH_BOUND)


class AnswersAreWellFormed(BothTransports):

    CASES = {
        "ansi colours": b"\x1b[32mOK\x1b[0m step 3 \x1b[1;31mFAILED\x1b[0m\n",
        "bell and backspace": b"ding\x07 back\x08space\x0c\x0b\n",
        "nul": b"before\x00after\n",
        "invalid utf-8": b"caf\xe9 \xc3\x28 \xed\xa0\x80 \xf0\x9f\x98 \xc0\xaf \xff\xfe end\n",
        "valid utf-8": "gr\u00fc\u00dfe \u65e5\u672c \U0001F600 \ufffd\n".encode(),
        "carriage returns": b"progress 10%\rprogress 100%\r\nnext line\r\n",
        "noncharacters": "a\ufffeb\uffffc".encode("utf-8", "surrogatepass"),
        "markup": b"<tag attr='1'> & \"q\" ]]> &amp;\n",
    }

    def test_status_output_of_any_bytes_parses_strictly(self):
        for t in self.each_transport():
            for name, data in self.CASES.items():
                with self.subTest(case=name):
                    with open("/var/log/status.stdout", "wb") as f:
                        f.write(data)
                    with open("/var/log/status.stderr", "wb") as f:
                        f.write(data[::-1])
                    code, result, err = xml_answer(t.raw("getstatus"))
                    self.assertEqual(code, 0)
                    self.assertEqual(result, xml_clean(data))
                    self.assertEqual(err, xml_clean(data[::-1]))

    def test_carriage_return_reaches_the_client_as_itself(self):
        for t in self.each_transport():
            with open("/var/log/status.stdout", "wb") as f:
                f.write(b"a\rb\r\n")
            raw = t.raw("getstatus")
            self.assertIn(b"<result>a&#13;b&#13;\n</result>", raw)
            self.assertNotIn(b"\r", raw)
            self.assertEqual(xml_answer(raw)[1], "a\rb\r\n")

    def test_orxctl_reads_answers_with_character_references(self):
        orxctl = sandbox.staged_tool("orxctl", "ORX_E2E_ORXCTL")
        if not orxctl:
            self.skipTest("orxctl not built (ORX_E2E_ORXCTL)")
        data = b"one\r\ntwo\rthree \x1b[0m ### # &#13; done\n"
        for mode in ("http", "tls"):
            with self.subTest(transport=mode):
                self.fresh()
                self.start("-d", *(["-h"] if mode == "http" else []))
                with open("/var/log/status.stdout", "wb") as f:
                    f.write(data)
                options = ["--http"] if mode == "http" else [
                    "--cert", self.client.crt, "--key", self.client.key, "--ca", self.agent.crt]
                done = subprocess.run([orxctl, "--timeout", "20"] + options + ["status"],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout, xml_clean(data).encode())


class FilesStayContained(SandboxTestCase):

    def setUp(self):
        super().setUp()
        self.daemon = self.start("-h", "-d")

    def prepare(self):
        code, result, err = xml_answer(http_call("preparetoruncustomscript").body)
        self.assertEqual(code, 0)
        self.assertRegex(result, WORKSPACE)
        return result

    def victim(self, name, content="precious\n", mode=0o644):
        path = os.path.join("/var/log", name)
        with open(path, "w") as f:
            f.write(content)
        os.chmod(path, mode)
        return path

    def test_getlog_never_writes_through_planted_links(self):
        with open(INSTALLER_LOG, "w") as f:
            f.write("installer line\n" * 1000)
        planted = [(".cpy", "symlink"), (".gz", "symlink"), (".cpy", "hardlink"), (".gz", "hardlink")]
        for suffix, kind in planted:
            with self.subTest(at=suffix, kind=kind):
                victim = self.victim("victim" + suffix + kind)
                target = INSTALLER_LOG + suffix
                if os.path.lexists(target):
                    os.unlink(target)
                (os.symlink if kind == "symlink" else os.link)(victim, target)
                code, result, err = xml_answer(http_call("getlog", "1").body)
                self.assertEqual((code, err), (0, ""))
                self.assertEqual(decode_log(result), b"installer line\n" * 1000)
                with open(victim) as f:
                    self.assertEqual(f.read(), "precious\n")
                self.assertEqual(os.stat(victim).st_nlink, 1)
                self.assertFalse(os.path.islink(INSTALLER_LOG + ".cpy"))
                self.assertFalse(os.path.lexists(INSTALLER_LOG + ".gz"))

    def assertRefused(self, workspace, script, reason):
        code, result, err = xml_answer(http_call("runcustomscript", workspace, script).body)
        self.assertEqual((code, result, err), (-1, "", ""))
        self.assertIn("Refusing to run custom script %s/%s: %s" % (workspace, script, reason), log_messages())

    def test_script_that_is_a_link_is_neither_run_nor_made_executable(self):
        workspace = self.prepare()
        victim = self.victim("victim.sh", "#!/bin/sh\ntouch /var/log/victim-ran\n")
        os.symlink(victim, os.path.join(workspace, "run.sh"))
        self.assertRefused(workspace, "run.sh", "the script is a link")
        self.assertEqual(os.stat(victim).st_mode & 0o7777, 0o644)
        self.assertFalse(os.path.exists("/var/log/victim-ran"))

    def test_workspace_replaced_by_a_link_or_another_directory_is_refused(self):
        other = "/var/log/elsewhere"
        os.mkdir(other, 0o700)
        write_script(other, "run.sh", "touch /var/log/elsewhere-ran\n")
        replacements = {
            "link": (lambda ws: os.symlink(other, ws),
                     "the workspace is a link or not a directory"),
            "open directory": (lambda ws: (os.mkdir(ws), os.chmod(ws, 0o777),
                                           write_script(ws, "run.sh", "touch /var/log/elsewhere-ran\n")),
                               "the workspace is no longer the agent's own (owner 0, mode 0777)"),
            "directory of another owner": (lambda ws: (os.mkdir(ws, 0o700), os.chown(ws, 65534, 65534),
                                                       write_script(ws, "run.sh", "touch /var/log/elsewhere-ran\n")),
                                           "the workspace is no longer the agent's own (owner 65534, mode 0700)"),
        }
        for name, (replace, reason) in replacements.items():
            with self.subTest(replacement=name):
                workspace = self.prepare()
                # As a /tmp cleaner would, then someone else takes the name.
                os.rmdir(workspace)
                replace(workspace)
                self.assertRefused(workspace, "run.sh", reason)
                self.assertEqual(os.stat(os.path.join(other, "run.sh")).st_mode & 0o7777, 0o644)
                self.assertFalse(os.path.exists("/var/log/elsewhere-ran"))
                if os.path.islink(workspace):
                    os.unlink(workspace)
                else:
                    shutil.rmtree(workspace)

    def test_script_name_with_a_blank_is_refused(self):
        workspace = self.prepare()
        write_script(workspace, "run.sh", "touch /var/log/ran\n")
        for name in ("run.sh -x", "run.sh\t-x", " run.sh"):
            with self.subTest(name=name):
                reply = http_call("runcustomscript", workspace, name)
                self.assertEqual((reply.status, reply.body), (200, b""))
                # the log shows a tab as \t: one record stays one line
                self.assertIn("Incorrect parameters, invalid script name " + name.replace("\t", "\\t"),
                              log_messages())
        self.assertFalse(os.path.exists("/var/log/ran"))
        self.assertEqual(os.stat(os.path.join(workspace, "run.sh")).st_mode & 0o7777, 0o644)

    def test_a_workspace_runs_once_however_many_ask(self):
        workspace = self.prepare()
        http_call("setcustomscriptoption", workspace, "reboot", "true")
        write_script(workspace, "run.sh",
                     "echo run >> /var/log/runs\n"
                     "i=0; while [ ! -e /var/log/release ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n")
        answers = []

        def run():
            answers.append(http_call("runcustomscript", workspace, "run.sh", timeout=60).body)

        first = threading.Thread(target=run)
        first.start()
        wait_until(lambda: os.path.exists("/var/log/runs"), what="the first run's script to start")
        second = http_call("runcustomscript", workspace, "run.sh")
        self.touch("/var/log/release")
        first.join(60)
        self.assertEqual(second.body, b"")
        self.assertIn("Incorrect parameters, script dir not created by ORX", log_messages())
        self.assertEqual(len(answers), 1)
        self.assertEqual(xml_answer(answers[0])[0], 0)
        with open("/var/log/runs") as f:
            self.assertEqual(f.read(), "run\n")
        self.assertEqual(log_messages().count("Rebooting after custom script"), 1)
        self.assertFalse(os.path.lexists(workspace))


if __name__ == "__main__":
    sandbox.main()
