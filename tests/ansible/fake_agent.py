"""An in-process stand-in for the agent, for the client's unit tests: it
listens on 127.0.0.1, records every request and answers with whatever bytes
the test's handler returns, cut into pieces of a chosen size, so framing and
decoding faults show up."""

import hashlib
import http.server
import os
import socket
import ssl
import sys
import threading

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
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(ids["agent"].crt, ids["agent"].key)
        self.ctx.verify_mode = ssl.CERT_OPTIONAL
        self.ctx.load_verify_locations(ids["client"].crt)
        self.ctx.load_verify_locations(ids["other"].crt)
        self._stop = False
        self._conns = []
        self._sessions = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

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
                elif self.tls and not logged_in and "getstatus" not in text and "getlog" not in text:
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

    def close(self):
        """Stops listening and drops every connection, as an ending agent does.
        Only the socket is shut down here, which wakes the threads blocked on
        it; each thread closes its own. Closing a TLS socket under a thread
        that is still reading it frees its descriptor number while the thread's
        TLS state keeps using it, so a later test's file or connection would
        be read or written by the stale thread."""
        self._stop = True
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
        self.listener.close()


class FakeHttpAgent:
    """handler(body_text) -> (status, body bytes); chunked answers optional."""

    def __init__(self, handler, chunked=False):
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"])).decode()
                outer.requests.append(body)
                status, data = handler(body)
                self.send_response(status)
                if chunked:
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

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
