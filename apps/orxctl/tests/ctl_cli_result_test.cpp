// Runs that outlive their connection: orxctl result against scripted
// in-test agents, and what run says when its answer does not come.
#include "ctlCliFixture.h"

#include "ctlCommands.h"

#include <atomic>
#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

// environ is passed to posix_spawn below, so the spawned orxctl inherits this test's environment.
extern char** environ;

namespace {

// Dir is the workspace every test here asks about. ResultRequest is the exact body orxctl must
// send for it, so requests can be counted by plain string equality.
const std::string Dir = "/tmp/orxScript-abc";
const std::string ResultRequest =
   "<call function=\"getcustomscriptresult\"><arg>/tmp/orxScript-abc</arg></call>";

// All stderr checks go through this substring test, because stderr holds more lines than the one a
// test looks for.
bool Has(const std::string& text, const std::string& part)
{
   return text.find(part) != std::string::npos;
}

// Only exact matches count: a request that differs by one byte is not counted.
size_t CountOf(const std::vector<std::string>& requests, const std::string& request)
{
   return static_cast<size_t>(std::count(requests.begin(), requests.end(), request));
}

using ResultCli = CtlTestBase;

// Each row gives the agent's answer, the expected exit status, stdout, a piece of stderr and the
// state that the --json form reports. For example, agent code 1006 becomes status 206 with stdout
// "partial\n" and state "finished", and code 1007 becomes 207 with state "running".
TEST_F(ResultCli, EachStateIsPrintedAsRunPrintsAFinishedRun)
{
   const struct {
      std::string answer;
      int status;
      const char* out;
      const char* errHas;   // the agent's text or orxctl's line on it
      const char* state;
   } table[] = {
      {Xml(0, "done\n", "note\n"), 0, "done\n", "note\n", "finished"},
      {Xml(3, "half\n", "boom\n"), 3, "half\n", "agent exit code 3: the script exited", "finished"},
      {Xml(1006, "partial\n", "timed out after 7 s"), 206, "partial\n", "stopped at its time limit",
       "finished"},
      {Xml(-1, "", "not executable"), 201, "", "could not be made executable", "finished"},
      {Xml(1007, "so far\n", "err so far\n"), 207, "so far\n", "agent exit code 1007: the script is "
       "still running", "running"},
      {Xml(1008, "some\n", "the wrapper is gone"), 208, "some\n", "take it as failed",
       "undetermined"},
      {Xml(1009, "", "no run recorded"), 209, "", "knows no run in this workspace", "unknown"},
   };
   for (const auto& row : table) {
      // Each row gets a new server, so Bodies() holds only the requests of that row.
      HttpServer server([&](const std::string&) { return HttpReply{200, row.answer}; });
      Outcome o = Ctl(Http(server.Port(), {"result", Dir}));
      EXPECT_EQ(o.status, row.status) << row.answer << "\n" << o.err;
      EXPECT_EQ(o.out, row.out) << row.answer;
      EXPECT_TRUE(Has(o.err, row.errHas)) << row.answer << "\n" << o.err;
      // Only a run that goes on is followed by the command that fetches its end.
      const std::string again = "ask for its output and exit status later with: orxctl --http "
                                "--port " + std::to_string(server.Port()) + " result --wait " + Dir;
      // The two booleans are compared, so this checks both ways. The status-207 row must carry the
      // follow-up command, and every other row must not.
      EXPECT_EQ(Has(o.err, again), row.status == 207) << o.err;
      // Without --wait, result sends exactly one request and never polls. ASSERT stops the whole
      // loop at the first row that breaks this.
      ASSERT_EQ(server.Bodies(), std::vector<std::string>{ResultRequest}) << "asked once only";

      o = Ctl(Http(server.Port(), {"--json", "result", Dir}));
      EXPECT_EQ(o.status, row.status);
      // The pattern includes the closing brace, so state must be the last field of the JSON
      // object.
      EXPECT_TRUE(Has(o.out, std::string(",\"state\":\"") + row.state + "\"}")) << o.out;
   }
}

// An agent that answers the questions about the run from a script, one
// entry each, the last one for good; it lets in the "client" identity.
class ScriptedAgent {
public:
   // Successive getcustomscriptresult requests get the answers in order. With
   // dropLoginsAfterFirst, every login after the first gets the dropped-connection answer, so the
   // agent seems gone for good.
   explicit ScriptedAgent(std::vector<TlsAnswer> answers, bool dropLoginsAfterFirst = false)
      : _answers(std::move(answers)), _dropLogins(dropLoginsAfterFirst)
   {
   }
   // The server may call this from several connections, so one mutex guards both counters. Login
   // and result requests are handled here; any other request goes to MiniAgent.
   TlsAnswer operator()(const std::string& request, const std::string& peer)
   {
      std::lock_guard<std::mutex> g(_mutex);
      if (request == "<call function=\"login\"/>") {
         // This is a post-increment. The first login sees 0 and is accepted; from the second login
         // on, _logins is already above 0.
         if (_dropLogins && _logins++ > 0) {
            return {"", false, false, true};
         }
         return {Xml(0)};
      }
      // rfind at position 0 is a prefix test, so a getcustomscriptresult call counts whatever its
      // argument.
      if (request.rfind("<call function=\"getcustomscriptresult\">", 0) != 0) {
         return CtlTestBase::MiniAgent(request, peer);
      }
      // The index is clamped. With four answers, asks 0 to 3 get answers 0 to 3, and ask 4 and
      // every later ask get answer 3, so the last entry holds for good.
      const size_t i = std::min(_asked++, _answers.size() - 1);
      return _answers[i];
   }

private:
   std::mutex _mutex;
   std::vector<TlsAnswer> _answers;
   bool _dropLogins;
   size_t _asked = 0;
   int _logins = 0;
};

TEST_F(ResultCli, WaitAsksUntilTheRunIsOverThroughADroppedAndAClosedConnection)
{
   // Connection 1 serves answer 0 and is then dropped at answer 1. Connection 2 serves answer 2
   // and is then closed. Connection 3 serves the final answer 3, with code 4.
   ScriptedAgent agent({{Xml(1007, "one\n")},
                        {"", false, false, true},   // dropped without an answer (agent restart)
                        {Xml(1007, "one\ntwo\n"), true},   // answers, then closes
                        {Xml(4, "one\ntwo\nthree\n", "warn\n")}});
   TlsServer server(Path("agent.key"), Path("agent.crt"),
                    [&](const std::string& r, const std::string& p) { return agent(r, p); });
   Outcome o = Ctl(Tls(server.Port(), {"result", "--wait", "--interval", "0.1", Dir}));
   // The status is the script's own exit code 4, passed through unchanged.
   EXPECT_EQ(o.status, 4) << o.err;
   // The end only, as run prints it: no output of the polls before.
   EXPECT_EQ(o.out, "one\ntwo\nthree\n");
   EXPECT_TRUE(Has(o.err, "warn\norxctl: agent exit code 4: the script exited with this status\n"))
      << o.err;
   EXPECT_TRUE(Has(o.err, "closed the connection")) << o.err;
   EXPECT_TRUE(Has(o.err, "trying again every 0.1 s for up to 20 s")) << o.err;
   EXPECT_TRUE(Has(o.err, "reached the agent again")) << o.err;
   const auto requests = server.Requests();
   // Each scripted answer is asked for once, four times in all.
   EXPECT_EQ(CountOf(requests, ResultRequest), 4u);
   // Each new connection logged in before it asked.
   EXPECT_EQ(CountOf(requests, "<call function=\"login\"/>"), 3u);
   // The first connection, one after the drop and one after the close make three.
   EXPECT_EQ(server.Connections(), 3);
}

TEST_F(ResultCli, WaitStopsAtItsLimitWithTheOutputSoFar)
{
   // There is a single answer, so every poll sees the run still going until --max-wait runs out.
   ScriptedAgent agent({{Xml(1007, "tick\n", "tock\n")}});
   TlsServer server(Path("agent.key"), Path("agent.crt"),
                    [&](const std::string& r, const std::string& p) { return agent(r, p); });
   Outcome o = Ctl(Tls(server.Port(), {"result", "--wait", "--max-wait", "0.5", "--interval", "0.1", Dir}));
   // 207 is the same status that a single result call gives for a running run.
   EXPECT_EQ(o.status, 207) << o.err;
   // The last poll's output goes to stdout, and its error text "tock" goes to stderr.
   EXPECT_EQ(o.out, "tick\n");
   EXPECT_TRUE(Has(o.err, "tock\n")) << o.err;
   // The suggested command repeats the certificate, key, port and agent thumbprint options of this
   // call.
   EXPECT_TRUE(Has(o.err, "orxctl: still running after --max-wait 0.5 s; ask for its output and "
                          "exit status later with: orxctl --cert " + Path("client.crt") +
                          " --key " + Path("client.key") + " --port " +
                          std::to_string(server.Port()) + " --agent-thumbprint " + _tp["agent"] +
                          " result --wait " + Dir + "\n"))
      << o.err;
   // Asked more than once, and at most once per interval (plus the look at the limit).
   const size_t asked = CountOf(server.Requests(), ResultRequest);
   // With a 0.5 s limit and a 0.1 s interval: the first ask, one per interval (five), and one at
   // the limit make at most 7.
   EXPECT_GE(asked, 2u);
   EXPECT_LE(asked, 7u);
}

TEST_F(ResultCli, WaitGivesUpOnAnAgentGoneLongerThanTheTimeout)
{
   // Running at first; then every connection is dropped at its login.
   ScriptedAgent agent({{Xml(1007, "one\n")}, {"", false, false, true}}, true);
   TlsServer server(Path("agent.key"), Path("agent.crt"),
                    [&](const std::string& r, const std::string& p) { return agent(r, p); });
   Outcome o = Ctl(Tls(server.Port(), {"--timeout", "1", "result", "--wait", "--interval", "0.2", Dir}));
   EXPECT_EQ(o.status, 210) << o.err;
   // stdout stays empty: the "one\n" seen while the run was going is not printed when orxctl gives
   // up.
   EXPECT_EQ(o.out, "");
   EXPECT_TRUE(Has(o.err, "gave up after 1 s without the agent")) << o.err;
   EXPECT_TRUE(Has(o.err, "The run may go on: ask again later with: orxctl")) << o.err;
   EXPECT_TRUE(Has(o.err, " result --wait " + Dir + "\n")) << o.err;
   // At least the first connection plus two reconnect attempts happen within the one-second
   // timeout.
   EXPECT_GE(server.Connections(), 3) << "reconnected before giving up";
}

TEST_F(ResultCli, FailuresThatAnotherTryCannotMendEndAtOnce)
{
   // Without --wait a lost connection is reported; with it, a refused login
   // or agent identity stays refused.
   TlsServer dropping(Path("agent.key"), Path("agent.crt"),
                      [](const std::string& r, const std::string& p) {
                         // Login and everything else come from MiniAgent; only the result request
                         // itself is dropped.
                         return r == ResultRequest ? TlsAnswer{"", false, false, true}
                                                   : CtlTestBase::MiniAgent(r, p);
                      });
   TlsServer mini(Path("agent.key"), Path("agent.crt"), MiniAgent);
   const struct {
      std::vector<std::string> args;
      int status;
      const char* says;
      // server points at the server the row talks to, so the row can compare its connection count
      // before and after.
      TlsServer* server;
   } table[] = {
      {Tls(dropping.Port(), {"result", Dir}), 210, "closed the connection", &dropping},
      {Tls(mini.Port(), {"result", "--wait", Dir}, "other"), 212, "login refused", &mini},
      {{"--port", std::to_string(mini.Port()), "--timeout", "20", "--agent-thumbprint",
        _tp["other"], "--cert", Path("client.crt"), "--key", Path("client.key"), "result",
        "--wait", Dir},
       211, "thumbprint", &mini},
   };
   for (const auto& row : table) {
      // Both servers are shared across rows, so connections are counted as a difference from the
      // count before.
      const int before = row.server->Connections();
      Outcome o = Ctl(row.args);
      // Each row must end after one connection and must never announce a retry.
      EXPECT_EQ(o.status, row.status) << o.err;
      EXPECT_TRUE(Has(o.err, row.says)) << o.err;
      EXPECT_FALSE(Has(o.err, "trying again")) << o.err;
      EXPECT_EQ(row.server->Connections() - before, 1) << o.err;
   }
}

TEST_F(ResultCli, AnAgentThatDoesNotKnowTheFunctionIsToldApartFromASilentSuccess)
{
   // An agent without the function answers every call to it with exit code
   // 0 and nothing else; a newer one calls a path that is no workspace unknown.
   const struct {
      bool knowsFunction;
      int status;
      const char* says;
   } table[] = {
      {false, 213, "does not know getcustomscriptresult"},
      {true, 0, ""},
   };
   for (const auto& row : table) {
      HttpServer server([&](const std::string& body) {
         // The outcomes show that orxctl sends a further body. The newer agent answers it 1009,
         // which leads to status 0 with empty stderr; the old agent answers 0 again, which leads
         // to 213.
         return HttpReply{200, row.knowsFunction && body != ResultRequest ? Xml(1009, "", "unknown")
                                                                         : Xml(0)};
      });
      Outcome o = Ctl(Http(server.Port(), {"result", Dir}));
      EXPECT_EQ(o.status, row.status) << o.err;
      EXPECT_EQ(o.out, "");
      // An empty says string means stderr must be empty as a whole.
      if (*row.says) {
         EXPECT_TRUE(Has(o.err, row.says)) << o.err;
      } else {
         EXPECT_EQ(o.err, "");
      }
   }
}

TEST_F(ResultCli, OptionsOfTheWaitNeedWaitAndSendNothing)
{
   HttpServer server([](const std::string&) { return HttpReply{200, Xml(0, "x")}; });
   // Each list is a usage error: a wait option without --wait, an interval of 0, a missing
   // workspace, or an extra argument.
   for (std::vector<std::string> args : {std::vector<std::string>{"result", "--max-wait", "5", Dir},
                                         {"result", "--interval", "1", Dir},
                                         {"result", "--wait", "--interval", "0", Dir},
                                         {"result"},
                                         {"result", Dir, "extra"}}) {
      Outcome o = Ctl(Http(server.Port(), args));
      EXPECT_EQ(o.status, 2) << args.back() << ": " << o.err;
   }
   // Usage errors are caught before any connection, so the server sees no body at all.
   EXPECT_TRUE(server.Bodies().empty());
}

// ---- run: the answer that does not come ----

TEST_F(ResultCli, RunWhoseAnswerIsLostSaysTheScriptGoesOnAndHowToAskForIt)
{
   TlsServer server(Path("agent.key"), Path("agent.crt"),
                    [](const std::string& r, const std::string& p) {
                       // Only the runcustomscript request is scripted. drop.sh gets the dropped
                       // answer; any other script gets an answer that never arrives, which the
                       // silent.sh row expects to time out.
                       if (r.find("runcustomscript") == std::string::npos) {
                          return CtlTestBase::MiniAgent(r, p);
                       }
                       // A script whose name says what becomes of its answer.
                       return Has(r, "drop.sh") ? TlsAnswer{"", false, false, true}
                                                : TlsAnswer{"", false, true};
                    });
   // ask is the full follow-up command that is expected whenever the run goes on.
   const std::string ask = "ask for its output and exit status with: orxctl --cert " +
                           Path("client.crt") + " --key " + Path("client.key") + " --port " +
                           std::to_string(server.Port()) + " --agent-thumbprint " + _tp["agent"] +
                           " result --wait " + Dir;
   const struct {
      std::vector<std::string> args;
      const char* script;
      const char* says;
      bool goesOn;
   } table[] = {
      {Tls(server.Port(), {"run", Dir, "drop.sh"}), "drop.sh", "closed the connection", true},
      {Tls(server.Port(), {"--timeout", "1", "run", Dir, "silent.sh"}), "silent.sh",
       "waiting for the agent's answer timed out after 1 s", true},
      // Nothing was sent: nothing goes on.
      {Tls(FreePort(), {"run", Dir, "drop.sh"}), "drop.sh", "connect", false},
   };
   // The FreePort row connects where nothing listens. The run is never sent, so stderr must not
   // claim it goes on.
   for (const auto& row : table) {
      Outcome o = Ctl(row.args);
      EXPECT_EQ(o.status, 210) << o.err;
      // rfind at 0 means stderr must begin with the "running" line. That line comes before any
      // connection, even in the row that cannot connect.
      EXPECT_EQ(o.err.rfind("orxctl: running " + std::string(row.script) + " in workspace " + Dir +
                               "\n",
                            0),
                0u)
         << o.err;
      EXPECT_TRUE(Has(o.err, row.says)) << o.err;
      EXPECT_EQ(Has(o.err, ". The script goes on running on the agent host"), row.goesOn) << o.err;
      if (row.goesOn) {
         EXPECT_TRUE(Has(o.err, ask)) << o.err;
      }
   }
}

// orxctl is spawned directly instead of through Ctl, because it must get SIGINT in the middle of a
// run.
TEST_F(ResultCli, InterruptedRunSaysTheScriptGoesOnAndEndsByTheSignal)
{
   TlsServer server(Path("agent.key"), Path("agent.crt"),
                    [](const std::string& r, const std::string& p) {
                       return r.find("runcustomscript") != std::string::npos
                                 ? TlsAnswer{"", false, true}
                                 : CtlTestBase::MiniAgent(r, p);
                    });
   std::vector<std::string> args = {ORXCTL_BINARY};
   for (const auto& a : Tls(server.Port(), {"run", Dir, "s.sh"})) {
      args.push_back(a);
   }
   // argv points into the strings held by args, so args must stay unchanged until the spawn.
   std::vector<char*> argv;
   for (auto& a : args) {
      argv.push_back(a.data());
   }
   argv.push_back(nullptr);
   int pipeFds[2];
   ASSERT_EQ(pipe(pipeFds), 0);
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   // The child's stderr is the pipe's write end. The child closes the read end, so only the parent
   // reads.
   posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
   posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
   pid_t pid = 0;
   ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
   posix_spawn_file_actions_destroy(&actions);
   // The parent closes its copy of the write end, so read returns 0 once the child has exited.
   close(pipeFds[1]);

   // Interrupt once the run was asked for: the agent has the request then.
   std::string err;
   bool interrupted = false;
   // This loops up to 200 times with a 100 ms poll, about 20 s. It sends SIGINT once the last
   // request seen is the run request, then keeps reading stderr until end of file.
   for (int waited = 0; waited < 200; ++waited) {   // 100 ms each
      const auto requests = server.Requests();
      if (!interrupted && !requests.empty() && Has(requests.back(), "runcustomscript")) {
         ASSERT_EQ(kill(pid, SIGINT), 0);
         interrupted = true;
      }
      pollfd p = {pipeFds[0], POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
         char buf[4096];
         ssize_t n = read(pipeFds[0], buf, sizeof buf);
         // A return of 0 (end of file after the child exits) or a read error ends the loop.
         if (n <= 0) {
            break;
         }
         err.append(buf, static_cast<size_t>(n));
      }
   }
   close(pipeFds[0]);
   // If the run was never asked for, the child is killed, so waitpid below cannot hang.
   if (!interrupted) {
      kill(pid, SIGKILL);
   }
   int wstatus = 0;
   ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
   ASSERT_TRUE(interrupted) << "the run was never asked for: " << err;
   // orxctl must end by SIGINT itself, not with an exit status.
   EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGINT) << wstatus << ": " << err;
   EXPECT_TRUE(Has(err, "orxctl: running s.sh in workspace " + Dir + "\n")) << err;
   EXPECT_TRUE(Has(err, "orxctl: interrupted; the script goes on running on the agent host")) << err;
   EXPECT_TRUE(Has(err, " result --wait " + Dir + "\n")) << err;
}

// Only options named in given come back. keyFile and insecure are set but not given, so the
// expected text has neither --key nor --insecure.
TEST(ResultCommand, RepeatsOnlyTheOptionsGivenAndQuotesForTheShell)
{
   OrxCtl::CommandLine cl;
   cl.configFile = "/etc/my orx.conf";
   cl.transport.host = "h1";
   cl.transport.port = 9020;
   cl.transport.certFile = "/keys/it's.crt";
   cl.transport.agentThumbprints = {"AA:BB", "CC:DD"};
   // Not given as options: left to the settings they came from.
   cl.transport.keyFile = "/keys/from-config.key";
   cl.transport.insecure = true;
   cl.given = {"host", "port", "cert", "agent-thumbprint", "timeout"};
   // Values with spaces are wrapped in single quotes, and the quote in it's becomes '\''. Plain
   // values such as h1 stay bare, and each thumbprint gets its own --agent-thumbprint.
   EXPECT_EQ(OrxCtl::ResultCommand(cl, "/tmp/orxScript-a b"),
             "orxctl --config '/etc/my orx.conf' --host h1 --cert '/keys/it'\\''s.crt' --port 9020 "
             "--agent-thumbprint AA:BB --agent-thumbprint CC:DD result --wait '/tmp/orxScript-a b'");
}

} // namespace
