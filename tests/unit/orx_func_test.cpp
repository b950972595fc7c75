// The command runner, log retrieval and the custom-script workspaces.
#include "orx_request_support.h"

#include "orxFunc.h"
#include "orxProtocol.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/mount.h>
#include <sys/wait.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>

#include <random>
#include <stdexcept>
#include <thread>

namespace {

using OrxTest::LogCapture;
using OrxTest::ReadFile;
using OrxTest::TestDir;
using Orx::OrxFunc;

// Registering at static initialisation makes gtest own the environment and set it up before the
// first test. The pointer is kept only so that the registration happens.
const ::testing::Environment* const agentLog =
   ::testing::AddGlobalTestEnvironment(new OrxTest::AgentLogEnvironment);

// Truncates any existing file. ASSERT_TRUE on a failed write returns only from this helper, so
// callers carry on after it.
void WriteFile(const std::string& path, const std::string& content)
{
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out << content;
   ASSERT_TRUE(out.good()) << path;
}

bool Exists(const std::string& path)
{
   struct stat st;
   // lstat, not stat: a planted or dangling link counts as existing, and its target is never
   // consulted.
   return lstat(path.c_str(), &st) == 0;
}

// Gives only the permission and special bits (07777). For a link, these are the link's own bits. A
// missing path gives all bits set, which equals none of the modes compared against.
mode_t ModeOf(const std::string& path)
{
   struct stat st;
   if (lstat(path.c_str(), &st) != 0) {
      return static_cast<mode_t>(-1);
   }
   return st.st_mode & 07777;
}

// A shell script in the test directory, run as "/bin/sh <path> ...".
std::string Script(const std::string& name, const std::string& body)
{
   // The file is not made executable: runner tests start it through /bin/sh, and custom-script
   // tests leave the mode for the agent to set.
   const std::string path = TestDir() + "/" + name;
   WriteFile(path, "#!/bin/sh\n" + body);
   return path;
}

std::string Base64Decode(const std::string& text)
{
   // EVP_DecodeBlock works only on whole groups of 4 characters, so any other length is reported
   // rather than decoded.
   if (text.size() % 4 != 0) {
      ADD_FAILURE() << "Base64 text of length " << text.size();
      return "";
   }
   // Each 4 characters decode to at most 3 bytes; for example, 8 characters reserve 6 bytes.
   std::string out(text.size() / 4 * 3, '\0');
   // EVP_DecodeBlock counts padding as output bytes, so n is always a multiple of 3. The padding
   // loop below takes those bytes off again.
   const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
   if (n < 0) {
      ADD_FAILURE() << "not Base64";
      return "";
   }
   // Up to two trailing '=' are taken off n. For example, "YWI=" decodes to n = 3 with one '=' of
   // padding, which leaves the 2 bytes "ab".
   size_t padding = 0;
   while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
      ++padding;
   }
   out.resize(static_cast<size_t>(n) - padding);
   return out;
}

std::string Gunzip(const std::string& data)
{
   z_stream zs{};
   // 16 + MAX_WBITS makes inflate expect a gzip header and trailer, not a bare zlib stream.
   if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
      ADD_FAILURE() << "inflateInit2";
      return "";
   }
   zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
   zs.avail_in = static_cast<uInt>(data.size());
   std::string out;
   char chunk[16384];
   int rc = Z_OK;
   // Inflates in 16 KiB chunks while inflate returns Z_OK. It ends with Z_STREAM_END on a complete
   // stream, or with an error or Z_BUF_ERROR when the input stops early, which the EXPECT below
   // reports.
   while (rc == Z_OK) {
      zs.next_out = reinterpret_cast<Bytef*>(chunk);
      zs.avail_out = sizeof(chunk);
      rc = inflate(&zs, Z_NO_FLUSH);
      // Keeps only what this pass produced: the chunk size less the space still free.
      out.append(chunk, sizeof(chunk) - zs.avail_out);
   }
   inflateEnd(&zs);
   EXPECT_EQ(rc, Z_STREAM_END) << "not a complete gzip stream";
   return out;
}

// The same seed always gives the same text, so a failing case reproduces. Of each 100 draws, 3
// give a line break, 3 an arbitrary byte and 94 a lowercase letter.
std::string RandomText(size_t size, unsigned seed)
{
   std::mt19937 gen(seed);
   std::string text;
   text.reserve(size);
   // Log-like: mostly printable lines, some arbitrary bytes.
   for (size_t i = 0; i < size; ++i) {
      const unsigned r = gen() % 100;
      text += r < 3 ? '\n' : r < 6 ? static_cast<char>(gen() % 256) : static_cast<char>('a' + gen() % 26);
   }
   return text;
}

// ---------------------------------------------------------------------------
// Command runner

// The test outputs hold no control character but line breaks.
std::string Quoted(const std::string& text)
{
   // Matches the quoting that the runner's record is expected to use: a line break becomes a
   // backslash and n, and a quote or backslash gets a backslash before it. For example, a"b
   // followed by a line break becomes "a\"b\n".
   std::string quoted = "\"";
   for (char c : text) {
      quoted += c == '\n' ? std::string("\\n") : c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
   }
   return quoted + "\"";
}

// The expected finished-command record. The status always appears; a stream's section appears only
// when that stream captured something, with stdout before stderr.
std::string Record(const std::string& cmd, int status, const std::string& out, const std::string& err)
{
   std::string record = "Command '" + cmd + "' finished with exit status " + std::to_string(status);
   if (!out.empty()) {
      record += "; stdout: " + Quoted(out);
   }
   if (!err.empty()) {
      record += "; stderr: " + Quoted(err);
   }
   return record;
}

struct RunnerCase {
   const char* name;
   std::string body; // script body
   std::string out;
   std::string err;
   // The exit code as the runner reports it, which is not always the number the script passed to
   // exit.
   int status;
};

class CommandRunnerTest : public ::testing::TestWithParam<RunnerCase> {};

TEST_P(CommandRunnerTest, CapturesStreamsStatusAndRecord)
{
   const RunnerCase& c = GetParam();
   // The script file takes the case's name, so each instance writes a file of its own in the test
   // directory.
   const std::string cmd = "/bin/sh " + Script(std::string(c.name) + ".sh", c.body);
   LogCapture log;
   std::ostringstream out;
   std::ostringstream err;
   // A value that no case expects, so a runner that never set the code fails the check.
   int exitCode = -12345;
   OrxFunc::RunCommandAndCaptureOutput(cmd, out, err, exitCode);
   EXPECT_EQ(out.str(), c.out);
   EXPECT_EQ(err.str(), c.err);
   EXPECT_EQ(exitCode, c.status);
   EXPECT_TRUE(log.Has("info", "Invoking: \"" + cmd + "\""));
   // The record is the message exactly: no section for an empty stream.
   EXPECT_TRUE(log.Has("info", Record(cmd, c.status, c.out, c.err))) << log.Text();
}

// In "both", printf turns %% into one percent sign, so a%1b is printed literally. In "status1002",
// only the low 8 bits of an exit status survive, so 1002 arrives as 1002 % 256 = 234.
INSTANTIATE_TEST_SUITE_P(
   Table, CommandRunnerTest,
   ::testing::Values(RunnerCase{"stdoutOnly", "echo hello\n", "hello\n", "", 0},
                     RunnerCase{"stderrOnly", "echo trouble >&2\nexit 3\n", "", "trouble\n", 3},
                     RunnerCase{"nothing", "exit 0\n", "", "", 0},
                     RunnerCase{"both", "printf 'a%%1b'\nprintf 'e' >&2\nexit 1\n", "a%1b", "e", 1},
                     RunnerCase{"status255", "exit 255\n", "", "", 255},
                     RunnerCase{"status1002", "exit 1002\n", "", "", 1002 % 256}),
   [](const ::testing::TestParamInfo<RunnerCase>& info) { return std::string(info.param.name); });

// The runner appends to the caller's streams instead of clearing them. The second record shows
// everything the stream holds, "first\nsecond\n", not just the second command's output.
TEST(CommandRunnerStreamsTest, ReusedStreamsAppendAndRecordShowsBoth)
{
   LogCapture log;
   std::ostringstream out;
   std::ostringstream err;
   int exitCode = -1;
   OrxFunc::RunCommandAndCaptureOutput("/bin/echo first", out, err, exitCode);
   EXPECT_EQ(exitCode, 0);
   OrxFunc::RunCommandAndCaptureOutput("/bin/echo second", out, err, exitCode);
   EXPECT_EQ(exitCode, 0);
   EXPECT_EQ(out.str(), "first\nsecond\n");
   EXPECT_EQ(err.str(), "");
   EXPECT_TRUE(log.Has("info", Record("/bin/echo second", 0, "first\nsecond\n", ""))) << log.Text();
}

// A chatty command's output reaches the caller whole, its record only in part.
TEST(CommandRunnerStreamsTest, RecordHoldsTheStartOfLargeOutput)
{
   // Writes 300000 'o' to stdout and 5000 'e' to stderr. The caller gets all of both, while the
   // record keeps the first 4096 bytes of each, followed by its total.
   const std::string script = Script("chatty.sh", "#!/bin/sh\nhead -c 300000 /dev/zero | tr '\\0' o\nhead -c 5000 /dev/zero | tr '\\0' e >&2\n");
   std::ostringstream out;
   std::ostringstream err;
   int exitCode = -1;
   LogCapture log;
   OrxFunc::RunCommandAndCaptureOutput("/bin/sh " + script, out, err, exitCode);
   EXPECT_EQ(exitCode, 0);
   EXPECT_EQ(out.str(), std::string(300000, 'o'));
   EXPECT_EQ(err.str(), std::string(5000, 'e'));
   EXPECT_TRUE(log.Has("info", "Command '/bin/sh " + script + "' finished with exit status 0; stdout: \"" +
                                  std::string(4096, 'o') + "\" ... (300000 bytes in all); stderr: \"" +
                                  std::string(4096, 'e') + "\" ... (5000 bytes in all)"))
      << log.Text().substr(0, 300);
   // The whole captured log stays under 2 * 4096 + 2000 = 10192 bytes, so the full output is
   // logged nowhere else either.
   EXPECT_LT(log.Text().size(), 2 * 4096 + 2000u);
}

// A program that cannot be started gives status 1002 and leaves the caller's streams as they were
// ("kept"). It logs two error records in a fixed order and no finished-command record.
TEST(CommandRunnerStreamsTest, MissingProgramGives1002AndTwoErrorLines)
{
   const std::string cmd = TestDir() + "/no-such-program arg";
   LogCapture log;
   std::ostringstream out;
   std::ostringstream err;
   out << "kept";
   err << "kept too";
   int exitCode = 0;
   OrxFunc::RunCommandAndCaptureOutput(cmd, out, err, exitCode);
   EXPECT_EQ(exitCode, 1002);
   EXPECT_EQ(out.str(), "kept");
   EXPECT_EQ(err.str(), "kept too");
   // First gives the position of the first matching record, or npos, so the two positions show
   // which record came first.
   const size_t first = log.First("error", "Could not invoke cmd: " + cmd);
   const size_t second = log.First("error", "Error while invoking command: " + cmd);
   ASSERT_NE(first, std::string::npos) << log.Text();
   ASSERT_NE(second, std::string::npos) << log.Text();
   EXPECT_LT(first, second);
   EXPECT_EQ(log.Text().find("finished with exit status"), std::string::npos);
}

// The line is split at blanks and run without a shell: $(id), ;two and * arrive as literal
// arguments, as the bracketed echo shows.
TEST(CommandRunnerStreamsTest, ArgumentsAreSplitAtBlanksWithoutShell)
{
   const std::string script = Script("args.sh", "for a in \"$@\"; do echo \"[$a]\"; done\n");
   std::ostringstream out;
   std::ostringstream err;
   int exitCode = -1;
   OrxFunc::RunCommandAndCaptureOutput("/bin/sh " + script + " one $(id) ;two *", out, err, exitCode);
   EXPECT_EQ(exitCode, 0);
   EXPECT_EQ(out.str(), "[one]\n[$(id)]\n[;two]\n[*]\n");
}

// Only the tails are checked: PATH must end with :/bin:/sbin and PYTHONPATH with the agent's three
// library directories, whatever precedes them. PYTHONHOME must be exactly "/".
TEST(CommandRunnerStreamsTest, ChildGetsTheAgentEnvironment)
{
   const std::string script = Script("env.sh", "echo \"$PATH\"\necho \"$PYTHONHOME\"\necho \"$PYTHONPATH\"\n");
   std::ostringstream out;
   std::ostringstream err;
   int exitCode = -1;
   OrxFunc::RunCommandAndCaptureOutput("/bin/sh " + script, out, err, exitCode);
   ASSERT_EQ(exitCode, 0);
   std::istringstream lines(out.str());
   std::string path, home, pythonPath;
   std::getline(lines, path);
   std::getline(lines, home);
   std::getline(lines, pythonPath);
   const std::string pathTail = ":/bin:/sbin";
   ASSERT_GE(path.size(), pathTail.size());
   EXPECT_EQ(path.substr(path.size() - pathTail.size()), pathTail);
   EXPECT_EQ(home, "/");
   const std::string pythonTail =
      ":/lib/python2.5-tarsk:/lib/python2.5-tarsk/lib-dynload:/lib/python2.5-tarsk/site-packages";
   ASSERT_GE(pythonPath.size(), pythonTail.size());
   EXPECT_EQ(pythonPath.substr(pythonPath.size() - pythonTail.size()), pythonTail);
}

// What a command left in its two streams, run under an output bound.
struct BoundedRun {
   // Left at -1 unless the runner sets it.
   int exitCode = -1;
   std::string out;
   std::string err;
};

// Runs cmd with CommandOptions.maxOutput set to the bound, and returns the code and what each
// stream captured.
BoundedRun RunWithBound(const std::string& cmd, size_t maxOutput)
{
   std::ostringstream out;
   std::ostringstream err;
   BoundedRun run;
   Orx::CommandOptions options;
   options.maxOutput = maxOutput;
   OrxFunc::RunCommandAndCaptureOutput(cmd, out, err, run.exitCode, options);
   run.out = out.str();
   run.err = err.str();
   return run;
}

// Stdout is "BEGIN\n" (6 bytes), 100000 x, a blank line (1) and "END: the disk is full\n" (22):
// 100029 bytes. With a bound of 4096, the head keeps 2048, and the tail keeps the other 2048 less
// stderr's 2 bytes, that is 2046. That leaves 100029 - 2048 - 2046 = 95935 bytes dropped.
TEST(CommandRunnerBoundsTest, ACutStreamKeepsItsHeadAndItsTailWithANoticeBetween)
{
   // The last line is where a failing installer says why: it must survive.
   const std::string cmd = "/bin/sh " + Script("loud.sh", "echo BEGIN\nhead -c 100000 /dev/zero | tr '\\0' x\n"
                                                          "echo\necho 'END: the disk is full'\necho e >&2\n");
   LogCapture log;
   const BoundedRun run = RunWithBound(cmd, 4096);
   EXPECT_EQ(run.exitCode, 0);
   const std::string total = std::to_string(6 + 100000 + 1 + 22);
   const std::string& text = run.out;
   // stdout fills the first half; the second half is shared with stderr's
   // two bytes, which stay whole and unmarked.
   const std::string notice = "\n[output cut: " + total + " bytes in all; the first 2048 and the last 2046 kept, the " +
                              std::to_string(6 + 100000 + 1 + 22 - 2048 - 2046) +
                              " between dropped here; commands/maxOutput sets the bound]\n";
   // Head: 6 bytes of BEGIN and 2042 x make 2048. Tail: 2023 x, the blank line's break and the
   // 22-byte END line make 2046.
   EXPECT_EQ(text, "BEGIN\n" + std::string(2042, 'x') + notice + std::string(2046 - 23, 'x') +
                      "\nEND: the disk is full\n");
   EXPECT_EQ(run.err, "e\n");
   // Exactly one error record is logged. Its total counts both streams: 100029 + 2 = 100031.
   EXPECT_EQ(log.Find("error", "Output of command '" + cmd + "' cut to 4096 bytes: it wrote " +
                                  std::to_string(6 + 100000 + 1 + 22 + 2) +
                                  " bytes in all; the first and the last part of each cut stream kept "
                                  "(commands/maxOutput)")
                .size(),
             1u)
      << log.Text();
}

TEST(CommandRunnerBoundsTest, TheBoundHoldsForBothStreamsAndAnOutputWithinItStaysWhole)
{
   struct Case {
      const char* name;
      int outBytes;
      int errBytes;
      bool cut;
   };
   // 3000 bytes stay whole, though they exceed half the bound, because halves apply only to a cut.
   // 2000 + 2000 = 4000 fits within 4096. At 50000 each, both streams are cut.
   for (const Case& c : {Case{"within the bound, past its first half", 3000, 0, false},
                         Case{"both streams within the bound together", 2000, 2000, false},
                         Case{"both streams past it", 50000, 50000, true}}) {
      SCOPED_TRACE(c.name);
      const std::string cmd = "/bin/sh " + Script("both.sh", "head -c " + std::to_string(c.outBytes) +
                                                               " /dev/zero | tr '\\0' o\nhead -c " +
                                                               std::to_string(c.errBytes) +
                                                               " /dev/zero | tr '\\0' e >&2\n");
      LogCapture log;
      const BoundedRun run = RunWithBound(cmd, 4096);
      EXPECT_EQ(run.exitCode, 0);
      // The bytes kept of the stream: its text less the notice's line.
      const auto count = [](std::string text, char ch) {
         if (const size_t at = text.find("[output cut: "); at != std::string::npos) {
            text.erase(at, text.find('\n', at) + 1 - at);
         }
         return static_cast<std::size_t>(std::count(text.begin(), text.end(), ch));
      };
      if (!c.cut) {
         EXPECT_EQ(run.out, std::string(c.outBytes, 'o'));
         EXPECT_EQ(run.err, std::string(c.errBytes, 'e'));
         EXPECT_TRUE(log.Find("error", "cut to").empty()) << log.Text();
         continue;
      }
      EXPECT_NE(run.out.find("[output cut: 50000 bytes in all;"), std::string::npos) << run.out;
      EXPECT_NE(run.err.find("[output cut: 50000 bytes in all;"), std::string::npos) << run.err;
      // The bytes kept of both streams together stay within the single 4096 bound.
      EXPECT_LE(count(run.out, 'o') + count(run.err, 'e'), 4096u);
      // Both ends of each stream are there.
      EXPECT_EQ(run.out.front(), 'o');
      EXPECT_EQ(run.out.back(), 'o');
      EXPECT_EQ(run.err.back(), 'e');
   }
}

struct LimitCase {
   const char* name;
   int timeout;       // 0: none
   // Seconds, as the text handed to sleep in the script.
   const char* sleep; // how long the script runs after its first line
   int status;
   std::string out;
};

class CommandRunnerLimitTest : public ::testing::TestWithParam<LimitCase> {};

// The script starts a child that would outlive it; only a limit that is hit
// ends that child (a script that ends by itself leaves its children alone).
TEST_P(CommandRunnerLimitTest, StopsTheWholeGroupOnlyAtTheLimit)
{
   const LimitCase& c = GetParam();
   const std::string pidFile = TestDir() + "/" + c.name + ".pid";
   // The backgrounded sleep 120 writes its pid to pidFile. Then the script prints "before", sleeps
   // c.sleep seconds and prints "after", which a timeout never reaches.
   const std::string cmd = "/bin/sh " + Script(std::string(c.name) + ".sh", "sleep 120 &\necho $! >" + pidFile +
                                                                                "\necho before\nsleep " + c.sleep +
                                                                                "\necho after\n");
   LogCapture log;
   std::ostringstream out;
   std::ostringstream err;
   int exitCode = -1;
   Orx::CommandOptions options;
   options.timeoutSeconds = c.timeout;
   // A 2 s grace, longer than the 1.5 s margin allowed at the time check below. A group that ends
   // at SIGTERM must therefore finish without waiting out the grace.
   options.killGraceSeconds = 2;
   const auto begin = std::chrono::steady_clock::now();
   OrxFunc::RunCommandAndCaptureOutput(cmd, out, err, exitCode, options);
   const auto took = std::chrono::steady_clock::now() - begin;
   // atoi gives 0 for an empty or unreadable file, which ASSERT_GT then rejects.
   const pid_t child = static_cast<pid_t>(std::atoi(ReadFile(pidFile).c_str()));
   ASSERT_GT(child, 0);
   // A zombie counts as gone: ended, waiting only for init to reap it.
   const std::string state = ReadFile("/proc/" + std::to_string(child) + "/stat");
   // The state letter stands two characters after the last ')' of /proc/<pid>/stat. rfind is used
   // because the command name in parentheses may itself hold ')'. Text without any ')' counts as a
   // child that is gone.
   const bool childRuns = state.rfind(')') != std::string::npos && state.substr(state.rfind(')') + 2, 1) != "Z";
   // Ends a surviving child here so that it does not outlive the test by up to 120 s.
   if (childRuns) {
      kill(child, SIGKILL);
   }
   EXPECT_EQ(exitCode, c.status);
   EXPECT_EQ(out.str(), c.out);
   const bool timedOut = c.status == Orx::ExitCode::TimedOut;
   // The background child survives exactly when no limit was hit, since the runner stops the
   // process group only on a timeout.
   EXPECT_EQ(childRuns, !timedOut);
   EXPECT_EQ(log.Has("error", "Command '" + cmd + "' timed out after " + std::to_string(c.timeout) +
                                 " s; stopping its process group"),
             timedOut)
      << log.Text();
   if (timedOut) {
      EXPECT_NE(err.str().find("timed out after " + std::to_string(c.timeout) + " s"), std::string::npos) << err.str();
      // For the hit case: 1 * 1000 + 1500 = 2500 ms in all.
      EXPECT_LT(took, std::chrono::milliseconds(c.timeout * 1000 + 1500))
         << "a group that ends at SIGTERM waited out the grace";
   } else {
      EXPECT_EQ(err.str(), "");
   }
}

// "hit": a 1 s limit against a 120 s sleep, so only "before" is printed. "notHit": a 5 s limit
// that is never reached. "none": timeout 0 means no limit, and a 2 s sleep ends on its own.
INSTANTIATE_TEST_SUITE_P(Table, CommandRunnerLimitTest,
                         ::testing::Values(LimitCase{"hit", 1, "120", Orx::ExitCode::TimedOut, "before\n"},
                                           LimitCase{"notHit", 5, "0", 0, "before\nafter\n"},
                                           LimitCase{"none", 0, "2", 0, "before\nafter\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Only plain decimal digits from 1 to 86400 are accepted. Zero, signs, blanks, fractions,
// suffixes, empty text and a number too large for int are refused. seconds is checked only on
// success.
TEST(CommandRunnerBoundsTest, TimeLimitsAreWholeSecondsInRange)
{
   struct Row {
      const char* text;
      int seconds; // 0: refused
   };
   const Row rows[] = {{"1", 1},   {"86400", 86400}, {"0", 0},   {"-5", 0}, {"abc", 0}, {"1.5", 0},
                       {"86401", 0}, {"", 0},        {" 5", 0},  {"+5", 0}, {"5s", 0},  {"99999999999999999999", 0}};
   for (const Row& row : rows) {
      SCOPED_TRACE(row.text);
      int seconds = -1;
      EXPECT_EQ(Orx::ParseTimeLimit(row.text, seconds), row.seconds > 0);
      if (row.seconds > 0) {
         EXPECT_EQ(seconds, row.seconds);
      }
   }
}

// ---------------------------------------------------------------------------
// Log retrieval (installer log only: the agent log path is the machine's)

class GetLogTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // The static serial gives each test a new log name, so files one test leaves behind never
      // meet the next one. SetInstallerLogPath points the agent at that name.
      _log = TestDir() + "/installer-" + std::to_string(_serial++) + ".log";
      OrxFunc::SetInstallerLogPath(_log);
   }

   void TearDown() override
   {
      // Removes the log, its copy and any archive. unlink cannot remove a directory, so the test
      // that makes one removes it itself.
      for (const char* suffix : {"", ".cpy", ".gz"}) {
         unlink((_log + suffix).c_str());
      }
   }

   // Fetches the log and returns the decoded, decompressed content.
   std::string Fetch(int& exitCode, std::string& err)
   {
      std::string result;
      exitCode = OrxTest::GetLogText({"1"}, result, err);
      // On success the result is Base64 of gzip data and is decoded here; on failure the raw
      // result is returned for comparison.
      return exitCode == 0 ? Gunzip(Base64Decode(result)) : result;
   }

   std::string _log;
   static int _serial;
};

int GetLogTest::_serial = 0;

TEST_F(GetLogTest, RoundTripGivesTheLogBack)
{
   // 200000 seeded bytes must survive Base64 and gzip unchanged. Afterwards, no .gz file exists,
   // while the .cpy copy remains and holds the log.
   const std::string content = RandomText(200000, 7);
   WriteFile(_log, content);
   int exitCode = -1;
   std::string err;
   EXPECT_EQ(Fetch(exitCode, err), content);
   EXPECT_EQ(exitCode, 0);
   EXPECT_EQ(err, "");
   EXPECT_FALSE(Exists(_log + ".gz"));
   EXPECT_EQ(ReadFile(_log + ".cpy"), content);
}

TEST_F(GetLogTest, EmptyLogIsNotAnError)
{
   WriteFile(_log, "");
   int exitCode = -1;
   std::string err;
   EXPECT_EQ(Fetch(exitCode, err), "");
   EXPECT_EQ(exitCode, 0);
   EXPECT_EQ(err, "");
}

TEST_F(GetLogTest, NumberIsReadLikeStreamExtraction)
{
   WriteFile(_log, "installer says hi\n");
   std::string result, err;
   // " 1abc" reads as 1, the way operator>> skips leading blanks and stops at the first non-digit.
   // Arguments after the first are ignored.
   EXPECT_EQ(OrxTest::GetLogText({" 1abc", "ignored"}, result, err), 0);
   EXPECT_EQ(Gunzip(Base64Decode(result)), "installer says hi\n");
}

class GetLogInvalidTypeTest : public ::testing::TestWithParam<std::vector<std::string>> {};

// Each argument list in the table gets 1004 and the fixed message. No copy is made and nothing is
// logged, so the type is checked before any file work.
TEST_P(GetLogInvalidTypeTest, Gives1004WithoutTouchingFiles)
{
   const std::string log = TestDir() + "/invalid-type.log";
   WriteFile(log, "x");
   OrxFunc::SetInstallerLogPath(log);
   LogCapture capture;
   std::string result, err;
   EXPECT_EQ(OrxTest::GetLogText(GetParam(), result, err), 1004);
   EXPECT_EQ(result, "");
   EXPECT_EQ(err, "Invalid log type specified.");
   EXPECT_FALSE(Exists(log + ".cpy"));
   EXPECT_EQ(capture.Text(), "");
}

INSTANTIATE_TEST_SUITE_P(Table, GetLogInvalidTypeTest,
                         ::testing::Values(std::vector<std::string>{"2"}, std::vector<std::string>{"-1"},
                                           std::vector<std::string>{""}, std::vector<std::string>{"  "},
                                           std::vector<std::string>{"x"}, std::vector<std::string>{"x1"},
                                           std::vector<std::string>{"4294967297"}, std::vector<std::string>{}));

// With no log file the copy step fails. The code returned is the copy command's own status:
// neither 0, 1004 nor 1002. err holds the fixed prefix followed by cp's message.
TEST_F(GetLogTest, MissingLogGivesCopyStatusAndItsErrors)
{
   LogCapture log;
   std::string result, err;
   const int exitCode = OrxTest::GetLogText({"1"}, result, err);
   EXPECT_NE(exitCode, 0);
   EXPECT_NE(exitCode, 1004);
   EXPECT_NE(exitCode, 1002);
   EXPECT_EQ(result, "");
   const std::string prefix = "Could not create log backup, error: ";
   ASSERT_EQ(err.compare(0, prefix.size(), prefix), 0) << err;
   EXPECT_NE(err.find(_log), std::string::npos) << "cp's own message names the file: " << err;
   // cp's message ends its line: the log shows that line break as \n.
   std::string logged = err;
   if (!logged.empty() && logged.back() == '\n') {
      logged.replace(logged.size() - 1, 1, "\\n");
   }
   EXPECT_TRUE(log.Has("error", logged)) << log.Text();
   // The copy is run as /bin/cp -f --remove-destination from the log to log.cpy. Its record
   // carries the same status, and its stderr is err without the prefix.
   EXPECT_TRUE(log.Has("info", Record("/bin/cp -f --remove-destination " + _log + " " + _log + ".cpy", exitCode, "", err.substr(prefix.size()))));
}

// The archive is compressed straight into the answer: no file is written
// for it, so a nearly full disk that used to cut it off no longer matters.
TEST_F(GetLogTest, NoArchiveIsWrittenSoAFullDiskDoesNotStopIt)
{
   // Incompressible content: its gzip form is larger than the log itself, so
   // a file size limit just above the log's size would stop an archive file
   // part-way, like a full disk.
   std::mt19937 gen(3);
   std::string content(100000, '\0');
   for (char& c : content) {
      c = static_cast<char>(gen());
   }
   WriteFile(_log, content);

   struct rlimit saved;
   ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
   // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the test
   // process.
   void (*savedHandler)(int) = signal(SIGXFSZ, SIG_IGN);
   struct rlimit limited = saved;
   // The limit is the log's size plus 16 bytes. The .cpy copy, the same size as the log, fits; a
   // gzip file of this data, larger than the log, would not.
   limited.rlim_cur = content.size() + 16;
   ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);

   std::string result, err;
   int exitCode = -1;
   // Catching everything lets the limit and handler be restored before any check runs.
   try {
      exitCode = OrxTest::GetLogText({"1"}, result, err);
   } catch (...) {
      ADD_FAILURE() << "getlog threw";
   }
   setrlimit(RLIMIT_FSIZE, &saved);
   signal(SIGXFSZ, savedHandler);

   EXPECT_EQ(exitCode, 0);
   EXPECT_EQ(err, "");
   // EXPECT_TRUE on == rather than EXPECT_EQ keeps a mismatch from printing 100000 bytes.
   EXPECT_TRUE(Gunzip(Base64Decode(result)) == content);
   EXPECT_FALSE(Exists(_log + ".gz"));
   EXPECT_EQ(ReadFile(_log + ".cpy"), content);
}

TEST_F(GetLogTest, CopyThatIsNoPlainFileGives1004)
{
   // "cp -f log log.cpy" copies into a directory of that name and succeeds;
   // what would be compressed is then not the copy of the log.
   WriteFile(_log, "content\n");
   // With a directory at .cpy, cp puts the log inside it and succeeds. The answer must then be
   // 1004 with the text below, and no archive.
   ASSERT_EQ(mkdir((_log + ".cpy").c_str(), 0700), 0);
   LogCapture log;
   std::string result, err;
   EXPECT_EQ(OrxTest::GetLogText({"1"}, result, err), 1004);
   EXPECT_EQ(result, "");
   EXPECT_EQ(err, "Error reading upgrade agent log: " + _log + ".cpy is not a plain file. " +
                     "Can not encode upgrade agent log archive.");
   EXPECT_TRUE(log.Has("error", err));
   EXPECT_FALSE(Exists(_log + ".gz"));
   // TearDown's unlink cannot remove this directory, so it is removed here.
   std::filesystem::remove_all(_log + ".cpy");
}

TEST_F(GetLogTest, ConcurrentRequestsForOneLogAllSucceed)
{
   // 400000 seeded bytes, fetched by 4 threads with 3 rounds each: 12 requests in all.
   const std::string content = RandomText(400000, 11);
   WriteFile(_log, content);
   constexpr int threadCount = 4;
   constexpr int rounds = 3;
   struct Outcome {
      int code = -1;
      std::string result;
      std::string err;
   };
   std::vector<std::vector<Outcome>> outcomes(threadCount, std::vector<Outcome>(rounds));
   std::vector<std::thread> threads;
   for (int t = 0; t < threadCount; ++t) {
      threads.emplace_back([t, &outcomes] {
         // Several rounds each, so that requests overlap at every step.
         for (Outcome& outcome : outcomes[t]) {
            outcome.code = OrxTest::GetLogText({"1"}, outcome.result, outcome.err);
         }
      });
   }
   for (std::thread& thread : threads) {
      thread.join();
   }
   // Thread 0's first result serves as the reference. Every other result must match it byte for
   // byte, compared with == to keep failures short.
   const std::string expected = outcomes[0][0].result;
   EXPECT_EQ(Gunzip(Base64Decode(expected)), content);
   for (int t = 0; t < threadCount; ++t) {
      for (int r = 0; r < rounds; ++r) {
         SCOPED_TRACE("thread " + std::to_string(t) + " round " + std::to_string(r));
         EXPECT_EQ(outcomes[t][r].code, 0);
         EXPECT_EQ(outcomes[t][r].err, "");
         EXPECT_TRUE(outcomes[t][r].result == expected);
      }
   }
   EXPECT_FALSE(Exists(_log + ".gz"));
}

// What someone who can write to the log's directory planted beforehand.
struct PlantedLink {
   const char* name;
   const char* suffix; // ".cpy" or ".gz"
   bool hard;
};

// Makes gtest print the case's name in test names and failures instead of the raw struct.
void PrintTo(const PlantedLink& c, std::ostream* os) { *os << c.name; }

class GetLogPlantedLinkTest : public GetLogTest, public ::testing::WithParamInterface<PlantedLink> {};

// Any link planted at .cpy or .gz must be neither written through nor left in place. The victim
// keeps its text, and a link count back at 1 shows that a hard-linked name no longer refers to it.
TEST_P(GetLogPlantedLinkTest, WritesNeverReachTheLinkedFile)
{
   const PlantedLink& c = GetParam();
   const std::string content = RandomText(50000, 5);
   WriteFile(_log, content);
   // _serial was already advanced in SetUp, so each instance gets a victim name of its own.
   const std::string victim = TestDir() + "/victim-" + std::to_string(_serial);
   WriteFile(victim, "precious");
   const std::string planted = _log + c.suffix;
   ASSERT_EQ(c.hard ? link(victim.c_str(), planted.c_str()) : symlink(victim.c_str(), planted.c_str()), 0);

   int exitCode = -1;
   std::string err;
   EXPECT_EQ(Fetch(exitCode, err), content);
   EXPECT_EQ(exitCode, 0);
   EXPECT_EQ(err, "");
   EXPECT_EQ(ReadFile(victim), "precious");
   struct stat st {};
   ASSERT_EQ(stat(victim.c_str(), &st), 0);
   EXPECT_EQ(st.st_nlink, 1u) << "the planted name still links to the file";
   // The copy is a file of its own; the archive is gone.
   ASSERT_EQ(lstat((_log + ".cpy").c_str(), &st), 0);
   EXPECT_TRUE(S_ISREG(st.st_mode));
   EXPECT_EQ(st.st_nlink, 1u);
   EXPECT_FALSE(Exists(_log + ".gz"));
   unlink(victim.c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, GetLogPlantedLinkTest,
                         ::testing::Values(PlantedLink{"SymlinkAtCopy", ".cpy", false},
                                           PlantedLink{"HardLinkAtCopy", ".cpy", true},
                                           PlantedLink{"SymlinkAtArchive", ".gz", false},
                                           PlantedLink{"HardLinkAtArchive", ".gz", true}),
                         [](const ::testing::TestParamInfo<PlantedLink>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Custom script workspaces

class CustomScriptTest : public ::testing::Test {
protected:
   void TearDown() override
   {
      // Workspaces a test left registered: unregister them through a run
      // (reboot flag cleared first) so nothing stays under /tmp.
      for (const std::string& dir : _workspaces) {
         // Skips workspaces that a run already consumed and removed.
         if (!Exists(dir)) {
            continue;
         }
         std::string result, err;
         try {
            // Errors are swallowed because the workspace may no longer be registered. remove_all
            // then takes whatever the run left.
            OrxFunc::SetCustomScriptOption({dir, "reboot", "false"}, result, err);
            WriteFile(dir + "/cleanup.sh", "#!/bin/sh\nexit 0\n");
            OrxFunc::RunCustomScript({dir, "cleanup.sh"}, result, err);
         } catch (const std::exception&) {
         }
         std::error_code ignored;
         std::filesystem::remove_all(dir, ignored);
      }
   }

   std::string Prepare()
   {
      std::string path;
      // The path is recorded for TearDown even when preparation fails.
      EXPECT_EQ(OrxFunc::PrepareToRunCustomScript(path), 0);
      _workspaces.push_back(path);
      return path;
   }

   // Probes by setting reboot to false, which throws runtime_error for an unregistered workspace.
   // As a side effect, this clears any reboot choice.
   static bool Registered(const std::string& dir)
   {
      std::string result, err;
      try {
         OrxFunc::SetCustomScriptOption({dir, "reboot", "false"}, result, err);
         return true;
      } catch (const std::runtime_error&) {
         return false;
      }
   }

   // Gives what() of a runtime_error, or a marker text when nothing was thrown, so a missing throw
   // shows up in the comparison. Other exception types pass through.
   static std::string ThrownText(const std::function<void()>& call)
   {
      try {
         call();
      } catch (const std::runtime_error& e) {
         return e.what();
      }
      return "<nothing thrown>";
   }

   std::vector<std::string> _workspaces;
};

TEST_F(CustomScriptTest, PrepareMakesDistinctPrivateRegisteredWorkspaces)
{
   const std::string first = Prepare();
   const std::string second = Prepare();
   EXPECT_NE(first, second);
   for (const std::string& dir : {first, second}) {
      SCOPED_TRACE(dir);
      // "/tmp/orxScript-" is 15 characters, so a length of 21 means exactly 6 more characters
      // follow it.
      EXPECT_EQ(dir.size(), 21u);
      EXPECT_EQ(dir.rfind("/tmp/orxScript-", 0), 0u);
      EXPECT_EQ(ModeOf(dir), 0700u);
      EXPECT_TRUE(Registered(dir));
   }
}

TEST_F(CustomScriptTest, SetOptionRefusesBadArguments)
{
   const std::string dir = Prepare();
   struct Row {
      std::vector<std::string> args;
      std::string text;
   };
   // Refused here: a wrong argument count, option names in the wrong case or unknown, a workspace
   // never prepared, and a trailing slash. That last case shows the path is matched exactly, not
   // as a path. The thrown text is logged as well, and result and err stay empty.
   const Row rows[] = {
      {{}, "Incorrect parameters"},
      {{dir, "reboot"}, "Incorrect parameters"},
      {{dir, "reboot", "true", "extra"}, "Incorrect parameters"},
      {{dir, "Reboot", "true"}, "Incorrect parameters, invalid option name Reboot"},
      {{dir, "%1", "true"}, "Incorrect parameters, invalid option name %1"},
      {{"/tmp/orxScript-unknown", "reboot", "true"}, "Incorrect parameters, script dir not created by ORX"},
      {{dir + "/", "reboot", "true"}, "Incorrect parameters, script dir not created by ORX"},
   };
   for (const Row& row : rows) {
      SCOPED_TRACE(row.text);
      LogCapture log;
      std::string result, err;
      EXPECT_EQ(ThrownText([&] { OrxFunc::SetCustomScriptOption(row.args, result, err); }), row.text);
      EXPECT_TRUE(log.Has("error", row.text)) << log.Text();
      EXPECT_EQ(result, "");
      EXPECT_EQ(err, "");
   }
}

TEST_F(CustomScriptTest, InvalidTimeoutIsRefusedNamingItAndTheWorkspaceStays)
{
   const std::string dir = Prepare();
   // Each refused value leaves the workspace registered. The final accepted 86400 shows the top of
   // the range is allowed.
   for (const std::string value : {"0", "-5", "abc", "1.5", "86401", ""}) {
      SCOPED_TRACE(value);
      const std::string text = "Incorrect parameters, invalid value \"" + value +
                               "\" for option timeout: give whole seconds from 1 to 86400";
      LogCapture log;
      std::string result, err;
      EXPECT_EQ(ThrownText([&] { OrxFunc::SetCustomScriptOption({dir, "timeout", value}, result, err); }), text);
      EXPECT_TRUE(log.Has("error", text)) << log.Text();
      EXPECT_TRUE(Registered(dir));
   }
   std::string result, err;
   EXPECT_EQ(OrxFunc::SetCustomScriptOption({dir, "timeout", "86400"}, result, err), 0);
}

// With reboot set and a 1 s limit, the script times out. The run returns TimedOut and keeps the
// output written so far. It logs why there is no reboot and still removes the workspace.
TEST_F(CustomScriptTest, TimedOutScriptIsNotFollowedByTheReboot)
{
   const std::string dir = Prepare();
   std::string result, err;
   ASSERT_EQ(OrxFunc::SetCustomScriptOption({dir, "reboot", "true"}, result, err), 0);
   ASSERT_EQ(OrxFunc::SetCustomScriptOption({dir, "timeout", "1"}, result, err), 0);
   WriteFile(dir + "/slow.sh", "#!/bin/sh\necho working\nsleep 120\n");
   LogCapture log;
   EXPECT_EQ(OrxFunc::RunCustomScript({dir, "slow.sh"}, result, err), Orx::ExitCode::TimedOut);
   EXPECT_EQ(result, "working\n");
   EXPECT_NE(err.find("timed out after 1 s"), std::string::npos) << err;
   EXPECT_TRUE(log.Has("error", "Not rebooting after custom script: it timed out after 1 s")) << log.Text();
   EXPECT_FALSE(log.Has("info", "Rebooting after custom script"));
   EXPECT_FALSE(log.Has("info", "Rebooting now"));
   EXPECT_FALSE(Exists(dir)) << "the workspace is removed as after any run";
}

// The reboot choice is visible in "Reboot after = ..." of a run whose chmod
// fails (missing script): that run stops before acting on it.
class RebootOptionTest : public CustomScriptTest,
                         public ::testing::WithParamInterface<std::pair<std::vector<std::string>, bool>> {};

TEST_P(RebootOptionTest, OnlyExactlyTrueSetsTheFlag)
{
   const std::string dir = Prepare();
   std::string result, err;
   // The values are set in order and the last one wins: "true" then "false" gives false, and
   // "false" then "true" gives true.
   for (const std::string& value : GetParam().first) {
      EXPECT_EQ(OrxFunc::SetCustomScriptOption({dir, "reboot", value}, result, err), 0);
   }
   LogCapture log;
   // A missing script makes the run stop with -1 after the "Reboot after" record, so the flag
   // shows without any reboot happening.
   EXPECT_EQ(OrxFunc::RunCustomScript({dir, "missing.sh"}, result, err), -1);
   EXPECT_TRUE(log.Has("info", std::string("Reboot after = ") + (GetParam().second ? "true" : "false")))
      << log.Text();
   EXPECT_TRUE(log.Has("error", "Refusing to run custom script " + dir +
                                   "/missing.sh: the script cannot be opened: No such file or directory"))
      << log.Text();
   EXPECT_FALSE(log.Has("info", "Rebooting now"));
   EXPECT_EQ(result, "");
   EXPECT_EQ(err, "");
}

INSTANTIATE_TEST_SUITE_P(
   Table, RebootOptionTest,
   ::testing::Values(std::make_pair(std::vector<std::string>{}, false),
                     std::make_pair(std::vector<std::string>{"true"}, true),
                     std::make_pair(std::vector<std::string>{"TRUE"}, false),
                     std::make_pair(std::vector<std::string>{"true "}, false),
                     std::make_pair(std::vector<std::string>{"1"}, false),
                     std::make_pair(std::vector<std::string>{"true", "false"}, false),
                     std::make_pair(std::vector<std::string>{"true", "TRUE"}, false),
                     std::make_pair(std::vector<std::string>{"false", "true"}, true)));

TEST_F(CustomScriptTest, RunRefusesBadScriptNamesBeforeTouchingDisk)
{
   const std::string dir = Prepare();
   // A file just outside the workspace and one in a subdirectory of it.
   char victim[] = "/tmp/orx-unit-victim-XXXXXX";
   const int fd = mkstemp(victim);
   ASSERT_GE(fd, 0);
   close(fd);
   // mkstemp creates the file with mode 0600; setting 0644 makes any later change by the agent
   // visible.
   ASSERT_EQ(chmod(victim, 0644), 0);
   ASSERT_EQ(mkdir((dir + "/a").c_str(), 0755), 0);
   WriteFile(dir + "/a/b", "#!/bin/sh\necho ran\n");
   ASSERT_EQ(chmod((dir + "/a/b").c_str(), 0644), 0);

   // victim + 5 skips "/tmp/", so the name leads from the workspace in /tmp to the victim file.
   const std::string outside = std::string("../") + (victim + 5);
   // ".." would name /tmp itself: note its mode to put it back should the
   // guard ever fail.
   const mode_t tmpMode = ModeOf("/tmp");
   // A blank would split the command line: "print.sh -c" would run print.sh.
   WriteFile(dir + "/print.sh", "#!/bin/sh\necho ran\n");
   ASSERT_EQ(chmod((dir + "/print.sh").c_str(), 0644), 0);
   // Every name is refused with the thrown text and logged, with no "Invoking" record. The mode
   // checks after the loop show that nothing was chmodded.
   for (const std::string& name : {outside, std::string("a/b"), std::string("."), std::string(""), std::string(".."),
                                   std::string("print.sh -c"), std::string("print.sh\t-c"), std::string(" print.sh")}) {
      SCOPED_TRACE("script name '" + name + "'");
      LogCapture log;
      std::string result, err;
      const std::string text = "Incorrect parameters, invalid script name " + name;
      EXPECT_EQ(ThrownText([&] { OrxFunc::RunCustomScript({dir, name}, result, err); }), text);
      // The log shows a tab as \t: one record stays one line.
      std::string logged = text;
      // Only the tab case needs this, since the log shows a tab as backslash and t.
      if (const size_t tab = logged.find('\t'); tab != std::string::npos) {
         logged.replace(tab, 1, "\\t");
      }
      EXPECT_TRUE(log.Has("error", logged)) << log.Text();
      EXPECT_EQ(log.Text().find("Invoking"), std::string::npos);
   }
   EXPECT_EQ(ModeOf(victim), 0644u);
   EXPECT_EQ(ModeOf(dir + "/a/b"), 0644u);
   EXPECT_EQ(ModeOf(dir + "/print.sh"), 0644u);
   EXPECT_EQ(ModeOf(dir), 0700u);
   EXPECT_EQ(ModeOf("/tmp"), tmpMode);
   // Puts /tmp's mode back if a run changed it, after the failure has been recorded.
   if (ModeOf("/tmp") != tmpMode) {
      chmod("/tmp", tmpMode);
   }
   EXPECT_TRUE(Registered(dir));
   unlink(victim);
}

TEST_F(CustomScriptTest, RunRefusesTooFewArgumentsAndUnknownWorkspaces)
{
   const std::string dir = Prepare();
   std::string result, err;
   LogCapture log;
   // A list of one argument and an empty list both get the same text, so that text is logged
   // twice. /tmp itself was never prepared as a workspace.
   EXPECT_EQ(ThrownText([&] { OrxFunc::RunCustomScript({dir}, result, err); }),
             "Incorrect parameters in RunCustomScript");
   EXPECT_EQ(ThrownText([&] { OrxFunc::RunCustomScript({}, result, err); }),
             "Incorrect parameters in RunCustomScript");
   EXPECT_EQ(ThrownText([&] { OrxFunc::RunCustomScript({"/tmp", "x.sh"}, result, err); }),
             "Incorrect parameters, script dir not created by ORX");
   EXPECT_EQ(log.Count("error", "Incorrect parameters in RunCustomScript"), 2u);
   EXPECT_TRUE(log.Has("error", "Incorrect parameters, script dir not created by ORX"));
}

TEST_F(CustomScriptTest, RunPassesArgumentsLiterallyAndRemovesWorkspace)
{
   const std::string dir = Prepare();
   WriteFile(dir + "/print.sh",
             "#!/bin/sh\n"
             "for a in \"$@\"; do echo \"$a\"; done\n"
             "stat -c %a \"$0\"\n"       // the mode the agent gave the script
             "ls \"$(dirname \"$0\")\"\n" // the workspace still exists while it runs
             "echo warning >&2\n"
             "exit 5\n");
   LogCapture log;
   std::string result, err;
   // Shell characters reach the script as literal arguments. "100" is the mode the agent set on
   // the script: execute for the owner only. ls shows the workspace still existing during the run.
   // Exit 5 is returned, and stderr goes to err.
   const int exitCode = OrxFunc::RunCustomScript({dir, "print.sh", ";", "$(id)", "*", "a'b", "&&"}, result, err);
   EXPECT_EQ(exitCode, 5);
   EXPECT_EQ(result, ";\n$(id)\n*\na'b\n&&\n100\nprint.sh\n");
   EXPECT_EQ(err, "warning\n");
   EXPECT_TRUE(log.Has("info", "Invoking: \"" + dir + "/print.sh ; $(id) * a'b &&\""));
   EXPECT_TRUE(log.Has("info", "Invoking: \"/bin/rm -rf " + dir + "\""));
   EXPECT_FALSE(log.Has("info", "Rebooting after custom script"));
   EXPECT_FALSE(Exists(dir));

   // A workspace serves one run.
   EXPECT_EQ(ThrownText([&] { OrxFunc::RunCustomScript({dir, "print.sh"}, result, err); }),
             "Incorrect parameters, script dir not created by ORX");
   EXPECT_FALSE(Registered(dir));
}

TEST_F(CustomScriptTest, RunWithoutScriptArgumentsGivesNone)
{
   const std::string dir = Prepare();
   WriteFile(dir + "/count.sh", "#!/bin/sh\necho $#\n");
   std::string result, err;
   EXPECT_EQ(OrxFunc::RunCustomScript({dir, "count.sh"}, result, err), 0);
   EXPECT_EQ(result, "0\n");
   EXPECT_EQ(err, "");
}

TEST_F(CustomScriptTest, ChmodFailureKeepsWorkspaceForRetry)
{
   const std::string dir = Prepare();
   std::string result, err;
   // A missing script gives -1 with nothing in result or err. The workspace is kept and stays
   // registered, so that it can be run again once the script exists.
   EXPECT_EQ(OrxFunc::RunCustomScript({dir, "late.sh"}, result, err), -1);
   EXPECT_EQ(result, "");
   EXPECT_EQ(err, "");
   EXPECT_TRUE(Exists(dir));
   EXPECT_TRUE(Registered(dir));

   WriteFile(dir + "/late.sh", "#!/bin/sh\necho retried\n");
   EXPECT_EQ(OrxFunc::RunCustomScript({dir, "late.sh"}, result, err), 0);
   EXPECT_EQ(result, "retried\n");
   EXPECT_FALSE(Exists(dir));
}

TEST_F(CustomScriptTest, WorkspacesOfParallelRunsStayApart)
{
   constexpr int threadCount = 4;
   std::vector<std::string> dirs;
   for (int t = 0; t < threadCount; ++t) {
      dirs.push_back(Prepare());
      WriteFile(dirs.back() + "/id.sh", "#!/bin/sh\necho \"$1\"\n");
   }
   std::vector<std::string> results(threadCount);
   std::vector<int> codes(threadCount, -1);
   std::vector<std::thread> threads;
   for (int t = 0; t < threadCount; ++t) {
      threads.emplace_back([t, &dirs, &results, &codes] {
         std::string err;
         try {
            // Each workspace's script echoes its thread number, so crossed workspaces would show
            // up as a wrong result. -2 marks an exception.
            codes[t] = OrxFunc::RunCustomScript({dirs[t], "id.sh", std::to_string(t)}, results[t], err);
         } catch (const std::exception&) {
            codes[t] = -2;
         }
      });
   }
   for (std::thread& thread : threads) {
      thread.join();
   }
   for (int t = 0; t < threadCount; ++t) {
      SCOPED_TRACE(t);
      EXPECT_EQ(codes[t], 0);
      EXPECT_EQ(results[t], std::to_string(t) + "\n");
      EXPECT_FALSE(Exists(dirs[t]));
   }
}

// What may stand at a workspace or its script by the time the script is run.
struct PlantedWorkspaceCase {
   const char* name;
   // Alters the prepared workspace dir; victim is a directory outside it
   // holding an executable "run.sh" that must never run or change mode.
   std::function<void(const std::string& dir, const std::string& victim)> plant;
   // The text after "Refusing to run custom script <path>: " in the expected log record.
   const char* reason; // the end of the log line saying why
};

void PrintTo(const PlantedWorkspaceCase& c, std::ostream* os) { *os << c.name; }

class PlantedWorkspaceTest : public CustomScriptTest, public ::testing::WithParamInterface<PlantedWorkspaceCase> {};

TEST_P(PlantedWorkspaceTest, NothingOutsideTheWorkspaceRunsOrChangesMode)
{
   const PlantedWorkspaceCase& c = GetParam();
   const std::string dir = Prepare();
   char victimPattern[] = "/tmp/orx-unit-victim-XXXXXX";
   ASSERT_NE(mkdtemp(victimPattern), nullptr);
   const std::string victim = victimPattern;
   const std::string marker = victim + "/ran";
   WriteFile(victim + "/run.sh", "#!/bin/sh\ntouch " + marker + "\n");
   // The victim script is 0644 and touches the marker if run. Afterwards the marker must not exist
   // and the mode must be unchanged.
   ASSERT_EQ(chmod((victim + "/run.sh").c_str(), 0644), 0);
   c.plant(dir, victim);

   LogCapture log;
   std::string result, err;
   // Every planted case is answered with -1 and no output, like a script whose mode could not be
   // changed.
   EXPECT_EQ(OrxFunc::RunCustomScript({dir, "run.sh"}, result, err), -1);
   EXPECT_EQ(result, "");
   EXPECT_EQ(err, "");
   EXPECT_FALSE(Exists(marker));
   EXPECT_EQ(ModeOf(victim + "/run.sh"), 0644u);
   EXPECT_TRUE(log.Has("error", "Refusing to run custom script " + dir + "/run.sh: " + c.reason)) << log.Text();
   EXPECT_EQ(log.Text().find("Invoking: \"" + dir), std::string::npos);
   // Answered as a script whose mode could not be changed: still registered.
   EXPECT_TRUE(Registered(dir));

   std::error_code ignored;
   std::filesystem::remove_all(victim, ignored);
   // A proper workspace again (remove_all takes a link, not what it points
   // to), so that the fixture's clean-up run unregisters it.
   std::filesystem::remove_all(dir, ignored);
   // mkdir gives a 0700 directory again at the same path, so TearDown's clean-up run finds a
   // directory there.
   ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
}

const PlantedWorkspaceCase plantedCases[] = {
   {"ScriptIsLinkToFileOutside",
    [](const std::string& dir, const std::string& victim) {
       ASSERT_EQ(symlink((victim + "/run.sh").c_str(), (dir + "/run.sh").c_str()), 0);
    },
    "the script is a link"},
   {"WorkspaceReplacedByLink",
    [](const std::string& dir, const std::string& victim) {
       // The workspace directory is replaced by a link to the victim directory, which is given
       // mode 0700.
       ASSERT_EQ(rmdir(dir.c_str()), 0);
       ASSERT_EQ(chmod(victim.c_str(), 0700), 0);
       ASSERT_EQ(symlink(victim.c_str(), dir.c_str()), 0);
    },
    "the workspace is a link or not a directory"},
   {"WorkspaceReplacedByOpenDirectory",
    [](const std::string& dir, const std::string& victim) {
       ASSERT_EQ(rmdir(dir.c_str()), 0);
       // mkdir's mode is reduced by the umask, so chmod sets 0755 for certain. The expected reason
       // names owner 0, so this case assumes the tests run as root.
       ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
       ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
       WriteFile(dir + "/run.sh", "#!/bin/sh\ntouch " + victim + "/ran\n");
       ASSERT_EQ(chmod((dir + "/run.sh").c_str(), 0644), 0);
    },
    "the workspace is no longer the agent's own (owner 0, mode 0755)"},
   {"WorkspaceOfAnotherOwner",
    [](const std::string& dir, const std::string& victim) {
       WriteFile(dir + "/run.sh", "#!/bin/sh\ntouch " + victim + "/ran\n");
       // Gives the workspace another owner while its mode stays 0700. Changing ownership needs
       // privilege, and ASSERT_EQ stops the case without it.
       ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    },
    "the workspace is no longer the agent's own (owner 65534, mode 0700)"},
   {"ScriptIsFifo",
    [](const std::string& dir, const std::string&) { ASSERT_EQ(mkfifo((dir + "/run.sh").c_str(), 0644), 0); },
    "the script is not a regular file"},
   {"ScriptIsDirectory",
    [](const std::string& dir, const std::string&) { ASSERT_EQ(mkdir((dir + "/run.sh").c_str(), 0755), 0); },
    "the script is not a regular file"},
};

// ValuesIn takes the cases from the array; the name generator gives each instance the case's name.
INSTANTIATE_TEST_SUITE_P(Table, PlantedWorkspaceTest, ::testing::ValuesIn(plantedCases),
                         [](const ::testing::TestParamInfo<PlantedWorkspaceCase>& info) {
                            return std::string(info.param.name);
                         });

// Scripts find their workspace through their own path, and start where the
// agent stands, as they always have.
TEST_F(CustomScriptTest, ScriptSeesItsPathInItsWorkspace)
{
   const std::string dir = Prepare();
   WriteFile(dir + "/where.sh", "#!/bin/sh\npwd\necho \"$0\"\n");
   std::string result, err;
   EXPECT_EQ(OrxFunc::RunCustomScript({dir, "where.sh"}, result, err), 0);
   // pwd shows the agent's working directory, not the workspace, while $0 is the script's full
   // path inside the workspace.
   EXPECT_EQ(result, std::filesystem::current_path().string() + "\n" + dir + "/where.sh\n");
}

// Two runs of one workspace: the second arrives while the first one's script
// is still running, and must be refused as for a workspace that does not
// exist rather than run the script again.
TEST_F(CustomScriptTest, SecondRunOfAWorkspaceIsRefusedWhileTheFirstRuns)
{
   const std::string dir = Prepare();
   const std::string started = TestDir() + "/claim-started";
   const std::string release = TestDir() + "/claim-release";
   const std::string count = TestDir() + "/claim-count";
   for (const std::string& f : {started, release, count}) {
      unlink(f.c_str());
   }
   // Waits (bounded) until released, so the second call surely overlaps.
   WriteFile(dir + "/wait.sh", "#!/bin/sh\necho run >> " + count + "\ntouch " + started +
                                  "\ni=0\nwhile [ ! -e " + release + " ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n");

   int firstCode = -2;
   std::thread first([&] {
      std::string result, err;
      try {
         firstCode = OrxFunc::RunCustomScript({dir, "wait.sh"}, result, err);
      } catch (const std::exception&) {
         firstCode = -3;
      }
   });
   // Waits up to 400 * 50 ms = 20 s for the first run's script to start.
   for (int i = 0; i < 400 && !Exists(started); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
   }
   ASSERT_TRUE(Exists(started));

   LogCapture log;
   std::string result, err;
   // The second call comes while the first script is still waiting, and is refused as an unknown
   // workspace. The release file is written only after this call returns.
   const std::string second = ThrownText([&] { OrxFunc::RunCustomScript({dir, "wait.sh"}, result, err); });
   WriteFile(release, "");
   first.join();

   EXPECT_EQ(second, "Incorrect parameters, script dir not created by ORX");
   // The capture began after the first script started, so a "Reboot after" record here could only
   // come from the second call.
   EXPECT_EQ(log.Count("info", "Reboot after = false"), 0u);
   EXPECT_EQ(firstCode, 0);
   // The script ran exactly once.
   EXPECT_EQ(ReadFile(count), "run\n");
   EXPECT_FALSE(Exists(dir));
   EXPECT_FALSE(Registered(dir));
   for (const std::string& f : {started, release, count}) {
      unlink(f.c_str());
   }
}

// ---------------------------------------------------------------------------
// Ping and settings

TEST(PingTest, ReturnsFirstArgumentOrNothing)
{
   // The first argument comes back unchanged, blanks and markup characters included. With no
   // arguments, the answer is empty.
   EXPECT_EQ(OrxFunc::Ping({}), "");
   EXPECT_EQ(OrxFunc::Ping({" a <b> & c "}), " a <b> & c ");
   EXPECT_EQ(OrxFunc::Ping({"first", "second"}), "first");
}

TEST(LogPathTest, MapsTypesToLogs)
{
   OrxFunc::SetInstallerLogPath("/some/installer.log");
   std::string path = "unchanged";
   // The agent log path is fixed; the installer path is whatever was set. An unknown type gives
   // 1004 and leaves the output path untouched.
   EXPECT_EQ(Orx::GetLogPath(Orx::OrxLogAgent, path), 0);
   EXPECT_EQ(path, "/var/log/orx.log");
   EXPECT_EQ(Orx::GetLogPath(Orx::OrxLogInstaller, path), 0);
   EXPECT_EQ(path, "/some/installer.log");
   path = "unchanged";
   EXPECT_EQ(Orx::GetLogPath(static_cast<Orx::OrxLogType>(2), path), 1004);
   EXPECT_EQ(path, "unchanged");
}

} // namespace

// Prepared workspaces wait for their run; a client that only prepares must
// hit a bound instead of filling memory and /tmp.
TEST(CustomScriptBoundTest, PreparingStopsAtTheBoundAndResumesAfterARun)
{
   std::vector<std::string> made;
   std::string path;
   int exitCode = 0;
   // Prepares until refused, for at most 10000 tries. The checks below place the bound between 100
   // and 10000. exitCode holds the refusal's 1003.
   for (int i = 0; i < 10000 && (exitCode = OrxFunc::PrepareToRunCustomScript(path)) == 0; ++i) {
      made.push_back(path);
      path.clear();
   }
   LogCapture log;
   path.clear();
   // Another request at the bound gives 1003 with an empty path, and logs an error naming the
   // count of waiting workspaces.
   EXPECT_EQ(OrxFunc::PrepareToRunCustomScript(path), 1003);
   EXPECT_TRUE(path.empty());
   EXPECT_EQ(exitCode, 1003);
   EXPECT_GT(made.size(), 100u);
   EXPECT_LT(made.size(), 10000u);
   EXPECT_TRUE(log.Has("error", "Too many custom script workspaces (" + std::to_string(made.size()) +
                                   ") waiting for a run; refusing a new one"));

   // Running one workspace's script frees a place.
   std::string result, err;
   WriteFile(made.back() + "/done.sh", "#!/bin/sh\nexit 0\n");
   // The run removes and unregisters the workspace, which frees exactly one place.
   EXPECT_EQ(OrxFunc::RunCustomScript({made.back(), "done.sh"}, result, err), 0);
   made.pop_back();
   EXPECT_EQ(OrxFunc::PrepareToRunCustomScript(path), 0);
   made.push_back(path);

   // The registry ends with the test's agent; the directories are removed
   // here, without a run each.
   for (const std::string& dir : made) {
      std::filesystem::remove_all(dir);
   }
}

// Concurrent requests for the last free places: never more workspaces than
// the bound, because the bound is checked and the place taken in one step.
TEST(CustomScriptBoundTest, ConcurrentPreparesNeverExceedTheBound)
{
   std::vector<std::string> made;
   std::string path;
   for (int i = 0; i < 10000 && OrxFunc::PrepareToRunCustomScript(path) == 0; ++i) {
      made.push_back(path);
      path.clear();
   }
   ASSERT_GT(made.size(), 100u);
   // The number prepared before the first refusal is taken as the bound.
   const size_t bound = made.size();
   std::string result, err;
   // result and err are shared, which works only because runOne is called from this thread alone.
   auto runOne = [&](const std::string& dir) {
      WriteFile(dir + "/done.sh", "#!/bin/sh\nexit 0\n");
      OrxFunc::RunCustomScript({dir, "done.sh"}, result, err);
   };

   // Each round frees 2 places and then lets 12 threads race for them. Exactly 2 must succeed,
   // bringing the count back to the bound.
   constexpr size_t freePlaces = 2;
   constexpr int threadCount = 12;
   constexpr int rounds = 8;
   for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      for (size_t i = 0; i < freePlaces; ++i) {
         runOne(made.back());
         made.pop_back();
      }
      // A countdown barrier: each thread decrements the counter, then spins until all 12 have
      // arrived.
      std::atomic<int> waiting{threadCount};
      std::vector<std::string> got(threadCount);
      std::vector<std::thread> threads;
      for (int t = 0; t < threadCount; ++t) {
         threads.emplace_back([&, t] {
            // Start together, so that the requests overlap.
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
               std::this_thread::yield();
            }
            std::string mine;
            if (OrxFunc::PrepareToRunCustomScript(mine) == 0) {
               got[t] = mine;
            }
         });
      }
      for (std::thread& thread : threads) {
         thread.join();
      }
      size_t succeeded = 0;
      for (const std::string& dir : got) {
         if (!dir.empty()) {
            made.push_back(dir);
            ++succeeded;
         }
      }
      EXPECT_EQ(succeeded, freePlaces);
      EXPECT_EQ(made.size(), bound);
   }
   for (const std::string& dir : made) {
      std::filesystem::remove_all(dir);
   }
}

// The abort check's finished-command record shows that check's own output,
// not the completion check's before it. Runs the poll cycle in a child with
// its own mount namespace, where fake check scripts stand in
// /usr/share/orx: the machine's own are never touched.
TEST(InstallPollTest, EachCheckRecordShowsItsOwnOutputOnly)
{
   // unshare with CLONE_NEWNS needs root.
   if (geteuid() != 0) {
      GTEST_SKIP() << "needs root for a private mount namespace";
   }
   const std::string installerLog = TestDir() + "/poll-installer.log";
   OrxFunc::SetInstallerLogPath(installerLog);
   LogCapture log;
   const pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      // In the child: a mount namespace of its own, / made recursively private so that no mount
      // reaches the host, and a 1 MiB tmpfs over /usr/share. Any step failing exits 77, which the
      // parent turns into a skip.
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("orx-unit-poll", "/usr/share", "tmpfs", 0, "size=1m") != 0 || mkdir("/usr/share/orx", 0755) != 0) {
         _exit(77);
      }
      const std::pair<const char*, const char*> scripts[] = {
         {"/usr/share/orx/check-completed.sh", "#!/bin/sh\necho completed-check-output\necho completed-check-error >&2\nexit 1\n"},
         {"/usr/share/orx/check-aborted.sh", "#!/bin/sh\necho aborted-check-output\nexit 3\n"},
      };
      for (const auto& [path, body] : scripts) {
         // The temporary stream is flushed and closed at the end of the statement, before chmod
         // runs.
         std::ofstream(path) << body;
         if (chmod(path, 0755) != 0) {
            _exit(78);
         }
      }
      // Runs the poll once in the child. The parent's capture, opened before fork, is expected to
      // hold the records it writes.
      Orx::OrxFunc::CheckInstallComplete();
      _exit(0);
   }
   int status = 0;
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   ASSERT_TRUE(WIFEXITED(status));
   if (WEXITSTATUS(status) == 77) {
      GTEST_SKIP() << "no private mount namespace here";
   }
   ASSERT_EQ(WEXITSTATUS(status), 0);
   // Each check script is called with the installer log path as its argument.
   const std::string completed = "/usr/share/orx/check-completed.sh " + installerLog;
   const std::string aborted = "/usr/share/orx/check-aborted.sh " + installerLog;
   EXPECT_TRUE(log.Has("info", "Command '" + completed + "' finished with exit status 1; stdout: "
                               "\"completed-check-output\\n\"; stderr: \"completed-check-error\\n\""))
      << log.Text();
   // The abort check wrote nothing to stderr, so its record has no stderr section. The completion
   // check's output must not appear in it.
   EXPECT_TRUE(log.Has("info", "Command '" + aborted + "' finished with exit status 3; stdout: "
                               "\"aborted-check-output\\n\""))
      << log.Text();
   // With these check statuses, no "installation aborted" record may be logged.
   EXPECT_FALSE(log.Has("info", "installation aborted"));
}
