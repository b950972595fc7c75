// The metrics file: its text format, its bound on series, the counters the
// request dispatch feeds, and how the file is replaced.
#include "orx_fresh_agent.h"
#include "temp_files.h"

#include "orxMetrics.h"
#include "requestProcessor.h"
#include "streamedAnswer.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using Orx::Metrics;
using Orx::MetricsFacts;
using OrxTest::TempDir;

// Every sample line of the text, by its name and labels as written.
std::map<std::string, std::string> Samples(const std::string& text)
{
   // Skips blank and comment lines and splits at the last space, so label values containing spaces
   // stay in the key. For example, `x{version="plain 1.0"} 1` gives key `x{version="plain 1.0"}`
   // and value "1".
   std::map<std::string, std::string> samples;
   std::istringstream lines(text);
   std::string line;
   while (std::getline(lines, line)) {
      if (line.empty() || line[0] == '#') {
         continue;
      }
      const size_t blank = line.rfind(' ');
      samples[line.substr(0, blank)] = line.substr(blank + 1);
   }
   return samples;
}

std::vector<Orx::CertInfo> ClientCerts(size_t count)
{
   std::vector<Orx::CertInfo> certs;
   for (size_t i = 0; i < count; ++i) {
      // Later files end earlier, so the cut must sort, not take the first.
      certs.push_back({"c" + std::to_string(i) + ".crt", "AA:" + std::to_string(i), "CN=c",
                       static_cast<int64_t>(2000000000 - i)});
   }
   return certs;
}

TEST(MetricsText, EverySeriesHasHelpAndTypeAndCountersEndInTotal)
{
   Metrics metrics;
   metrics.PollDone(Orx::PollResult::Pending, 1700000000);
   MetricsFacts facts{"1.2.3", 1800000000, ClientCerts(2), 4096};
   const std::string text = metrics.Text(facts);
   std::map<std::string, std::string> types;
   std::istringstream lines(text);
   std::string line;
   std::vector<std::string> helped;
   while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string hash, kind, name, type;
      // A TYPE line splits into four words: hash, keyword, metric name and type.
      if (line.rfind("# TYPE ", 0) == 0) {
         words >> hash >> kind >> name >> type;
         types[name] = type;
      } else if (line.rfind("# HELP ", 0) == 0) {
         words >> hash >> kind >> name;
         helped.push_back(name);
      }
   }
   // Every sample's base name, the part before any '{', needs a TYPE and a HELP line and the
   // common prefix. It is a counter exactly when it ends in "_total"; the size check keeps compare
   // within bounds.
   for (const auto& [series, value] : Samples(text)) {
      const std::string name = series.substr(0, series.find('{'));
      ASSERT_TRUE(types.count(name)) << "no TYPE for " << name;
      EXPECT_NE(std::find(helped.begin(), helped.end(), name), helped.end()) << "no HELP for " << name;
      EXPECT_EQ(name.rfind("zentak_orx_", 0), 0U) << name;
      EXPECT_EQ(types[name] == "counter", name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0)
         << name;
   }
   EXPECT_EQ(Samples(text)["zentak_orx_build_info{version=\"1.2.3\"}"], "1");
   EXPECT_EQ(Samples(text)["zentak_orx_certificate_expiry_timestamp_seconds{role=\"agent\"}"], "1800000000");
   EXPECT_EQ(Samples(text)["zentak_orx_last_poll_timestamp_seconds"], "1700000000");
   EXPECT_EQ(Samples(text)["zentak_orx_resident_memory_bytes"], "4096");
}

TEST(MetricsText, ClientCertificatesAreCutToThoseThatEndFirst)
{
   Metrics metrics;
   // A failed poll still writes the poll series, with success 0.
   metrics.PollDone(Orx::PollResult::Failed, 1);
   const std::vector<Orx::CertInfo> certs = ClientCerts(50);
   const std::map<std::string, std::string> samples = Samples(metrics.Text({"v", 1, certs, 1}));
   size_t clients = 0;
   for (const auto& [series, value] : samples) {
      if (series.find("role=\"client\"") != std::string::npos) {
         ++clients;
      }
   }
   // Of 50 client certificates, only MaxClientCerts series are written.
   EXPECT_EQ(clients, Metrics::MaxClientCerts);
   // The last file's certificate ends first; the first file's is cut.
   EXPECT_TRUE(samples.count(
      "zentak_orx_certificate_expiry_timestamp_seconds{role=\"client\",thumbprint=\"AA:49\"}"));
   EXPECT_FALSE(samples.count(
      "zentak_orx_certificate_expiry_timestamp_seconds{role=\"client\",thumbprint=\"AA:0\"}"));
   // The whole file stays near forty series however large the trust set.
   EXPECT_LE(samples.size(), 42U);
   EXPECT_EQ(samples.at("zentak_orx_last_poll_success"), "0");
}

TEST(MetricsText, LabelValuesAreEscaped)
{
   const struct {
      std::string value;
      std::string written;
   } cases[] = {
      {"plain 1.0", "plain 1.0"},
      {"a\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines"},
      {"\\\"\n", "\\\\\\\"\\n"},
   };
   for (const auto& c : cases) {
      EXPECT_EQ(Orx::EscapeLabelValue(c.value), c.written) << c.value;
      Metrics metrics;
      // The same escaping must appear inside the build_info label of the whole text.
      const std::string text = metrics.Text({c.value, 0, {}, 0});
      EXPECT_NE(text.find("zentak_orx_build_info{version=\"" + c.written + "\"} 1\n"), std::string::npos) << text;
   }
}

TEST(MetricsText, CountersAfterAKnownSequence)
{
   Metrics metrics;
   // A fresh Metrics writes no poll-success series until a poll has been recorded.
   EXPECT_EQ(Samples(metrics.Text({})).count("zentak_orx_last_poll_success"), 0U) << "no poll yet";
   metrics.CountLogin(false);
   metrics.CountLogin(true);
   metrics.CountLogin(false);
   metrics.CountCall("ping", true);
   metrics.CountCall("ping", true);
   metrics.CountCall("getstatus", false);
   metrics.CountCall("nosuchfunction", true); // not in the table: not counted
   metrics.RunStarted();
   metrics.RunStarted();
   metrics.RunStopped();
   metrics.RunFinished(Orx::RunEnd::TimedOut);
   metrics.RunFinished(Orx::RunEnd::Ok);
   metrics.CountReboot(Orx::RebootCause::CustomScript, false);
   metrics.CountReboot(Orx::RebootCause::InstallCompleted, true);
   metrics.ConnectionOpened();
   metrics.ConnectionOpened();
   metrics.ConnectionClosed();
   metrics.PollDone(Orx::PollResult::Completed, 1234);
   // Traced from the calls above: two starts and one stop leave one run running. Opening two
   // connections and closing one leaves one open. A true second argument to CountReboot is counted
   // as refused, not under its cause. Known series appear even at zero.
   const std::map<std::string, std::string> expected = {
      {"zentak_orx_logins_total{result=\"accepted\"}", "1"},
      {"zentak_orx_logins_total{result=\"refused\"}", "2"},
      {"zentak_orx_function_calls_total{function=\"ping\",result=\"ok\"}", "2"},
      {"zentak_orx_function_calls_total{function=\"ping\",result=\"error\"}", "0"},
      {"zentak_orx_function_calls_total{function=\"getstatus\",result=\"error\"}", "1"},
      {"zentak_orx_runs_running", "1"},
      {"zentak_orx_runs_finished_total{result=\"timed_out\"}", "1"},
      {"zentak_orx_runs_finished_total{result=\"ok\"}", "1"},
      {"zentak_orx_runs_finished_total{result=\"error\"}", "0"},
      {"zentak_orx_reboots_total{cause=\"custom_script\"}", "1"},
      {"zentak_orx_reboots_total{cause=\"install_completed\"}", "0"},
      {"zentak_orx_reboots_refused_total", "1"},
      {"zentak_orx_open_connections", "1"},
      {"zentak_orx_last_poll_timestamp_seconds", "1234"},
      {"zentak_orx_last_poll_success", "1"},
   };
   const std::map<std::string, std::string> samples = Samples(metrics.Text({}));
   for (const auto& [series, value] : expected) {
      ASSERT_TRUE(samples.count(series)) << series;
      EXPECT_EQ(samples.at(series), value) << series;
   }
   for (const auto& [series, value] : samples) {
      EXPECT_EQ(series.find("nosuchfunction"), std::string::npos);
   }
}

TEST(MetricsText, CountsFromManyThreadsAreNotLost)
{
   Metrics metrics;
   std::vector<std::thread> threads;
   // Four threads of 10000 calls each must total 40000; any lost update would show a smaller
   // count.
   for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&metrics] {
         for (int i = 0; i < 10000; ++i) {
            metrics.CountCall("ping", true);
         }
      });
   }
   for (std::thread& thread : threads) {
      thread.join();
   }
   EXPECT_EQ(Samples(metrics.Text({}))["zentak_orx_function_calls_total{function=\"ping\",result=\"ok\"}"], "40000");
}

// The dispatch counts each call of the table by its result.
TEST(MetricsDispatch, CallsAreCountedByFunctionAndResult)
{
   // The agent's metrics are shared with other tests, so counts are taken before the calls and
   // compared as increases.
   Orx::AgentFunctions& functions = OrxTest::FreshAgentListener::Current()->Functions();
   auto count = [](const char* function, const char* result) {
      return std::stoull(Samples(Orx::AgentMetrics().Text({}))[std::string("zentak_orx_function_calls_total{function=\"") +
                                                              function + "\",result=\"" + result + "\"}"]);
   };
   const unsigned long long pingOk = count("ping", "ok");
   const unsigned long long resultError = count("getcustomscriptresult", "error");
   for (const char* request : {R"(<call function="ping"><a>1</a></call>)",
                               R"(<call function="getcustomscriptresult"><a>/not/a/workspace</a></call>)",
                               R"(<call function="nosuchfunction"></call>)"}) {
      std::string response;
      Orx::StreamedResponse streamed;
      Orx::RequestProcessor::ProcessRequest(functions, nullptr, request, response, streamed);
   }
   EXPECT_EQ(count("ping", "ok"), pingOk + 1);
   EXPECT_EQ(count("getcustomscriptresult", "error"), resultError + 1);
}

// Each Write replaces the file whole, leaves only the final name in the directory, and sets mode
// 0644.
TEST(MetricsFile, ReplacedWholeWithNoTemporaryLeft)
{
   TempDir dir;
   const std::string path = dir.File("zentak-orx.prom");
   Orx::MetricsFile file(path);
   ASSERT_TRUE(file.Write("first 1\n"));
   ASSERT_TRUE(file.Write("second 2\n"));
   EXPECT_EQ(OrxTest::ReadFile(path), "second 2\n");
   struct stat info {};
   ASSERT_EQ(stat(path.c_str(), &info), 0);
   EXPECT_EQ(info.st_mode & 0777, 0644U) << "the collector runs as another user";
   std::vector<std::string> names;
   DIR* listing = opendir(dir.File("").c_str());
   ASSERT_NE(listing, nullptr);
   while (dirent* entry = readdir(listing)) {
      if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") {
         names.push_back(entry->d_name);
      }
   }
   closedir(listing);
   EXPECT_EQ(names, std::vector<std::string>{"zentak-orx.prom"});
}

// Write fails while the directory is missing and does not create it. Once the directory exists,
// the next Write succeeds. An empty path always fails.
TEST(MetricsFile, NothingWrittenWithoutItsDirectoryOrAPath)
{
   TempDir dir;
   const std::string missing = dir.File("node-exporter");
   Orx::MetricsFile file(missing + "/zentak-orx.prom");
   EXPECT_FALSE(file.Write("x 1\n"));
   EXPECT_FALSE(file.Write("x 1\n"));
   struct stat info {};
   EXPECT_NE(stat(missing.c_str(), &info), 0) << "the directory must not be made";
   // Once the directory is there the next poll writes.
   ASSERT_EQ(mkdir(missing.c_str(), 0755), 0);
   EXPECT_TRUE(file.Write("x 1\n"));
   EXPECT_EQ(OrxTest::ReadFile(missing + "/zentak-orx.prom"), "x 1\n");
   EXPECT_FALSE(Orx::MetricsFile("").Write("x 1\n"));
}

TEST(MetricsFile, ResidentMemoryIsRead)
{
   // This process holds at least its own code and stack.
   EXPECT_GT(Orx::ResidentBytes(), 4096U);
}

} // namespace
