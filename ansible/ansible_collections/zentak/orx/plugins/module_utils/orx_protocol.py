# -*- coding: utf-8 -*-
# The protocol of the zentak-orx agent in plain Python (standard library only):
# request documents and their XML escaping, the streaming parser of answers,
# the framing of answers on a TLS connection and the agent's exit codes. The
# client (orx_client) sends and receives the bytes. Nothing here imports
# Ansible, so it can be tested and used on its own.
#
# TLS mode: each request is an XML document followed by '#'; each answer ends
# with "###". HTTP mode: one POST per request. A log arrives as the Base64 text
# of gzip data (possibly several gzip members); it is decoded and decompressed
# to a file piece by piece, so memory stays bounded whatever the log's size.

from __future__ import absolute_import, division, print_function

import base64
import binascii
import hashlib
import re
import zlib

__metaclass__ = type

LOG_TYPES = {"agent": 0, "installer": 1}
LOG_FILE_NAMES = {"agent": "orx.log", "installer": "pallick.log"}

EXIT_COMMAND_FAILED = 1002
EXIT_NO_WORKSPACE = 1003
EXIT_NO_LOG = 1004
EXIT_NOT_AUTHORIZED = 1005
EXIT_TIMED_OUT = 1006
# Answers of getcustomscriptresult for a run that has no exit code (yet).
EXIT_RUNNING = 1007
EXIT_UNDETERMINED = 1008
EXIT_UNKNOWN_RUN = 1009
EXIT_NOT_RECORDED = 1010
RUN_STATES = {EXIT_RUNNING: "running", EXIT_UNDETERMINED: "undetermined", EXIT_UNKNOWN_RUN: "unknown"}
MAX_SCRIPT_TIMEOUT = 86400
EXIT_CODE_MEANINGS = {
    -1: "the script's mode could not be changed (is the script file in the workspace?)",
    EXIT_COMMAND_FAILED: "a command could not be started",
    EXIT_NO_WORKSPACE: "no workspace could be created",
    EXIT_NO_LOG: "no log could be produced",
    EXIT_NOT_AUTHORIZED: "not authorized: log in with the client certificate the agent accepts",
    EXIT_TIMED_OUT: "the script was stopped at its time limit with the processes it started; raise "
                    "timeout or make the script end sooner",
    EXIT_RUNNING: "the run is still going on",
    EXIT_UNDETERMINED: "the run ended without an exit code, e.g. the host rebooted under it; it may not "
                       "have done its work",
    EXIT_UNKNOWN_RUN: "the agent has no record of a run in this workspace",
    EXIT_NOT_RECORDED: "the agent could not record the run (its state directory is not writable or "
                       "full), so it did not start it",
}


def run_state(exit_code):
    """The state of a run from getcustomscriptresult's exit code: finished
    (the code is the script's), running, undetermined or unknown."""
    return RUN_STATES.get(exit_code, "finished")

# The line an agent puts where it dropped the middle of a long output.
_CUT = re.compile(r"^\[output cut: (\d+) bytes in all; the first (\d+) and the last (\d+) kept, the (\d+) "
                  r"between dropped here; commands/maxOutput sets the bound\]$", re.M)


def output_cuts(response):
    """A warning for each stream of the answer that the agent cut at its
    output bound: the end of an output is where a failing script says why, so
    the reader must know the middle is missing."""
    warnings = []
    for name, text in (("standard output", response.result), ("standard error", response.err)):
        m = _CUT.search(text or "")
        if m:
            warnings.append("the agent kept only the first %s and the last %s of the %s bytes of the "
                            "script's %s; %s bytes between them were dropped (the agent's "
                            "commands/maxOutput sets the bound)" % (m.group(2), m.group(3), m.group(1),
                                                                    name, m.group(4)))
    return warnings


def allowed_before_login(function, args=()):
    """Whether an agent answers the call before a login on a TLS connection:
    the status and the installer's log, not the agent's own log (it holds
    other sessions' scripts), unless the agent's configuration allows it,
    which a client cannot know."""
    if function == "getlog":
        return list(args) == [str(LOG_TYPES["installer"])]
    return function in ("login", "getstatus")
MAX_TEXT = 64 * 1024 * 1024       # largest result/err text kept in memory
INFLATE_STEP = 1024 * 1024        # most decompressed bytes produced per step


class OrxError(Exception):
    """Base of the client's errors; the text says what to do."""


class OrxProtocolError(OrxError):
    """The agent's answer could not be used."""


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
