"""How much a flood of failed TLS handshakes grows the agent's log.

Run as root from the checkout, after a build:

    tests/e2e/run-sandboxed build/apps/orx/zentak-orx bench/audit_flood.py [COUNT]

Starts the agent in TLS mode inside the sandbox, makes COUNT (default
10,000) connections that send an HTTP request instead of a TLS handshake,
and prints the log's growth, the records of the failures and the rate
reached. Nothing is asserted: figures only.
"""

import socket
import sys
import time

import sandbox


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    sandbox.check_sandbox()
    case = sandbox.SandboxTestCase()
    case.setUpClass()
    case.setUp()
    try:
        d = case.start("-d")
        before = len(sandbox.read_log_bytes())
        started = time.monotonic()
        for _ in range(count):
            with socket.create_connection(("127.0.0.1", sandbox.PORT), timeout=sandbox.WAIT) as s:
                s.sendall(b"GET / HTTP/1.0\r\n\r\n")
                try:
                    s.recv(100)
                except OSError:
                    pass
        elapsed = time.monotonic() - started
        time.sleep(1)
        grown = len(sandbox.read_log_bytes()) - before
        records = [r for r in sandbox.log_records() if r.message.startswith("event=handshake.failed ")]
        print("failed handshakes: %d in %.1f s (%.0f a minute)" % (count, elapsed, count / elapsed * 60))
        print("handshake.failed records: %d" % len(records))
        print("log growth: %d bytes (%.1f bytes per failed handshake)" % (grown, grown / count))
        print("agent still serving: %s" % d.running())
    finally:
        case.stop_all()


if __name__ == "__main__":
    main()
