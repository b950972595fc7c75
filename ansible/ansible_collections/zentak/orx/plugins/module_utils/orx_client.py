# -*- coding: utf-8 -*-
# Client of the zentak-orx agent in plain Python (standard library only), used
# by the collection's action plugins on the controller: connection settings,
# TLS with a pinned or CA-verified agent certificate, and the connections that
# carry the requests and answers of orx_protocol. Nothing here imports
# Ansible, so the client can be tested and used on its own.

from __future__ import absolute_import, division, print_function

import hashlib
import http.client
import re
import socket
import ssl
import time

from ansible_collections.zentak.orx.plugins.module_utils.orx_protocol import (
    EXIT_NOT_AUTHORIZED, EXIT_RUNNING, LOG_TYPES, LogSink, OrxError,
    OrxProtocolError, ResponseParser, TlsAnswerFramer, allowed_before_login, build_request,
    check_argument, run_state)

__metaclass__ = type

DEFAULT_PORT = 902
DEFAULT_TIMEOUT = 30.0
RECV_SIZE = 64 * 1024
# After a connection lost mid-run: how long connects are tried again (an
# agent is back within seconds of a restart), and the first and the longest
# pause between two questions about the run.
RECONNECT_WINDOW = 120.0
POLL_INTERVAL = 1.0
POLL_INTERVAL_MAX = 5.0


class OrxConfigError(OrxError):
    """The connection settings are unusable (nothing was sent)."""


class OrxUnreachable(OrxError):
    """The agent could not be reached or talked to: refused, timed out, TLS
    failed, certificate pin mismatch, connection lost."""


class OrxLoginRefused(OrxError):
    """The agent refused the client certificate."""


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


_PEM_CERT = re.compile(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", re.S)


def pem_thumbprint(text):
    """The thumbprint of the first certificate of a PEM text (the one a
    client presents, and the one the agent takes of a file); None when it
    holds no readable one."""
    m = _PEM_CERT.search(text)
    if m is None:
        return None
    try:
        return thumbprint_of_der(ssl.PEM_cert_to_DER_cert(m.group(0)))
    except ValueError:
        return None


def cert_file_thumbprint(path):
    """As pem_thumbprint, of a file; None when it cannot be read."""
    try:
        with open(path) as f:
            return pem_thumbprint(f.read())
    except (OSError, UnicodeDecodeError):
        return None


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


def _keep_alive(sock):
    """The kernel probes an idle connection, so that a long wait for a run's
    answer ends when the agent's host vanished without closing it."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
        for name, value in (("TCP_KEEPIDLE", 30), ("TCP_KEEPINTVL", 10), ("TCP_KEEPCNT", 3)):
            if hasattr(socket, name):
                sock.setsockopt(socket.IPPROTO_TCP, getattr(socket, name), value)
    except OSError:
        pass


def _reason(e):
    if isinstance(e, ssl.SSLError) and e.reason:
        return e.reason
    return getattr(e, "strerror", None) or str(e) or e.__class__.__name__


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
        # The function whose request went (at least partly) out in the last
        # call, even when that call then failed: whether a run may have started.
        self.last_sent = None
        self._sending = None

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
            _keep_alive(raw)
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
            self.last_sent = self._sending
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

    def _exchange_http(self, request, parser, timeout, once=False):
        s = self.settings
        body = request.encode("utf-8")
        if once:
            self.close()   # a fresh connection: nothing to send again on
        for attempt in (1, 2):
            fresh = self._http is None
            if fresh:
                self._http = http.client.HTTPConnection(s.host, s.port, timeout=s.timeout)
            try:
                if self._http.sock is None:
                    self._http.connect()
                    _keep_alive(self._http.sock)
                self.last_sent = self._sending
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
            if reply.length:   # http.client ends a body cut short without an error
                raise http.client.IncompleteRead(b"", reply.length)
        except (http.client.IncompleteRead, OSError) as e:
            self.close()
            raise OrxUnreachable("lost the connection to the agent at %s: %s" % (s.where, _reason(e)))
        except OrxError:
            self.close()
            raise

    # calls ----------------------------------------------------------------

    def call(self, function, args=(), result_sink=None, timeout=None, once=False):
        """Runs one function; returns its Response. With a result_sink, the
        result text goes there instead of Response.result. With once, the
        request is never sent a second time (over HTTP a kept-alive
        connection found closed is otherwise tried again)."""
        self.last_sent = None
        args = [str(a) for a in args]
        for a in [function] + args:
            why = check_argument(a, self.settings.transport)
            if why:
                raise OrxConfigError(why)
        tls = self.settings.transport == "tls"
        if tls and not allowed_before_login(function, args):
            self.login()
        parser = ResponseParser(result_sink)
        request = build_request(function, args)
        wait = self.settings.timeout if timeout is None else timeout
        self.last_sent = None
        self._sending = function
        if tls:
            self._exchange_tls(request, parser, wait)
        else:
            self._exchange_http(request, parser, wait, once)
        response = parser.close()
        if tls and response.exit_code == EXIT_NOT_AUTHORIZED and function != "login":
            self.close()   # the agent closes a connection after refusing a call
        return response

    def login(self):
        if self.settings.transport != "tls" or (self._sock is not None and self._logged_in):
            return
        r = self.call("login")
        if r.exit_code == EXIT_NOT_AUTHORIZED:
            raise OrxLoginRefused(self._login_refused_text())
        if r.exit_code != 0:
            raise OrxProtocolError("unexpected exit code %d for login" % r.exit_code)
        self._logged_in = True

    def _login_refused_text(self):
        # After a management rotation the usual cause is a client still on the
        # retired pair: the way out is the current pair, never allowing the
        # retired certificate again.
        cert = self.settings.client_cert
        if not cert:
            return ("login refused by the agent at %s (exit code 1005): no client certificate was "
                    "given; set orx_client_cert and orx_client_key to the management pair the "
                    "agents allow" % self.settings.where)
        tp = cert_file_thumbprint(cert)
        return ("login refused by the agent at %s (exit code 1005): it does not allow the client "
                "certificate %s%s. If the management identity was rotated, this is the retired "
                "one: set orx_client_cert and orx_client_key to the current pair (the inventory's "
                "group_vars, which the role's deploy reads too). To allow this one, list it in "
                "orx_agent_management_certs and deploy with the role zentak.orx.agent; "
                "'zentak-orx-keys --list' on the host shows the thumbprints it allows"
                % (self.settings.where, cert, " (thumbprint %s)" % tp if tp else ""))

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
        return self.call("runcustomscript", [path, script] + list(args), timeout=timeout, once=True)

    def script_result(self, path):
        """The run of the workspace path as the agent recorded it: the
        script's own exit code when it finished, else 1007 (running), 1008
        (undetermined) or 1009 (unknown)."""
        return self.call("getcustomscriptresult", [path])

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


# ---------------------------------------------------------------------------
# Runs that outlive their connection


class RunOutcome:
    """The answer of a run: response as runcustomscript gives it (or, after a
    lost connection, as getcustomscriptresult gave it at the end); lost is the
    text of the connection loss that was survived, or None."""

    def __init__(self, response, lost=None):
        self.response = response
        self.lost = lost
        self.state = run_state(response.exit_code) if lost else "finished"

    @property
    def reconnected(self):
        return self.lost is not None


def poll_run(client, path, deadline, reconnect_window=RECONNECT_WINDOW, interval=POLL_INTERVAL,
             clock=time.monotonic, sleep=time.sleep, unreachable_since=None):
    """Asks the agent for the run of workspace path until it no longer runs or
    the deadline (a clock() value) passes; returns the last Response (1007 if
    it still ran then). A lost or refused connection is tried again for
    reconnect_window seconds (from unreachable_since when the caller lost it),
    then OrxUnreachable."""
    while True:
        try:
            r = client.script_result(path)
        except OrxUnreachable as e:
            now = clock()
            if unreachable_since is None:
                unreachable_since = now
            if now >= deadline or now - unreachable_since >= reconnect_window:
                raise OrxUnreachable("the agent at %s did not answer again within %g s: %s"
                                     % (client.settings.where, now - unreachable_since, e))
            sleep(max(0.0, min(POLL_INTERVAL, deadline - now)))
            continue
        unreachable_since = None
        now = clock()
        if r.exit_code != EXIT_RUNNING or now >= deadline:
            return r
        sleep(max(0.0, min(interval, deadline - now)))
        interval = min(interval * 1.5, POLL_INTERVAL_MAX)


def run_to_end(client, path, script, args=(), answer_wait=3600.0, reconnect_window=RECONNECT_WINDOW,
               interval=POLL_INTERVAL, clock=time.monotonic, sleep=time.sleep):
    """Runs script in workspace path and returns its RunOutcome. When the
    connection drops after the run request went out (the agent restarted,
    its answer could not be read), the run goes on on the host: this
    reconnects, logs in and asks for the run's result until it ends, within
    answer_wait seconds from the start. The run request is never sent
    again, so the script never runs twice."""
    deadline = clock() + answer_wait
    try:
        return RunOutcome(client.run_script(path, script, args, timeout=answer_wait))
    except OrxUnreachable as e:
        if client.last_sent != "runcustomscript" or clock() >= deadline:
            raise   # nothing started, or the whole wait is used up already
        lost = e
    client.close()
    try:
        response = poll_run(client, path, deadline, reconnect_window, interval, clock, sleep,
                            unreachable_since=clock())
    except OrxUnreachable as e:
        raise OrxUnreachable(
            "lost the connection while the script ran (%s) and %s; the run may go on there: read "
            "its result later with zentak.orx.result path=%s" % (lost, e, path))
    except OrxProtocolError as e:
        raise OrxProtocolError(
            "lost the connection while the script ran (%s), and the agent could not tell the run's "
            "result (an agent without getcustomscriptresult?): %s" % (lost, e))
    return RunOutcome(response, lost=str(lost))
