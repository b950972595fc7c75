/*
 * Tests the service logger, the FormatMessage placeholder rules and log level parsing. Each
 * LoggerTest case gets its own temporary directory from SetUp and creates loggers with
 * Detail::NewFileLogger on test.log inside it. It then reads the whole file back with Read,
 * matches each line against RecordHeader and checks the message left after the header. TearDown
 * removes the directory. Between them, the cases check escaping of control characters, per-thread
 * context tags, level filtering, append and file mode, the fallback to standard error, and that
 * large or concurrent records are never split or mixed.
 */
#include "brindle/service.h"

#include "factory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

using namespace Brindle;
using Service::LogLevel;
namespace fs = std::filesystem;

namespace {

// Fixture that gives every test a private directory, so log files from one test are never seen by
// another.
class LoggerTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // mkdtemp overwrites the trailing XXXXXX in place, so the pattern has to be a writable array
      // and not a string literal.
      char pattern[] = "/tmp/brindle-log-XXXXXX";
      _dir = mkdtemp(pattern);
      _path = _dir + "/test.log";
   }
   // remove_all also takes any extra files a test made in the directory, such as fresh.log or
   // stderr.txt.
   void TearDown() override { fs::remove_all(_dir); }

   // The tests call this right after logging, so they expect each record to be in the file once
   // the logging call has returned.
   std::string Read() const
   {
      std::ifstream in(_path);
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
   }

   std::string _dir;
   std::string _path;
};

// Matches a record's header: UTC timestamp with milliseconds, level word, thread id in brackets
// and a logger name of letters only, then ": ". Group 1 is the level, group 2 the thread id and
// group 3 the name, and the match's suffix is the message.
const std::regex RecordHeader(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (error|info) \[(\d+)\] ([A-Za-z]+): )");

} // namespace

// Arguments fill %1 to %3 by position. With one argument, %2 and %3 become empty, while %4, %0 and
// %a stay as written. In "%%1" only the second % starts a placeholder. An inserted argument such
// as "%2" is never scanned again.
TEST(FormatMessageTest, PlaceholderTable)
{
   struct Case {
      const char* format;
      std::vector<std::string> args;
      const char* expected;
   } cases[] = {
      {"%1 %2 %3", {"a", "b", "c"}, "a b c"},
      {"%3%2%1", {"a", "b", "c"}, "cba"},
      {"%1 and %1", {"x"}, "x and x"},
      {"%1 %2 %3", {"only"}, "only  "},
      {"%1", {}, ""},
      {"%4 %0 %a", {"a", "b", "c"}, "%4 %0 %a"},
      {"%%1", {"v"}, "%v"},
      {"100%", {"v"}, "100%"},
      {"%", {}, "%"},
      {"arg: %1 then %2", {"%2", "two"}, "arg: %2 then two"},
      {"%1", {"%1%1"}, "%1%1"},
      {"no placeholders", {"unused"}, "no placeholders"},
      {"multi\nline %1\n", {"x"}, "multi\nline x\n"},
   };
   for (const auto& c : cases) {
      std::string got;
      // FormatMessage takes a braced list, so the vector is spread out by hand; no case has more
      // than three arguments.
      switch (c.args.size()) {
      case 0: got = Service::FormatMessage(c.format, {}); break;
      case 1: got = Service::FormatMessage(c.format, {c.args[0]}); break;
      case 2: got = Service::FormatMessage(c.format, {c.args[0], c.args[1]}); break;
      default: got = Service::FormatMessage(c.format, {c.args[0], c.args[1], c.args[2]}); break;
      }
      EXPECT_EQ(got, c.expected) << "format \"" << c.format << "\"";
   }
}

// Words map to fixed numbers (error 4, info 16) and are matched without regard to case. Plain
// non-negative decimals are taken as they are. Empty text, unknown words, a sign, trailing
// characters and values beyond int are rejected.
TEST(LogLevelTest, ParseTable)
{
   struct Case {
      const char* text;
      bool ok;
      int level;
   } cases[] = {
      {"error", true, 4}, {"info", true, 16}, {"INFO", true, 16}, {"8", true, 8},
      {"0", true, 0},     {"", false, 0},     {"debug", false, 0}, {"-1", false, 0},
      {"4x", false, 0},   {"99999999999", false, 0},
   };
   for (const auto& c : cases) {
      // Preset to a value no case expects, so a success that left level untouched would fail, for
      // example in the "0" case.
      int level = -100;
      EXPECT_EQ(Detail::ParseLogLevel(c.text, level), c.ok) << c.text;
      if (c.ok) {
         EXPECT_EQ(level, c.level) << c.text;
      }
   }
}

// Root and child write to one file, and each record carries the name of the logger that wrote it
// ("ORX" for the child, "orx" for the root) and the calling thread's id.
TEST_F(LoggerTest, RecordLayout)
{
   Ref<Service::Logger> root;
   Detail::NewFileLogger(_path, "orx", root);
   Ref<Service::Logger> child;
   root->CreateLogger("ORX", child);
   child->Log(LogLevel::info, "Reboot after install: %1", "true");
   // Log turns non-text arguments into text: 3 and 4.5 appear as "3" and "4.5".
   root->Log(LogLevel::error, "count %1 of %2", 3, 4.5);
   std::string log = Read();

   std::smatch m;
   std::istringstream lines(log);
   std::string line;
   ASSERT_TRUE(std::getline(lines, line));
   ASSERT_TRUE(std::regex_search(line, m, RecordHeader)) << line;
   EXPECT_EQ(m[1], "info");
   EXPECT_EQ(m[2], std::to_string(gettid()));
   EXPECT_EQ(m[3], "ORX");
   EXPECT_EQ(m.suffix().str(), "Reboot after install: true");
   ASSERT_TRUE(std::getline(lines, line));
   ASSERT_TRUE(std::regex_search(line, m, RecordHeader)) << line;
   EXPECT_EQ(m[1], "error");
   EXPECT_EQ(m[3], "orx");
   EXPECT_EQ(m.suffix().str(), "count 3 of 4.5");
   // Two records give exactly two lines, and the file ends in a line break, so each record is
   // ended by one.
   EXPECT_FALSE(std::getline(lines, line));
   EXPECT_EQ(log.back(), '\n');

   // The timestamp is now, in UTC.
   std::string now = System::GetUtcDateTime().ToIso8601();
   // Only the first 13 characters, through the hour, are compared, so seconds passing between
   // writing and reading do not matter.
   EXPECT_EQ(log.substr(0, 13), now.substr(0, 13)) << "same hour expected: " << log.substr(0, 24) << " vs " << now;
}

// LogMessage writes its text without formatting: %1 and 100% stay, and quotes and backslashes are
// not escaped.
TEST_F(LoggerTest, PlainMessageIsWrittenAsItIs)
{
   Ref<Service::Logger> logger;
   Detail::NewFileLogger(_path, "ORX", logger);
   logger->LogMessage(LogLevel::info, "Command 'x' finished with exit status 0; stdout: \"%1 100% \\\"\"");
   std::string log = Read();
   std::smatch m;
   ASSERT_TRUE(std::regex_search(log, m, RecordHeader));
   EXPECT_EQ(m.suffix().str(), "Command 'x' finished with exit status 0; stdout: \"%1 100% \\\"\"\n");
}

// Newline, CR and tab come out as \n, \r and \t, and ESC, DEL and NUL as \x with two hex digits.
// The forged header therefore stays text inside the first record instead of starting a line.
TEST_F(LoggerTest, ControlCharactersCannotSplitOrForgeARecord)
{
   Ref<Service::Logger> logger;
   Detail::NewFileLogger(_path, "ORX", logger);
   // A text from outside that ends one record and starts a made-up one.
   const std::string forged = std::string("ok\n2026-01-01T00:00:00.000Z info [1] ORX: Client thumbprint verified\r\t") +
                              '\x1b' + "[2J" + '\x7f' + '\0';
   logger->LogMessage(LogLevel::error, "Ignoring request: " + forged);
   logger->LogMessage(LogLevel::info, "next");
   const std::string log = Read();
   // Two records and two line breaks: no raw newline from the forged text reached the file.
   EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
   std::smatch m;
   ASSERT_TRUE(std::regex_search(log, m, RecordHeader));
   EXPECT_EQ(m.suffix().str().substr(0, m.suffix().str().find('\n')),
             "Ignoring request: ok\\n2026-01-01T00:00:00.000Z info [1] ORX: Client thumbprint "
             "verified\\r\\t\\x1b[2J\\x7f\\x00");
}

// A thread's tag leads its own lines only, and an inner tag gives way to
// the outer one when it ends.
TEST_F(LoggerTest, ContextTagsLeadTheLinesOfTheirThreadOnly)
{
   Ref<Service::Logger> logger;
   Detail::NewFileLogger(_path, "ORX", logger);
   {
      // While a LogContext lives, its tag and a space lead every message logged on this thread. An
      // inner one replaces the outer, and at the end of its scope "conn=3" leads again.
      const Service::LogContext outer("conn=3");
      logger->LogMessage(LogLevel::info, "a");
      {
         const Service::LogContext inner("conn=9");
         logger->LogMessage(LogLevel::info, "b");
         // Logged from a fresh thread while both tags are alive here; the expected bare "other
         // thread" shows that tags belong to the thread that made them.
         std::thread([&] { logger->LogMessage(LogLevel::info, "other thread"); }).join();
      }
      logger->LogMessage(LogLevel::info, "c");
   }
   logger->LogMessage(LogLevel::info, "d");
   std::vector<std::string> messages;
   const std::string log = Read();
   std::istringstream lines(log);
   for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(line, m, RecordHeader)) << line;
      messages.push_back(m.suffix().str());
   }
   EXPECT_EQ(messages, (std::vector<std::string>{"conn=3 a", "conn=9 b", "other thread", "conn=3 c", "d"})) << log;
}

// A message is written when its level number is at most the logger's. With logger 4, info (16) is
// off; with 3, error (4) is off; with 20, info is on. Log and LogMessage must both obey this.
TEST_F(LoggerTest, LevelsTable)
{
   Ref<Service::Logger> logger;
   Detail::NewFileLogger(_path, "ORX", logger);
   struct Case {
      int loggerLevel;
      LogLevel level;
      bool enabled;
   } cases[] = {
      {16, LogLevel::info, true}, {16, LogLevel::error, true}, {4, LogLevel::info, false},
      {4, LogLevel::error, true}, {3, LogLevel::error, false}, {20, LogLevel::info, true},
   };
   int expectedRecords = 0;
   for (const auto& c : cases) {
      // The level is set to any int through the raw pointer from Get, not only to named levels.
      Detail::SetLoggerLevel(logger.Get(), c.loggerLevel);
      EXPECT_EQ(logger->IsEnabled(c.level), c.enabled) << c.loggerLevel << " " << static_cast<int>(c.level);
      // The text carries both levels, so each written record can be found below, for example "via
      // Log 16/4" for an error under level 16.
      logger->Log(c.level, "via Log %1/%2", c.loggerLevel, static_cast<int>(c.level));
      logger->LogMessage(c.level, "via LogMessage");
      expectedRecords += c.enabled ? 2 : 0;
   }
   std::string log = Read();
   EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), expectedRecords) << log;
   // These are the two disabled cases, whose Log records must be absent.
   for (const char* hidden : {"via Log 4/16", "via Log 3/4"}) {
      EXPECT_EQ(log.find(hidden), std::string::npos) << log;
   }
   for (const char* shown : {"via Log 16/16", "via Log 16/4", "via Log 4/4", "via Log 20/16"}) {
      EXPECT_NE(log.find(shown), std::string::npos) << log;
   }
}

// A new file logger starts at info. The child, created after the root was lowered to 4, starts at
// 4 and not at the default.
TEST_F(LoggerTest, DefaultLevelIsInfoAndChildrenStartAtTheParentsLevel)
{
   Ref<Service::Logger> root;
   Detail::NewFileLogger(_path, "orx", root);
   EXPECT_TRUE(root->IsEnabled(LogLevel::info));
   Detail::SetLoggerLevel(root.Get(), 4);
   Ref<Service::Logger> child;
   root->CreateLogger("ORX", child);
   EXPECT_FALSE(child->IsEnabled(LogLevel::info));
   EXPECT_TRUE(child->IsEnabled(LogLevel::error));
}

TEST_F(LoggerTest, AppendsToExistingFileWithRestrictedMode)
{
   { std::ofstream(_path) << "old content\n"; }
   chmod(_path.c_str(), 0600);
   std::string fresh = _dir + "/fresh.log";
   Ref<Service::Logger> a, b;
   Detail::NewFileLogger(_path, "A", a);
   Detail::NewFileLogger(fresh, "B", b);
   a->LogMessage(LogLevel::info, "new");
   b->LogMessage(LogLevel::info, "x");
   std::string log = Read();
   // rfind with position 0 only matches at the very start: the old content is kept and new records
   // are appended after it.
   EXPECT_EQ(log.rfind("old content\n", 0), 0u) << log;
   EXPECT_NE(log.find("] A: new\n"), std::string::npos);
   struct stat st {};
   ASSERT_EQ(stat(fresh.c_str(), &st), 0);
   // Only the newly created file is checked; its permission bits are expected to be exactly 0640.
   EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(LoggerTest, UnopenableFileFallsBackToStandardError)
{
   std::string captured = _dir + "/stderr.txt";
   // Keeps the real standard error so it can be put back once the output has been captured.
   int saved = dup(STDERR_FILENO);
   int fd = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   ASSERT_GE(fd, 0);
   // Points descriptor 2 at the capture file; closing fd afterwards leaves descriptor 2 as its
   // only user.
   dup2(fd, STDERR_FILENO);
   close(fd);
   {
      // The inner scope ends the logger before standard error is restored, so anything it writes
      // while going away also lands in the capture file.
      Ref<Service::Logger> logger;
      Detail::NewFileLogger(_dir + "/no/such/dir/x.log", "ORX", logger);
      logger->LogMessage(LogLevel::error, "still visible");
   }
   dup2(saved, STDERR_FILENO);
   close(saved);
   std::ifstream in(captured);
   std::stringstream s;
   s << in.rdbuf();
   EXPECT_NE(s.str().find("Cannot open log file " + _dir + "/no/such/dir/x.log"), std::string::npos) << s.str();
   EXPECT_NE(s.str().find("] ORX: still visible\n"), std::string::npos) << s.str();
   // Standard error itself stays open after the logger is gone.
   EXPECT_NE(fcntl(STDERR_FILENO, F_GETFD), -1);
}

// A text argument is put in as it is (never scanned for placeholders), also
// when it is megabytes long, and such a record is never split by another.
TEST_F(LoggerTest, LargeTextArgumentsAreWrittenWholeAndUnmixed)
{
   Ref<Service::Logger> root;
   Detail::NewFileLogger(_path, "orx", root);
   // At 3 MiB the message is far beyond any pipe or page buffer, and the trailing "%1%2" must come
   // out literally, since arguments are not rescanned.
   const std::string big = std::string(3 * 1024 * 1024, 'b') + "%1%2";
   const std::string small = "s%2";
   // A second thread with its own child logger "S" writes 200 small records while the big ones are
   // written.
   std::thread other([&] {
      Ref<Service::Logger> mine;
      root->CreateLogger("S", mine);
      for (int i = 0; i < 200; ++i) {
         mine->Log(LogLevel::info, "small %1 %2", small, i);
      }
   });
   for (int i = 0; i < 4; ++i) {
      root->Log(LogLevel::info, "Response: %1 (%2)", big, std::string("tail"));
   }
   other.join();

   std::istringstream lines(Read());
   std::string line;
   int bigRecords = 0;
   int smallRecords = 0;
   while (std::getline(lines, line)) {
      // The header is matched on the line's start only: the regex engine is
      // not made for lines of megabytes.
      const std::string start = line.substr(0, 120);
      std::smatch m;
      ASSERT_TRUE(std::regex_search(start, m, RecordHeader)) << start;
      const std::string rest = line.substr(static_cast<size_t>(m.length(0)));
      if (m[3] == "orx") {
         // EXPECT_TRUE is used instead of EXPECT_EQ so that a failure prints only a size and not
         // megabytes of text.
         EXPECT_TRUE(rest == "Response: " + big + " (tail)") << rest.size();
         ++bigRecords;
      } else {
         // Records from the single small writer keep their order, so the running count is also the
         // expected index i.
         EXPECT_EQ(rest, "small s%2 " + std::to_string(smallRecords));
         ++smallRecords;
      }
   }
   EXPECT_EQ(bigRecords, 4);
   EXPECT_EQ(smallRecords, 200);
}

TEST_F(LoggerTest, ConcurrentWritersNeverMixRecords)
{
   // Eight threads each write 2000 records through their own child logger "W". The filler is t
   // times 700 bytes, from 0 up to 4900, so message lengths differ by thread.
   constexpr int Threads = 8;
   constexpr int PerThread = 2000;
   Ref<Service::Logger> root;
   Detail::NewFileLogger(_path, "orx", root);
   std::vector<std::thread> threads;
   for (int t = 0; t < Threads; ++t) {
      threads.emplace_back([&, t] {
         Ref<Service::Logger> mine;
         root->CreateLogger("W", mine);
         // Messages of varying length, some beyond a pipe or page size.
         std::string filler(static_cast<std::size_t>(t) * 700, static_cast<char>('a' + t));
         // The format holds raw newlines; each record must still come out as one line, with them
         // escaped.
         std::string format = "t%1 m%2 first\nt%1 m%2 second " + filler + "\nt%1 m%2 end";
         for (int i = 0; i < PerThread; ++i) {
            mine->Log(LogLevel::info, format.c_str(), t, i);
         }
      });
   }
   for (auto& th : threads) {
      th.join();
   }

   std::string log = Read();
   std::istringstream lines(log);
   std::string line;
   // next[t] is the index expected in thread t's next record; any gap or repeat fails.
   std::vector<int> next(Threads, 0);
   int records = 0;
   // Each record is one line: its line breaks are written as \n.
   std::regex first(R"(^t(\d+) m(\d+) first\\n)");
   while (std::getline(lines, line)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(line, m, RecordHeader)) << "record " << records << " starts badly: " << line;
      std::string rest = m.suffix().str();
      std::smatch f;
      ASSERT_TRUE(std::regex_search(rest, f, first)) << rest.substr(0, 100);
      int t = std::stoi(f[1]);
      int i = std::stoi(f[2]);
      ASSERT_LT(t, Threads);
      EXPECT_EQ(i, next[t]) << "records of one thread out of order or lost";
      next[t] = i + 1;
      std::string prefix = "t" + std::to_string(t) + " m" + std::to_string(i) + " ";
      std::string filler(static_cast<std::size_t>(t) * 700, static_cast<char>('a' + t));
      // The whole rest must equal the record rebuilt from t and i, so bytes from another record
      // anywhere in it fail the test.
      ASSERT_EQ(f.suffix().str(), prefix + "second " + filler + "\\n" + prefix + "end");
      ++records;
   }
   EXPECT_EQ(records, Threads * PerThread);
}
