# -*- coding: utf-8 -*-
# Client of the zentak-orx agent in plain Python (standard library only), used
# by the collection's action plugins on the controller. Nothing here imports
# Ansible, so the client can be tested and used on its own.
#
# TLS mode: each request is an XML document followed by '#'; each answer ends
# with "###". HTTP mode: one POST per request. A log arrives as the Base64 text
# of gzip data (possibly several gzip members); it is decoded and decompressed
# to a file piece by piece, so memory stays bounded whatever the log's size.

from __future__ import absolute_import, division, print_function

import base64
import binascii
import hashlib
import http.client
import re
import socket
import ssl
import time
import zlib

__metaclass__ = type

DEFAULT_PORT = 902
DEFAULT_TIMEOUT = 30.0
LOG_TYPES = {"agent": 0, "installer": 1}
LOG_FILE_NAMES = {"agent": "orx.log", "installer": "pallick.log"}

EXIT_COMMAND_FAILED = 1002
EXIT_NO_WORKSPACE = 1003
EXIT_NO_LOG = 1004
EXIT_NOT_AUTHORIZED = 1005
EXIT_TIMED_OUT = 1006
MAX_SCRIPT_TIMEOUT = 86400
EXIT_CODE_MEANINGS = {
    -1: "the script's mode could not be changed (is the script file in the workspace?)",
    EXIT_COMMAND_FAILED: "a command could not be started",
    EXIT_NO_WORKSPACE: "no workspace could be created",
    EXIT_NO_LOG: "no log could be produced",
    EXIT_NOT_AUTHORIZED: "not authorized: log in with the client certificate the agent accepts",
    EXIT_TIMED_OUT: "the script was stopped at its time limit with the processes it started; raise "
                    "timeout or make the script end sooner",
}

ALLOWED_BEFORE_LOGIN = ("login", "getstatus", "getlog")
MAX_TEXT = 64 * 1024 * 1024       # largest result/err text kept in memory
INFLATE_STEP = 1024 * 1024        # most decompressed bytes produced per step
RECV_SIZE = 64 * 1024


class OrxError(Exception):
    """Base of the client's errors; the text says what to do."""


class OrxConfigError(OrxError):
    """The connection settings are unusable (nothing was sent)."""


class OrxUnreachable(OrxError):
    """The agent could not be reached or talked to: refused, timed out, TLS
    failed, certificate pin mismatch, connection lost."""


class OrxLoginRefused(OrxError):
    """The agent refused the client certificate."""


class OrxProtocolError(OrxError):
    """The agent's answer could not be used."""


# ---------------------------------------------------------------------------
# Settings


def normalize_thumbprint(text):
    """The 59-character upper-case colon form of a SHA-1 thumbprint given with
    or without colons, in any case; OrxConfigError if it is not one."""
    digits = re.sub(r"[\s:]", "", str(text or "")).upper()
    if not re.fullmatch(r"[0-9A-F]{40}", digits):
        raise OrxConfigError(
            "orx_agent_thumbprint %r is not a SHA-1 thumbprint (40 hexadecimal digits, "
            "colons optional); get it with 'orxctl thumbprint /usr/share/orx/orx.crt' on the "
            "agent host" % (text,))
    return ":".join(digits[i:i + 2] for i in range(0, 40, 2))


def normalize_thumbprints(value):
    """The pins of orx_agent_thumbprint: a list, or one text that may hold
    several separated by commas or blanks; any one of them matches."""
    items = value if isinstance(value, (list, tuple)) else [value]
    pins = []
    for item in items:
        for text in re.split(r"[\s,]+", str(item or "").strip()):
            if text:
                pin = normalize_thumbprint(text)
                if pin not in pins:
                    pins.append(pin)
    return pins


def thumbprint_of_der(der):
    return ":".join("%02X" % b for b in bytearray(hashlib.sha1(der).digest()))


def known_agent_key(host, port):
    """The name of an agent in a known-agents file, as orxctl writes it."""
    return host if int(port) == DEFAULT_PORT else "[%s]:%d" % (host, int(port))


def known_agent_pins(path, host, port):
    """Every thumbprint that the known-agents file at path (lines of 'HOST
    THUMBPRINT...', as orxctl and the role zentak.orx.agent write them) gives
    the agent at host and port; [] when the file has none for it."""
    key = known_agent_key(host, port)
    pins = []
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    except OSError as e:
        raise OrxConfigError("cannot read the known-agents file %s: %s" % (path, e))
    # Every line is checked, as orxctl does: a damaged file is fixed, not half used.
    for n, line in enumerate(lines, 1):
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        try:
            line_pins = [normalize_thumbprint(w) for w in words[1:]]
        except OrxConfigError:
            line_pins = []
        if not line_pins:
            raise OrxConfigError("%s line %d: expected 'HOST THUMBPRINT [THUMBPRINT...]'; fix or "
                                 "remove the line" % (path, n))
        if words[0] == key:
            pins.extend(line_pins)
    return pins


class Settings:
    """Where and how to reach one agent."""

    def __init__(self, host, port=DEFAULT_PORT, transport="tls", client_cert=None,
                 client_key=None, agent_thumbprint=None, ca=None, timeout=DEFAULT_TIMEOUT,
                 known_agents=None):
        self.host = host
        self.port = port
        self.transport = transport
        self.client_cert = client_cert or None
        self.client_key = client_key or None
        # Every pin allowed for the agent (several while its identity is
        # rotated); empty when it is not pinned.
        self.agent_thumbprints = agent_thumbprint or []
        self.known_agents = known_agents or None
        self.ca = ca or None
        self.timeout = timeout
        self.check()

    def check(self):
        if not self.host:
            raise OrxConfigError("no agent address: set ansible_host or orx_host")
        if self.transport not in ("tls", "http"):
            raise OrxConfigError("orx_transport must be 'tls' or 'http', not %r" % (self.transport,))
        try:
            self.port = int(self.port)
        except (TypeError, ValueError):
            raise OrxConfigError("orx_port must be a number, not %r" % (self.port,))
        if not 0 < self.port < 65536:
            raise OrxConfigError("orx_port %d is not a TCP port" % self.port)
        try:
            self.timeout = float(self.timeout)
        except (TypeError, ValueError):
            raise OrxConfigError("orx_timeout must be a number of seconds, not %r" % (self.timeout,))
        if self.timeout <= 0:
            raise OrxConfigError("orx_timeout must be positive")
        if self.transport == "http":
            return
        self.agent_thumbprints = normalize_thumbprints(self.agent_thumbprints)
        if not self.agent_thumbprints and self.known_agents:
            self.agent_thumbprints = known_agent_pins(self.known_agents, self.host, self.port)
        if not self.agent_thumbprints and not self.ca and self.known_agents:
            raise OrxConfigError(
                "refusing to talk TLS to the agent at %s without verifying it: the known-agents "
                "file %s has no line for %s; run the role zentak.orx.agent on the host with "
                "orx_known_agents set, or pin it with orx_agent_thumbprint"
                % (self.host, self.known_agents, known_agent_key(self.host, self.port)))
        if not self.agent_thumbprints and not self.ca:
            raise OrxConfigError(
                "refusing to talk TLS to the agent at %s without verifying it: pin its "
                "certificate with orx_agent_thumbprint (run 'orxctl thumbprint "
                "/usr/share/orx/orx.crt' on the agent host) or verify it with orx_ca"
                % self.host)
        if bool(self.client_cert) != bool(self.client_key):
            raise OrxConfigError("orx_client_cert and orx_client_key go together: give both files "
                                 "of the client identity")

    @property
    def where(self):
        return "%s:%d" % (self.host, self.port)


def make_tls_context(settings):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.check_hostname = False
    if settings.ca:
        try:
            ctx.load_verify_locations(settings.ca)
        except (OSError, ssl.SSLError) as e:
            raise OrxConfigError("cannot load the CA file %s: %s (it must hold PEM certificates)"
                                 % (settings.ca, _reason(e)))
        ctx.verify_mode = ssl.CERT_REQUIRED
        # A self-signed agent certificate may itself be the trust anchor.
        ctx.verify_flags |= getattr(ssl, "VERIFY_X509_PARTIAL_CHAIN", 0)
    else:
        ctx.verify_mode = ssl.CERT_NONE   # the pin below checks the agent
    if settings.client_cert:
        try:
            ctx.load_cert_chain(settings.client_cert, settings.client_key)
        except (OSError, ssl.SSLError) as e:
            # The reason only: the key's content never goes into a message.
            raise OrxConfigError("cannot load the client identity %s / %s: %s (PEM certificate "
                                 "and its unencrypted key)"
                                 % (settings.client_cert, settings.client_key, _reason(e)))
    return ctx


def _reason(e):
    if isinstance(e, ssl.SSLError) and e.reason:
        return e.reason
    return getattr(e, "strerror", None) or str(e) or e.__class__.__name__


# ---------------------------------------------------------------------------
# Request documents


def xml_escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace("'", "&apos;").replace('"', "&quot;"))


_ENTITY = re.compile(r"&([^;&]{0,12});")
_NAMED = {"lt": "<", "gt": ">", "amp": "&", "apos": "'", "quot": '"'}


def xml_unescape(text):
    def one(m):
        name = m.group(1)
        if name in _NAMED:
            return _NAMED[name]
        num = None
        if re.fullmatch(r"#[0-9]+", name):
            num = int(name[1:])
        elif re.fullmatch(r"#x[0-9a-fA-F]+", name):
            num = int(name[2:], 16)
        if num is None or num > 0x10FFFF:
            raise OrxProtocolError("unknown character entity &%s; in the agent's answer" % name)
        return chr(num)
    if "&" not in text:
        return text
    out = _ENTITY.sub(one, text)
    if "&" in _ENTITY.sub("", text):
        raise OrxProtocolError("a bare '&' in the agent's answer")
    return out


def check_argument(arg, transport):
    """Why arg cannot travel in a request, or None."""
    if transport == "tls" and "#" in arg:
        return ("argument %r contains '#', which ends a request on a TLS connection, so the agent "
                "cannot receive it; keep '#' out of it or use orx_transport: http" % arg)
    for ch in arg:
        if ch == "\r":
            return ("argument %r contains a carriage return, which the agent's XML parser would "
                    "turn into a line feed" % arg)
        if ord(ch) < 0x20 and ch not in "\t\n":
            return "argument %r contains the control character 0x%02X" % (arg, ord(ch))
    return None


def build_request(function, args=()):
    inner = "".join("<arg>%s</arg>" % xml_escape(a) for a in args)
    if not inner:
        return '<call function="%s"/>' % xml_escape(function)
    return '<call function="%s">%s</call>' % (xml_escape(function), inner)


# ---------------------------------------------------------------------------
# Answers


class Response:
    def __init__(self, exit_code, result="", err=""):
        self.exit_code = exit_code
        self.result = result
        self.err = err

    def __repr__(self):
        return "Response(%d, %r, %r)" % (self.exit_code, self.result[:80], self.err[:80])


class TextSink:
    """Collects an element's escaped text, bounded."""

    def __init__(self, what):
        self._parts = []
        self._size = 0
        self._what = what

    def write(self, data):
        self._size += len(data)
        if self._size > MAX_TEXT:
            raise OrxProtocolError("the agent's %s text exceeds %d bytes" % (self._what, MAX_TEXT))
        self._parts.append(data)

    def close(self):
        pass

    def text(self):
        return xml_unescape(b"".join(self._parts).decode("utf-8", "replace"))


class LogSink:
    """Decodes Base64 text of gzip data (one or more members) into a binary
    file object as it arrives, counting the bytes and their SHA-1."""

    _B64 = re.compile(rb"[^A-Za-z0-9+/=]")

    def __init__(self, out):
        self._out = out
        self._b64 = b""
        self._z = None
        self._members = 0
        self.size = 0
        self.sha1 = hashlib.sha1()
        self.received = 0

    def write(self, data):
        data = data.translate(None, b" \t\r\n")
        if not data:
            return
        bad = self._B64.search(data)
        if bad:
            raise OrxProtocolError("invalid Base64 character %r in the log from the agent"
                                   % bad.group(0))
        self.received += len(data)
        data = self._b64 + data
        cut = len(data) - len(data) % 4
        self._b64 = data[cut:]
        if cut:
            try:
                raw = base64.b64decode(data[:cut], validate=True)
            except binascii.Error as e:
                raise OrxProtocolError("malformed Base64 data in the log from the agent: %s" % e)
            self._inflate(raw)

    def _inflate(self, data):
        while data:
            if self._z is None:
                self._z = zlib.decompressobj(16 + zlib.MAX_WBITS)   # gzip wrapper only
                self._members += 1
            try:
                out = self._z.decompress(data, INFLATE_STEP)
            except zlib.error as e:
                raise OrxProtocolError("corrupt gzip data in the log from the agent: %s" % e)
            if out:
                self._out.write(out)
                self.sha1.update(out)
                self.size += len(out)
            if self._z.eof:
                data = self._z.unused_data
                self._z = None
            else:
                data = self._z.unconsumed_tail

    def close(self):
        if self._b64:
            raise OrxProtocolError("truncated Base64 data in the log from the agent")
        if self._z is not None:
            # More output may still be buffered in zlib's window.
            while True:
                out = self._z.decompress(self._z.unconsumed_tail, INFLATE_STEP)
                if not out:
                    break
                self._out.write(out)
                self.sha1.update(out)
                self.size += len(out)
            if not self._z.eof:
                raise OrxProtocolError("truncated gzip data in the log from the agent")
        if self._members == 0:
            raise OrxProtocolError("the agent sent no log data")

    @property
    def checksum(self):
        return self.sha1.hexdigest()


class ResponseParser:
    """Parses the answer document as it arrives:
    <output><exitCode>N</exitCode>[<result>T</result>][<err>T</err>]</output>.
    The texts hold no raw '<' (the agent escapes it), so an element's text
    ends at the next '<' and can be handed on in pieces."""

    _HEAD = re.compile(rb"<output><exitCode>(-?[0-9]{1,11})</exitCode>")
    _NEXT = {
        "after_code": (b"<result>", b"<err>", b"</output>"),
        "close_result": (b"</result>",),
        "after_result": (b"<err>", b"</output>"),
        "close_err": (b"</err>",),
        "after_err": (b"</output>",),
    }

    def __init__(self, result_sink=None):
        self._pending = b""
        self._state = "head"
        self._sink = None
        self.exit_code = None
        self.result_sink = result_sink if result_sink is not None else TextSink("result")
        self.err_sink = TextSink("error")
        self.seen_result = False

    def feed(self, data):
        self._pending += data
        while self._step():
            pass

    def _step(self):
        buf = self._pending
        if self._state == "text":
            i = buf.find(b"<")
            if i < 0:
                if buf:
                    self._sink.write(buf)
                    self._pending = b""
                return False
            if i:
                self._sink.write(buf[:i])
            self._pending = buf[i:]
            self._state = "close_result" if self._sink is self.result_sink else "close_err"
            return True
        if self._state == "head":
            buf = buf.lstrip()
            self._pending = buf
            m = self._HEAD.match(buf)
            if m:
                self.exit_code = int(m.group(1))
                self._pending = buf[m.end():]
                self._state = "after_code"
                return True
            if self._could_be_head(buf):
                return False
            raise OrxProtocolError("the answer does not start with <output><exitCode>N"
                                   "</exitCode>: %r" % buf[:60])
        if self._state == "end":
            if buf.strip():
                raise OrxProtocolError("unexpected content after </output>: %r" % buf[:60])
            self._pending = b""
            return False
        for tag in self._NEXT[self._state]:
            if buf.startswith(tag):
                self._pending = buf[len(tag):]
                if tag == b"<result>":
                    self._state, self._sink, self.seen_result = "text", self.result_sink, True
                elif tag == b"<err>":
                    self._state, self._sink = "text", self.err_sink
                elif tag == b"</result>":
                    self._state = "after_result"
                elif tag == b"</err>":
                    self._state = "after_err"
                else:
                    self._state = "end"
                return True
            if tag.startswith(buf):
                return False   # may still become this tag
        raise OrxProtocolError("unexpected content in the answer where %s should be: %r"
                               % (" or ".join(t.decode() for t in self._NEXT[self._state]),
                                  buf[:60]))

    @staticmethod
    def _could_be_head(buf):
        """Whether more bytes could still make buf a valid start."""
        opening = b"<output><exitCode>"
        if len(buf) <= len(opening):
            return opening.startswith(buf)
        if not buf.startswith(opening):
            return False
        m = re.match(rb"-?[0-9]{0,11}", buf[len(opening):])
        rest = buf[len(opening) + m.end():]
        return b"</exitCode>".startswith(rest)

    def close(self):
        if self._state == "head" and not self._pending.strip():
            raise OrxProtocolError(
                "the agent sent an empty answer: it could not parse the request or the function "
                "failed (wrong arguments, a workspace it did not create); see /var/log/orx.log on "
                "the agent host")
        if self._state != "end":
            raise OrxProtocolError("the agent's answer ends early (in %s)" % self._state)
        result = self.result_sink.text() if isinstance(self.result_sink, TextSink) else ""
        return Response(self.exit_code, result, self.err_sink.text())


def parse_response(data, result_sink=None):
    p = ResponseParser(result_sink)
    p.feed(data)
    return p.close()


class TlsAnswerFramer:
    """Finds where an answer ends on a TLS connection: after "</output>###"
    for a response document (the agent does not escape '#' in its texts), or
    at the first "###" for anything else (a request it could not parse)."""

    _OPEN = b"<output>"
    _CLOSE = b"</output>###"

    def __init__(self):
        self._held = b""
        self._document = None
        self.done = False

    def feed(self, chunk):
        """The answer bytes that chunk completes (terminator excluded)."""
        data = self._held + chunk
        self._held = b""
        if self._document is None:
            if len(data) < len(self._OPEN) and self._OPEN.startswith(data):
                self._held = data
                return b""
            self._document = data.startswith(self._OPEN)
        if not self._document:
            i = data.find(b"###")
            if i >= 0:
                self.done = True
                return data[:i]
            keep = 2 if len(data) >= 2 else len(data)
            self._held = data[len(data) - keep:]
            return data[:len(data) - keep]
        i = data.find(self._CLOSE)
        if i >= 0:
            self.done = True
            return data[:i + len(self._CLOSE) - 3]
        keep = min(len(data), len(self._CLOSE) - 1)
        self._held = data[len(data) - keep:]
        return data[:len(data) - keep]


# ---------------------------------------------------------------------------
# Connections


class Client:
    """One agent. TLS: one connection, logged in on first need. HTTP: one
    keep-alive connection. Use as a context manager or call close()."""

    def __init__(self, settings):
        self.settings = settings
        self._ctx = make_tls_context(settings) if settings.transport == "tls" else None
        self._sock = None
        self._http = None
        self._logged_in = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self._sock is not None:
            try:
                self._sock.close()
            except OSError:
                pass
        if self._http is not None:
            self._http.close()
        self._sock = None
        self._http = None
        self._logged_in = False

    # TLS ------------------------------------------------------------------

    def _connect_tls(self):
        s = self.settings
        try:
            raw = socket.create_connection((s.host, s.port), timeout=s.timeout)
        except socket.timeout:
            raise OrxUnreachable("connecting to the agent at %s timed out after %g s" % (s.where, s.timeout))
        except OSError as e:
            raise OrxUnreachable("cannot connect to the agent at %s: %s; is zentak-orx running there "
                                 "in %s mode?" % (s.where, _reason(e), s.transport.upper()))
        try:
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock = self._ctx.wrap_socket(raw)
        except (ssl.SSLError, OSError) as e:
            raw.close()
            hint = ""
            text = _reason(e)
            if "WRONG_VERSION_NUMBER" in text or "wrong version number" in text:
                hint = "; the peer does not speak TLS: is the agent in HTTP mode (orx_transport: http)?"
            elif isinstance(e, ssl.SSLCertVerificationError):
                hint = "; check that orx_ca holds the agent's certificate or its CA"
            raise OrxUnreachable("TLS handshake with the agent at %s failed: %s%s" % (s.where, text, hint))
        if s.agent_thumbprints:
            der = sock.getpeercert(binary_form=True)
            actual = thumbprint_of_der(der) if der else None
            if actual not in s.agent_thumbprints:
                sock.close()
                raise OrxUnreachable(
                    "the agent at %s has the certificate thumbprint %s, not the pinned %s: this may "
                    "be another host; if the agent's identity was renewed, pin the new one"
                    % (s.where, actual, " or ".join(s.agent_thumbprints)))
        self._sock = sock

    def _exchange_tls(self, request, parser, timeout):
        if self._sock is None:
            self._connect_tls()
        sock = self._sock
        where = self.settings.where
        try:
            sock.settimeout(self.settings.timeout)
            sock.sendall(request.encode("utf-8") + b"#")
            sock.settimeout(timeout)
            framer = TlsAnswerFramer()
            while not framer.done:
                chunk = sock.recv(RECV_SIZE)
                if not chunk:
                    raise OrxUnreachable("the agent at %s closed the connection before its answer "
                                         "was complete; see /var/log/orx.log on that host" % where)
                parser.feed(framer.feed(chunk))
        except socket.timeout:
            self.close()
            raise OrxUnreachable("no answer from the agent at %s within %g s (raise orx_timeout if "
                                 "it is just slow)" % (where, timeout))
        except (ssl.SSLError, OSError) as e:
            self.close()
            raise OrxUnreachable("lost the connection to the agent at %s: %s" % (where, _reason(e)))
        except OrxError:
            self.close()
            raise

    # HTTP -----------------------------------------------------------------

    def _exchange_http(self, request, parser, timeout):
        s = self.settings
        body = request.encode("utf-8")
        for attempt in (1, 2):
            fresh = self._http is None
            if fresh:
                self._http = http.client.HTTPConnection(s.host, s.port, timeout=s.timeout)
            try:
                self._http.request("POST", "/", body=body, headers={"Content-Type": "text/xml"})
                if self._http.sock is not None:
                    self._http.sock.settimeout(timeout)
                reply = self._http.getresponse()
                break
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError) as e:
                self.close()
                if fresh or attempt == 2:   # a kept-alive connection may have been closed meanwhile
                    raise OrxUnreachable("the agent at %s closed the connection: %s" % (s.where, _reason(e)))
            except socket.timeout:
                self.close()
                raise OrxUnreachable("no answer from the agent at %s within %g s" % (s.where, timeout))
            except OSError as e:
                self.close()
                raise OrxUnreachable("cannot connect to the agent at %s: %s; is zentak-orx running "
                                     "there in HTTP mode (-h)?" % (s.where, _reason(e)))
        try:
            if reply.status != 200:
                text = reply.read(200).decode("utf-8", "replace")
                self.close()
                raise OrxProtocolError("the agent at %s answered HTTP %d %s%s"
                                       % (s.where, reply.status, reply.reason,
                                          (": " + text) if text else ""))
            while True:
                chunk = reply.read(RECV_SIZE)
                if not chunk:
                    break
                parser.feed(chunk)
        except (http.client.IncompleteRead, OSError) as e:
            self.close()
            raise OrxUnreachable("lost the connection to the agent at %s: %s" % (s.where, _reason(e)))
        except OrxError:
            self.close()
            raise

    # calls ----------------------------------------------------------------

    def call(self, function, args=(), result_sink=None, timeout=None):
        """Runs one function; returns its Response. With a result_sink, the
        result text goes there instead of Response.result."""
        args = [str(a) for a in args]
        for a in [function] + args:
            why = check_argument(a, self.settings.transport)
            if why:
                raise OrxConfigError(why)
        tls = self.settings.transport == "tls"
        if tls and function not in ALLOWED_BEFORE_LOGIN:
            self.login()
        parser = ResponseParser(result_sink)
        request = build_request(function, args)
        wait = self.settings.timeout if timeout is None else timeout
        if tls:
            self._exchange_tls(request, parser, wait)
        else:
            self._exchange_http(request, parser, wait)
        response = parser.close()
        if tls and response.exit_code == EXIT_NOT_AUTHORIZED and function != "login":
            self.close()   # the agent closes a connection after refusing a call
        return response

    def login(self):
        if self.settings.transport != "tls" or (self._sock is not None and self._logged_in):
            return
        r = self.call("login")
        if r.exit_code == EXIT_NOT_AUTHORIZED:
            raise OrxLoginRefused(
                "login refused by the agent at %s (exit code 1005): it does not accept this client "
                "certificate; allow the certificate of orx_client_cert on that host "
                "(/etc/zentak/orx_client.crt or a file of /etc/zentak/orx_client.d, as the role "
                "zentak.orx.agent installs them), or set the right orx_client_cert and "
                "orx_client_key" % self.settings.where)
        if r.exit_code != 0:
            raise OrxProtocolError("unexpected exit code %d for login" % r.exit_code)
        self._logged_in = True

    def ping(self, data=""):
        return self.call("ping", [data] if data != "" else [])

    def status(self):
        return self.call("getstatus")

    def fetch_log(self, log, out, timeout=None):
        """Writes the decoded log into the binary file object out; returns
        (Response, LogSink)."""
        if log not in LOG_TYPES:
            raise OrxConfigError("log must be one of %s, not %r" % (", ".join(LOG_TYPES), log))
        sink = LogSink(out)
        r = self.call("getlog", [str(LOG_TYPES[log])], result_sink=sink, timeout=timeout)
        if r.exit_code == 0:
            sink.close()
        return r, sink

    def prepare_workspace(self):
        r = self.call("preparetoruncustomscript")
        return r

    def set_reboot(self, path, reboot):
        return self.call("setcustomscriptoption", [path, "reboot", "true" if reboot else "false"])

    def set_script_timeout(self, path, seconds):
        return self.call("setcustomscriptoption", [path, "timeout", str(seconds)])

    def run_script(self, path, script, args=(), timeout=None):
        return self.call("runcustomscript", [path, script] + list(args), timeout=timeout)

    # waiting for a restart -------------------------------------------------

    def connection_closed_by_peer(self, wait):
        """True when the held TLS connection has been closed by the agent
        (waits up to wait seconds)."""
        if self._sock is None:
            return True
        try:
            self._sock.settimeout(wait)
            data = self._sock.recv(1)
        except socket.timeout:
            return False
        except (ssl.SSLError, OSError):
            self.close()
            return True
        if not data:
            self.close()
            return True
        return False

    def answers(self, token):
        """True when the agent answers a ping with token (a fresh connection)."""
        self.close()
        try:
            r = self.ping(token)
        except (OrxUnreachable, OrxProtocolError):
            return False
        finally:
            self.close()
        return r.exit_code == 0 and r.result == token


def wait_for_restart(client, reboot_timeout, post_reboot_delay, probe_interval=1.0,
                     clock=time.monotonic, sleep=time.sleep):
    """After a run that asked for a reboot: waits until the agent has gone
    (its connection closed, or new connections fail) and then answers again.
    Returns the seconds it took; OrxUnreachable past reboot_timeout."""
    start = clock()
    deadline = start + reboot_timeout
    token = "orx-back-%d" % int(start * 1000)
    down = False
    while not down:
        if clock() >= deadline:
            raise OrxUnreachable("the agent at %s did not go down within %g s after the reboot was "
                                 "asked for" % (client.settings.where, reboot_timeout))
        if client.settings.transport == "tls" and client._sock is not None:
            down = client.connection_closed_by_peer(probe_interval)
        else:
            down = not client.answers(token)
            if not down:
                sleep(probe_interval)
    if post_reboot_delay:
        sleep(post_reboot_delay)
    while True:
        if client.answers(token):
            return clock() - start
        if clock() >= deadline:
            raise OrxUnreachable("the agent at %s did not answer again within %g s after the "
                                 "reboot" % (client.settings.where, reboot_timeout))
        sleep(probe_interval)
