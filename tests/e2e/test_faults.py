"""Faults around the agent: clients that vanish mid-request or mid-answer,
huge and endless scripts, full file systems, missing or unusable host scripts
and a bad TLS identity. After each fault the agent must keep serving new
connections and leave no descriptors behind."""

import base64
import errno
import hashlib
import os
import re
import select
import shutil
import signal
import socket
import ssl
import time

import sandbox
from sandbox import (DATA_DIR, INSTALLER_LOG, MARKER, PORT, WAIT, SandboxTestCase, TlsClient,
                     call, call_names, decode_log, http_call, log_messages, mount_tmpfs,
                     parse_response, reset, response, unmount, wait_for_log, wait_until,
                     write_script)

MIB = 1024 * 1024
CLOSED_ID = re.compile(r"Closing client connection \d+")
WRITE_FAILED = re.compile(r"Exception while writing to stream: .+")
READ_FAILED = re.compile(r"Error while reading: .+")
UNFINISHED = re.compile(r"Received request: .*never fini.*", re.S)


def wait_for_log_since(start, *expected, timeout=WAIT):
    """Waits until the ORX messages from index start on hold expected, in order."""
    return wait_until(lambda: sandbox.find_in_order(log_messages()[start:], expected) is not None,
                      timeout, "log lines %r" % (expected,))


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def wait_answer_started(client, timeout=WAIT):
    """Waits until the first bytes of an answer arrive (they are kept)."""
    ready, _, _ = select.select([client.sock], [], [], timeout)
    if not ready:
        raise AssertionError("no answer began within %.0f s" % timeout)
    client._recv()


def read_big_answer(client, limit):
    """An answer of up to limit bytes, read without rescanning the whole
    buffer on every chunk."""
    chunks = [client.buf]
    size = len(client.buf)
    tail = client.buf[-2:]
    while True:
        try:
            chunk = client.sock.recv(1024 * 1024)
        except (ConnectionResetError, ssl.SSLEOFError, ssl.SSLZeroReturnError):
            chunk = b""
        if not chunk:
            raise AssertionError("connection closed after %d bytes of the answer" % size)
        chunks.append(chunk)
        size += len(chunk)
        if b"###" in tail + chunk:
            break
        if size > limit:
            raise AssertionError("answer larger than %d bytes" % limit)
        tail = chunk[-2:]
    data = b"".join(chunks)
    end = data.index(b"###")
    client.buf = data[end + 3:]
    return data[:end]


def unescape_bytes(data):
    return (data.replace(b"&lt;", b"<").replace(b"&gt;", b">").replace(b"&apos;", b"'")
            .replace(b"&quot;", b'"').replace(b"&amp;", b"&"))


def big_result(answer):
    """(exit code, result bytes) of a response document without an err
    element, as bytes, without a regular expression over hundreds of MiB."""
    head = b"<output><exitCode>"
    if not answer.startswith(head):
        raise AssertionError("not a response document: %r" % answer[:200])
    code_end = answer.index(b"</exitCode>")
    code = int(answer[len(head):code_end])
    rest = answer[code_end + len(b"</exitCode>"):]
    if rest == b"</output>":
        return code, b""
    if not (rest.startswith(b"<result>") and rest.endswith(b"</result></output>")):
        raise AssertionError("unexpected response shape: %r ... %r" % (rest[:100], rest[-100:]))
    return code, unescape_bytes(rest[len(b"<result>"):-len(b"</result></output>")])


def fill(directory, leave):
    """Fills the file system of directory until about leave bytes are free."""
    st = os.statvfs(directory)
    size = st.f_bavail * st.f_frsize - leave
    with open(os.path.join(directory, "filler"), "wb") as f:
        f.write(b"\0" * max(size, 0))


class FaultCase(SandboxTestCase):

    def assertServing(self, d, mode):
        """A new connection works: login and ping (TLS) or ping (HTTP)."""
        self.assertTrue(d.running(), "zentak-orx ended (status %r)" % d.status)
        if mode == "tls":
            with TlsClient(self.client) as c:
                self.assertEqual(c.login(), response(0))
                self.assertEqual(c.request("ping", "still serving"), response(0, "still serving"))
        else:
            self.assertEqual(http_call("ping", "still serving").text,
                             response(0, "still serving"))

    def warm_up(self, d, mode):
        """Serves once in full, then gives the descriptor count at rest."""
        self.assertServing(d, mode)
        time.sleep(0.2)
        return fd_count(d.pid)

    def assertDescriptorsBack(self, d, baseline):
        wait_until(lambda: fd_count(d.pid) <= baseline, WAIT,
                   "the agent's descriptors to return to %d (now %d)"
                   % (baseline, fd_count(d.pid)))


# ---------------------------------------------------------------------------
# Clients that vanish


class TlsDisconnects(FaultCase):

    def setUp(self):
        super().setUp()
        self.daemon = self.start("-d")
        self.baseline = self.warm_up(self.daemon, "tls")

    def test_reset_while_answer_is_written(self):
        with open(INSTALLER_LOG, "wb") as f:
            f.write(os.urandom(24 * MIB))  # incompressible: about 32 MiB of answer

        def getlog(c):
            c.send(call("getlog", "1") + "#")

        def big_script(c):
            self.assertEqual(c.login(), response(0))
            code, ws, _ = parse_response(c.request("preparetoruncustomscript"))
            self.assertEqual(code, 0)
            write_script(ws, "loud.sh", "head -c %d /dev/zero | tr '\\0' x\n" % (32 * MIB))
            c.send(call("runcustomscript", ws, "loud.sh") + "#")
            return ws

        for name, begin in (("getlog", getlog), ("custom script", big_script)):
            with self.subTest(request=name):
                since = len(log_messages())
                c = TlsClient(self.client, timeout=30)
                ws = begin(c)
                wait_answer_started(c, 30)
                reset(c.sock)
                wait_for_log_since(since, WRITE_FAILED, "Closing client connection", CLOSED_ID,
                                   timeout=30)
                self.assertLogHas(WRITE_FAILED, level="error")
                self.assertFalse(os.path.exists(INSTALLER_LOG + ".gz"))
                if ws:
                    self.assertFalse(os.path.exists(ws), "workspace left after the run")
                self.assertServing(self.daemon, "tls")
                self.assertDescriptorsBack(self.daemon, self.baseline)

    def test_half_request_then_gone(self):
        # (login first, how the client goes)
        cases = [(False, "close"), (False, "reset"), (True, "close"), (True, "reset")]
        for login, how in cases:
            with self.subTest(login=login, how=how):
                c = TlsClient(self.client)
                if login:
                    self.assertEqual(c.login(), response(0))
                since = len(log_messages())
                c.send('<call function="ping"><arg>never fini')
                time.sleep(0.1)
                if how == "reset":
                    reset(c.sock)
                else:
                    c.close()
                wait_for_log_since(since, READ_FAILED, CLOSED_ID)
                self.assertNotIn("Finished reading client request, now processing it",
                                 log_messages()[since:])
                self.assertServing(self.daemon, "tls")
        self.assertLogLacks(UNFINISHED)
        self.assertDescriptorsBack(self.daemon, self.baseline)

    def test_gone_before_tls_is_set_up(self):
        hello = b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\x00" * 20
        # (bytes sent on the raw TCP connection, how it ends)
        cases = [(b"", "close"), (b"", "reset"), (hello, "close"), (hello, "reset"),
                 (b"GET / HTTP/1.1\r\n\r\n", "close")]
        for data, how in cases:
            with self.subTest(data=data[:8], how=how):
                s = socket.create_connection(("127.0.0.1", PORT), timeout=WAIT)
                if data:
                    s.sendall(data)
                time.sleep(0.1)
                if how == "reset":
                    reset(s)
                else:
                    s.close()
                self.assertServing(self.daemon, "tls")
        self.assertDescriptorsBack(self.daemon, self.baseline)


class HttpDisconnects(FaultCase):

    def setUp(self):
        super().setUp()
        self.daemon = self.start("-h", "-d")
        self.baseline = self.warm_up(self.daemon, "http")

    def test_half_request_then_gone(self):
        body = call("ping", "never finished").encode()
        head = b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"
        # (bytes sent, how the client goes, log line expected from the handler)
        cases = [
            (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Le", "close", None),
            (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Le", "reset", None),
            (head + body[:10], "reset", None),
            (head + body[:10], "close", "Bad content-length in request: 10, 100"),
        ]
        for data, how, line in cases:
            with self.subTest(data=data[-12:], how=how):
                s = socket.create_connection(("127.0.0.1", PORT), timeout=WAIT)
                s.sendall(data)
                time.sleep(0.1)
                if how == "reset":
                    reset(s)
                else:
                    s.close()
                if line:
                    wait_for_log(line, "Exception while handling post request: bad content length")
                self.assertServing(self.daemon, "http")
        # nothing was dispatched for the unfinished bodies
        self.assertLogLacks("Received request: " + body[:10].decode())
        self.assertDescriptorsBack(self.daemon, self.baseline)

    def test_reset_while_reply_is_written(self):
        with open(INSTALLER_LOG, "wb") as f:
            f.write(os.urandom(24 * MIB))
        s = socket.create_connection(("127.0.0.1", PORT), timeout=30)
        body = call("getlog", "1").encode()
        s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
        ready, _, _ = select.select([s], [], [], 30)
        self.assertTrue(ready, "no reply began within 30 s")
        self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 200"))
        reset(s)
        self.assertServing(self.daemon, "http")
        self.assertFalse(os.path.exists(INSTALLER_LOG + ".gz"))
        self.assertDescriptorsBack(self.daemon, self.baseline)


# ---------------------------------------------------------------------------
# Scripts that print a lot or never end


class HugeOutput(FaultCase):

    SIZE = 256 * MIB

    def test_huge_script_output_arrives_whole(self):
        # printable text with characters the response must escape
        raw = base64.b64encode(os.urandom(self.SIZE * 3 // 4))[:self.SIZE]
        content = raw.translate(bytes.maketrans(b"+/", b"<&"))
        with open("/var/log/huge.out", "wb") as f:
            f.write(content)
        digest = hashlib.sha256(content).hexdigest()
        del raw, content
        # above the default bound of kept output, raised here to carry it whole
        with open(os.path.join(DATA_DIR, "conf.xml"), "w") as f:
            f.write("<config><commands><maxOutput>%d</maxOutput></commands></config>\n"
                    % (2 * self.SIZE))

        d = self.start("-d")
        with TlsClient(self.client, timeout=120) as c:
            self.assertEqual(c.login(), response(0))
            code, ws, _ = parse_response(c.request("preparetoruncustomscript"))
            self.assertEqual(code, 0)
            write_script(ws, "huge.sh", "cat /var/log/huge.out\n")
            c.send(call("runcustomscript", ws, "huge.sh") + "#")
            answer = read_big_answer(c, 3 * self.SIZE)
            code, result = big_result(answer)
            del answer
            self.assertEqual(code, 0)
            self.assertEqual(len(result), self.SIZE)
            self.assertEqual(hashlib.sha256(result).hexdigest(), digest)
            del result
            # the same connection goes on
            self.assertEqual(c.request("ping", "after"), response(0, "after"))
        self.assertFalse(os.path.exists(ws))
        self.assertServing(d, "tls")


class EndlessScript(FaultCase):

    def test_sigterm_while_a_script_never_ends(self):
        for mode in ("tls", "http"):
            with self.subTest(mode=mode):
                self.fresh()
                d = self.start("-d") if mode == "tls" else self.start("-h", "-d")
                if mode == "tls":
                    c = TlsClient(self.client, timeout=30)
                    self.assertEqual(c.login(), response(0))
                    code, ws, _ = parse_response(c.request("preparetoruncustomscript"))
                    self.assertEqual(code, 0)
                    write_script(ws, "forever.sh", "touch /tmp/forever-started\nsleep 1000\n")
                    c.send(call("runcustomscript", ws, "forever.sh") + "#")
                else:
                    code, ws, _ = parse_response(http_call("preparetoruncustomscript").text)
                    self.assertEqual(code, 0)
                    write_script(ws, "forever.sh", "touch /tmp/forever-started\nsleep 1000\n")
                    s = socket.create_connection(("127.0.0.1", PORT), timeout=30)
                    body = call("runcustomscript", ws, "forever.sh").encode()
                    s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s"
                              % (len(body), body))
                wait_until(lambda: os.path.exists("/tmp/forever-started"),
                           what="the endless script to start")
                d.signal(signal.SIGTERM)
                # the pool's wind-down is bounded although the script is not
                self.assertEqual(d.wait_exit(sandbox.STOP_WAIT), 0)
                self.assertLogInOrder("TerminateHandler called.", "ORX quitting normally",
                                      "ORX exiting")
                if mode == "tls":
                    c.close()
                else:
                    s.close()


# ---------------------------------------------------------------------------
# Full file systems


class FullLogDirectory(FaultCase):

    def setUp(self):
        super().setUp()
        mount_tmpfs("/var/log", "size=16m,mode=0755")
        self.addCleanup(unmount, "/var/log")
        self.daemon = self.start("-h", "-d")
        self.assertServing(self.daemon, "http")

    def getlog_with_free_space(self, log_size, leave):
        with open(INSTALLER_LOG, "wb") as f:
            f.write(os.urandom(log_size))
        fill("/var/log", leave)
        reply = http_call("getlog", "1")
        left = sorted(os.listdir("/var/log"))
        os.unlink("/var/log/filler")
        for p in (INSTALLER_LOG + ".cpy", INSTALLER_LOG + ".gz"):
            if os.path.exists(p):
                os.unlink(p)
        return reply, left

    def test_copy_fails(self):
        reply, left = self.getlog_with_free_space(3 * MIB, 1 * MIB)
        self.assertEqual(reply.status, 200)
        code, result, err = parse_response(reply.text)
        self.assertEqual((code, result), (1, ""))  # cp's own status
        self.assertTrue(err.startswith("Could not create log backup, error: "), err)
        self.assertIn("No space left on device", err)
        self.assertNotIn("pallick.log.gz", left)
        # with space again the agent logs and serves as before
        self.assertServing(self.daemon, "http")
        self.assertLogHas("Received request: " + call("ping", "still serving"))
        code, result, err = parse_response(http_call("getlog", "1").text)
        self.assertEqual((code, err), (0, ""))
        with open(INSTALLER_LOG, "rb") as f:
            self.assertEqual(decode_log(result), f.read())

    def test_own_log_full(self):
        fill("/var/log", 0)
        try:
            for i in range(20):
                self.assertEqual(http_call("ping", "unlogged %d" % i).text,
                                 response(0, "unlogged %d" % i))
            self.assertEqual(parse_response(http_call("getstatus").text)[0], 0)
        finally:
            os.unlink("/var/log/filler")
        # space again: the log goes on with whole records
        self.assertEqual(http_call("ping", "logged again").text, response(0, "logged again"))
        wait_for_log("Received request: " + call("ping", "logged again"),
                     "Response: " + response(0, "logged again"))
        # a record cut short by the full disk must not swallow the next one:
        # every record starts on a line of its own
        glued = re.findall(rb"[^\n](\d{4}-\d\d-\d\dT[\d:.]{12}Z (?:info|error) \[\d+\] ORX: "
                           rb"[^\n]{0,60})", sandbox.read_log_bytes())
        self.assertEqual(glued, [], "records glued to a cut-off record")
        self.assertServing(self.daemon, "http")

    def test_no_room_for_an_archive(self):
        # room for the copy but not for a compressed file beside it: the log
        # is compressed straight into the answer, so that is no failure
        since = len(log_messages())
        reply, left = self.getlog_with_free_space(2 * MIB, 3 * MIB)
        self.assertEqual(reply.status, 200)
        code, result, err = parse_response(reply.text)
        self.assertEqual((code, err), (0, ""))
        with open(INSTALLER_LOG, "rb") as f:
            self.assertEqual(decode_log(result), f.read())
        self.assertLogInOrder("Invoking: \"/bin/cp -f --remove-destination %s %s.cpy\"" % (INSTALLER_LOG, INSTALLER_LOG),
                              "Invoking: \"/bin/rm -f %s.gz\"" % INSTALLER_LOG,
                              messages=log_messages()[since:])
        # (the disk is too full for the whole "Response" record; the answer
        # above is what counts)
        self.assertNotIn("Unknown exception while processing request", log_messages()[since:])
        self.assertIn("pallick.log.cpy", left)
        self.assertNotIn("pallick.log.gz", left)
        self.assertServing(self.daemon, "http")
        code, result, err = parse_response(http_call("getlog", "1").text)
        self.assertEqual((code, err), (0, ""))
        with open(INSTALLER_LOG, "rb") as f:
            self.assertEqual(decode_log(result), f.read())


class FullTmp(FaultCase):

    def setUp(self):
        super().setUp()
        mount_tmpfs("/tmp", "size=1m,nr_inodes=64,mode=1777")
        self.addCleanup(unmount, "/tmp")
        self.touch(MARKER)  # the marker's inode is there before the inodes run out

    def test_no_workspace_without_inodes(self):
        d = self.start("-h", "-d")
        fillers = []
        for i in range(200):
            p = "/tmp/inode-%d" % i
            try:
                open(p, "w").close()
            except OSError as e:
                self.assertEqual(e.errno, errno.ENOSPC)
                break
            fillers.append(p)
        else:
            self.fail("the small /tmp never ran out of inodes")
        for _ in range(2):
            reply = http_call("preparetoruncustomscript")
            # a full /tmp says so, unlike the bound on waiting workspaces
            why = "Cannot create a custom script workspace in /tmp: No space left on device"
            self.assertEqual((reply.status, reply.text), (200, response(1003, err=why)))
            self.assertLogHas(why, level="error")
        self.assertEqual([n for n in os.listdir("/tmp") if n.startswith("orxScript-")], [])
        self.assertServing(d, "http")
        # room for a workspace and its script: the next one works in full
        for p in fillers[:2]:
            os.unlink(p)
        code, ws, _ = parse_response(http_call("preparetoruncustomscript").text)
        self.assertEqual(code, 0)
        write_script(ws, "s.sh", "echo fine\n")
        self.assertEqual(http_call("runcustomscript", ws, "s.sh").text, response(0, "fine\n"))


# ---------------------------------------------------------------------------
# Host scripts missing or unusable


class HostScripts(FaultCase):

    def test_status_script_unusable(self):
        script = os.path.join(DATA_DIR, "getstatus.sh")
        with open(script) as f:
            good = f.read()

        def absent():
            os.unlink(script)

        def mode(m):
            return lambda: os.chmod(script, m)

        def directory():
            os.unlink(script)
            os.mkdir(script)

        def bad_interpreter():
            with open(script, "w") as f:
                f.write("#!/nonexistent/shell\necho never\n")

        cases = [("absent", absent), ("mode 000", mode(0)), ("mode 644", mode(0o644)),
                 ("a directory", directory), ("missing interpreter", bad_interpreter)]
        d = self.start("-h", "-d")
        command = "/usr/share/orx/getstatus.sh " + INSTALLER_LOG
        for name, spoil in cases:
            with self.subTest(script=name):
                spoil()
                before = len(log_messages())
                self.assertEqual(http_call("getstatus").text, response(1002))
                self.assertLogInOrder("Could not invoke cmd: " + command,
                                      "Error while invoking command: " + command,
                                      messages=log_messages()[before:])
                self.assertNotIn("getstatus.sh", call_names())
                self.assertServing(d, "http")
                if os.path.isdir(script):
                    os.rmdir(script)
                with open(script, "w") as f:
                    f.write(good)
                os.chmod(script, 0o755)
        # and once usable again it runs
        self.assertEqual(http_call("getstatus").text, response(0))
        self.assertEqual(call_names(), ["getstatus.sh"])

    def test_check_scripts_missing_then_back(self):
        for name in ("check-completed.sh", "check-aborted.sh", "reboot.sh"):
            os.unlink(os.path.join(DATA_DIR, name))
        d = self.start("-h")
        completed = "/usr/share/orx/check-completed.sh " + INSTALLER_LOG
        wait_for_log("Checking if installation is complete",
                     "Could not invoke cmd: " + completed,
                     "Error while invoking command: " + completed,
                     re.compile(r"Could not invoke cmd: /usr/share/orx/check-aborted\.sh .*"),
                     re.compile(r"Error while invoking command: /usr/share/orx/check-aborted\.sh .*"))
        self.assertServing(d, "http")
        for line in ("installation completed", "installation aborted", "Rebooting now"):
            self.assertLogLacks(line)
        # the poll goes on: the next cycle sees a completed installation,
        # and a missing reboot script is only logged
        with open(os.path.join(DATA_DIR, "check-completed.sh"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(DATA_DIR, "check-completed.sh"), 0o755)
        wait_for_log("Checking if installation is complete", "Checking if installation is complete",
                     "installation completed", "Rebooting now",
                     "Could not invoke cmd: /usr/share/orx/reboot.sh",
                     timeout=75)
        self.assertServing(d, "http")


# ---------------------------------------------------------------------------
# A bad TLS identity at start


class BadIdentity(FaultCase):

    def test_refuses_to_start(self):
        key = os.path.join(DATA_DIR, "orx.key")
        crt = os.path.join(DATA_DIR, "orx.crt")

        def garbage(path):
            def spoil():
                with open(path, "w") as f:
                    f.write("this is not PEM at all\n")
            return spoil

        def other_key():
            shutil.copy(self.other.key, key)

        def missing(path):
            return lambda: os.unlink(path)

        reasons = {
            "garbage key": (garbage(key), r"cannot read private key /usr/share/orx/orx\.key: "
                                          r"no PEM private key found.*"),
            "key of another certificate": (other_key, r"cannot create key store: the private key "
                                                      r"does not match the certificate.*"),
            "missing certificate": (missing(crt), r"cannot read certificate "
                                                  r"/usr/share/orx/orx\.crt: No such file or "
                                                  r"directory"),
            "garbage certificate": (garbage(crt), r"no PEM certificate in /usr/share/orx/orx\.crt"),
            "missing key": (missing(key), r"cannot read private key /usr/share/orx/orx\.key: "
                                          r"No such file or directory"),
        }
        for name, (spoil, reason) in reasons.items():
            with self.subTest(case=name):
                self.fresh()
                spoil()
                d = self.start(ready=False)
                self.assertEqual(d.wait_exit(WAIT), 4)
                self.assertLogInOrder("Creating ORX SSL context...",
                                      re.compile("exception initializing server: " + reason))
                self.assertLogHas(re.compile("exception initializing server: " + reason),
                                  level="error")
                self.assertFalse(os.path.lexists(MARKER), "marker written despite %s" % name)
                self.assertLogLacks("ORX listening")
                self.assertLogLacks("ORX SSL context created")


if __name__ == "__main__":
    sandbox.main()
