"""The metrics file for node_exporter's textfile collector: written at each
installation poll into the sandbox's own /var/lib (an overlay, never the
host's), read back with the Prometheus parser after a known sequence of
logins, calls and a custom-script run; nothing is written where the
directory is missing or metrics/path is empty."""

import os
import re
import shutil
import time

from prometheus_client.parser import text_string_to_metric_families

from sandbox import (DATA_DIR, SandboxTestCase, TlsClient, log_messages, main, parse_response,
                     response, wait_for_log, wait_until, write_script)

METRICS_DIR = "/var/lib/prometheus/node-exporter"
METRICS_FILE = os.path.join(METRICS_DIR, "zentak-orx.prom")
# The first poll's completion check waits for this file, so the test decides
# when the first round ends and the file is written, without a minute's wait.
RELEASE = "/var/log/poll.release"
ROUNDS = 400  # 50 ms each: the check gives up on its own after 20 s
HELD_CHECK = """i=0
while [ ! -e %s ] && [ $i -lt %d ]; do i=$((i + 1)); sleep 0.05; done
exit 1
""" % (RELEASE, ROUNDS)
MAX_SERIES = 42


def write_conf(body):
    with open(os.path.join(DATA_DIR, "conf.xml"), "w") as f:
        f.write("<config>%s</config>\n" % body)


def samples():
    """{(name, sorted label items): value} of the file, as the collector's
    parser reads it."""
    with open(METRICS_FILE) as f:
        text = f.read()
    found = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            found[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return found


class Metrics(SandboxTestCase):

    def setUp(self):
        super().setUp()
        # /var/lib is the sandbox's overlay: this removes only its copy.
        shutil.rmtree("/var/lib/prometheus", ignore_errors=True)

    def hold_first_poll(self):
        # rewritten in place: the fake script's mode stays
        write_script(DATA_DIR, "check-completed.sh", HELD_CHECK)

    def test_known_sequence_is_counted(self):
        os.makedirs(METRICS_DIR)
        self.hold_first_poll()
        d = self.start()
        # a refused login, then a login and calls on another connection
        with TlsClient(self.other) as stranger:
            self.assertEqual(parse_response(stranger.login())[0], 1005)
        with TlsClient(self.client) as c:
            self.assertEqual(c.login(), response(0))
            self.assertEqual(parse_response(c.request("getstatus"))[0], 0)
            self.assertEqual(parse_response(c.request("ping", "1"))[0], 0)
            code, ws, err = parse_response(c.request("preparetoruncustomscript"))
            self.assertEqual((code, err), (0, ""))
            write_script(ws, "s.sh", "echo done\nexit 3\n")
            self.assertEqual(parse_response(c.request("runcustomscript", ws, "s.sh"))[0], 3)
            self.assertFalse(os.path.exists(METRICS_FILE), "written before the poll ended")
            # the connection is still open when the poll writes
            with open(RELEASE, "w"):
                pass
            wait_until(lambda: os.path.exists(METRICS_FILE), what=METRICS_FILE)
        found = samples()
        expected = {
            ("zentak_orx_logins_total", (("result", "accepted"),)): 1,
            ("zentak_orx_logins_total", (("result", "refused"),)): 1,
            ("zentak_orx_function_calls_total", (("function", "getstatus"), ("result", "ok"))): 1,
            ("zentak_orx_function_calls_total", (("function", "ping"), ("result", "ok"))): 1,
            ("zentak_orx_function_calls_total", (("function", "login"), ("result", "ok"))): 1,
            ("zentak_orx_function_calls_total", (("function", "login"), ("result", "error"))): 1,
            ("zentak_orx_function_calls_total", (("function", "runcustomscript"), ("result", "error"))): 1,
            ("zentak_orx_function_calls_total", (("function", "runcustomscript"), ("result", "ok"))): 0,
            ("zentak_orx_runs_running", ()): 0,
            ("zentak_orx_runs_finished_total", (("result", "error"),)): 1,
            ("zentak_orx_runs_finished_total", (("result", "ok"),)): 0,
            ("zentak_orx_reboots_total", (("cause", "custom_script"),)): 0,
            ("zentak_orx_open_connections", ()): 1,
            ("zentak_orx_last_poll_success", ()): 1,
            ("zentak_orx_build_info", (("version", os.environ["ORX_VERSION"]),)): 1,
        }
        for key, value in expected.items():
            self.assertIn(key, found)
            self.assertEqual(found[key], value, key)
        self.assertLessEqual(len(found), MAX_SERIES)
        self.assertGreater(found[("zentak_orx_resident_memory_bytes", ())], 1 << 20)
        with open(os.path.join(DATA_DIR, "orx.crt"), "rb") as f:
            agent_crt = f.read()
        self.assertTrue(agent_crt)
        expiries = {dict(labels).get("role"): value for (name, labels), value in found.items()
                    if name == "zentak_orx_certificate_expiry_timestamp_seconds"}
        # identities are made for 365 days
        for role in ("agent", "client"):
            self.assertIn(role, expiries)
            self.assertGreater(expiries[role], os.stat(os.path.join(DATA_DIR, "orx.crt")).st_mtime + 300 * 86400)
        thumbprints = [dict(labels)["thumbprint"] for (name, labels) in found
                       if name == "zentak_orx_certificate_expiry_timestamp_seconds"
                       and dict(labels).get("role") == "client"]
        self.assertEqual(thumbprints, [self.client.thumbprint])
        self.assertEqual(os.stat(METRICS_FILE).st_mode & 0o777, 0o644)
        self.assertEqual(sorted(os.listdir(METRICS_DIR)), ["zentak-orx.prom"])
        self.assertTrue(d.running())

    def test_a_poll_whose_checks_cannot_run_and_http_mode(self):
        # (case, options, check scripts present, last_poll_success, certificate series)
        cases = [
            ("checks missing, TLS", (), False, 0, {"agent", "client"}),
            ("checks run, HTTP", ("-h",), True, 1, set()),
        ]
        for case, options, checks, success, roles in cases:
            with self.subTest(case=case):
                self.fresh()
                shutil.rmtree("/var/lib/prometheus", ignore_errors=True)
                os.makedirs(METRICS_DIR)
                if not checks:
                    for name in ("check-completed.sh", "check-aborted.sh"):
                        os.unlink(os.path.join(DATA_DIR, name))
                self.start(*options)
                wait_until(lambda: os.path.exists(METRICS_FILE), what=METRICS_FILE)
                found = samples()
                self.assertEqual(found[("zentak_orx_last_poll_success", ())], success)
                self.assertEqual({dict(labels)["role"] for (name, labels) in found
                                  if name == "zentak_orx_certificate_expiry_timestamp_seconds"}, roles)

    def test_nothing_written_without_the_directory_or_a_path(self):
        for case, conf in (("directory missing", ""), ("turned off", "<metrics><path></path></metrics>")):
            with self.subTest(case=case):
                self.fresh()
                shutil.rmtree("/var/lib/prometheus", ignore_errors=True)
                if conf:
                    os.makedirs(METRICS_DIR)
                write_conf(conf)
                self.start()
                # the poll's round is through once its last check is recorded
                wait_for_log(re.compile(r"Command '/usr/share/orx/check-aborted\.sh .*' finished .*"))
                if case == "directory missing":
                    wait_for_log("Not writing metrics to %s: the directory %s does not exist (it is made by "
                                 "node_exporter's package; metrics/path names another place, empty turns "
                                 "them off)" % (METRICS_FILE, METRICS_DIR))
                    self.assertFalse(os.path.exists("/var/lib/prometheus"))
                else:
                    time.sleep(1.0)
                    self.assertEqual(os.listdir(METRICS_DIR), [])
                    self.assertLogLacks(re.compile(r"Not writing metrics to .*"))

    def test_a_path_elsewhere_is_used_and_a_bad_one_refused(self):
        os.makedirs("/var/lib/metrics-here")
        write_conf("<metrics><path>/var/lib/metrics-here/orx.prom</path></metrics>")
        self.start("-d")
        wait_until(lambda: os.path.exists("/var/lib/metrics-here/orx.prom"), what="the configured file")
        self.fresh()
        write_conf("<metrics><path>relative.txt</path></metrics>")
        self.start("-d")
        shutil.rmtree("/var/lib/metrics-here")
        self.assertLogHas("Ignoring metrics/path = \"relative.txt\" in the configuration: give an absolute path "
                          "ending in .prom (the collector reads no other), or nothing to turn metrics off; using "
                          + METRICS_FILE, level="error")


if __name__ == "__main__":
    main()
