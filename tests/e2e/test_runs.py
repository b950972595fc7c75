"""Custom-script runs that outlive their connection and their agent: whatever
happens to the client or to the agent (a closed or reset connection, SIGTERM,
SIGKILL before, during or after the script), the script runs to its end
exactly once, its result stays retrievable with getcustomscriptresult, its
workspace goes, and a reboot it asked for happens once. Also the reboot
memory across boots, its guard, and a /tmp without room for a workspace."""

import os
import random
import re
import signal
import socket
import string
import subprocess
import time
import uuid

import sandbox
from sandbox import (DATA_DIR, INSTALLER_LOG, MARKER, PORT, STATE_DIR, WAIT, SandboxTestCase,
                     TlsClient, call, call_names, http_call, log_messages, mount_tmpfs,
                     parse_response, reset, response, unmount, wait_for_log, wait_until,
                     write_script)

RUNS_DIR = os.path.join(STATE_DIR, "runs")
BOOT_ID = "/proc/sys/kernel/random/boot_id"
# Outside every workspace, so they outlive the runs: each script adds its pid
# to STARTED when it begins and to ENDED as its last act but one.
STARTED = "/var/log/runs.started"
ENDED = "/var/log/runs.ended"
RELEASE = "/var/log/runs.release"    # lets a waiting script end
REBOOTS_SEEN = "/var/log/reboots.seen"  # ENDED's line count at each reboot
RUNNING = 1007
UNDETERMINED = 1008
UNKNOWN = 1009
SCRIPT_EXIT = 7
# A waiting script gives up after this many 50 ms rounds (saying so in its
# output), so none outlives its test by much.
ROUNDS = 300

# Prints a numbered line to each stream every 50 ms until released.
TALKATIVE = """echo $$ >> %(started)s
i=0
while :; do
   echo "out $i"
   echo "err $i" >&2
   [ -e %(release)s ] && break
   [ $i -ge %(rounds)d ] && break
   i=$((i + 1))
   sleep 0.05
done
[ -e %(release)s ] && echo released || echo "never released"
echo $$ >> %(ended)s
exit %(code)d
""" % {"started": STARTED, "ended": ENDED, "release": RELEASE, "rounds": ROUNDS,
       "code": SCRIPT_EXIT}

# Says nothing until released, then one line to each stream.
SILENT = """echo $$ >> %(started)s
i=0
while [ ! -e %(release)s ] && [ $i -lt %(rounds)d ]; do
   i=$((i + 1))
   sleep 0.05
done
[ -e %(release)s ] && echo released || echo "never released"
echo "silent until its end" >&2
echo $$ >> %(ended)s
exit %(code)d
""" % {"started": STARTED, "ended": ENDED, "release": RELEASE, "rounds": ROUNDS,
       "code": SCRIPT_EXIT}

# Does its work, then, as its last act, signals the agent (pid and signal
# given as arguments): the script has ended, its answer has not been given.
SIGNALS_AGENT = """echo $$ >> %(started)s
echo "work done"
echo "one warning" >&2
echo $$ >> %(ended)s
kill -$2 $1
exit %(code)d
""" % {"started": STARTED, "ended": ENDED, "code": SCRIPT_EXIT}

SCRIPTS = {"talkative": TALKATIVE, "silent": SILENT, "signals agent": SIGNALS_AGENT}

TAKEN_OVER = r"Taking over the run of custom script s\.sh in %s \(wrapper pid \d+\), still going"
FINISHED_LATE = r"Finishing the run of custom script s\.sh in %s, which ended while no agent served"
STARTED_LATE = (r"Starting the run of custom script s\.sh in %s, which an earlier agent recorded "
                r"but did not start")
ADOPTION_LINES = {"taken over": TAKEN_OVER, "finished late": FINISHED_LATE,
                  "started late": STARTED_LATE}


def lines_of(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def record_dir(workspace):
    return os.path.join(RUNS_DIR, os.path.basename(workspace))


def read_record(path):
    """A record file's fields (one name=value a line)."""
    fields = {}
    for line in lines_of(path):
        name, _, value = line.partition("=")
        fields[name] = value
    return fields


def write_record(path, fields):
    """Writes a record file whole, as the agent does: a temporary file renamed."""
    tmp = path + ".new"
    with open(tmp, "w") as f:
        f.write("".join("%s=%s\n" % item for item in sorted(fields.items())))
    os.rename(tmp, path)


def check_talkative(test, out, err):
    """The talkative script's whole output: numbered lines 0..n on both
    streams without gap or repeat, then "released"."""
    out_lines, err_lines = out.splitlines(), err.splitlines()
    test.assertGreaterEqual(len(err_lines), 3, err)
    expected = ["out %d" % i for i in range(len(err_lines))] + ["released"]
    test.assertEqual(out_lines, expected)
    test.assertEqual(err_lines, ["err %d" % i for i in range(len(err_lines))])
    test.assertTrue(out.endswith("\n") and err.endswith("\n"))


class Remote:
    """Asks the agent over TLS (logged in) or HTTP; answers as (code, result, err)."""

    def __init__(self, test, mode):
        self.client = None
        if mode == "tls":
            self.client = TlsClient(test.client)
            test.assertEqual(self.client.login(), response(0))

    def ask(self, function, *args):
        if self.client is not None:
            return parse_response(self.client.request(function, *args))
        reply = http_call(function, *args)
        if reply.status != 200:
            raise AssertionError("HTTP %d: %r" % (reply.status, reply.text))
        return parse_response(reply.text)

    def result(self, workspace):
        return self.ask("getcustomscriptresult", workspace)

    def wait_result(self, workspace):
        """The first answer that no longer says "running"."""
        answer = []

        def ended():
            answer[:] = self.result(workspace)
            return answer[0] != RUNNING
        wait_until(ended, WAIT, "the run in %s to end" % workspace, interval=0.1)
        return tuple(answer)

    def close(self):
        if self.client is not None:
            self.client.close()


def close_connection(conn, how):
    """Closes a run's connection (a TlsClient or a plain socket) with a FIN or an RST."""
    sock = conn.sock if isinstance(conn, TlsClient) else conn
    if how == "rst":
        reset(sock)
    else:
        sock.close()


class RunCase(SandboxTestCase):

    def reset_host(self):
        super().reset_host()
        # The reboot stand-in also notes how many scripts had ended by then:
        # a reboot must come after its script, never before.
        path = os.path.join(DATA_DIR, "reboot.sh")
        with open(path) as f:
            body = f.read()
        self.assertTrue(body.endswith("\nexit 0\n"), body)
        with open(path, "w") as f:
            f.write(body[:-len("exit 0\n")] + "{ wc -l < %s || echo none; } >> %s 2>/dev/null\nexit 0\n"
                    % (ENDED, REBOOTS_SEEN))

    def start_agent(self, mode):
        return self.start("-d") if mode == "tls" else self.start("-h", "-d")

    def prepare(self, remote, script, reboot=False):
        code, ws, err = remote.ask("preparetoruncustomscript")
        self.assertEqual((code, err), (0, ""))
        if reboot:
            self.assertEqual(remote.ask("setcustomscriptoption", ws, "reboot", "true"), (0, "", ""))
        write_script(ws, "s.sh", script)
        return ws

    def begin_run(self, mode, kind, reboot, args):
        """Prepares a workspace and asks for its script's run; returns the
        workspace and the connection the run was asked on, its answer unread."""
        remote = Remote(self, mode)
        ws = self.prepare(remote, SCRIPTS[kind], reboot)
        remote.close()
        request = call("runcustomscript", ws, "s.sh", *args)
        if mode == "tls":
            conn = TlsClient(self.client, timeout=3 * WAIT)
            self.assertEqual(conn.login(), response(0))
            conn.send(request + "#")
            return ws, conn
        body = request.encode()
        conn = socket.create_connection(("127.0.0.1", PORT), timeout=3 * WAIT)
        conn.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s"
                     % (len(body), body))
        return ws, conn

    def record_unstarted_run(self, d, mode, kind, reboot):
        """Kills the agent d and leaves what it leaves when killed between
        recording a run and starting its wrapper: the workspace with its
        script and a record holding only its run file, in the form the agent
        gave the record of a run it just made."""
        remote = Remote(self, mode)
        first = self.prepare(remote, "exit 0\n")
        self.assertEqual(remote.ask("runcustomscript", first, "s.sh"), (0, "", ""))
        remote.close()
        template = read_record(os.path.join(record_dir(first), "run"))
        changed = {"workspace", "script", "commandLine", "reboot", "started", "bootId"}
        self.assertLessEqual(changed, set(template), "the run record's form changed")
        d.kill()

        name = "orxScript-" + "".join(random.choices(string.ascii_letters + string.digits, k=6))
        ws = os.path.join("/tmp", name)
        os.mkdir(ws, 0o700)
        write_script(ws, "s.sh", SCRIPTS[kind])
        fields = dict(template, workspace=ws, script="s.sh", commandLine=ws + "/s.sh",
                      reboot="true" if reboot else "false", started=str(int(time.time())))
        self.assertEqual(fields["bootId"], sandbox._read_proc(BOOT_ID))
        os.mkdir(record_dir(ws), 0o700)
        write_record(os.path.join(record_dir(ws), "run"), fields)
        return ws

    def assertAdoptions(self, ws, adoption):
        """Exactly the one take-over line of the row, once, and no other."""
        messages = log_messages()
        for name, line in ADOPTION_LINES.items():
            pattern = re.compile(line % re.escape(ws))
            hits = [m for m in messages if pattern.fullmatch(m)]
            self.assertEqual(len(hits), 1 if name == adoption else 0,
                             "%s: %r" % (name, hits))


class SurvivingRuns(RunCase):

    def test_each_run_ends_once_and_its_result_stays(self):
        # (case, mode, script, what happens mid-run, reboot asked, take-over line)
        cases = [
            ("answered on its connection", "tls", "talkative", "none", False, None),
            ("connection closed (FIN)", "tls", "talkative", "fin", False, None),
            ("connection reset (RST)", "tls", "talkative", "rst", True, None),
            ("HTTP connection closed", "http", "silent", "fin", False, None),
            ("SIGTERM, talkative", "tls", "talkative", "term", False, "taken over"),
            ("SIGTERM, silent", "tls", "silent", "term", False, "taken over"),
            ("SIGKILL, talkative", "tls", "talkative", "kill", False, "taken over"),
            ("SIGKILL, silent", "tls", "silent", "kill", False, "taken over"),
            ("SIGKILL, reboot asked", "tls", "talkative", "kill", True, "taken over"),
            ("HTTP, SIGKILL", "http", "silent", "kill", False, "taken over"),
            ("killed before the script starts", "tls", "talkative", "before start", True,
             "started late"),
            ("killed by the script's last act", "tls", "signals agent", "script kills", True,
             "finished late"),
            ("stopped by the script, killed once its exit is recorded", "tls", "signals agent",
             "script stops", False, "finished late"),
        ]
        for case, mode, kind, disruption, reboot, adoption in cases:
            with self.subTest(case=case):
                self.fresh()
                self.check_run(mode, kind, disruption, reboot, adoption)

    def check_run(self, mode, kind, disruption, reboot, adoption):
        d = self.start_agent(mode)
        conn = None
        if disruption == "before start":
            ws = self.record_unstarted_run(d, mode, kind, reboot)
            self.assertEqual(lines_of(STARTED), [])
            d = self.start_agent(mode)
        else:
            signal_name = "STOP" if disruption == "script stops" else "KILL"
            ws, conn = self.begin_run(mode, kind, reboot, (str(d.pid), signal_name))
        record = record_dir(ws)
        wait_until(lambda: lines_of(STARTED), what="the script to start")
        if kind == "talkative":
            # mid-run while it prints
            wait_until(lambda: len(lines_of(os.path.join(record, "stdout"))) >= 3,
                       what="the script's first lines")

        if disruption in ("fin", "rst"):
            close_connection(conn, disruption)
        elif disruption in ("term", "kill", "script kills", "script stops"):
            if disruption == "term":
                self.assertEqual(d.terminate(), 0)
            elif disruption == "kill":
                d.kill()
            elif disruption == "script kills":
                self.assertEqual(d.wait_exit(WAIT), -signal.SIGKILL)
            else:
                # stopped before its script ended: the exit record comes
                # while it cannot act on it
                wait_until(lambda: os.path.exists(os.path.join(record, "exit")),
                           what="the exit record")
                self.assertEqual(sandbox.proc_stat(d.pid)[1], "T")
                self.assertFalse(os.path.exists(os.path.join(record, "done")))
                self.assertTrue(os.path.isdir(ws))
                d.kill()
            close_connection(conn, "fin")
            d = self.start_agent(mode)

        remote = Remote(self, mode)
        so_far = None
        if kind != "signals agent":
            code, out, err = remote.result(ws)
            self.assertEqual(code, RUNNING, (out, err))
            if kind == "silent":
                self.assertEqual((out, err), ("", ""))
            else:
                self.assertGreaterEqual(len(out.splitlines()), 3, out)
            so_far = (out, err)
            self.touch(RELEASE)
        if disruption == "none":
            on_connection = parse_response(conn.read_answer())
            conn.close()
        code, out, err = answer = remote.wait_result(ws)
        remote.close()

        self.assertEqual(code, SCRIPT_EXIT, (out, err))
        if kind == "talkative":
            check_talkative(self, out, err)
            self.assertTrue(out.startswith(so_far[0]) and err.startswith(so_far[1]),
                            "output so far %r is not the start of %r" % (so_far, (out, err)))
        elif kind == "silent":
            self.assertEqual((out, err), ("released\n", "silent until its end\n"))
        else:
            self.assertEqual((out, err), ("work done\n", "one warning\n"))
        if disruption == "none":
            self.assertEqual(on_connection, answer)

        wait_until(lambda: not os.path.lexists(ws) and os.path.exists(os.path.join(record, "done")),
                   what="the run to be finished: its workspace gone, its record done")
        if reboot:
            wait_until(lambda: "reboot.sh" in call_names(), what="the reboot asked for")
        self.assertEqual(self.stop(d), 0)
        # A later agent still answers the same, and does nothing again.
        d = self.start_agent(mode)
        remote = Remote(self, mode)
        self.assertEqual(remote.result(ws), answer)
        remote.close()
        self.assertEqual(self.stop(d), 0)

        started, ended = lines_of(STARTED), lines_of(ENDED)
        self.assertEqual(len(started), 1, "the script started %d times" % len(started))
        self.assertEqual(ended, started, "the script ended other than once")
        self.assertEqual(call_names().count("reboot.sh"), 1 if reboot else 0)
        self.assertEqual(lines_of(REBOOTS_SEEN), ["1"] if reboot else [])
        self.assertEqual(log_messages().count("Rebooting after custom script"), 1 if reboot else 0)
        self.assertAdoptions(ws, adoption)


class ResultStates(RunCase):

    def test_answers_by_state(self):
        d = self.start_agent("tls")
        ws, conn = self.begin_run("tls", "talkative", False, ())
        stdout = os.path.join(record_dir(ws), "stdout")
        wait_until(lambda: len(lines_of(stdout)) >= 3, what="the script's first lines")
        # Before login it is refused like every other function, the run's
        # output unseen.
        with TlsClient(self.client) as c:
            self.assertEqual(c.request("getcustomscriptresult", ws), response(1005))
        remote = Remote(self, "tls")
        code, out, err = remote.result(ws)
        self.assertEqual(code, RUNNING)
        self.assertGreaterEqual(len(out.splitlines()), 3, out)
        self.assertGreaterEqual(len(err.splitlines()), 3, err)

        # A record a path outside the agent's workspaces would reach, were
        # such a path looked up: it claims a success.
        planted = os.path.join(RUNS_DIR, "x")
        os.mkdir(planted, 0o700)
        write_record(os.path.join(planted, "run"),
                     {"workspace": "/tmp/orxScript-../x", "script": "s.sh",
                      "commandLine": "/tmp/orxScript-../x/s.sh", "started": str(int(time.time())),
                      "bootId": sandbox._read_proc(BOOT_ID), "reboot": "false"})
        write_record(os.path.join(planted, "exit"), {"exitCode": "0"})
        self.touch(os.path.join(planted, "stdout"), "planted\n")
        never_run = self.prepare(remote, "exit 0\n")
        unknown = [
            ("never run here", "/tmp/orxScript-Ab12Cd"),
            ("prepared, never run", never_run),
            ("path traversal", "/tmp/orxScript-../x"),
            ("a run's name in another directory", "/var/tmp/" + os.path.basename(ws)),
            ("a run's name cut short", ws[:-1]),
            ("a run's path with more after it", ws + "/."),
        ]
        for case, path in unknown:
            with self.subTest(case=case):
                code, out, err = remote.result(path)
                self.assertEqual((code, out), (UNKNOWN, ""), err)
                self.assertTrue(err.startswith("No run of %s is known to this agent" % path), err)

        self.touch(RELEASE)
        answer = parse_response(conn.read_answer())
        conn.close()
        self.assertEqual(answer[0], SCRIPT_EXIT)
        check_talkative(self, answer[1], answer[2])
        self.assertEqual(remote.result(ws), answer)
        remote.close()
        os.unlink(RELEASE)

        # The host goes down under a run that asked for a reboot: its wrapper
        # and script end without an exit record while no agent runs.
        ws, conn = self.begin_run("tls", "silent", True, ())
        wait_until(lambda: len(lines_of(STARTED)) == 2, what="the second script to start")
        wrapper = read_record(os.path.join(record_dir(ws), "wrapper"))
        d.kill()
        conn.close()
        os.kill(int(wrapper["pid"]), signal.SIGKILL)
        os.kill(int(lines_of(STARTED)[1]), signal.SIGKILL)
        d = self.start_agent("tls")
        remote = Remote(self, "tls")
        code, out, err = remote.result(ws)
        self.assertEqual((code, out), (UNDETERMINED, ""), err)
        self.assertIn("Do not count it as a success", err)
        wait_until(lambda: not os.path.lexists(ws), what="the undetermined run's workspace to go")
        self.assertEqual(remote.result(ws), (code, out, err))
        remote.close()
        self.assertEqual(self.stop(d), 0)
        self.assertLogHas(re.compile(r"The run of custom script s\.sh in %s ended without a result: .*"
                                     % re.escape(ws)), level="error")
        self.assertLogHas("Not rebooting after custom script: its run ended without a result",
                          level="error")
        self.assertNotIn("reboot.sh", call_names())
        self.assertEqual(len(lines_of(ENDED)), 1)


class Reboots(RunCase):

    def boot_id(self):
        with open(BOOT_ID) as f:
            return f.read().strip()

    def new_boot(self):
        """What a reboot of the host leaves for the next agent: an empty /tmp
        and a new boot id (a file bound over the kernel's)."""
        self._empty_dir("/tmp")
        boot = str(uuid.uuid4())
        path = "/var/log/boot_id." + boot
        with open(path, "w") as f:
            f.write(boot + "\n")
        subprocess.run(["mount", "--bind", path, BOOT_ID], check=True, stdin=subprocess.DEVNULL,
                       timeout=WAIT)
        self.addCleanup(unmount, BOOT_ID)

    def reboots(self):
        return call_names().count("reboot.sh")

    def test_completed_installation_rebooted_for_once(self):
        self.touch("/var/log/completed")
        d = self.start()
        wait_until(lambda: self.reboots() == 1, what="the reboot for the installation")
        self.assertEqual(self.stop(d), 0)
        before = self.boot_id()
        self.new_boot()
        self.assertNotEqual(self.boot_id(), before)

        d = self.start()
        wait_for_log("Checking if installation is complete", "installation completed",
                     re.compile(r"Not rebooting: the host was already rebooted for this installation "
                                r"completed at .*"))
        self.assertEqual(self.stop(d), 0)
        self.assertEqual(self.reboots(), 1)

        # Another installation (a new installer log) is acted on again.
        os.unlink(INSTALLER_LOG)
        self.touch(INSTALLER_LOG, "installer: another installation\n")
        d = self.start()
        wait_until(lambda: self.reboots() == 2, what="the reboot for the new installation")
        self.assertEqual(self.stop(d), 0)

    def test_guard_bounds_automatic_reboots(self):
        with open(os.path.join(DATA_DIR, "conf.xml"), "w") as f:
            f.write("<config><reboots><maxPerHour>2</maxPerHour></reboots></config>\n")
        self.touch("/var/log/completed")
        # In one boot a reboot that did not happen is asked for again, up to the bound.
        for expected in (1, 2):
            d = self.start()
            wait_until(lambda: self.reboots() == expected, what="reboot %d" % expected)
            self.assertEqual(self.stop(d), 0)
        refusal = re.compile(r"Not rebooting \(installation completed\): the agent asked for 2 reboots "
                             r"of its own within the last hour, the bound of reboots/maxPerHour.*")
        d = self.start()
        wait_for_log("installation completed", refusal)
        self.assertLogHas(refusal, level="error")
        self.assertEqual(self.reboots(), 2)

        # A reboot a custom script asks for is the server's own, never refused.
        remote = Remote(self, "tls")
        ws = self.prepare(remote, "echo once\n", reboot=True)
        self.assertEqual(remote.ask("runcustomscript", ws, "s.sh"), (0, "once\n", ""))
        remote.close()
        wait_until(lambda: self.reboots() == 3, what="the custom script's reboot")
        self.assertEqual(self.stop(d), 0)


class NoRoomInTmp(RunCase):

    def test_full_tmp_named_in_the_answer(self):
        mount_tmpfs("/tmp", "size=1m,nr_inodes=64,mode=1777")
        self.addCleanup(unmount, "/tmp")
        self.touch(MARKER)  # there before the inodes run out
        d = self.start_agent("tls")
        remote = Remote(self, "tls")
        for i in range(200):
            try:
                open("/tmp/inode-%d" % i, "w").close()
            except OSError:
                break
        else:
            self.fail("the small /tmp never ran out of inodes")
        code, result, err = remote.ask("preparetoruncustomscript")
        self.assertEqual((code, result), (1003, ""))
        self.assertIn("No space left on device", err)
        self.assertLogHas(err, level="error")
        remote.close()
        self.assertEqual(self.stop(d), 0)


if __name__ == "__main__":
    sandbox.main()
