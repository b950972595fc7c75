"""HTTP mode (-h): every function over real HTTP, the transport's refusals,
concurrency and start-up failures."""

import http.client
import os
import random
import re
import socket
import stat
import threading

import sandbox
from sandbox import (AGENT_LOG, INSTALLER_LOG, MARKER, PORT, SandboxTestCase, call, call_names,
                     decode_log, http_call, http_post, log_messages, parse_response, raw_http,
                     read_calls, read_log_bytes, response, wait_for_log, wait_until)

WORKSPACE = re.compile(r"/tmp/orxScript-[A-Za-z0-9]{6}")


def write_script(directory, name, body):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o644)  # the agent makes it executable itself
    return path


class HttpCase(SandboxTestCase):

    def setUp(self):
        super().setUp()
        self.daemon = self.start("-h", "-d")

    def prepare(self):
        reply = http_call("preparetoruncustomscript")
        self.assertEqual(reply.status, 200)
        code, result, err = parse_response(reply.text)
        self.assertEqual((code, err), (0, ""))
        self.assertRegex(result, WORKSPACE)
        self.assertEqual(reply.text, response(0, result))
        return result


class Functions(HttpCase):

    def test_ping_echoes_first_argument(self):
        cases = [
            ["hello"],
            ["a<b>&'\"c"],
            ["first", "second", "third"],
            ["  two  words \n"],
            ["gr\u00fc\u00dfe \u65e5\u672c"],
            ["%1 %2 literal"],
        ]
        for args in cases:
            with self.subTest(args=args):
                reply = http_call("ping", *args)
                self.assertEqual(reply.status, 200)
                self.assertEqual(reply.text, response(0, args[0]))
                self.assertEqual(int(reply.header("Content-Length")), len(reply.body))

    def test_path_does_not_matter_and_connection_is_reused(self):
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=sandbox.WAIT)
        try:
            for i, path in enumerate(["/", "/some/where?x=1", "/orx"]):
                conn.request("POST", path, body=call("ping", "n%d" % i))
                r = conn.getresponse()
                self.assertEqual((r.status, r.read().decode()), (200, response(0, "n%d" % i)))
        finally:
            conn.close()

    def test_ping_without_argument_is_answered(self):
        reply = http_call("ping")
        self.assertEqual(reply.status, 200)
        self.assertEqual(parse_response(reply.text)[0], 0)
        self.assertTrue(self.daemon.running())

    def test_getstatus_passes_script_output_through(self):
        # (stdout, stderr, exit status, request arguments)
        cases = [
            ("Installing: 42%\n", "", 0, []),
            ("", "disk almost full\n", 3, []),
            ("<busy> & \"quoted\" 'x'\n", "e'rr\n", 1, ["ignored", "too"]),
            ("", "", 0, []),
            ("no newline", "", 255, []),
        ]
        for out, err, rc, args in cases:
            with self.subTest(out=out, err=err, rc=rc):
                self.touch("/var/log/status.stdout", out)
                self.touch("/var/log/status.stderr", err)
                self.touch("/var/log/status.rc", str(rc))
                if os.path.exists(sandbox.CALLS_LOG):
                    os.unlink(sandbox.CALLS_LOG)
                reply = http_call("getstatus", *args)
                self.assertEqual(reply.status, 200)
                self.assertEqual(reply.text, response(rc, out, err))
                self.assertEqual(read_calls(), [("getstatus.sh", [INSTALLER_LOG])])

    def test_getstatus_without_script(self):
        os.unlink(os.path.join(sandbox.DATA_DIR, "getstatus.sh"))
        self.assertEqual(http_call("getstatus").text, response(1002))
        self.assertLogHas(re.compile(r"Could not invoke cmd: /usr/share/orx/getstatus\.sh .*"),
                          level="error")

    def test_getlog_installer_log_round_trip(self):
        rnd = random.Random(7)
        content = bytes(rnd.getrandbits(8) for _ in range(200_000)) + b"\x00end\n" + \
            b"plain text line\n" * 5000
        with open(INSTALLER_LOG, "wb") as f:
            f.write(content)
        for arg in ("1", " 1abc"):
            with self.subTest(arg=arg):
                reply = http_call("getlog", arg)
                code, result, err = parse_response(reply.text)
                self.assertEqual((code, err), (0, ""))
                self.assertEqual(decode_log(result), content)
                self.assertFalse(os.path.exists(INSTALLER_LOG + ".gz"))
                self.assertTrue(os.path.exists(INSTALLER_LOG + ".cpy"))

    def test_large_getlog_goes_out_in_chunks_while_compressed(self):
        # Random bytes do not compress: the answer is far larger than what
        # the socket buffers and the agent's few pieces in flight can hold.
        content = os.urandom(40 << 20)
        with open(INSTALLER_LOG, "wb") as f:
            f.write(content)
        compressed = re.compile(r"Compressed " + re.escape(INSTALLER_LOG + ".cpy") + r" \(")
        body = call("getlog", "1").encode()
        with socket.create_connection(("127.0.0.1", PORT), timeout=60) as s:
            s.sendall(b"POST / HTTP/1.1\r\nHost: agent\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            r = http.client.HTTPResponse(s)
            r.begin()
            self.assertEqual(r.status, 200)
            self.assertEqual(r.getheader("Transfer-Encoding"), "chunked")
            self.assertIsNone(r.getheader("Content-Length"))
            first = r.read(4096)
            self.assertTrue(first.startswith(b"<output><exitCode>0</exitCode><result>H4sI"), first[:80])
            # The answer started while the log was still being compressed:
            # the rest cannot be done before this client takes it.
            self.assertFalse([m for m in log_messages() if compressed.search(m)])
            rest = r.read()
        code, result, err = parse_response((first + rest).decode())
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(decode_log(result), content)
        self.assertTrue([m for m in log_messages() if compressed.search(m)])

    def test_getlog_empty_installer_log(self):
        self.touch(INSTALLER_LOG, "")
        code, result, err = parse_response(http_call("getlog", "1").text)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(decode_log(result), b"")

    def test_getlog_agent_log(self):
        http_call("ping", "marker-before-getlog")
        reply = http_call("getlog", "0")
        code, result, err = parse_response(reply.text)
        self.assertEqual((code, err), (0, ""))
        log = decode_log(result)
        now = read_log_bytes()
        self.assertTrue(now.startswith(log), "returned log is not a copy of %s" % AGENT_LOG)
        self.assertIn(b"marker-before-getlog", log)
        self.assertIn(b'Invoking: "/bin/cp -f --remove-destination /var/log/orx.log /var/log/orx.log.cpy"', log)
        self.assertFalse(os.path.exists(AGENT_LOG + ".gz"))

    def test_getlog_invalid_type(self):
        for args in (["2"], ["-1"], ["x"], ["4294967297"], []):
            with self.subTest(args=args):
                reply = http_call("getlog", *args)
                self.assertEqual(reply.text, response(1004, err="Invalid log type specified."))
        self.assertFalse(os.path.exists(INSTALLER_LOG + ".cpy"))
        self.assertFalse(os.path.exists(AGENT_LOG + ".cpy"))

    def test_getlog_missing_installer_log(self):
        os.unlink(INSTALLER_LOG)
        code, result, err = parse_response(http_call("getlog", "1").text)
        self.assertEqual(code, 1)  # cp's own status
        self.assertEqual(result, "")
        self.assertTrue(err.startswith("Could not create log backup, error: "), err)
        self.assertIn("pallick.log", err)
        # cp's message ends its line; the log shows that line break as \n
        self.assertLogHas(err.replace("\n", "\\n"), level="error")

    def test_login_and_unknown_functions(self):
        cases = [
            ("login", [], response(0)),
            ("PING", ["x"], response(0)),
            ("nosuchfunction", [], response(0)),
        ]
        for name, args, expected in cases:
            with self.subTest(name=name):
                self.assertEqual(http_call(name, *args).text, expected)
        self.assertLogHas("Unrecognized call PING : ignoring it", level="error")
        self.assertLogHas("Unrecognized call nosuchfunction : ignoring it", level="error")

    def test_each_body_logged_once(self):
        body = call("ping", "twice")
        http_post(body)
        self.assertEqual(log_messages().count("Received request: " + body), 1)
        self.assertLogHas("Sending response: " + response(0, "twice")[:32] + " ...")


class CustomScripts(HttpCase):

    def test_full_cycle_with_reboot(self):
        ws = self.prepare()
        self.assertTrue(os.path.isdir(ws))
        self.assertEqual(stat.S_IMODE(os.stat(ws).st_mode), 0o700)
        write_script(ws, "job.sh",
                     'for a in "$@"; do echo "$a"; done\n'
                     'echo "from job" >&2\n'
                     'ls "$(dirname "$0")" > /tmp/job.ls\n'
                     'stat -c %a "$0" > /tmp/job.mode\n'
                     'exit 7\n')
        self.assertEqual(http_call("setcustomscriptoption", ws, "reboot", "true").text, response(0))
        reply = http_call("runcustomscript", ws, "job.sh", "one", "two&<x>", "'three'")
        self.assertEqual(reply.text, response(7, "one\ntwo&<x>\n'three'\n", "from job\n"))
        with open("/tmp/job.ls") as f:
            self.assertEqual(f.read(), "job.sh\n")
        with open("/tmp/job.mode") as f:
            self.assertEqual(f.read(), "100\n")
        self.assertFalse(os.path.exists(ws))
        self.assertEqual(read_calls()[-1], ("reboot.sh", []))
        self.assertLogInOrder("Setting custom option: scriptDir %s, reboot = true" % ws,
                              "Reboot after = true", "Rebooting after custom script",
                              "Rebooting now")
        # one workspace, one run
        reply = http_call("runcustomscript", ws, "job.sh")
        self.assertEqual((reply.status, reply.body), (200, b""))
        self.assertLogHas("Incorrect parameters, script dir not created by ORX", level="error")
        self.assertEqual(call_names().count("reboot.sh"), 1)

    def test_reboot_option_values(self):
        # (values set in order, reboots)
        cases = [
            ([], False),
            (["true"], True),
            (["TRUE"], False),
            (["true", "false"], False),
            (["true", "yes"], False),
            (["no", "true"], True),
        ]
        for values, reboots in cases:
            with self.subTest(values=values):
                before = call_names().count("reboot.sh")
                ws = self.prepare()
                write_script(ws, "s.sh", "echo ok\n")
                for v in values:
                    self.assertEqual(http_call("setcustomscriptoption", ws, "reboot", v).text,
                                     response(0))
                self.assertEqual(http_call("runcustomscript", ws, "s.sh").text,
                                 response(0, "ok\n"))
                self.assertEqual(call_names().count("reboot.sh") - before, 1 if reboots else 0)
                self.assertLogHas("Reboot after = %s" % ("true" if reboots else "false"))

    def test_workspaces_are_distinct(self):
        a, b = self.prepare(), self.prepare()
        self.assertNotEqual(a, b)
        self.assertTrue(os.path.isdir(a) and os.path.isdir(b))

    def test_script_names_outside_the_workspace_refused(self):
        evil = "/tmp/evil.sh"
        with open(evil, "w") as f:
            f.write("#!/bin/sh\necho evil >> /var/log/calls.log\n")
        os.chmod(evil, 0o755)
        ws = self.prepare()
        os.mkdir(os.path.join(ws, "sub"))
        write_script(os.path.join(ws, "sub"), "x.sh", "echo evil >> /var/log/calls.log\n")
        for name in ("../evil.sh", "sub/x.sh", "..", ".", "../../tmp/evil.sh"):
            with self.subTest(name=name):
                reply = http_call("runcustomscript", ws, name)
                self.assertEqual((reply.status, reply.body), (200, b""))
                self.assertLogHas("Incorrect parameters, invalid script name " + name,
                                  level="error")
                self.assertTrue(os.path.isdir(ws), "workspace removed by a refused run")
        self.assertEqual(stat.S_IMODE(os.stat(evil).st_mode), 0o755)
        self.assertNotIn("evil", call_names())
        # an empty name is refused one way or another, without a run
        reply = http_call("runcustomscript", ws, "")
        self.assertEqual((reply.status, reply.body), (200, b""))
        self.assertTrue(os.path.isdir(ws))
        # the workspace is still usable
        write_script(ws, "good.sh", "echo good\n")
        self.assertEqual(http_call("runcustomscript", ws, "good.sh").text, response(0, "good\n"))

    def test_bad_parameters(self):
        ws = self.prepare()
        cases = [
            ("setcustomscriptoption", [ws, "reboot"], "Incorrect parameters"),
            ("setcustomscriptoption", [ws, "reboot", "true", "x"], "Incorrect parameters"),
            ("setcustomscriptoption", [ws, "colour", "blue"],
             "Incorrect parameters, invalid option name colour"),
            ("setcustomscriptoption", ["/tmp", "reboot", "true"],
             "Incorrect parameters, script dir not created by ORX"),
            ("runcustomscript", [ws], "Incorrect parameters in RunCustomScript"),
            ("runcustomscript", ["/tmp/orxScript-nosuch", "x.sh"],
             "Incorrect parameters, script dir not created by ORX"),
        ]
        for name, args, line in cases:
            with self.subTest(name=name, args=args):
                reply = http_call(name, *args)
                self.assertEqual((reply.status, reply.body), (200, b""))
                self.assertLogHas(line, level="error")
        self.assertTrue(os.path.isdir(ws))

    def test_missing_script_leaves_workspace(self):
        ws = self.prepare()
        self.assertEqual(http_call("runcustomscript", ws, "absent.sh").text, response(-1))
        self.assertLogHas("Refusing to run custom script " + ws + "/absent.sh: "
                          "the script cannot be opened: No such file or directory", level="error")
        self.assertTrue(os.path.isdir(ws))
        write_script(ws, "absent.sh", "echo now here\n")
        self.assertEqual(http_call("runcustomscript", ws, "absent.sh").text,
                         response(0, "now here\n"))

    def test_slow_script_does_not_block_other_requests(self):
        ws = self.prepare()
        write_script(ws, "slow.sh",
                     "touch /tmp/slow-started\n"
                     "i=0\n"
                     "while [ ! -e /tmp/slow-release ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
                     "echo released\n")
        outcome = {}

        def run():
            try:
                outcome["reply"] = http_call("runcustomscript", ws, "slow.sh", timeout=60)
            except Exception as e:  # reported below
                outcome["error"] = e

        t = threading.Thread(target=run)
        t.start()
        try:
            wait_until(lambda: os.path.exists("/tmp/slow-started"), what="the slow script to start")
            # the script cannot end before it is released
            self.assertEqual(http_call("ping", "meanwhile").text, response(0, "meanwhile"))
            self.assertEqual(parse_response(http_call("getstatus").text)[0], 0)
            self.assertTrue(t.is_alive(), "the slow request ended before it was released")
        finally:
            self.touch("/tmp/slow-release")
            t.join(60)
        self.assertNotIn("error", outcome)
        self.assertEqual(outcome["reply"].text, response(0, "released\n"))


class Transport(HttpCase):

    def test_bad_requests_answered_400(self):
        # (raw request, half-close, log lines in order)
        cases = [
            (b"POST / HTTP/1.1\r\nHost: t\r\n\r\n", False,
             ["Content length missing from request",
              "Exception while handling post request: content length missing"]),
            (b"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n" + b"x" * 60, True,
             ["Bad content-length in request: 60, 100",
              "Exception while handling post request: bad content length"]),
            (b"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 17825792\r\n\r\n", False,
             [re.compile(r"Bad content-length in request: \d+, 17825792"),
              "Exception while handling post request: bad content length"]),
        ]
        for data, half_close, lines in cases:
            with self.subTest(request=data[:60]):
                reply = raw_http(data, half_close=half_close)
                self.assertEqual(reply.status, 400)
                wait_for_log(*lines)
        # and the agent serves on
        self.assertEqual(http_call("ping", "after").text, response(0, "after"))

    def test_unparsable_bodies_answered_empty(self):
        long_root = "<nocall>" + "y" * 100 + "</nocall>"
        cases = [
            (b"", None),
            (b"this is not xml", None),
            (b'<Call function="ping"/>', 'Ignoring request, parse error: <Call function="ping"/>...'),
            (b'<call name="ping"/>', 'Ignoring request, parse error: <call name="ping"/>...'),
            (long_root.encode(), "Ignoring request, parse error: " + long_root[:64] + "..."),
        ]
        for body, line in cases:
            with self.subTest(body=body[:40]):
                reply = http_post(body)
                self.assertEqual(reply.status, 200)
                self.assertEqual(reply.body, b"")
                self.assertEqual(reply.header("Content-Length"), "0")
                if line:
                    self.assertLogHas(line, level="error")

    def test_other_methods_not_allowed(self):
        for method in ("GET", "PUT", "DELETE"):
            with self.subTest(method=method):
                conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=sandbox.WAIT)
                try:
                    conn.request(method, "/", body=b"" if method != "GET" else None)
                    r = conn.getresponse()
                    r.read()
                    self.assertEqual(r.status, 405)
                    self.assertEqual(r.getheader("Allow"), "POST")
                finally:
                    conn.close()


class StartUp(SandboxTestCase):

    def test_port_in_use(self):
        holders = sandbox.hold_port()
        try:
            d = self.start("-h", "-d", ready=False)
            self.assertEqual(d.wait_exit(sandbox.WAIT), 6)
        finally:
            for s in holders:
                s.close()
        self.assertLogInOrder("Starting http server...", "logger created",
                              re.compile(r"port 902 in use already, error: .+", re.S))
        self.assertLogHas(re.compile(r"port 902 in use already, error: .+", re.S), level="error")
        self.assertLogLacks("http svc created")
        self.assertFalse(os.path.lexists(MARKER))


if __name__ == "__main__":
    sandbox.main()
