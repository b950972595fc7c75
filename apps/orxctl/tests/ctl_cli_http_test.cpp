// orxctl end to end against small in-test agents on 127.0.0.1: HTTP mode
// and run-local.
#include "ctlCliFixture.h"

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

namespace {

// ---- HTTP ----


TEST_F(HttpCli, PingSendsEscapedRequestAndPrintsResultExactly)
{
   // The trailing newline belongs to the agent's text and must be printed unchanged, with nothing
   // added.
   HttpServer server([](const std::string&) { return HttpReply{200, Xml(0, "x <y> & '#'\n")}; });
   Outcome o = Ctl(Http(server.Port(), {"ping", "x <y> & '#'"}));
   EXPECT_EQ(o.status, 0) << o.err;
   EXPECT_EQ(o.out, "x <y> & '#'\n");
   EXPECT_EQ(o.err, "");
   ASSERT_EQ(server.Bodies().size(), 1u);
   // Over HTTP the argument is only XML-escaped: <, >, & and ' become entities, and '#' passes as
   // is.
   EXPECT_EQ(server.Bodies()[0],
             "<call function=\"ping\"><arg>x &lt;y&gt; &amp; &apos;#&apos;</arg></call>");
}

TEST_F(HttpCli, AgentExitCodesBecomeProcessStatuses)
{
   // Every non-zero code gets one line on its likely cause after the agent's text.
   const struct {
      long long code;
      int status;
      const char* cause;
   } table[] = {{0, 0, ""},
                {3, 3, "the status script exited with this status"},
                {1002, 202, "the command could not start"},
                {1003, 203, "no workspace could be made"},
                {1004, 204, "no log could be produced"},
                {1005, 205, "not authorized"},
                {1006, 206, "stopped at its time limit"},
                {1007, 207, "still running"},
                {1008, 208, "how the run ended cannot be known"},
                {1009, 209, "knows no run in this workspace"},
                {1010, 215, "could not record the run"},
                {-1, 201, "not found in the workspace or could not be made executable"},
                {4242, 200, "the status script exited with this status"}};
   for (const auto& row : table) {
      // A new server per row, answering with that row's code and an err text naming it.
      HttpServer server([code = row.code](const std::string&) {
         return HttpReply{200, Xml(code, "out", "problem " + std::to_string(code))};
      });
      Outcome o = Ctl(Http(server.Port(), {"status"}));
      EXPECT_EQ(o.status, row.status) << row.code;
      EXPECT_EQ(o.out, "out");
      const std::string agentText = "problem " + std::to_string(row.code);
      // Exit code 0 adds nothing: standard error holds exactly the agent's err text, with no line
      // break.
      if (row.code == 0) {
         EXPECT_EQ(o.err, agentText);
      } else {
         const std::string line = "orxctl: agent exit code " + std::to_string(row.code) + ": ";
         // Standard error starts with the agent's text, a newline and "orxctl: agent exit code N:
         // ". The cause is searched only after that prefix, and the whole text holds exactly two
         // line breaks.
         EXPECT_EQ(o.err.rfind(agentText + "\n" + line, 0), 0u) << o.err;
         EXPECT_NE(o.err.find(row.cause, agentText.size() + 1 + line.size()), std::string::npos)
            << o.err;
         EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 2) << o.err;
      }
      // status is sent as a getstatus call with no arguments.
      EXPECT_EQ(server.Bodies().at(0), "<call function=\"getstatus\"/>");
   }
}

TEST_F(HttpCli, BrokenAnswersAreReportedWithTheirStatus)
{
   // Empty or unparsable bodies give 213; an HTTP error status gives 210 whatever its body.
   const struct {
      HttpReply reply;
      int status;
      const char* says;
   } table[] = {
      {{200, ""}, 213, "empty answer"},
      {{200, "garbage"}, 213, "malformed answer"},
      {{200, "<output><exitCode>0</exitCode><result>a<b</result></output>"}, 213, "malformed"},
      {{400, "Exception while handling request"}, 210, "HTTP 400"},
      {{500, ""}, 210, "HTTP 500"},
   };
   for (const auto& row : table) {
      // row is captured by reference; it outlives the server, which is destroyed at the end of
      // each iteration.
      HttpServer server([&](const std::string&) { return row.reply; });
      Outcome o = Ctl(Http(server.Port(), {"status"}));
      EXPECT_EQ(o.status, row.status) << row.says;
      EXPECT_NE(o.err.find(row.says), std::string::npos) << o.err;
      // A failed answer prints nothing on standard output.
      EXPECT_EQ(o.out, "");
   }
}

TEST_F(HttpCli, JsonOutput)
{
   HttpServer server([](const std::string&) {
      return HttpReply{200, Xml(1004, "", "Invalid log type specified.")};
   });
   Outcome o = Ctl(Http(server.Port(), {"--json", "status"}));
   EXPECT_EQ(o.status, 204);
   // Exit code 1004 still prints the JSON object, with members in this order and the host added,
   // while the status is 204.
   EXPECT_EQ(o.out, "{\"exitCode\":1004,\"result\":\"\",\"err\":\"Invalid log type specified.\","
                    "\"host\":\"127.0.0.1\"}\n");
}

TEST_F(HttpCli, LogIsDecodedFromMultiMemberGzip)
{
   // part2 is 70000 bytes and each part is gzipped on its own, so the log holds two gzip members
   // whose decoded texts must be joined.
   std::string part1 = "line one\n", part2(70000, 'L');
   std::string encoded = Base64Lines(Gzip(part1) + Gzip(part2));
   HttpServer server([&](const std::string&) { return HttpReply{200, Xml(0, encoded)}; });
   Outcome o = Ctl(Http(server.Port(), {"log", "installer"}));
   EXPECT_EQ(o.status, 0) << o.err;
   EXPECT_EQ(o.out, part1 + part2);
   // installer is sent as getlog 1 here, and agent as getlog 0 below.
   EXPECT_EQ(server.Bodies().at(0), "<call function=\"getlog\"><arg>1</arg></call>");

   std::string file = Path("agent.log");
   // With -o the log goes to the file and standard output stays empty.
   o = Ctl(Http(server.Port(), {"log", "agent", "-o", file}));
   EXPECT_EQ(o.status, 0) << o.err;
   EXPECT_EQ(o.out, "");
   EXPECT_EQ(server.Bodies().at(1), "<call function=\"getlog\"><arg>0</arg></call>");
   std::ifstream in(file, std::ios::binary);
   EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), part1 + part2);
   struct stat st;
   ASSERT_EQ(stat(file.c_str(), &st), 0);
   // The written file is readable and writable by its owner only.
   EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HttpCli, UndecodableLogIsMalformed)
{
   // A result that orxctl cannot decode as a log ends the command with 213.
   HttpServer server([](const std::string&) { return HttpReply{200, Xml(0, "bm90IGd6aXA=")}; });
   Outcome o = Ctl(Http(server.Port(), {"log", "agent"}));
   EXPECT_EQ(o.status, 213);
   EXPECT_NE(o.err.find("cannot be decoded"), std::string::npos) << o.err;
}

TEST_F(HttpCli, RunPassesArgumentsAsSeparateElements)
{
   HttpServer server([](const std::string&) { return HttpReply{200, Xml(5, "ran", "warn")}; });
   // The script's arguments, even ones starting with '-', follow the workspace and script name.
   Outcome o = Ctl(Http(server.Port(), {"run", "/tmp/orxScript-abc", "s.sh", "-v", "a&b"}));
   EXPECT_EQ(o.status, 5);
   EXPECT_EQ(o.out, "ran");
   // The workspace first, the agent's text, then one line on the likely cause of the exit code.
   EXPECT_EQ(o.err, "orxctl: running s.sh in workspace /tmp/orxScript-abc\n"
                    "warn\norxctl: agent exit code 5: the script exited with this status\n");
   // Each argument is its own arg element, and & is escaped.
   EXPECT_EQ(server.Bodies().at(0),
             "<call function=\"runcustomscript\"><arg>/tmp/orxScript-abc</arg><arg>s.sh</arg>"
             "<arg>-v</arg><arg>a&amp;b</arg></call>");
}

TEST_F(HttpCli, UsageErrorsSendNothing)
{
   HttpServer server([](const std::string&) { return HttpReply{200, Xml(0)}; });
   // Each of these is refused with status 2 and an "orxctl: " message. No request from any of them
   // reaches the server.
   const std::vector<std::vector<std::string>> bad = {
      {"run", "/tmp/orxScript-abc", "s.sh", "two words"},
      {"run", "/tmp/orxScript-abc", "dir/s.sh"},
      {"run", "/tmp/orxScript-abc"},
      {"set-option", "/tmp/orxScript-abc", "reboot", "yes"},
      {"set-option", "/tmp/orxScript-abc", "Reboot", "true"},
      {"set-option", "/tmp/orxScript-abc", "timeout", "0"},
      {"set-option", "/tmp/orxScript-abc", "timeout", "86401"},
      {"set-option", "/tmp/orxScript-abc", "timeout", "1.5"},
      {"run", "--timeout", "0", "/tmp/orxScript-abc", "s.sh"},
      {"run", "--timeout", "-5", "/tmp/orxScript-abc", "s.sh"},
      {"run", "--timeout", "abc", "/tmp/orxScript-abc", "s.sh"},
      {"run", "--timeout", "", "/tmp/orxScript-abc", "s.sh"},
      {"run", "--timeout", "86401", "/tmp/orxScript-abc", "s.sh"},
      {"run-local", "--timeout", "1.5", "/etc/hostname"},
      {"ping"},
      {"ping", std::string("ctl\x01", 4)},
      {"log", "system"},
      {"frobnicate"},
      {"status", "--bogus"},
      {"--port", "70000", "status"},
      {"bench", "-c", "0", "ping"},
   };
   for (const auto& args : bad) {
      Outcome o = Ctl(Http(server.Port(), args));
      EXPECT_EQ(o.status, 2) << args.at(0) << " " << o.err;
      EXPECT_NE(o.err.find("orxctl: "), std::string::npos);
   }
   EXPECT_TRUE(server.Bodies().empty());
}

TEST_F(HttpCli, MistypedCommandSuggestsTheNearest)
{
   const struct {
      const char* typed;
      const char* suggestion;   // nullptr: none
   } table[] = {
      {"pnig", "ping"},       {"stauts", "status"},  {"prep", "prepare"},
      {"run-locl", "run-local"}, {"thumbprnt", "thumbprint"}, {"frobnicate", nullptr},
   };
   for (const auto& row : table) {
      Outcome o = Ctl({row.typed});
      EXPECT_EQ(o.status, 2) << row.typed;
      // A suggestion appears as "; did you mean 'X'?". When no command is close, the words "did
      // you mean" must not appear at all.
      const std::string hint = row.suggestion ? "; did you mean '" + std::string(row.suggestion) +
                                                   "'?"
                                              : "did you mean";
      EXPECT_EQ(o.err.find(hint) != std::string::npos, row.suggestion != nullptr) << o.err;
   }
}

TEST_F(HttpCli, RunWithRebootSaysTheHostRebootsEvenAfterAFailure)
{
   const struct {
      int exitCode;
      std::string says;   // on standard error
      const char* json;   // the "reboot" member
   } table[] = {
      {0, "orxctl: the agent host reboots now, as asked with --reboot\n", "true"},
      {3, "orxctl: the agent host reboots now, as asked with --reboot (even though the script "
          "failed", "true"},
      {-1, "orxctl: the agent host does not reboot: the script did not run", "false"},
   };
   for (const auto& row : table) {
      // The run call answers with the row's exit code; the option call answers 0.
      HttpServer server([&](const std::string& body) {
         return HttpReply{200, body.find("runcustomscript") != std::string::npos
                                  ? Xml(row.exitCode, "out")
                                  : Xml(0)};
      });
      Outcome o = Ctl(Http(server.Port(), {"run", "--reboot", "/tmp/orxScript-abc", "s.sh"}));
      EXPECT_NE(o.err.find(row.says), std::string::npos) << row.exitCode << ": " << o.err;
      // The option is set before the run.
      ASSERT_EQ(server.Bodies().size(), 2u);
      EXPECT_EQ(server.Bodies()[0],
                "<call function=\"setcustomscriptoption\"><arg>/tmp/orxScript-abc</arg>"
                "<arg>reboot</arg><arg>true</arg></call>");
      // The same server again with --json: the reboot member is true after a script that ran, even
      // a failed one, and false when it did not run.
      o = Ctl(Http(server.Port(), {"--json", "run", "--reboot", "/tmp/orxScript-abc", "s.sh"}));
      EXPECT_NE(o.out.find(std::string("\"reboot\":") + row.json + "}"), std::string::npos)
         << o.out;
   }
   // Without --reboot orxctl knows of no reboot and claims none.
   HttpServer server([](const std::string&) { return HttpReply{200, Xml(0)}; });
   Outcome o = Ctl(Http(server.Port(), {"--json", "run", "/tmp/orxScript-abc", "s.sh"}));
   EXPECT_EQ(o.out.find("reboot"), std::string::npos) << o.out;
   EXPECT_EQ(o.err, "orxctl: running s.sh in workspace /tmp/orxScript-abc\n");
}

TEST_F(HttpCli, RunTimeoutSetsTheOptionFirstAndATimedOutRunIsAFailureWithoutReboot)
{
   HttpServer server([](const std::string& body) {
      return HttpReply{200, body.find("runcustomscript") != std::string::npos
                               ? Xml(1006, "partial\n", "The command timed out after 7 s and was stopped")
                               : Xml(0)};
   });
   // --timeout and --reboot each become an option call before the run, timeout first, so three
   // bodies arrive in all.
   Outcome o = Ctl(Http(server.Port(), {"run", "--reboot", "--timeout", "7", "/tmp/orxScript-abc", "s.sh"}));
   EXPECT_EQ(o.status, 206) << o.err;
   EXPECT_EQ(o.out, "partial\n");
   // The agent's own line is folded into orxctl's: the limit is told once.
   EXPECT_EQ(o.err.find("timed out"), std::string::npos) << o.err;
   EXPECT_NE(o.err.find("orxctl: agent exit code 1006: the script was stopped at its time limit "
                        "after 7 s"),
             std::string::npos)
      << o.err;
   EXPECT_NE(o.err.find("run or run-local --timeout SECONDS"), std::string::npos) << o.err;
   EXPECT_NE(o.err.find("commands/customScriptTimeout in /usr/share/orx/conf.xml"), std::string::npos)
      << o.err;
   EXPECT_NE(o.err.find("orxctl: the agent host does not reboot: the script's work is unfinished"),
             std::string::npos)
      << o.err;
   // Counts every occurrence of "time limit"; the message must name the limit once.
   size_t said = 0;
   for (size_t at = o.err.find("time limit"); at != std::string::npos;
        at = o.err.find("time limit", at + 1)) {
      ++said;
   }
   EXPECT_EQ(said, 1u) << o.err;
   EXPECT_EQ(o.err.find("reboots now"), std::string::npos) << o.err;
   const std::vector<std::string> bodies = server.Bodies();
   ASSERT_EQ(bodies.size(), 3u);
   EXPECT_EQ(bodies[0], "<call function=\"setcustomscriptoption\"><arg>/tmp/orxScript-abc</arg>"
                        "<arg>timeout</arg><arg>7</arg></call>");
   EXPECT_EQ(bodies[1], "<call function=\"setcustomscriptoption\"><arg>/tmp/orxScript-abc</arg>"
                        "<arg>reboot</arg><arg>true</arg></call>");
   o = Ctl(Http(server.Port(), {"--json", "run", "--reboot", "--timeout", "7", "/tmp/orxScript-abc", "s.sh"}));
   EXPECT_EQ(o.status, 206);
   // The JSON reports reboot false for a timed-out run even with --reboot.
   EXPECT_NE(o.out.find("\"reboot\":false}"), std::string::npos) << o.out;
}

TEST_F(HttpCli, RunIsNotSentWhenTheAgentRefusesTheTimeout)
{
   // An older agent knows no timeout option: it answers nothing.
   HttpServer server([](const std::string& body) {
      // Any body mentioning timeout gets an empty answer, which orxctl treats as a failed call.
      return HttpReply{200, body.find("timeout") != std::string::npos ? std::string() : Xml(0)};
   });
   Outcome o = Ctl(Http(server.Port(), {"run", "--timeout", "30", "/tmp/orxScript-abc", "s.sh"}));
   EXPECT_NE(o.status, 0);
   const std::vector<std::string> bodies = server.Bodies();
   // Only the timeout option call arrives; the run is never sent.
   ASSERT_EQ(bodies.size(), 1u) << "the script ran without its limit";
}

TEST_F(HttpCli, LogProgressMeterShowsKibThenEndsItsLine)
{
   // Sizes under a MiB in KiB, from there on in MiB.
   const struct {
      size_t size;
      const char* unit;
   } table[] = {{3000, "2.9 KiB written"}, {3 << 20, "3.0 MiB written"}};
   for (const auto& row : table) {
      std::string text(row.size, 'x');
      std::string encoded = Base64Lines(Gzip(text));
      HttpServer server([&](const std::string&) { return HttpReply{200, Xml(0, encoded)}; });
      Outcome o = Ctl(Http(server.Port(), {"log", "agent", "--progress", "-o", Path("p.log")}));
      EXPECT_EQ(o.status, 0) << o.err;
      // The meter starts with a carriage return and rewrites its line in place. Only its final
      // line break ends it.
      EXPECT_EQ(o.err.rfind("\rlog: ", 0), 0u) << o.err;
      EXPECT_NE(o.err.find(row.unit), std::string::npos) << o.err;
      // One line break, at the very end: what follows starts on its own line.
      EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
   }
   // A failed fetch also ends the meter's line before its error text.
   HttpServer broken([](const std::string&) { return HttpReply{500, "no"}; });
   Outcome o = Ctl(Http(broken.Port(), {"log", "agent", "--progress", "-o", Path("q.log")}));
   EXPECT_NE(o.status, 0);
   // The error text starts on a new line, after the meter's line has been ended.
   EXPECT_NE(o.err.find("\norxctl: "), std::string::npos) << o.err;
}

// orxctl log | head: once the reader is gone orxctl ends as cat does, by
// SIGPIPE, without a word on standard error.
TEST_F(HttpCli, AReaderThatGoesAwayEndsTheLogQuietly)
{
   // Several megabytes of text, so orxctl is still writing when the reader stops after 100 bytes.
   std::string text;
   for (int i = 0; i < 200000; ++i) {
      text += "installer: step " + std::to_string(i) + "\n";
   }
   const std::string encoded = Base64Lines(Gzip(text));
   HttpServer server([&](const std::string&) { return HttpReply{200, Xml(0, encoded)}; });
   // orxctl runs as a separate process here, because the test checks that it ends by a signal.
   std::vector<std::string> args = {ORXCTL_BINARY};
   for (const auto& a : Http(server.Port(), {"log", "installer", "--no-progress"})) {
      args.push_back(a);
   }
   std::vector<char*> argv;
   for (auto& a : args) {
      argv.push_back(a.data());
   }
   argv.push_back(nullptr);
   int out[2];
   ASSERT_EQ(pipe(out), 0);
   const std::string errFile = Path("epipe.err");
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   // The child's standard output is the pipe's write end and its copy of the read end is closed.
   // Its standard error goes to a file with mode 0600.
   posix_spawn_file_actions_adddup2(&actions, out[1], 1);
   posix_spawn_file_actions_addclose(&actions, out[0]);
   posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   posix_spawnattr_t attr;
   posix_spawnattr_init(&attr);
   sigset_t none;
   sigemptyset(&none);
   // An empty mask, applied through POSIX_SPAWN_SETSIGMASK, keeps SIGPIPE unblocked in the child
   // whatever mask the test process has.
   posix_spawnattr_setsigmask(&attr, &none);
   posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
   pid_t pid = 0;
   ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ), 0);
   posix_spawn_file_actions_destroy(&actions);
   posix_spawnattr_destroy(&attr);
   // The parent's write end is closed so the child is the only writer; otherwise read would never
   // see end of file after the child exits.
   close(out[1]);
   char head[100];
   size_t got = 0;
   // Reads up to 100 bytes, stopping early at end of file or on an error.
   while (got < sizeof head) {
      ssize_t n = read(out[0], head + got, sizeof head - got);
      if (n <= 0) {
         break;
      }
      got += static_cast<size_t>(n);
   }
   close(out[0]);   // as head does after its lines
   int wstatus = 0;
   ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
   // The bytes read must be the start of the decoded log.
   EXPECT_EQ(std::string(head, got), text.substr(0, got));
   // The child must have been ended by SIGPIPE rather than exiting with a status.
   EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGPIPE) << wstatus;
   std::ifstream err(errFile);
   std::stringstream said;
   said << err.rdbuf();
   EXPECT_EQ(said.str(), "");
}

TEST_F(HttpCli, ConnectionRefusedSaysWhatToCheck)
{
   // Nothing listens on the port, so the connection is refused: status 210 with a hint on what to
   // check.
   Outcome o = Ctl(Http(FreePort(), {"status"}));
   EXPECT_EQ(o.status, 210);
   EXPECT_NE(o.err.find("is zentak-orx running"), std::string::npos) << o.err;
}

TEST_F(HttpCli, SilentAgentTimesOut)
{
   asio::io_context io;
   // The kernel completes connections to this listening socket, but nothing accepts or answers
   // them, so the 0.2 s timeout ends the call with 210.
   tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
   Outcome o = Ctl({"--http", "--port", std::to_string(silent.local_endpoint().port()),
                    "--timeout", "0.2", "status"});
   EXPECT_EQ(o.status, 210);
   EXPECT_NE(o.err.find("timed out"), std::string::npos) << o.err;
}

TEST_F(HttpCli, RawPrintsTheAnswerAsIs)
{
   HttpServer server([](const std::string&) { return HttpReply{200, Xml(7, "a&b")}; });
   Outcome o = Ctl(Http(server.Port(), {"raw", "<call function=\"x\"/>"}));
   EXPECT_EQ(o.status, 7);
   // The answer is printed unparsed with a newline, while the status still comes from its exit
   // code.
   EXPECT_EQ(o.out, Xml(7, "a&b") + "\n");
   EXPECT_EQ(server.Bodies().at(0), "<call function=\"x\"/>");
}

// ---- run-local ----

TEST_F(HttpCli, RunLocalCopiesTheScriptOwnerOnlyAndRunsIt)
{
   if (geteuid() != 0) {
      GTEST_SKIP() << "run-local needs root";
   }
   std::string workspace;
   std::string seenContent;
   mode_t seenMode = 0;
   // Plays the agent. prepare makes a fresh /tmp/orxScript-XXXXXX directory and returns it. The
   // run call reads job.sh and its mode there, then removes the directory.
   HttpServer server([&](const std::string& body) {
      if (body == "<call function=\"preparetoruncustomscript\"/>") {
         char tmpl[] = "/tmp/orxScript-XXXXXX";
         workspace = mkdtemp(tmpl);
         return HttpReply{200, Xml(0, workspace)};
      }
      if (body.find("runcustomscript") != std::string::npos) {
         std::string script = workspace + "/job.sh";
         std::ifstream in(script);
         seenContent.assign(std::istreambuf_iterator<char>(in), {});
         struct stat st{};
         stat(script.c_str(), &st);
         seenMode = st.st_mode & 07777;
         fs::remove_all(workspace);
         return HttpReply{200, Xml(0, "done\n")};
      }
      return HttpReply{200, Xml(0)};
   });
   std::ofstream(Path("job.sh")) << "#!/bin/sh\necho hi\n";
   Outcome o = Ctl(Http(server.Port(), {"run-local", "--reboot", Path("job.sh"), "one", "--two"}));
   EXPECT_EQ(o.status, 0) << o.err;
   EXPECT_EQ(o.out, "done\n");
   EXPECT_EQ(seenContent, "#!/bin/sh\necho hi\n");
   // The copy must have no group or other permissions.
   EXPECT_EQ(seenMode & 077, 0u);
   auto bodies = server.Bodies();
   // Three calls: prepare, the reboot option, then the run with the script's name and arguments.
   ASSERT_EQ(bodies.size(), 3u);
   EXPECT_EQ(bodies[1], "<call function=\"setcustomscriptoption\"><arg>" + workspace +
                           "</arg><arg>reboot</arg><arg>true</arg></call>");
   EXPECT_EQ(bodies[2], "<call function=\"runcustomscript\"><arg>" + workspace +
                           "</arg><arg>job.sh</arg><arg>one</arg><arg>--two</arg></call>");
}

TEST_F(HttpCli, RunLocalRefusesAWorkspaceOutsideItsPlace)
{
   if (geteuid() != 0) {
      GTEST_SKIP() << "run-local needs root";
   }
   HttpServer server([&](const std::string& body) {
      if (body == "<call function=\"preparetoruncustomscript\"/>") {
         // The agent names the suite's own directory as the workspace. orxctl ends with 214 after
         // this one call and sends nothing more.
         return HttpReply{200, Xml(0, _dir)};
      }
      return HttpReply{200, Xml(0)};
   });
   std::ofstream(Path("job2.sh")) << "#!/bin/sh\n";
   Outcome o = Ctl(Http(server.Port(), {"run-local", Path("job2.sh")}));
   EXPECT_EQ(o.status, 214) << o.err;
   EXPECT_EQ(server.Bodies().size(), 1u);   // nothing was run
}

} // namespace
