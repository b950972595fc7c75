/*
 * Exercises the SysCommand process runner made by the system factory. Each run builds a command,
 * sets its command line and environment, invokes it and closes standard input. It then starts
 * sinks on standard output and error before waiting, and reads the exit code last. RunCommand
 * bundles that order into an Outcome, and StartBounded does the same with an output limit for the
 * bounded tests. CommandTest gives every test a fresh temporary directory for its scripts and
 * removes it afterwards. The checks cover stream separation, start failures, environment
 * expansion, exit statuses, inherited descriptors, waits with limits, output limits and
 * process-group stops.
 */
#include "brindle/system.h"

#include "factory.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

using namespace Brindle;
using namespace Brindle::System;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Entries that name $PATH or $PYTHONPATH are expanded against the test process's own environment
// before they reach the child. The environment test shows an unset PYTHONPATH expanding to
// nothing, which leaves a leading colon, and this PATH replacing the inherited one rather than
// being added beside it.
const std::vector<std::string> AgentEnvironment = {
   "PATH=$PATH:/bin:/sbin",
   "PYTHONHOME=/",
   "PYTHONPATH=$PYTHONPATH:/lib/python2.5-tarsk:/lib/python2.5-tarsk/lib-dynload:/lib/python2.5-tarsk/site-packages",
};

// When invoked is false, Invoke failed and every other field keeps its default. exitCode stays -1
// unless GetExitCode writes it.
struct Outcome {
   bool invoked = false;
   bool waited = false;
   int exitCode = -1;
   std::string out;
   std::string err;
};

// A program to run from an open directory instead of the command line's path.
struct ProgramAt {
   // A negative descriptor means no checked directory; RunCommand calls SetProgramAt only when the
   // descriptor is zero or more.
   int directoryFd = -1;
   std::string name;
};

// The same sequence of calls the agent's command runner makes.
Outcome RunCommand(const std::string& commandLine, const std::vector<std::string>& env = AgentEnvironment,
                   const ProgramAt& program = {})
{
   Outcome o;
   Ref<SysCommand> command;
   GetSystemFactory()->CreateSysCommand(command);
   command->SetCommandLine(commandLine);
   command->SetEnvironment(env);
   if (program.directoryFd >= 0) {
      command->SetProgramAt(program.directoryFd, program.name);
   }
   // A false Invoke returns at once, so invoked alone tells a start failure apart from a program
   // that started and failed.
   o.invoked = command->Invoke(0);
   if (!o.invoked) {
      return o;
   }
   // Closing standard input first lets programs that read input, such as cat, see end of file and
   // end. Both sinks start before the unbounded WaitForExit(-1), so neither pipe can fill and
   // stall the child while the wait runs.
   command->CloseStream(StdIn);
   Ref<SysCommandInfiniteSink> out(new SysCommandInfiniteSink(command.Get(), StdOut));
   Ref<SysCommandInfiniteSink> err(new SysCommandInfiniteSink(command.Get(), StdErr));
   out->Start();
   err->Start();
   o.waited = command->WaitForExit(-1);
   // The results are collected only after the wait has ended.
   o.out = out->WaitResults();
   o.err = err->WaitResults();
   command->GetExitCode(o.exitCode);
   return o;
}

// Lists this process's open descriptor numbers from /proc/self/fd, so snapshots taken before and
// after a run can be compared.
std::set<int> OpenDescriptors()
{
   std::set<int> fds;
   for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      fds.insert(std::stoi(entry.path().filename()));
   }
   return fds;
}

class CommandTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // mkdtemp replaces the XXXXXX in the array in place and returns it; _dir copies the name
      // before the array goes out of scope.
      char pattern[] = "/tmp/brindle-cmd-XXXXXX";
      _dir = mkdtemp(pattern);
   }
   void TearDown() override { fs::remove_all(_dir); }

   // Writes body to a file in the test's directory, sets its mode (executable by default) and
   // returns the full path.
   std::string Script(const std::string& name, const std::string& body, mode_t mode = 0755)
   {
      std::string path = _dir + "/" + name;
      // The temporary ofstream is destroyed at the end of this statement, which flushes and closes
      // the file before chmod runs.
      std::ofstream(path) << body;
      chmod(path.c_str(), mode);
      return path;
   }

   std::string _dir;
};

} // namespace

TEST_F(CommandTest, CapturesEachStreamSeparately)
{
   // The script writes to standard output unless its argument is err, and to standard error unless
   // it is out, so only "both" writes to each.
   std::string script = Script("both.sh", "#!/bin/sh\n"
                                          "[ \"$1\" != err ] && echo to-out-$1\n"
                                          "[ \"$1\" != out ] && echo to-err-$1 >&2\n"
                                          "exit 0\n");
   struct Case {
      const char* mode;
      const char* out;
      const char* err;
   } cases[] = {
      {"out", "to-out-out\n", ""},
      {"err", "", "to-err-err\n"},
      {"both", "to-out-both\n", "to-err-both\n"},
   };
   for (const auto& c : cases) {
      Outcome o = RunCommand(script + " " + c.mode);
      ASSERT_TRUE(o.invoked && o.waited) << c.mode;
      EXPECT_EQ(o.out, c.out) << c.mode;
      EXPECT_EQ(o.err, c.err) << c.mode;
      EXPECT_EQ(o.exitCode, 0) << c.mode;
   }
}

TEST_F(CommandTest, LargeInterleavedOutputOnBothStreams)
{
   // 40 MiB each, alternating in 64 KiB pieces: whichever pipe the reader
   // neglects fills up and would stall the child.
   std::string script = Script("large.py", "import sys\n"
                                           "o = b'O' * 65536\n"
                                           "e = b'E' * 65536\n"
                                           "for i in range(640):\n"
                                           "    sys.stdout.buffer.write(o); sys.stdout.buffer.flush()\n"
                                           "    sys.stderr.buffer.write(e); sys.stderr.buffer.flush()\n");
   // Python is named by its absolute path, because a bare name would be looked up through the
   // child's PATH.
   Outcome o = RunCommand("/usr/bin/python3 " + script);
   ASSERT_TRUE(o.invoked && o.waited);
   EXPECT_EQ(o.exitCode, 0) << o.err.substr(0, 500);
   // 640 rounds of 65536 bytes come to 41943040 bytes, which is 40 * 1024 * 1024.
   const std::size_t expected = 40u * 1024 * 1024;
   EXPECT_EQ(o.out.size(), expected);
   EXPECT_EQ(o.err.size(), expected);
   // npos means every byte is the expected letter, so no piece of one stream landed in the other.
   EXPECT_EQ(o.out.find_first_not_of('O'), std::string::npos) << "stderr bytes in stdout";
   EXPECT_EQ(o.err.find_first_not_of('E'), std::string::npos) << "stdout bytes in stderr";
}

TEST_F(CommandTest, ProgramsThatCannotStart)
{
   std::string notExecutable = Script("plain.txt", "#!/bin/sh\necho hi\n", 0644);
   std::string noInterpreter = Script("noint.sh", "#!/nonexistent/interpreter\n", 0755);
   // Each entry must fail inside Invoke rather than start and then exit nonzero. The entries are a
   // missing path, a script without execute bits, a script whose first line names a missing
   // interpreter, a directory, an unknown bare name, and an empty or blank line.
   const std::string cases[] = {
      "/nonexistent/program arg",
      notExecutable,
      noInterpreter,
      _dir, // a directory
      "no-such-program-anywhere-xyz",
      "",
      "   ",
   };
   for (const auto& c : cases) {
      Outcome o = RunCommand(c);
      EXPECT_FALSE(o.invoked) << "\"" << c << "\"";
   }
}

TEST_F(CommandTest, EnvironmentEntriesWithExpansionReachTheChild)
{
   // The agent's entries expand against this process's variables, so the test sets them around the
   // two runs. It restores PATH afterwards and removes the rest.
   std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
   setenv("PATH", "/usr/local/bin:/usr/bin", 1);
   unsetenv("PYTHONPATH");
   setenv("ORX_TEST_INHERITED", "kept", 1);
   Outcome unset = RunCommand("/usr/bin/env");
   setenv("PYTHONPATH", "/mine", 1);
   Outcome set = RunCommand("/usr/bin/env");
   unsetenv("PYTHONPATH");
   unsetenv("ORX_TEST_INHERITED");
   setenv("PATH", oldPath.c_str(), 1);

   auto lines = [](const std::string& text) {
      std::multiset<std::string> all;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) {
         all.insert(line);
      }
      return all;
   };
   ASSERT_TRUE(unset.invoked && unset.waited);
   auto env = lines(unset.out);
   // With PATH=/usr/local/bin:/usr/bin, the entry PATH=$PATH:/bin:/sbin becomes
   // /usr/local/bin:/usr/bin:/bin:/sbin.
   EXPECT_EQ(env.count("PATH=/usr/local/bin:/usr/bin:/bin:/sbin"), 1u) << unset.out;
   EXPECT_EQ(env.count("PYTHONHOME=/"), 1u);
   // With PYTHONPATH unset, $PYTHONPATH expands to nothing, so the value begins with a colon.
   EXPECT_EQ(env.count("PYTHONPATH=:/lib/python2.5-tarsk:/lib/python2.5-tarsk/lib-dynload:"
                       "/lib/python2.5-tarsk/site-packages"),
             1u)
      << unset.out;
   // Variables the entries do not name are still inherited from this process.
   EXPECT_EQ(env.count("ORX_TEST_INHERITED=kept"), 1u);
   std::size_t pathEntries = 0;
   for (const auto& l : env) {
      // rfind at position 0 works as a starts-with test; PYTHONPATH lines begin with PY, so only
      // PATH lines are counted.
      pathEntries += l.rfind("PATH=", 0) == 0;
   }
   EXPECT_EQ(pathEntries, 1u) << "PATH replaced, not added twice";

   ASSERT_TRUE(set.invoked && set.waited);
   // With PYTHONPATH=/mine, the expansion puts /mine in front of the agent's directories.
   EXPECT_EQ(lines(set.out).count("PYTHONPATH=/mine:/lib/python2.5-tarsk:/lib/python2.5-tarsk/lib-dynload:"
                                  "/lib/python2.5-tarsk/site-packages"),
             1u)
      << set.out;
}

TEST_F(CommandTest, BareProgramNameIsFoundThroughTheChildsPath)
{
   std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
   // This process's PATH has no echo. The first run finds echo only through the /bin the agent
   // entry appends; the second passes no PATH entry, so the child inherits /nonexistent and the
   // lookup fails.
   setenv("PATH", "/nonexistent", 1);
   Outcome withSbin = RunCommand("echo found");
   Outcome without = RunCommand("echo found", {"PYTHONHOME=/"});
   setenv("PATH", oldPath.c_str(), 1);
   ASSERT_TRUE(withSbin.invoked && withSbin.waited);
   EXPECT_EQ(withSbin.out, "found\n");
   EXPECT_FALSE(without.invoked) << "agent PATH has no echo";
}

TEST_F(CommandTest, ExitStatusTable)
{
   std::string script = Script("exit.sh", "#!/bin/sh\n"
                                          "case \"$1\" in\n"
                                          "  kill) kill -9 $$ ;;\n"
                                          "  term) kill -15 $$ ;;\n"
                                          "  *) exit $1 ;;\n"
                                          "esac\n");
   struct Case {
      const char* arg;
      int code;
   } cases[] = {{"0", 0}, {"3", 3}, {"255", 255}, {"1002", 1002 & 0xff}, {"kill", 137}, {"term", 143}};
   for (const auto& c : cases) {
      Outcome o = RunCommand("/bin/sh " + script + " " + c.arg);
      ASSERT_TRUE(o.invoked && o.waited) << c.arg;
      EXPECT_EQ(o.exitCode, c.code) << c.arg;
   }
}

TEST_F(CommandTest, ArgumentsReachTheProgramLiterally)
{
   // No shell parses this line. It is split on whitespace only, so the semicolon, $( ), quotes,
   // pipe, redirection and backticks all reach echo as literal words. Runs of spaces collapse, as
   // the expected output shows, and no file named "file" appears.
   Outcome o = RunCommand("/bin/echo a;b $(x) 'q' \"r\" |z  >file   `id`");
   ASSERT_TRUE(o.invoked && o.waited);
   EXPECT_EQ(o.out, "a;b $(x) 'q' \"r\" |z >file `id`\n");
   EXPECT_FALSE(fs::exists("file"));
}

TEST_F(CommandTest, ProgramAtRunsOnlyWhileThePathLeadsToTheCheckedDirectory)
{
   const std::string work = _dir + "/work";
   ASSERT_TRUE(fs::create_directory(work));
   Script("work/prog", "#!/bin/sh\necho checked \"$0\" \"$1\"\n");
   // The before snapshot already holds dirFd, so the comparison after the run catches only
   // descriptors the run itself left open.
   const int dirFd = open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   ASSERT_GE(dirFd, 0);
   const std::set<int> before = OpenDescriptors();

   // Unchanged: the program runs by its path and sees that path as $0.
   Outcome o = RunCommand(work + "/prog arg", AgentEnvironment, {dirFd, "prog"});
   EXPECT_TRUE(o.invoked && o.waited);
   EXPECT_EQ(o.exitCode, 0);
   EXPECT_EQ(o.out, "checked " + work + "/prog arg\n");
   EXPECT_EQ(OpenDescriptors(), before);

   // A command line naming another file than the checked one.
   EXPECT_FALSE(RunCommand(work + "/other", AgentEnvironment, {dirFd, "prog"}).invoked);
   // The checked file replaced by a link to a program elsewhere.
   const std::string elsewhere = Script("elsewhere", "#!/bin/sh\necho planted\n");
   fs::remove(work + "/prog");
   // The path and name still match, but the entry is now a link to a program outside the checked
   // directory.
   fs::create_symlink(elsewhere, work + "/prog");
   EXPECT_FALSE(RunCommand(work + "/prog", AgentEnvironment, {dirFd, "prog"}).invoked);

   // The directory's name now leads to another directory, or to a link to
   // the checked one: neither is the directory that was checked through the
   // descriptor.
   const std::string moved = _dir + "/moved";
   // The descriptor follows the renamed directory, so the new directory created at the old path is
   // a different one.
   fs::rename(work, moved);
   ASSERT_TRUE(fs::create_directory(work));
   Script("work/prog", "#!/bin/sh\necho planted\n");
   EXPECT_FALSE(RunCommand(work + "/prog", AgentEnvironment, {dirFd, "prog"}).invoked);
   fs::remove_all(work);
   fs::create_directory_symlink(moved, work);
   EXPECT_FALSE(RunCommand(work + "/prog", AgentEnvironment, {dirFd, "prog"}).invoked);
   close(dirFd);
}

TEST_F(CommandTest, ChildInheritsNoAgentDescriptor)
{
   // dup2 moves copies to 100 and 101, so a child that closed only low-numbered descriptors would
   // still show these.
   int file = open("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC
   int sock = socket(AF_INET, SOCK_STREAM, 0);
   ASSERT_GE(file, 0);
   ASSERT_GE(sock, 0);
   int highFile = dup2(file, 100);
   int highSock = dup2(sock, 101);
   Outcome o = RunCommand("/bin/ls /proc/self/fd");
   close(file);
   close(sock);
   close(highFile);
   close(highSock);
   ASSERT_TRUE(o.invoked && o.waited);
   std::istringstream in(o.out);
   std::set<int> seen;
   for (std::string name; in >> name;) {
      seen.insert(std::stoi(name));
   }
   // 0-2 and the directory ls itself opened.
   EXPECT_EQ(seen, (std::set<int>{0, 1, 2, 3})) << o.out;
}

TEST_F(CommandTest, BackgroundedGrandchildDoesNotHoldTheWait)
{
   // The backgrounded sleep inherits the script's output pipes and keeps them open for 5 s. The
   // run therefore has to end with the script's own exit, not with end of file on the pipes;
   // taking under 3 s shows that it did.
   std::string script = Script("bg.sh", "#!/bin/sh\nsleep 5 &\necho $!\necho done >&2\nexit 4\n");
   auto begin = std::chrono::steady_clock::now();
   Outcome o = RunCommand("/bin/sh " + script);
   auto took = std::chrono::steady_clock::now() - begin;
   ASSERT_TRUE(o.invoked && o.waited);
   // The first output line is the background pid. Killing it keeps the sleep from outliving the
   // test.
   pid_t grandchild = static_cast<pid_t>(std::atoi(o.out.c_str()));
   if (grandchild > 0) {
      kill(grandchild, SIGKILL);
   }
   EXPECT_GT(grandchild, 0) << o.out;
   EXPECT_EQ(o.err, "done\n");
   EXPECT_EQ(o.exitCode, 4);
   EXPECT_LT(took, 3s) << "the wait followed the grandchild";
}

TEST_F(CommandTest, FiniteWaitExpiresAndTheChildCanStillBeWaitedFor)
{
   Ref<SysCommand> command;
   GetSystemFactory()->CreateSysCommand(command);
   command->SetCommandLine("/bin/cat");
   command->SetEnvironment(AgentEnvironment);
   ASSERT_TRUE(command->Invoke(0));
   Ref<SysCommandInfiniteSink> out(new SysCommandInfiniteSink(command.Get(), StdOut));
   out->Start();
   // cat waits for input that never comes while stdin stays open.
   EXPECT_FALSE(command->WaitForExit(200'000));
   int code = 0;
   command->GetExitCode(code);
   // code starts at 0, so reading -1 shows that GetExitCode writes -1 while the child still runs.
   EXPECT_EQ(code, -1) << "no exit status before the child ended";
   command->CloseStream(StdIn);
   // Closing standard input lets cat see end of file and exit with 0.
   EXPECT_TRUE(command->WaitForExit(10'000'000));
   command->GetExitCode(code);
   EXPECT_EQ(code, 0);
   EXPECT_EQ(out->WaitResults(), "");
   // A command that has already ended answers even a zero-length wait with true.
   EXPECT_TRUE(command->WaitForExit(0)) << "waiting again after the end succeeds";
}

// A wait that ends unfinished has always lasted its whole limit, to the
// microsecond: its caller tells a time-out from a failed wait by the time it
// took. Output that keeps arriving makes the wait start over and over, which
// a limit in whole milliseconds let end up to one early.
TEST_F(CommandTest, FiniteWaitNeverEndsBeforeItsLimit)
{
   const std::string script = Script("chatter.py", "import sys, time\n"
                                                   "while True:\n"
                                                   "    sys.stdout.write('x\\n')\n"
                                                   "    sys.stdout.flush()\n"
                                                   "    time.sleep(0.0003)\n");
   Ref<SysCommand> command;
   GetSystemFactory()->CreateSysCommand(command);
   command->SetCommandLine("/usr/bin/python3 " + script);
   command->SetEnvironment(AgentEnvironment);
   ASSERT_TRUE(command->Invoke(0));
   // The child writes a line every 0.3 ms, so output keeps arriving during each wait. The limits
   // include values that are not whole milliseconds.
   for (const int64_t limitUsec : {1'000, 1'500, 2'300, 10'000}) {
      for (int round = 0; round < 50; ++round) {
         const auto started = std::chrono::steady_clock::now();
         ASSERT_FALSE(command->WaitForExit(limitUsec));
         const auto took = std::chrono::steady_clock::now() - started;
         ASSERT_GE(took, std::chrono::microseconds(limitUsec)) << "limit " << limitUsec << " us, round " << round;
      }
   }
   // The chatter never ends by itself, so the group is stopped with a 1 s grace.
   EXPECT_TRUE(command->StopProcessGroup(1'000'000));
}

TEST_F(CommandTest, StreamWithoutSinkIsDiscardedNotBlocking)
{
   // Only standard output gets a sink. The million bytes on standard error are more than a pipe
   // holds, so the child reaches "echo tail" only if that stream is drained and discarded.
   std::string script = Script("noisy.sh", "#!/bin/sh\nhead -c 1000000 /dev/zero >&2\necho tail\n");
   Ref<SysCommand> command;
   GetSystemFactory()->CreateSysCommand(command);
   command->SetCommandLine("/bin/sh " + script);
   command->SetEnvironment(AgentEnvironment);
   ASSERT_TRUE(command->Invoke(0));
   command->CloseStream(StdIn);
   Ref<SysCommandInfiniteSink> out(new SysCommandInfiniteSink(command.Get(), StdOut));
   out->Start();
   ASSERT_TRUE(command->WaitForExit(30'000'000));
   EXPECT_EQ(out->WaitResults(), "tail\n");
}

TEST_F(CommandTest, DroppingARunningCommandLeaksNoDescriptor)
{
   // A running command holds descriptors, as the check inside the block shows. Releasing the last
   // Ref must close them even though sleep still runs; the pid is killed afterwards so the sleep
   // does not linger.
   std::set<int> before = OpenDescriptors();
   pid_t pid = -1;
   {
      Ref<SysCommand> command;
      GetSystemFactory()->CreateSysCommand(command);
      command->SetCommandLine("/bin/sleep 30");
      command->SetEnvironment(AgentEnvironment);
      ASSERT_TRUE(command->Invoke(0));
      pid = command->GetPid();
      EXPECT_GT(pid, 0);
      EXPECT_NE(OpenDescriptors(), before);
   }
   EXPECT_EQ(OpenDescriptors(), before);
   if (pid > 0) {
      kill(pid, SIGKILL);
   }
}

TEST_F(CommandTest, ConcurrentCommandsKeepTheirOwnOutput)
{
   std::vector<std::thread> threads;
   std::vector<Outcome> results(8);
   // Eight threads each run ten echo commands. A thread keeps the first Outcome whose output is
   // not its own, or else writes "ok". Each thread writes only its own slot, which the joins order
   // before the checks.
   for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t, &results] {
         for (int i = 0; i < 10; ++i) {
            Outcome o = RunCommand("/bin/echo thread" + std::to_string(t) + " run" + std::to_string(i));
            if (o.out != "thread" + std::to_string(t) + " run" + std::to_string(i) + "\n") {
               results[t] = o;
               return;
            }
         }
         results[t].out = "ok";
      });
   }
   for (auto& th : threads) {
      th.join();
   }
   for (int t = 0; t < 8; ++t) {
      EXPECT_EQ(results[t].out, "ok") << "thread " << t;
   }
}

// Started with an output limit and a finite first wait, as the agent's runner
// does for a command with bounds.
struct BoundedRun {
   // Filled by StartBounded. The sinks were created on this command and are kept with it.
   Ref<SysCommand> command;
   Ref<SysCommandInfiniteSink> out;
   Ref<SysCommandInfiniteSink> err;
};

BoundedRun StartBounded(const std::string& commandLine, std::size_t maxOutput = SIZE_MAX)
{
   BoundedRun run;
   GetSystemFactory()->CreateSysCommand(run.command);
   run.command->SetCommandLine(commandLine);
   run.command->SetEnvironment(AgentEnvironment);
   // EXPECT is used here because gtest's ASSERT macros work only in functions that return void.
   EXPECT_TRUE(run.command->Invoke(0));
   run.command->CloseStream(StdIn);
   // The limit is set before the sinks start. SIZE_MAX, the default, keeps every byte, as the
   // unlimited test shows.
   run.command->SetOutputLimit(maxOutput);
   run.out = new SysCommandInfiniteSink(run.command.Get(), StdOut);
   run.err = new SysCommandInfiniteSink(run.command.Get(), StdErr);
   run.out->Start();
   run.err->Start();
   return run;
}

// Alive and not a zombie waiting for its parent.
bool Running(pid_t pid)
{
   // Once the process is gone, the file cannot be opened; the text is empty and the function
   // returns false.
   std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
   std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
   // The state letter follows the command name's closing parenthesis and one space. Searching from
   // the end finds the last parenthesis even when the name itself contains one.
   const auto close = text.rfind(')');
   return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Polls every 20 ms until pid is no longer running, or returns false once limit has passed.
bool GoneWithin(pid_t pid, std::chrono::milliseconds limit)
{
   const auto until = std::chrono::steady_clock::now() + limit;
   while (Running(pid)) {
      if (std::chrono::steady_clock::now() > until) {
         return false;
      }
      std::this_thread::sleep_for(20ms);
   }
   return true;
}

TEST_F(CommandTest, OutputLimitKeepsHeadAndTailOfBothStreamsTogetherAndDrainsTheRest)
{
   // 3 MiB to standard output, far beyond any pipe, then a little to
   // standard error: the child must run to its end. The first half of the
   // bound goes to standard output's head; the second half is shared by the
   // tails, the short one whole.
   std::string script = Script("loud.sh", "#!/bin/sh\nhead -c 3145728 /dev/zero | tr '\\0' a\n"
                                          "echo late >&2\nexit 3\n");
   // A limit of 100000 gives standard output's head 50000 bytes. The tails share the other 50000:
   // standard error's "late\n" keeps all 5, and standard output keeps 49995.
   BoundedRun run = StartBounded("/bin/sh " + script, 100000);
   ASSERT_TRUE(run.command->WaitForExit(60'000'000));
   int code = -1;
   run.command->GetExitCode(code);
   EXPECT_EQ(code, 3);
   EXPECT_EQ(run.out->TakeResults(), std::string(50000, 'a'));
   EXPECT_EQ(run.out->Tail(), std::string(50000 - 5, 'a'));
   // 3145728 - 50000 - 49995 = 3045733 bytes of standard output are counted but not kept.
   EXPECT_EQ(run.out->DroppedBytes(), 3145728u - 50000u - 49995u);
   // Standard output wrote first and used the whole head half, so standard error's bytes appear
   // only in its tail.
   EXPECT_EQ(run.err->TakeResults(), "") << "the head is shared by both streams";
   EXPECT_EQ(run.err->Tail(), "late\n");
   EXPECT_EQ(run.err->DroppedBytes(), 0u);
   EXPECT_EQ(run.out->TotalBytes(), 3145728u);
   EXPECT_EQ(run.err->TotalBytes(), 5u);
}

TEST_F(CommandTest, WithoutALimitEveryByteIsKeptAndCounted)
{
   std::string script = Script("some.sh", "#!/bin/sh\nhead -c 200000 /dev/zero | tr '\\0' b\necho e >&2\n");
   BoundedRun run = StartBounded("/bin/sh " + script);
   ASSERT_TRUE(run.command->WaitForExit(60'000'000));
   EXPECT_EQ(run.out->TakeResults(), std::string(200000, 'b'));
   EXPECT_EQ(run.err->TakeResults(), "e\n");
   EXPECT_EQ(run.out->TotalBytes(), 200000u);
}

struct StopCase {
   const char* name;
   std::string body; // prints the background child's pid first
   bool needsKill;   // the group ignores SIGTERM
};

class ProcessGroupStopTest : public CommandTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ProcessGroupStopTest, ReachesTheChildrenAScriptStarted)
{
   // The script's first output line is its background child's pid; the script must still be
   // running after 0.5 s.
   std::string script = Script("stuck.sh", "#!/bin/sh\n" + GetParam().body);
   BoundedRun run = StartBounded("/bin/sh " + script);
   EXPECT_FALSE(run.command->WaitForExit(500'000)) << "the script ended by itself";
   const auto begin = std::chrono::steady_clock::now();
   // The stop gets 1'000'000 microseconds of grace and returns true once the group has ended.
   ASSERT_TRUE(run.command->StopProcessGroup(1'000'000));
   const auto took = std::chrono::steady_clock::now() - begin;
   const std::string out = run.out->TakeResults();
   const pid_t child = static_cast<pid_t>(std::atoi(out.c_str()));
   ASSERT_GT(child, 0) << out;
   const bool gone = GoneWithin(child, 2s);
   if (!gone) {
      kill(child, SIGKILL);
   }
   EXPECT_TRUE(gone) << "the script's child outlived the stop";
   int code = 0;
   run.command->GetExitCode(code);
   // A group that ignores SIGTERM is killed only after the 1 s grace, giving 128 + 9 and at least
   // 900 ms. Otherwise SIGTERM ends the group, giving 128 + 15 and well under the grace.
   if (GetParam().needsKill) {
      EXPECT_EQ(code, 128 + SIGKILL);
      EXPECT_GE(took, 900ms) << "SIGKILL came before the grace was over";
   } else {
      EXPECT_EQ(code, 128 + SIGTERM);
      EXPECT_LT(took, 900ms) << "a group that ends at SIGTERM waited out the grace";
   }
   EXPECT_NE(out.find("started"), std::string::npos) << "output before the stop is kept: " << out;
}

INSTANTIATE_TEST_SUITE_P(
   Table, ProcessGroupStopTest,
   ::testing::Values(StopCase{"EndsAtTerm", "sleep 120 &\necho $!\necho started\nsleep 120\n", false},
                     // Ignored signals stay ignored across exec, so the
                     // background sleep ignores SIGTERM too.
                     StopCase{"IgnoresTerm", "trap '' TERM\nsleep 120 &\necho $!\necho started\n"
                                             "while :; do sleep 1; done\n", true}),
   [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandTest, ChildLeadsItsOwnProcessGroup)
{
   BoundedRun run = StartBounded("/bin/cat /proc/self/stat");
   ASSERT_TRUE(run.command->WaitForExit(10'000'000));
   const std::string stat = run.out->TakeResults();
   // After the command name's closing parenthesis come the state, the parent pid and the process
   // group.
   std::istringstream fields(stat.substr(stat.rfind(')') + 2));
   std::string state;
   pid_t parent = 0, group = 0;
   fields >> state >> parent >> group;
   // The group id equals the child's pid, so the child leads its own group, apart from the test's
   // group; that is what lets StopProcessGroup reach the script's children without signalling the
   // test.
   EXPECT_EQ(group, run.command->GetPid()) << stat;
   EXPECT_NE(group, getpgrp());
}
