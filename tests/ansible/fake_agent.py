"""An in-process stand-in for the agent, for the client's unit tests: it
listens on 127.0.0.1, records every request and answers with whatever bytes
the test's handler returns, cut into pieces of a chosen size, so framing and
decoding faults show up. It can restart (connections dropped, new ones
refused for a while, then the same port again), and FakeRuns gives it a
record of script runs whose connection may be lost mid-run."""

import hashlib
import html
import http.server
import os
import re
import socket
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import sandbox  # noqa: E402  (identities are made the same way as for the e2e tests)


def make_identities(directory):
    """Agent and client identities in directory (not the sandbox's)."""
    saved = sandbox.IDENTITY_DIR
    sandbox.IDENTITY_DIR = str(directory)
    try:
        return {name: sandbox.make_identity(name) for name in ("agent", "client", "other")}
    finally:
        sandbox.IDENTITY_DIR = saved


def document(exit_code, result="", err=""):
    return sandbox.response(exit_code, result, err).encode()


class FakeTlsAgent:
    """Logs in the client identity, refuses other calls before login and
    closes, as the agent does; handler(request_text) -> answer bytes (without
    "###") for everything else, None to close without answering, or
    (bytes, "cut") to send part of an answer and close.
    piece: bytes per send."""

    def __init__(self, ids, handler, piece=65536, tls=True, raw_answer=None, port=0):
        self.ids = ids
        self.handler = handler
        self.piece = piece
        self.tls = tls
        self.raw_answer = raw_answer       # bytes sent as they are on accept (no TLS)
        self.requests = []
        self.peer_thumbprints = []
        self._listen(port)
        self.port = self.listener.getsockname()[1]
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(ids["agent"].crt, ids["agent"].key)
        self.ctx.verify_mode = ssl.CERT_OPTIONAL
        self.ctx.load_verify_locations(ids["client"].crt)
        self.ctx.load_verify_locations(ids["other"].crt)
        self._stop = False
        self._conns = []
        self._sessions = []
        self._restarts = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _listen(self, port):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(16)

    def _serve(self):
        while not self._stop:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self._conns.append(conn)
            t = threading.Thread(target=self._session, args=(conn,), daemon=True)
            self._sessions.append(t)
            t.start()

    def _session(self, conn):
        try:
            conn.settimeout(10)
            if self.raw_answer is not None:
                conn.sendall(self.raw_answer)
                conn.recv(1024)
                return
            if self.tls:
                conn = self.ctx.wrap_socket(conn, server_side=True)
                self._conns.append(conn)
                der = conn.getpeercert(binary_form=True)
                thumbprint = der and ":".join("%02X" % b for b in hashlib.sha1(der).digest())
                self.peer_thumbprints.append(thumbprint)
            logged_in = False
            buf = b""
            while True:
                while b"#" not in buf:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    buf += chunk
                request, buf = buf.split(b"#", 1)
                text = request.decode()
                self.requests.append(text)
                if self.tls and text == '<call function="login"/>':
                    logged_in = logged_in or thumbprint == self.ids["client"].thumbprint
                    answer = document(0 if logged_in else 1005)
                elif (self.tls and not logged_in and "getstatus" not in text
                      and '<call function="getlog"><arg>1</arg></call>' not in text):
                    conn.sendall(document(1005) + b"###")   # like the agent: refuse, then close
                    return
                else:
                    answer = self.handler(text)
                if answer is None:
                    return
                if isinstance(answer, tuple):      # (bytes, "cut"): part of an answer, then close
                    conn.sendall(answer[0])
                    return
                data = answer + b"###"
                for i in range(0, len(data), self.piece):
                    conn.sendall(data[i:i + self.piece])
        except (OSError, ssl.SSLError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def restart(self, down_for):
        """In the background, as a restarting agent: every connection dropped,
        new ones refused for down_for seconds, then the same port again."""
        # Down before the caller drops its connection: a client that comes
        # back at once must find the port closed, not a connection that
        # escapes the drop.
        self._go_down()
        self.listener.close()

        def go():
            time.sleep(down_for)
            if not self._stop:
                self._listen(self.port)
                self.thread = threading.Thread(target=self._serve, daemon=True)
                self.thread.start()
        t = threading.Thread(target=go, daemon=True)
        self._restarts.append(t)
        t.start()

    def close(self):
        """Stops listening and drops every connection, as an ending agent does.
        Only the socket is shut down here, which wakes the threads blocked on
        it; each thread closes its own. Closing a TLS socket under a thread
        that is still reading it frees its descriptor number while the thread's
        TLS state keeps using it, so a later test's file or connection would
        be read or written by the stale thread."""
        self._stop = True
        for t in self._restarts:
            t.join(timeout=30)
        self._go_down()
        self.listener.close()

    def _go_down(self):
        for s in [self.listener] + self._conns:
            try:
                # The plain socket's shutdown: SSLSocket.shutdown would also
                # drop the TLS state from under the reading thread.
                socket.socket.shutdown(s, socket.SHUT_RDWR)
            except OSError:
                pass
        for t in [self.thread] + self._sessions:
            if t is not threading.current_thread():
                t.join(timeout=10)


class FakeHttpAgent:
    """handler(body_text) -> (status, body bytes), None to close without
    answering, or (status, body bytes, "cut") to send that much of a longer
    answer and close; chunked answers optional."""

    def __init__(self, handler, chunked=False):
        self.requests = []
        self._conns = []
        self._restarts = []
        self._stop = False
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                super().setup()
                outer._conns.append(self.connection)

            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"])).decode()
                outer.requests.append(body)
                answer = handler(body)
                if answer is None:
                    self.close_connection = True
                    return
                status, data = answer[:2]
                self.send_response(status)
                if len(answer) == 3:
                    self.send_header("Content-Length", str(2 * len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                    self.close_connection = True
                elif chunked:
                    self.send_header("Transfer-Encoding", "chunked")
                    self.end_headers()
                    for i in range(0, len(data), 1000):
                        part = data[i:i + 1000]
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                    self.wfile.write(b"0\r\n\r\n")
                else:
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)

            def log_message(self, *a):
                pass

        self._handler_class = Handler
        self._listen(0)
        self.port = self.server.server_address[1]

    def _listen(self, port):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), self._handler_class)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def _go_down(self):
        self.server.shutdown()
        self.server.server_close()
        for c in self._conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def restart(self, down_for):
        """As FakeTlsAgent.restart: connections dropped, refused for
        down_for seconds, then the same port again."""
        self._go_down()

        def go():
            time.sleep(down_for)
            if not self._stop:
                self._listen(self.port)
        t = threading.Thread(target=go, daemon=True)
        self._restarts.append(t)
        t.start()

    def close(self):
        self._stop = True
        for t in self._restarts:
            t.join(timeout=30)
        self._go_down()


class FakeRuns:
    """The runs of a fake agent, as the agent records them. Its answer()
    serves the custom-script functions: preparetoruncustomscript gives
    workspace; runcustomscript starts a run there that ends `duration` s
    later with (exit_code, stdout, stderr) and answers then (or, with ends,
    ends "undetermined", or "unknown": its record purged), unless `lose`
    says how its connection is lost mid-run: "drop" (closed at once),
    "cut" (part of the answer, at the run's end) or "restart" (the agent
    restarts and is away for down_for s); getcustomscriptresult answers each
    run's state, and record() sets one directly. Set .agent to the fake
    agent before a restart is asked for."""

    def __init__(self, duration=2.0, exit_code=0, stdout="", stderr="", lose=None, down_for=2.0,
                 workspace="/tmp/orxScript-Fake01", ends="finished"):
        self.duration = duration
        self.ends = ends
        self.exit_code = exit_code
        self.stdout = stdout
        self.stderr = stderr
        self.lose = lose
        self.down_for = down_for
        self.workspace = workspace
        self.agent = None
        self.runs = {}

    def record(self, path, state, exit_code=0, stdout="", stderr="", duration=0.0, asks=None,
               ends="finished"):
        """state: "finished", "undetermined" or "running", which becomes ends
        duration s from now, or after `asks` questions when that is given."""
        self.runs[path] = dict(state=state, started=time.monotonic(), duration=duration, asks=asks,
                               exit_code=exit_code, stdout=stdout, stderr=stderr, ends=ends)

    def state_of(self, path):
        run = self.runs.get(path)
        if run is None:
            return None, "unknown"
        if run["state"] == "running":
            if run["asks"] is not None:
                run["asks"] -= 1
                ended = run["asks"] < 0
            else:
                ended = time.monotonic() >= run["started"] + run["duration"]
            if ended:
                run["state"] = run["ends"]
                if run["ends"] == "unknown":
                    del self.runs[path]
        return run, run["state"]

    def result_document(self, path):
        run, state = self.state_of(path)
        if state == "unknown":
            return document(1009, "", "no run is recorded for %s" % path)
        so_far = "".join(run["stdout"].splitlines(True)[:1])
        if state == "running":
            return document(1007, so_far, "")
        if state == "undetermined":
            return document(1008, so_far, "the run's wrapper is gone without an exit code (the host "
                                          "rebooted under it?)")
        return document(run["exit_code"], run["stdout"], run["stderr"])

    def answer(self, text):
        """Answer bytes (None: close the connection; a tuple: part of an
        answer, then close) for request text."""
        function = re.match(r'<call function="([^"]+)"', text).group(1)
        args = [html.unescape(a) for a in re.findall(r"<arg>(.*?)</arg>", text)]
        if function == "preparetoruncustomscript":
            return document(0, self.workspace)
        if function == "getcustomscriptresult":
            return self.result_document(args[0])
        if function != "runcustomscript":
            return document(0, args[0] if args else "ok")
        path = args[0]
        self.record(path, "running", self.exit_code, self.stdout, self.stderr, self.duration,
                    ends=self.ends)
        if self.lose == "drop":
            return None
        if self.lose == "restart":
            self.agent.restart(self.down_for)
            return None
        time.sleep(self.duration)
        answer = self.result_document(path)
        if self.lose == "cut":
            return (answer[:len(answer) // 2], "cut")
        return answer

    def http_answer(self, body):
        answer = self.answer(body)
        if answer is None:
            return None
        return (200, answer[0], "cut") if isinstance(answer, tuple) else (200, answer)
