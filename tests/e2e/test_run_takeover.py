"""Taking over earlier agents' runs at start: what the starting agent makes
for its own first requests is not taken for an earlier agent's leftovers."""

import os
import socket
import threading
import time
import unittest

import sandbox
from sandbox import PORT, WAIT, SandboxTestCase, http_call, parse_response

RUNS_DIR = "/var/lib/zentak-orx/runs"
# Enough finished records that the take-over at start lasts a while.
OLD_RUNS = 900


def write_record(name, fields):
    with open(os.path.join(RUNS_DIR, name), "w") as f:
        f.write("".join("%s=%s\n" % kv for kv in fields.items()))


class RunTakeover(SandboxTestCase):

    def setUp(self):
        super().setUp()
        if sandbox.unprivate_overlays(("/var/lib",)):
            self.skipTest("/var/lib is not the sandbox's overlay")
        os.makedirs(RUNS_DIR, exist_ok=True)
        now = int(time.time())
        for i in range(OLD_RUNS):
            name = "orxScript-old%03d" % i
            d = os.path.join(RUNS_DIR, name)
            os.makedirs(d, exist_ok=True)
            write_record(name + "/run", {"workspace": "/tmp/" + name, "script": "job.sh",
                                         "commandLine": "/tmp/%s/job.sh" % name,
                                         "started": now - 60})
            write_record(name + "/exit", {"exitCode": 0, "ended": now - 59})
            write_record(name + "/done", {"state": "finished", "at": now - 59})

    def test_workspaces_prepared_during_the_takeover_stay(self):
        # A server reconnects as soon as the port answers: its first
        # workspaces are made while the agent still takes over old runs.
        prepared, errors = [], []
        started = threading.Event()

        def client():
            deadline = time.monotonic() + WAIT
            while not started.is_set() and time.monotonic() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                except OSError:
                    time.sleep(0.002)
                    continue
                try:
                    code, ws, err = parse_response(http_call("preparetoruncustomscript").text)
                except (OSError, AssertionError) as e:
                    errors.append(repr(e))
                    continue
                if code == 0:
                    prepared.append(ws)
                else:
                    errors.append(err)

        t = threading.Thread(target=client)
        t.start()
        try:
            self.start("-h", "-d")  # returns once the take-over is done
        finally:
            started.set()
            t.join(WAIT + 5)
        self.assertTrue(prepared, "no workspace was prepared during the start: %r" % errors[:3])
        gone = [ws for ws in prepared if not os.path.isdir(ws)]
        self.assertEqual(gone, [], "of %d workspaces prepared during the start" % len(prepared))
        # and each is still the agent's to run a script in
        ws = prepared[-1]
        with open(os.path.join(ws, "job.sh"), "w") as f:
            f.write("#!/bin/sh\necho fine\n")
        self.assertEqual(parse_response(http_call("runcustomscript", ws, "job.sh").text),
                         (0, "fine\n", ""))


if __name__ == "__main__":
    unittest.main()
