"""Unit tests of the collection's agent client against in-process fake agents:
framing, escaping, log decoding, error mapping, waiting for a restart, runs
that outlive their connection."""

import base64
import gzip
import hashlib
import io
import os
import random
import socket
import sys
import threading
import time
import tracemalloc
import xml.etree.ElementTree as ET
import zlib

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "ansible"))

from ansible_collections.zentak.orx.plugins.module_utils import orx_client as oc  # noqa: E402
from ansible_collections.zentak.orx.plugins.module_utils import orx_protocol as op  # noqa: E402
from fake_agent import FakeHttpAgent, FakeRuns, FakeTlsAgent, document, make_identities  # noqa: E402


@pytest.fixture(scope="session")
def ids(tmp_path_factory):
    return make_identities(tmp_path_factory.mktemp("ids"))


@pytest.fixture
def agents():
    started = []
    yield started
    for a in started:
        a.close()


def tls_settings(ids, port, **kw):
    opts = dict(host="127.0.0.1", port=port, client_cert=ids["client"].crt,
                client_key=ids["client"].key, agent_thumbprint=ids["agent"].thumbprint, timeout=5)
    opts.update(kw)
    return oc.Settings(**opts)


def start_tls(agents, ids, handler, **kw):
    a = FakeTlsAgent(ids, handler, **kw)
    agents.append(a)
    return a


def echo_result(text):
    """Handler answering every call with a fixed document."""
    return lambda request: text


# ---------------------------------------------------------------------------
# Framing

TRICKY = [
    ("plain", 0, "hello", ""),
    ("hashes in the texts", 0, "a###b#c", "x###"),
    ("terminator look-alike", 3, "</output>##", "</output"),
    ("escapes", 0, "<&>'\"", "tab\there"),
    ("empty", 0, "", ""),
    ("negative code", -1, "", "chmod"),
    ("utf-8", 0, "gr\u00fc\u00dfe \u2713", ""),
]


@pytest.mark.parametrize("piece", [1, 3, 11, 65536])
@pytest.mark.parametrize("name,code,result,err", TRICKY, ids=[t[0] for t in TRICKY])
def test_tls_answers_are_framed_and_parsed_whatever_the_pieces(agents, ids, piece, name, code,
                                                              result, err):
    a = start_tls(agents, ids, echo_result(document(code, result, err)), piece=piece)
    with oc.Client(tls_settings(ids, a.port)) as c:
        r1 = c.status()
        r2 = c.status()   # the same connection carries the next request
    assert (r1.exit_code, r1.result, r1.err) == (code, result, err)
    assert (r2.exit_code, r2.result, r2.err) == (code, result, err)
    assert a.requests == ['<call function="getstatus"/>'] * 2
    assert len(a.peer_thumbprints) == 1


@pytest.mark.parametrize("chunked", [False, True])
@pytest.mark.parametrize("name,code,result,err", TRICKY, ids=[t[0] for t in TRICKY])
def test_http_answers_are_parsed(agents, chunked, name, code, result, err):
    a = FakeHttpAgent(lambda body: (200, document(code, result, err)), chunked=chunked)
    agents.append(a)
    with oc.Client(oc.Settings("127.0.0.1", a.port, "http", timeout=5)) as c:
        r = c.ping("x")
        r2 = c.ping("y")
    assert (r.exit_code, r.result, r.err) == (code, result, err)
    assert r2.exit_code == code
    # no login over HTTP
    assert a.requests == ['<call function="ping"><arg>x</arg></call>',
                          '<call function="ping"><arg>y</arg></call>']


def test_login_precedes_calls_that_need_it_and_happens_once(agents, ids):
    a = start_tls(agents, ids, echo_result(document(0, "ok")))
    with oc.Client(tls_settings(ids, a.port)) as c:
        c.status()
        c.ping("a")
        c.prepare_workspace()
    assert a.requests == ['<call function="getstatus"/>', '<call function="login"/>',
                          '<call function="ping"><arg>a</arg></call>',
                          '<call function="preparetoruncustomscript"/>']


@pytest.mark.parametrize("answer,expected", [
    (b"<output><exitCode>0</exitCode><result>&lt;a&gt; &amp; &apos;b&apos; &quot;c&quot;</result></output>",
     "<a> & 'b' \"c\""),
    (b"<output><exitCode>0</exitCode><result>line1&#10;line2&#x9;&#233;</result></output>",
     "line1\nline2\t\u00e9"),
    (b"  <output><exitCode>0</exitCode><result>x</result></output>\n", "x"),
])
def test_response_texts_are_unescaped(answer, expected):
    assert op.parse_response(answer).result == expected


@pytest.mark.parametrize("answer,why", [
    (b"", "empty answer"),
    (b"<output><exitCode>x</exitCode></output>", "does not start"),
    (b"<output><exitCode>0</exitCode><result>a</result>", "ends early"),
    (b"<output><exitCode>0</exitCode><bogus/></output>", "unexpected content"),
    (b"<output><exitCode>0</exitCode></output>trailing", "after </output>"),
    (b"<output><exitCode>0</exitCode><result>&bogus;</result></output>", "entity"),
    (b"<output><exitCode>0</exitCode><result>a & b</result></output>", "bare '&'"),
    (b"<html>oops</html>", "does not start"),
])
def test_malformed_answers_are_protocol_errors(answer, why):
    with pytest.raises(oc.OrxProtocolError, match=why):
        op.parse_response(answer)


# ---------------------------------------------------------------------------
# Escaping of requests

@pytest.mark.parametrize("transport", ["tls", "http"])
@pytest.mark.parametrize("arg", ["a&b", "<x>", "'q' \"qq\"", "t\tn\nl", "\u00e9\u2713", "&amp;"])
def test_arguments_arrive_as_written(agents, ids, transport, arg):
    if transport == "tls":
        a = start_tls(agents, ids, echo_result(document(0, "ok")))
        settings = tls_settings(ids, a.port)
    else:
        a = FakeHttpAgent(lambda body: (200, document(0, "ok")))
        agents.append(a)
        settings = oc.Settings("127.0.0.1", a.port, "http", timeout=5)
    with oc.Client(settings) as c:
        c.run_script("/tmp/orxScript-abc", "s.sh", [arg])
    call = ET.fromstring(a.requests[-1])
    assert call.get("function") == "runcustomscript"
    assert [e.text or "" for e in call] == ["/tmp/orxScript-abc", "s.sh", arg]


@pytest.mark.parametrize("transport,arg,refused", [
    ("tls", "a#b", "'#'"),
    ("tls", "cr\r", "carriage return"),
    ("http", "cr\r", "carriage return"),
    ("tls", "bell\x07", "control character"),
])
def test_arguments_the_agent_cannot_receive_are_refused_before_sending(agents, ids, transport, arg,
                                                                       refused):
    a = start_tls(agents, ids, echo_result(document(0, "ok")))
    settings = tls_settings(ids, a.port) if transport == "tls" else \
        oc.Settings("127.0.0.1", a.port, "http", timeout=5)
    with oc.Client(settings) as c:
        with pytest.raises(oc.OrxConfigError, match=refused):
            c.ping(arg)
    assert a.requests == []


def test_hash_travels_over_http(agents):
    a = FakeHttpAgent(lambda body: (200, document(0, "x#y")))
    agents.append(a)
    with oc.Client(oc.Settings("127.0.0.1", a.port, "http", timeout=5)) as c:
        assert c.ping("x#y").result == "x#y"
    assert "x#y" in a.requests[0]


# ---------------------------------------------------------------------------
# Log decoding


def gzip_members(data, parts):
    """data compressed as parts gzip members, as the agent does for large logs."""
    step = max(1, len(data) // parts)
    return b"".join(gzip.compress(data[i:i + step]) for i in range(0, len(data), step)) \
        if data else gzip.compress(b"")


def sample_log(size, seed=1):
    rnd = random.Random(seed)
    words = [b"installer:", b"step", b"ok", b"\xc3\xa9", b"\n", b"error=0", b"\t"]
    out = bytearray()
    while len(out) < size:
        out += rnd.choice(words) + (b"%d " % rnd.randrange(1000))
    return bytes(out[:size])


@pytest.mark.parametrize("size,members,line_breaks,piece", [
    (0, 1, False, 65536),
    (1, 1, False, 1),
    (100_000, 1, False, 7),
    (300_000, 5, False, 4096),
    (300_000, 3, True, 65536),
])
def test_logs_are_decoded_to_the_file(agents, ids, size, members, line_breaks, piece):
    log = sample_log(size)
    text = base64.b64encode(gzip_members(log, members))
    if line_breaks:
        text = b"\n".join(text[i:i + 76] for i in range(0, len(text), 76))
    a = start_tls(agents, ids, echo_result(b"<output><exitCode>0</exitCode><result>" + text
                                           + b"</result></output>"), piece=piece)
    out = io.BytesIO()
    with oc.Client(tls_settings(ids, a.port)) as c:
        r, sink = c.fetch_log("installer", out)
    assert r.exit_code == 0 and r.result == ""
    assert out.getvalue() == log
    assert (sink.size, sink.checksum) == (len(log), hashlib.sha1(log).hexdigest())
    assert a.requests == ['<call function="getlog"><arg>1</arg></call>']


def test_log_failure_keeps_the_agents_texts(agents, ids):
    a = start_tls(agents, ids, echo_result(document(1004, "", "Invalid log type specified.")))
    with oc.Client(tls_settings(ids, a.port)) as c:
        r, sink = c.fetch_log("agent", io.BytesIO())
    assert (r.exit_code, r.err, sink.size) == (1004, "Invalid log type specified.", 0)
    # the agent's own log is asked for only after a login
    assert a.requests == ['<call function="login"/>', '<call function="getlog"><arg>0</arg></call>']


GOOD = base64.b64encode(gzip.compress(b"hello log\n" * 100))


@pytest.mark.parametrize("text,why", [
    (GOOD[:-1], "truncated Base64"),
    (base64.b64encode(gzip.compress(b"x" * 1000)[:-12]), "truncated gzip"),
    (base64.b64encode(gzip.compress(b"x") + b"junk"), "corrupt gzip"),
    (base64.b64encode(b"not gzip at all"), "corrupt gzip"),
    (GOOD[:8] + b"*" + GOOD[9:], "invalid Base64"),
    (b"", "no log data"),
])
def test_broken_logs_are_protocol_errors(text, why):
    sink = op.LogSink(io.BytesIO())
    with pytest.raises(oc.OrxProtocolError, match=why):
        op.parse_response(b"<output><exitCode>0</exitCode><result>" + text + b"</result></output>",
                          sink)
        sink.close()


class CountingFile:
    def __init__(self):
        self.size = 0

    def write(self, data):
        self.size += len(data)


def test_log_decoding_memory_stays_bounded_on_a_highly_compressible_log():
    # 96 MiB of one repeated line shrinks to ~100 KiB: one piece of input must
    # not turn into the whole log in memory.
    line = b"installer: waiting for the repository lock\n"
    raw = line * (96 * 1024 * 1024 // len(line))
    text = base64.b64encode(gzip.compress(raw, 6))
    del raw
    out = CountingFile()
    sink = op.LogSink(out)
    parser = op.ResponseParser(sink)
    tracemalloc.start()
    try:
        parser.feed(b"<output><exitCode>0</exitCode><result>")
        for i in range(0, len(text), 65536):
            parser.feed(text[i:i + 65536])
        parser.feed(b"</result></output>")
        parser.close()
        sink.close()
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert out.size == 96 * 1024 * 1024 // len(line) * len(line)
    assert peak < 8 * 1024 * 1024, "decoding peaked at %d bytes" % peak


# ---------------------------------------------------------------------------
# Error mapping


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class SilentListener:
    """Accepts and never answers (a hung agent or a black hole)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()


@pytest.mark.parametrize("case,error,why", [
    ("refused", oc.OrxUnreachable, "cannot connect"),
    ("silent", oc.OrxUnreachable, "timed out|handshake"),
    ("not tls", oc.OrxUnreachable, "TLS handshake"),
    ("wrong pin", oc.OrxUnreachable, "not the pinned"),
    ("closed before answer", oc.OrxUnreachable, "closed the connection"),
    ("cut mid-answer", oc.OrxUnreachable, "closed the connection"),
    ("login refused", oc.OrxLoginRefused, "login refused"),
    ("bare terminator", oc.OrxProtocolError, "empty answer"),
])
def test_failures_map_to_errors(agents, ids, case, error, why):
    settings = {}
    if case == "refused":
        port = closed_port()
    elif case == "silent":
        s = SilentListener()
        agents.append(s)
        port = s.port
        settings["timeout"] = 0.5
    elif case == "not tls":
        a = start_tls(agents, ids, None, raw_answer=b"HTTP/1.1 400 Bad Request\r\n\r\n")
        port = a.port
    elif case == "wrong pin":
        a = start_tls(agents, ids, echo_result(document(0)))
        port = a.port
        settings["agent_thumbprint"] = ids["other"].thumbprint
    elif case == "closed before answer":
        a = start_tls(agents, ids, lambda r: None)
        port = a.port
    elif case == "cut mid-answer":
        a = start_tls(agents, ids, lambda r: (document(0, "x" * 100)[:50], "cut"))
        port = a.port
    elif case == "login refused":
        a = start_tls(agents, ids, echo_result(document(0)))
        port = a.port
        settings.update(client_cert=ids["other"].crt, client_key=ids["other"].key)
    else:
        a = start_tls(agents, ids, echo_result(b""))
        port = a.port
    call = (lambda c: c.status()) if case != "login refused" else (lambda c: c.ping("x"))
    with oc.Client(tls_settings(ids, port, **settings)) as c:
        with pytest.raises(error, match=why):
            call(c)


def test_a_refused_login_names_the_certificate_and_points_at_the_current_pair(agents, ids):
    # After a management rotation the refused certificate is the retired one:
    # the hint must lead to the current pair, not to allowing it again.
    a = start_tls(agents, ids, echo_result(document(0)))
    settings = tls_settings(ids, a.port, client_cert=ids["other"].crt, client_key=ids["other"].key)
    with oc.Client(settings) as c:
        with pytest.raises(oc.OrxLoginRefused) as e:
            c.ping("x")
    msg = str(e.value)
    assert "client certificate %s (thumbprint %s)" % (ids["other"].crt, ids["other"].thumbprint) in msg
    assert ("If the management identity was rotated, this is the retired one: set orx_client_cert "
            "and orx_client_key to the current pair") in msg
    assert "/etc/zentak/orx_client.crt" not in msg


def test_refusal_after_login_is_an_exit_code_and_drops_the_connection(agents, ids):
    answers = iter([document(1005)] + [document(0, "again")] * 3)
    a = start_tls(agents, ids, lambda r: next(answers))
    with oc.Client(tls_settings(ids, a.port)) as c:
        assert c.ping("a").exit_code == 1005
        assert c.ping("b").result == "again"
    assert len(a.peer_thumbprints) == 2   # a second connection after the refusal


@pytest.mark.parametrize("status", [400, 500])
def test_http_error_status_is_a_protocol_error(agents, status):
    a = FakeHttpAgent(lambda body: (status, b"Exception while handling request"))
    agents.append(a)
    with oc.Client(oc.Settings("127.0.0.1", a.port, "http", timeout=5)) as c:
        with pytest.raises(oc.OrxProtocolError, match="HTTP %d" % status):
            c.status()


@pytest.mark.parametrize("kw,why", [
    (dict(transport="tls"), "without verifying"),
    (dict(transport="tls", agent_thumbprint="12:34"), "not a SHA-1 thumbprint"),
    (dict(transport="tls", ca="/x", client_cert="/c"), "go together"),
    (dict(transport="ftp"), "must be 'tls' or 'http'"),
    (dict(transport="http", port="x"), "must be a number"),
    (dict(transport="http", port=70000), "not a TCP port"),
    (dict(transport="http", timeout=0), "positive"),
    (dict(transport="http", host=""), "no agent address"),
])
def test_unusable_settings_are_refused(kw, why):
    opts = dict(host="10.0.0.1")
    opts.update(kw)
    with pytest.raises(oc.OrxConfigError, match=why):
        oc.Settings(**opts)


@pytest.mark.parametrize("given", [
    "ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01",
    "ABCDEF0123456789ABCDEF0123456789ABCDEF01",
    " abcdef0123456789abcdef0123456789abcdef01\n",
])
def test_thumbprints_are_normalised(given):
    assert oc.normalize_thumbprint(given) == \
        "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01"


def test_pin_given_in_lower_case_matches(agents, ids):
    a = start_tls(agents, ids, echo_result(document(0, "fine")))
    pin = ids["agent"].thumbprint.replace(":", "").lower()
    with oc.Client(tls_settings(ids, a.port, agent_thumbprint=pin)) as c:
        assert c.status().result == "fine"


@pytest.mark.parametrize("pins,matches", [
    (lambda i: [i["other"].thumbprint, i["agent"].thumbprint], True),
    (lambda i: [i["agent"].thumbprint.lower(), i["other"].thumbprint], True),
    (lambda i: "%s, %s" % (i["other"].thumbprint, i["agent"].thumbprint), True),
    (lambda i: [i["other"].thumbprint, i["client"].thumbprint], False),
])
def test_any_of_several_pins_matches(agents, ids, pins, matches):
    # While the agent's identity is rotated it is pinned to the old and the
    # staged thumbprint.
    a = start_tls(agents, ids, echo_result(document(0, "fine")))
    with oc.Client(tls_settings(ids, a.port, agent_thumbprint=pins(ids))) as c:
        if matches:
            assert c.status().result == "fine"
        else:
            with pytest.raises(oc.OrxUnreachable,
                               match="not the pinned %s or %s" % (ids["other"].thumbprint,
                                                                 ids["client"].thumbprint)):
                c.status()


KNOWN_AGENTS = """# written by the role zentak.orx.agent and orxctl
127.0.0.1 {other}
10.0.0.9 {client}
[127.0.0.1]:{port} {other} {agent}
"""


def test_pins_come_from_the_known_agents_file(agents, ids, tmp_path):
    # The line of the agent's address and port gives the pins; a line of
    # the same address on port 902 does not.
    a = start_tls(agents, ids, echo_result(document(0, "fine")))
    known = tmp_path / "known_agents"
    known.write_text(KNOWN_AGENTS.format(port=a.port, other=ids["other"].thumbprint,
                                         client=ids["client"].thumbprint.replace(":", "").lower(),
                                         agent=ids["agent"].thumbprint))
    settings = tls_settings(ids, a.port, agent_thumbprint=None, known_agents=str(known))
    assert settings.agent_thumbprints == [ids["other"].thumbprint, ids["agent"].thumbprint]
    with oc.Client(settings) as c:
        assert c.status().result == "fine"
    # an explicit pin wins over the file
    with oc.Client(tls_settings(ids, a.port, agent_thumbprint=ids["other"].thumbprint,
                                known_agents=str(known))) as c:
        with pytest.raises(oc.OrxUnreachable, match="not the pinned"):
            c.status()


@pytest.mark.parametrize("text,why", [
    # a damaged line fails, whichever agent it names
    ("127.0.0.1 AB\n", "line 1: expected 'HOST THUMBPRINT"),
    ("# ok\n[127.0.0.1]:9020\n", "line 2: expected 'HOST THUMBPRINT"),
    ("# nothing for this agent\n10.0.0.1 " + "AB" * 20 + "\n", "has no line for \\[127.0.0.1\\]:9020"),
    (None, "has no line for"),
])
def test_unusable_known_agents_files_are_refused(ids, tmp_path, text, why):
    known = tmp_path / "known_agents"
    if text is not None:
        known.write_text(text)
    with pytest.raises(oc.OrxConfigError, match=why):
        tls_settings(ids, 9020, agent_thumbprint=None, known_agents=str(known))


def test_ca_verification_accepts_the_agent_and_refuses_another(agents, ids):
    a = start_tls(agents, ids, echo_result(document(0, "fine")))
    with oc.Client(tls_settings(ids, a.port, agent_thumbprint=None, ca=ids["agent"].crt)) as c:
        assert c.status().result == "fine"
    with oc.Client(tls_settings(ids, a.port, agent_thumbprint=None, ca=ids["other"].crt)) as c:
        with pytest.raises(oc.OrxUnreachable, match="handshake"):
            c.status()


def test_client_key_never_appears_in_messages(ids, tmp_path):
    key_text = open(ids["client"].key).read()
    bad_cert = tmp_path / "broken.crt"
    bad_cert.write_text(key_text)   # a key where the certificate should be
    with pytest.raises(oc.OrxConfigError) as e:
        oc.Client(tls_settings(ids, 1, client_cert=str(bad_cert)))
    body = "".join(l for l in key_text.splitlines() if "-----" not in l)
    assert body[:20] not in str(e.value)
    assert str(bad_cert) in str(e.value)


# ---------------------------------------------------------------------------
# Waiting for a restart


class RestartingAgent:
    """A fake agent that goes away after its answer to the run and comes back
    on the same port after a delay."""

    def __init__(self, ids, down_for):
        self.ids = ids
        self.first = FakeTlsAgent(ids, self._handler)
        self.port = self.first.port
        self.down_for = down_for
        self.second = None

    def _handler(self, request):
        if "runcustomscript" in request:
            threading.Thread(target=self._restart, daemon=True).start()
        return document(0, request.split("<arg>")[1].split("</arg>")[0] if "<arg>" in request
                        else "")

    def _restart(self):
        time.sleep(0.2)
        self.first.close()
        time.sleep(self.down_for)
        while self.second is None:
            try:
                self.second = FakeTlsAgent(self.ids, self._handler, port=self.port)
            except OSError:
                time.sleep(0.05)

    def close(self):
        self.first.close()
        if self.second:
            self.second.close()


def test_wait_for_restart_sees_the_agent_go_and_come_back(agents, ids):
    ra = RestartingAgent(ids, down_for=1.0)
    agents.append(ra)
    with oc.Client(tls_settings(ids, ra.port)) as c:
        assert c.run_script("/tmp/orxScript-x", "s.sh").exit_code == 0
        elapsed = oc.wait_for_restart(c, reboot_timeout=20, post_reboot_delay=0,
                                      probe_interval=0.2)
    assert 1.0 <= elapsed < 20
    assert ra.second is not None and ra.second.requests[-1].startswith('<call function="ping">')


def test_wait_for_restart_gives_up_when_the_agent_never_goes_down(agents, ids):
    a = start_tls(agents, ids, echo_result(document(0, "done")))
    with oc.Client(tls_settings(ids, a.port)) as c:
        c.run_script("/tmp/orxScript-x", "s.sh")
        with pytest.raises(oc.OrxUnreachable, match="did not go down"):
            oc.wait_for_restart(c, reboot_timeout=1.0, post_reboot_delay=0, probe_interval=0.2)


# ---------------------------------------------------------------------------
# Runs that outlive their connection

WS = "/tmp/orxScript-Ab12Cd"


def start_runs_agent(agents, ids, transport, runs, handler=None):
    """A fake agent serving runs over transport; its settings."""
    if transport == "tls":
        a = start_tls(agents, ids, handler or runs.answer)
        settings = tls_settings(ids, a.port)
    else:
        a = FakeHttpAgent(handler or runs.http_answer)
        agents.append(a)
        settings = oc.Settings("127.0.0.1", a.port, "http", timeout=5)
    runs.agent = a
    return a, settings


def calls(agent, function):
    return [r for r in agent.requests if '"%s"' % function in r]


@pytest.mark.parametrize("transport", ["tls", "http"])
@pytest.mark.parametrize("lose", ["drop", "cut", "restart"])
def test_a_run_whose_connection_is_lost_ends_with_its_real_result(agents, ids, transport, lose):
    # The run outlasts the agent's time away by far, so a client slowed by a
    # loaded machine still finds it going on when it first asks.
    runs = FakeRuns(duration=5.0, exit_code=3, stdout="step 1\nstep 2\n", stderr="disk full\n",
                    lose=lose, down_for=1.0)
    a, settings = start_runs_agent(agents, ids, transport, runs)
    with oc.Client(settings) as c:
        # a request before the run leaves a kept-alive connection behind, which
        # must not make the run request go out twice over HTTP
        assert c.set_script_timeout(WS, 60).exit_code == 0
        outcome = oc.run_to_end(c, WS, "s.sh", ["a1"], answer_wait=30, interval=0.2)
    r = outcome.response
    assert (r.exit_code, r.result, r.err) == (3, "step 1\nstep 2\n", "disk full\n")
    assert outcome.reconnected and outcome.state == "finished"
    assert lose != "restart" or "closed" in outcome.lost or "lost" in outcome.lost, outcome.lost
    assert calls(a, "runcustomscript") == [
        '<call function="runcustomscript"><arg>%s</arg><arg>s.sh</arg><arg>a1</arg></call>' % WS]
    asked = calls(a, "getcustomscriptresult")
    assert asked and set(asked) == {
        '<call function="getcustomscriptresult"><arg>%s</arg></call>' % WS}
    if lose != "cut":   # the run still went on when the first question came
        assert len(asked) >= 2
    if transport == "tls":   # the new connection logged in before asking
        after = a.requests[a.requests.index(calls(a, "runcustomscript")[0]) + 1:]
        assert after[0] == '<call function="login"/>', after


def test_an_answered_run_is_not_asked_about_again(agents, ids):
    runs = FakeRuns(duration=0.2, exit_code=0, stdout="done\n")
    a, settings = start_runs_agent(agents, ids, "tls", runs)
    with oc.Client(settings) as c:
        outcome = oc.run_to_end(c, WS, "s.sh", answer_wait=30)
    assert (outcome.response.exit_code, outcome.response.result) == (0, "done\n")
    assert not outcome.reconnected and outcome.state == "finished"
    assert not calls(a, "getcustomscriptresult")


@pytest.mark.parametrize("ends,duration,answer_wait,code,state", [
    ("undetermined", 0.5, 30, 1008, "undetermined"),
    ("unknown", 0.5, 30, 1009, "unknown"),
    ("finished", 60, 2, 1007, "running"),      # still running when the task's time is up
])
def test_a_lost_run_that_did_not_finish_reports_its_state(agents, ids, ends, duration, answer_wait,
                                                          code, state):
    runs = FakeRuns(duration=duration, lose="drop", ends=ends, stdout="partial\n")
    a, settings = start_runs_agent(agents, ids, "tls", runs)
    started = time.monotonic()
    with oc.Client(settings) as c:
        outcome = oc.run_to_end(c, WS, "s.sh", answer_wait=answer_wait, interval=0.2)
    assert (outcome.response.exit_code, outcome.state) == (code, state)
    assert outcome.reconnected
    assert time.monotonic() - started < answer_wait + 5
    assert len(calls(a, "runcustomscript")) == 1


def test_an_agent_that_stays_away_makes_the_run_unreachable_with_its_workspace(agents, ids):
    runs = FakeRuns(duration=60, lose="restart", down_for=20)
    a, settings = start_runs_agent(agents, ids, "tls", runs)
    started = time.monotonic()
    with oc.Client(settings) as c:
        with pytest.raises(oc.OrxUnreachable) as e:
            oc.run_to_end(c, WS, "s.sh", answer_wait=60, reconnect_window=1.5, interval=0.2)
    assert time.monotonic() - started < 10
    assert "while the script ran" in str(e.value)
    assert "zentak.orx.result path=%s" % WS in str(e.value)
    assert len(calls(a, "runcustomscript")) == 1


@pytest.mark.parametrize("transport", ["tls", "http"])
def test_nothing_is_asked_about_a_run_request_that_never_went_out(agents, ids, transport):
    # The agent is not there at all: the error is the plain one, at once.
    port = closed_port()
    settings = (tls_settings(ids, port) if transport == "tls"
                else oc.Settings("127.0.0.1", port, "http", timeout=5))
    started = time.monotonic()
    with oc.Client(settings) as c:
        with pytest.raises(oc.OrxUnreachable, match="cannot connect") as e:
            oc.run_to_end(c, WS, "s.sh", answer_wait=60, interval=0.2)
        assert c.last_sent is None
    assert "while the script ran" not in str(e.value)
    assert time.monotonic() - started < 5


def test_an_agent_that_cannot_tell_a_runs_result_is_a_protocol_error(agents, ids):
    runs = FakeRuns(duration=5, lose="drop")
    a, settings = start_runs_agent(
        agents, ids, "tls", runs,
        handler=lambda r: b"" if "getcustomscriptresult" in r else runs.answer(r))
    with oc.Client(settings) as c:
        with pytest.raises(oc.OrxProtocolError, match="getcustomscriptresult"):
            oc.run_to_end(c, WS, "s.sh", answer_wait=30, interval=0.2)
    assert len(calls(a, "runcustomscript")) == 1


def test_polling_survives_a_restart_and_waits_for_the_end(agents, ids):
    runs = FakeRuns()
    runs.record(WS, "running", exit_code=0, stdout="done\n", duration=3.0)
    a, settings = start_runs_agent(agents, ids, "tls", runs)
    with oc.Client(settings) as c:
        assert c.script_result(WS).exit_code == op.EXIT_RUNNING
        a.restart(1.0)
        r = oc.poll_run(c, WS, time.monotonic() + 30, interval=0.2)
    assert (r.exit_code, r.result) == (0, "done\n")
    assert a.requests.count('<call function="login"/>') >= 2


@pytest.mark.parametrize("result,err,warned", [
    ("whole output\n", "", []),
    # a script's own line that merely looks alike is no cut
    ("[output cut: a lot]\n", "", []),
    ("s" * 10 + "\n[output cut: 100 bytes in all; the first 10 and the last 20 kept, the 70 between "
     "dropped here; commands/maxOutput sets the bound]\n" + "s" * 20, "",
     ["the first 10 and the last 20 of the 100 bytes of the script's standard output; 70 bytes"]),
    ("out\n", "[output cut: 9 bytes in all; the first 0 and the last 4 kept, the 5 between dropped "
     "here; commands/maxOutput sets the bound]\nfail\n",
     ["the first 0 and the last 4 of the 9 bytes of the script's standard error; 5 bytes"]),
])
def test_an_output_cut_by_the_agent_is_warned_of(result, err, warned):
    warnings = op.output_cuts(op.Response(0, result, err))
    assert len(warnings) == len(warned)
    for w, part in zip(warnings, warned):
        assert part in w and "commands/maxOutput" in w, w
