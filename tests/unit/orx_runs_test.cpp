// Recorded custom-script runs: a run's answer can be asked for afterwards,
// a later agent takes over what an earlier one left at each point of a run,
// and the reboot memory keeps a completed installation from rebooting the
// host at every boot.
#include "orx_fresh_agent.h"
#include "orx_request_support.h"
#include "orxFunc.h"
#include "orxProtocol.h"
#include "orxReboots.h"
#include "orxRuns.h"
#include "orxStateFile.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// The test's environment, passed to posix_spawn so the wrapper inherits it.
extern char** environ;

namespace {

using Orx::ExitCode::RunGoingOn;
using Orx::ExitCode::RunUndetermined;
using Orx::ExitCode::RunUnknown;
using OrxTest::LogCapture;
using OrxTest::ReadFile;
using OrxTest::TestAgent;

// Same log environment as the request tests, set up once for this executable.
const ::testing::Environment* const agentLog =
   ::testing::AddGlobalTestEnvironment(new OrxTest::AgentLogEnvironment);

// The stream truncates, and chmod runs after close so the file ends with mode exactly as given; an
// ASSERT failure here records the failure and returns from this helper only.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644)
{
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out << content;
   ASSERT_TRUE(out.good()) << path;
   out.close();
   chmod(path.c_str(), mode);
}

// lstat counts a symbolic link even when its target is gone.
bool Exists(const std::string& path)
{
   struct stat st;
   return lstat(path.c_str(), &st) == 0;
}

// A file that cannot be read gives empty text and so 0, which makes a counter never written read
// as zero runs.
size_t Lines(const std::string& path)
{
   const std::string text = ReadFile(path);
   return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Polls until done() or ten seconds have passed.
template <typename Done>
bool Eventually(Done done)
{
   // Polls every 20 ms for up to 10 s, about 500 tries; false lets the caller's EXPECT report a
   // timeout.
   const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
   while (!done()) {
      if (std::chrono::steady_clock::now() > until) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
   }
   return true;
}

Orx::Outcome Result(const std::string& workspace)
{
   // The workspace path is the only argument, as a management server would pass it.
   return TestAgent().Functions().GetCustomScriptResult({workspace});
}

class RunRecordTest : public ::testing::Test {
protected:
   std::string StateDir() const { return TestAgent().Settings().state.directory; }
   std::string RecordDir(const std::string& workspace) const
   {
      // The record is named after the workspace's last component: "/tmp/orxScript-Ab12Cd" gives
      // StateDir() + "/runs/orxScript-Ab12Cd"; with no '/', npos + 1 wraps to 0 and the whole text
      // is used.
      return StateDir() + "/runs/" + workspace.substr(workspace.rfind('/') + 1);
   }

   // A workspace prepared by the test agent, holding script.sh with body.
   std::string Workspace(const std::string& body)
   {
      std::string path, err;
      // Prepare returns 0 and fills path on success; err explains a failure.
      EXPECT_EQ(TestAgent().Functions().Workspaces().Prepare(path, err), 0) << err;
      WriteFile(path + "/script.sh", "#!/bin/sh\n" + body);
      // Registered so TearDown removes it whether or not a run removed it.
      _workspaces.push_back(path);
      return path;
   }

   // A workspace as an earlier agent left it, with its run recorded and
   // nothing started: the registry of the test agent does not know it.
   std::string RecordedRun(const std::string& body, bool reboot = false)
   {
      char path[] = "/tmp/orxScript-XXXXXX";
      EXPECT_NE(mkdtemp(path), nullptr);
      _workspaces.emplace_back(path);
      // Mode 0100 leaves the owner only execute permission on the script.
      WriteFile(std::string(path) + "/script.sh", "#!/bin/sh\n" + body, 0100);
      Orx::RunRequest request;
      request.workspace = path;
      request.script = "script.sh";
      request.commandLine = request.workspace + "/script.sh";
      request.reboot = reboot;
      std::string error;
      // Record writes the run's record under RecordDir(path) without starting anything.
      EXPECT_TRUE(TestAgent().Functions().Runs().Record(request, error)) << error;
      return path;
   }

   // Starts the run's wrapper as an earlier agent would have, and does not
   // wait for it.
   pid_t StartWrapper(const std::string& workspace)
   {
      const std::string dir = RecordDir(workspace);
      // posix_spawn needs a null-terminated array of char*, hence the casts; the arguments are the
      // wrapper word and the record directory.
      std::vector<char*> argv = {const_cast<char*>(ORX_AGENT_PROGRAM), const_cast<char*>(Orx::WrapperWord),
                                 const_cast<char*>(dir.c_str()), nullptr};
      pid_t pid = -1;
      EXPECT_EQ(posix_spawn(&pid, ORX_AGENT_PROGRAM, nullptr, nullptr, argv.data(), environ), 0);
      // Kept so TearDown can kill a wrapper that is still running.
      _children.push_back(pid);
      return pid;
   }

   static int Wait(pid_t pid)
   {
      int status = 0;
      waitpid(pid, &status, 0);
      // -1 when the wrapper ended by a signal instead of exiting.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   }

   // A later agent on the same state directory.
   std::unique_ptr<Orx::RunRecords> LaterAgent()
   {
      // Shares the test agent's commands, reboot memory, state settings, program and boot id file,
      // so it sees the same records as a restarted agent would.
      auto runs = std::make_unique<Orx::RunRecords>(TestAgent().Functions().Commands(),
                                                    TestAgent().Functions().Reboots(), TestAgent().Settings().state,
                                                    ORX_AGENT_PROGRAM, Orx::Paths::BootIdFile);
      std::string error;
      // Open must succeed before Recover is called.
      EXPECT_TRUE(runs->Open(error)) << error;
      return runs;
   }

   void TearDown() override
   {
      for (pid_t pid : _children) {
         // WNOHANG returns 0 only for a child still running, which is killed and reaped; children
         // already waited for are left alone.
         if (waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
         }
      }
      for (const std::string& dir : _workspaces) {
         std::error_code ignored;
         std::filesystem::remove_all(dir, ignored);
      }
      std::error_code ignored;
      // The counter lies outside the workspaces, so it is removed on its own.
      std::filesystem::remove(_counter, ignored);
   }

   // Outside every workspace: each run of a counting script adds a line.
   const std::string _counter = OrxTest::TestDir() + "/runs-" + std::to_string(getpid()) + "-" +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name();
   // Every workspace made by the test, removed in TearDown even when a run already deleted it.
   std::vector<std::string> _workspaces;
   std::vector<pid_t> _children;
};

TEST(StateRecordTest, EveryTextSurvivesARoundTrip)
{
   // sizeof - 1 keeps the embedded NUL and drops only the terminator.
   static constexpr char ControlBytes[] = "nul\0bell\a\r\x7f end";
   const Orx::StateRecord record = {
      {"plain", "/tmp/orxScript-Ab12Cd"},
      {"lines", "one\ntwo\n\nthree"},
      {"escapes", "back\\slash \\n not a line break, \\x41"},
      {"controls", std::string(ControlBytes, sizeof ControlBytes - 1)},
      {"equals", "a=b=c"},
      {"empty", ""},
   };
   const std::string text = Orx::EncodeStateRecord(record);
   // Six fields give six line feeds, so line feeds inside values must be encoded.
   EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(record.size()))
      << "one line per field whatever the values hold";
   EXPECT_EQ(Orx::DecodeStateRecord(text), record);
   // A field cut short by a kill mid-write is not taken.
   EXPECT_EQ(Orx::DecodeStateRecord("a=1\nb=2"), (Orx::StateRecord{{"a", "1"}}));
}

TEST(StateFileTest, OfTwoCreatorsExactlyOneWinsAndTheFileStaysWhole)
{
   char dir[] = "/tmp/orx-unit-statefile-XXXXXX";
   ASSERT_NE(mkdtemp(dir), nullptr);
   std::string error;
   EXPECT_TRUE(Orx::CreateStateFile(dir, "exit", "exitCode=3\n", error)) << error;
   // The second creator fails with "exists" and the first content stays.
   EXPECT_FALSE(Orx::CreateStateFile(dir, "exit", "exitCode=0\n", error));
   EXPECT_EQ(error, "exists");
   EXPECT_EQ(ReadFile(std::string(dir) + "/exit"), "exitCode=3\n");
   // WriteStateFile replaces existing content, unlike CreateStateFile.
   EXPECT_TRUE(Orx::WriteStateFile(dir, "exit", "exitCode=4\n", error)) << error;
   EXPECT_EQ(ReadFile(std::string(dir) + "/exit"), "exitCode=4\n");
   // No temporary file stays behind.
   EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
   std::filesystem::remove_all(dir);
}

struct FinishedCase {
   const char* name;
   std::string body;
   std::string timeout; // the workspace's timeout option, if any
   int exitCode;
   std::string out;
   std::string errPart;
};

// Joins the fixture's helpers with parameter rows.
class FinishedRunTest : public RunRecordTest, public ::testing::WithParamInterface<FinishedCase> {};

TEST_P(FinishedRunTest, TheAnswerCanBeAskedForAgainAfterTheRun)
{
   const FinishedCase& c = GetParam();
   const std::string workspace = Workspace(c.body);
   if (!c.timeout.empty()) {
      // The timeout option is set before the run so the TimedOut row is stopped after 1 s.
      ASSERT_EQ(TestAgent().Functions().SetCustomScriptOption({workspace, "timeout", c.timeout}).exitCode, 0);
   }
   // "AB:CD" is the asker, later found in the run record.
   const Orx::Outcome run = TestAgent().Functions().RunCustomScript({workspace, "script.sh", "arg"}, "AB:CD");
   EXPECT_EQ(run.exitCode, c.exitCode);
   EXPECT_EQ(run.result, c.out);
   EXPECT_NE(run.err.find(c.errPart), std::string::npos) << run.err;
   // A finished run deletes its workspace, so the later answer comes from the record alone.
   EXPECT_FALSE(Exists(workspace));

   const Orx::Outcome later = Result(workspace);
   EXPECT_EQ(later.exitCode, run.exitCode);
   EXPECT_EQ(later.result, run.result);
   EXPECT_EQ(later.err, run.err);
   // The record says who asked.
   EXPECT_NE(ReadFile(RecordDir(workspace) + "/run").find("asker=AB:CD\n"), std::string::npos);
}

// The TimedOut row keeps the output written before the kill and explains the timeout in err.
INSTANTIATE_TEST_SUITE_P(
   Table, FinishedRunTest,
   ::testing::Values(FinishedCase{"Success", "echo \"out $1\"\n", "", 0, "out arg\n", ""},
                     FinishedCase{"Failure", "echo partial\necho broken >&2\nexit 7\n", "", 7, "partial\n",
                                  "broken\n"},
                     FinishedCase{"TimedOut", "echo working\nsleep 30\n", "1", Orx::ExitCode::TimedOut,
                                  "working\n", "timed out after 1 s"}),
   [](const ::testing::TestParamInfo<FinishedCase>& info) { return std::string(info.param.name); });

TEST_F(RunRecordTest, NoRecordMeansUnknownWhateverThePathSays)
{
   // None of these paths has a record, including ones climbing out with ".."; each is answered
   // RunUnknown with empty output.
   for (const std::string path : {"/tmp/orxScript-Zz9Zz9", "/tmp/orxScript-../../etc", "/etc/passwd", "",
                                  "/tmp/orxScript-abc/def", "/tmp/orxScript-Ab12Cd/../../var/lib"}) {
      SCOPED_TRACE(path);
      const Orx::Outcome outcome = Result(path);
      EXPECT_EQ(outcome.exitCode, RunUnknown);
      EXPECT_TRUE(outcome.result.empty());
      EXPECT_NE(outcome.err.find("is known to this agent"), std::string::npos) << outcome.err;
   }
}

TEST_F(RunRecordTest, ARunStillGoingAnswersWithItsOutputSoFar)
{
   // Unique per process; the script loops until this file exists.
   const std::string go = OrxTest::TestDir() + "/go-" + std::to_string(getpid());
   const std::string workspace =
      Workspace("echo started\nwhile [ ! -e " + go + " ]; do sleep 0.05; done\necho ended\nexit 3\n");
   Orx::Outcome run;
   // The runner blocks in RunCustomScript until the script ends; run is read only after join.
   std::thread runner([&] { run = TestAgent().Functions().RunCustomScript({workspace, "script.sh"}); });
   Orx::Outcome now;
   // While the script waits, the answer is RunGoingOn with the output written so far.
   EXPECT_TRUE(Eventually([&] {
      now = Result(workspace);
      return now.exitCode == RunGoingOn && now.result == "started\n";
   })) << now.exitCode << " " << now.result;
   // Creating the go file releases the script.
   WriteFile(go, "");
   runner.join();
   std::filesystem::remove(go);
   EXPECT_EQ(run.exitCode, 3);
   EXPECT_EQ(Result(workspace).exitCode, 3);
   EXPECT_EQ(Result(workspace).result, "started\nended\n");
}

TEST_F(RunRecordTest, ARunThatEndedWhileNoAgentServedIsFinishedOnce)
{
   // Each run appends one line to the counter, so Lines tells how often the script ran.
   const std::string workspace = RecordedRun("echo \"$0\" >> " + _counter + "\necho done\nexit 4\n");
   // The wrapper runs to its end with no agent watching; it exits 0 although the script exits 4.
   EXPECT_EQ(Wait(StartWrapper(workspace)), 0);
   // The exit record is what the later agent must find and finish.
   ASSERT_TRUE(Exists(RecordDir(workspace) + "/exit"));

   LogCapture log;
   LaterAgent()->Recover(false);
   EXPECT_FALSE(Exists(workspace));
   EXPECT_TRUE(Exists(RecordDir(workspace) + "/done"));
   // One line: Recover finished the run without starting the script again.
   EXPECT_EQ(Lines(_counter), 1u);
   EXPECT_EQ(Result(workspace).exitCode, 4);
   EXPECT_EQ(Result(workspace).result, "done\n");
   EXPECT_TRUE(log.Has("info", "Command '" + workspace + "/script.sh' finished with exit status 4; stdout: \"done\\n\""))
      << log.Text();

   // A second later agent finds nothing more to do.
   LaterAgent()->Recover(false);
   // Still one line: the done record stops a second recovery.
   EXPECT_EQ(Lines(_counter), 1u);
}

TEST_F(RunRecordTest, ARunRecordedButNeverStartedIsStartedOnceByTheNextAgent)
{
   // Recorded only: neither the script nor a wrapper has run.
   const std::string workspace = RecordedRun("echo ran >> " + _counter + "\nexit 0\n");
   {
      auto later = LaterAgent();
      later->Recover(false);
      EXPECT_TRUE(Eventually([&] { return Exists(RecordDir(workspace) + "/done"); }));
   } // its watchers are joined here
   EXPECT_EQ(Lines(_counter), 1u);
   EXPECT_EQ(Result(workspace).exitCode, 0);
   EXPECT_FALSE(Exists(workspace));
}

TEST_F(RunRecordTest, ARunStillGoingIsTakenOverAndFinishedWhenItEnds)
{
   const std::string go = OrxTest::TestDir() + "/go-" + std::to_string(getpid());
   const std::string workspace = RecordedRun("while [ ! -e " + go + " ]; do sleep 0.05; done\necho ran >> " +
                                             _counter + "\nexit 6\n");
   const pid_t wrapper = StartWrapper(workspace);
   // Waiting for the wrapper record makes the later agent see a live run and not start it again.
   ASSERT_TRUE(Eventually([&] { return Exists(RecordDir(workspace) + "/wrapper"); }));
   {
      auto later = LaterAgent();
      later->Recover(false);
      // A taken-over run still going answers RunGoingOn.
      EXPECT_EQ(Result(workspace).exitCode, RunGoingOn);
      EXPECT_TRUE(Exists(workspace)) << "a live run keeps its workspace";
      WriteFile(go, "");
      // The wrapper exits 0 once the script ends.
      EXPECT_EQ(Wait(wrapper), 0);
      EXPECT_TRUE(Eventually([&] { return Exists(RecordDir(workspace) + "/done"); }));
   }
   std::filesystem::remove(go);
   EXPECT_EQ(Lines(_counter), 1u);
   EXPECT_EQ(Result(workspace).exitCode, 6);
   EXPECT_FALSE(Exists(workspace));
}

TEST_F(RunRecordTest, AWrapperGoneWithoutAnExitRecordIsUndeterminedNeverSuccess)
{
   const std::string workspace = RecordedRun("exit 0\n");
   // A wrapper that died before writing its exit record: a process that
   // has ended, under the wrapper's name.
   const pid_t dead = fork();
   // The child exits at once and is reaped below, so its pid names an ended process.
   if (dead == 0) {
      _exit(0);
   }
   waitpid(dead, nullptr, 0);
   std::string error;
   // A wrapper record for the current boot whose process has ended and which wrote no exit record.
   ASSERT_TRUE(Orx::CreateStateFile(RecordDir(workspace), "wrapper",
                                    Orx::EncodeStateRecord({{"pid", std::to_string(dead)}, {"startTime", "1"},
                                                            {"bootId", Orx::ReadBootId(Orx::Paths::BootIdFile)}}),
                                    error))
      << error;
   // Even before any recovery the answer is RunUndetermined, not success.
   EXPECT_EQ(Result(workspace).exitCode, RunUndetermined);

   LogCapture log;
   LaterAgent()->Recover(false);
   const Orx::Outcome outcome = Result(workspace);
   EXPECT_EQ(outcome.exitCode, RunUndetermined);
   EXPECT_NE(outcome.err.find("Do not count it as a success"), std::string::npos) << outcome.err;
   EXPECT_FALSE(Exists(workspace));
   EXPECT_FALSE(Exists(_counter)) << "the script is never started again";
}

TEST_F(RunRecordTest, FinishedRecordsBeyondTheCountBoundGoOldestFirst)
{
   // A copy with maxRuns 2, so the test agent's own settings stay as they are.
   Orx::StateSettings state = TestAgent().Settings().state;
   state.maxRuns = 2;
   std::vector<std::string> workspaces;
   for (int i = 0; i < 4; ++i) {
      workspaces.push_back(RecordedRun("exit 0\n"));
      std::string error;
      // Finished at now - 100 + i, so record 0 is the oldest and record 3 the newest.
      ASSERT_TRUE(Orx::CreateStateFile(RecordDir(workspaces.back()), "done",
                                       Orx::EncodeStateRecord({{"state", "finished"},
                                                               {"at", std::to_string(time(nullptr) - 100 + i)}}),
                                       error));
   }
   Orx::RunRecords bounded(TestAgent().Functions().Commands(), TestAgent().Functions().Reboots(), state,
                           ORX_AGENT_PROGRAM, Orx::Paths::BootIdFile);
   bounded.Recover(false);
   for (int i = 0; i < 4; ++i) {
      // Of four finished records with a bound of 2, records 0 and 1 go and 2 and 3 stay.
      EXPECT_EQ(Exists(RecordDir(workspaces[i])), i >= 2) << "record " << i;
   }

   // Beyond the time to live, a finished record goes whatever the count.
   std::string error;
   // 15 * 86400 = 1296000 seconds, fifteen days before now.
   ASSERT_TRUE(Orx::WriteStateFile(RecordDir(workspaces[3]), "done",
                                   Orx::EncodeStateRecord({{"state", "finished"},
                                                           {"at", std::to_string(time(nullptr) - 15 * 86400)}}),
                                   error));
   Orx::RunRecords(TestAgent().Functions().Commands(), TestAgent().Functions().Reboots(), state, ORX_AGENT_PROGRAM,
                   Orx::Paths::BootIdFile)
      .Recover(false);
   EXPECT_FALSE(Exists(RecordDir(workspaces[3])));
   // Record 2 stays: it is within the time to live, and one record is under the bound.
   EXPECT_TRUE(Exists(RecordDir(workspaces[2])));
}

TEST_F(RunRecordTest, AStateDirectoryThatCannotBeWrittenIsAClearAnswer)
{
   const std::string workspace = Workspace("echo never >> " + _counter + "\n");
   // A file where the runs' directory should be makes every record fail.
   std::filesystem::remove_all(StateDir() + "/runs");
   WriteFile(StateDir() + "/runs", "");
   LogCapture log;
   const Orx::Outcome run = TestAgent().Functions().RunCustomScript({workspace, "script.sh"});
   // The run is refused before the script starts.
   EXPECT_EQ(run.exitCode, Orx::ExitCode::NoRunRecord);
   EXPECT_NE(run.err.find("Cannot record the run of custom script script.sh"), std::string::npos) << run.err;
   EXPECT_NE(run.err.find("the script was not started"), std::string::npos) << run.err;
   // The same text goes to the log at error level.
   EXPECT_TRUE(log.Has("error", run.err));
   EXPECT_FALSE(Exists(_counter));
   EXPECT_TRUE(Exists(workspace)) << "the workspace stays for a retry";
}

// The reboot memory, on files of the test's own: no reboot script of the
// host ever runs.
class RebootMemoryTest : public ::testing::Test {
protected:
   // A private directory with its own boot id, an installation log ending in a completion line,
   // and a reboot script that appends one line per reboot asked.
   void SetUp() override
   {
      char dir[] = "/tmp/orx-unit-reboots-XXXXXX";
      ASSERT_NE(mkdtemp(dir), nullptr);
      _dir = dir;
      WriteFile(_dir + "/boot_id", "boot-one\n");
      WriteFile(_dir + "/pallick.log", "installing\ninstallation completed\n");
      WriteFile(_dir + "/reboot.sh", "#!/bin/sh\necho reboot >> " + _dir + "/reboots-asked\n", 0755);
   }
   void TearDown() override { std::filesystem::remove_all(_dir); }

   // The reboot memory keeps its files in the test directory, with the test's boot id file and
   // reboot script.
   Orx::RebootMemory Memory(int maxPerHour = 3)
   {
      return Orx::RebootMemory(TestAgent().Functions().Commands(), _dir, maxPerHour, _dir + "/boot_id",
                               _dir + "/reboot.sh");
   }
   // Zero when no reboot was asked, since the file is then never written.
   size_t RebootsAsked() const { return Lines(_dir + "/reboots-asked"); }
   std::string Log() const { return _dir + "/pallick.log"; }

   std::string _dir;
};

TEST_F(RebootMemoryTest, ACompletionRebootedForInAnEarlierBootIsNotRebootedForAgain)
{
   {
      Orx::RebootMemory memory = Memory();
      EXPECT_FALSE(memory.RebootedInEarlierBoot(Orx::RebootCause::InstallCompleted, Log()));
      // Reboot runs the reboot script and returns true.
      EXPECT_TRUE(memory.Reboot(Orx::RebootCause::InstallCompleted, Orx::InstallationKey(Log())));
      // Still the same boot: the check asks again while the host is up.
      EXPECT_FALSE(memory.RebootedInEarlierBoot(Orx::RebootCause::InstallCompleted, Log()));
   }
   EXPECT_EQ(RebootsAsked(), 1u);

   // A new boot id stands for the host having rebooted.
   WriteFile(_dir + "/boot_id", "boot-two\n");
   Orx::RebootMemory memory = Memory();
   LogCapture log;
   EXPECT_TRUE(memory.RebootedInEarlierBoot(Orx::RebootCause::InstallCompleted, Log()));
   EXPECT_TRUE(memory.RebootedInEarlierBoot(Orx::RebootCause::InstallCompleted, Log()));
   // find equal to rfind means the message appears at most once although the check ran twice.
   EXPECT_EQ(log.Text().find("Not rebooting: the host was already rebooted for this installation completed"),
             log.Text().rfind("Not rebooting: the host was already rebooted for this installation completed"))
      << "said once: " << log.Text();
   EXPECT_NE(log.Text().find("Not rebooting: the host was already rebooted"), std::string::npos) << log.Text();
   // An abort is another event.
   EXPECT_FALSE(memory.RebootedInEarlierBoot(Orx::RebootCause::InstallAborted, Log()));

   // The log grew after the reboot: still the same installation.
   std::ofstream(Log(), std::ios::app) << "first boot after the installation\n";
   // Text appended to the log leaves its installation key the same.
   EXPECT_TRUE(memory.RebootedInEarlierBoot(Orx::RebootCause::InstallCompleted, Log()));
   // A new installation rewrote it: acted on again.
   WriteFile(Log(), "installing again\ninstallation completed\n");
   // Rewritten from the start, the log is a new installation.
   EXPECT_FALSE(memory.RebootedInEarlierBoot(Orx::RebootCause::InstallCompleted, Log()));
}

TEST_F(RebootMemoryTest, TheGuardRefusesAutomaticRebootsBeyondItsBound)
{
   // A bound of 2 automatic reboots.
   Orx::RebootMemory memory = Memory(2);
   const std::string key = Orx::InstallationKey(Log());
   EXPECT_TRUE(memory.Reboot(Orx::RebootCause::InstallCompleted, key));
   // A different cause still counts towards the same bound.
   EXPECT_TRUE(memory.Reboot(Orx::RebootCause::InstallAborted, key));
   LogCapture log;
   // The third automatic reboot is refused, and the script is not run.
   EXPECT_FALSE(memory.Reboot(Orx::RebootCause::InstallCompleted, key));
   EXPECT_EQ(RebootsAsked(), 2u);
   EXPECT_NE(log.Text().find("bound of reboots/maxPerHour"), std::string::npos) << log.Text();
   // " error [" is the level marker in front of the record's logger name.
   EXPECT_NE(log.Text().find(" error ["), std::string::npos) << log.Text();
   // A reboot the management server asked for is not the agent's own.
   EXPECT_TRUE(memory.Reboot(Orx::RebootCause::CustomScript, "/tmp/orxScript-Ab12Cd@1"));
   // The custom-script reboot runs the script although the bound for automatic reboots is reached.
   EXPECT_EQ(RebootsAsked(), 3u);
   EXPECT_TRUE(memory.Remembers(Orx::RebootCause::CustomScript, "/tmp/orxScript-Ab12Cd@1"));
}

} // namespace
