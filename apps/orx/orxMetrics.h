// The agent's metrics for node_exporter's textfile collector: counters kept
// as events happen, and a file in the Prometheus text format, replaced whole
// at each installation poll. The agent opens no port for them.
#pragma once

#include "orxIdentity.h"
#include "orxReboots.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Orx {

// What one round of the installation poll found. Failed: a check could not
// be run or was stopped at its time limit.
enum class PollResult { Pending, Completed, Aborted, Failed };

// How a custom-script run ended.
enum class RunEnd { Ok, Error, TimedOut, Undetermined };

// What the file shows besides the counters, gathered when it is written.
struct MetricsFacts {
   std::string version;
   int64_t agentCertNotAfter = 0; // 0: no certificate of its own shown
   std::vector<CertInfo> clientCerts;
   uint64_t residentBytes = 0;
};

// Threads: any; every count is an atomic, so the request threads, the I/O
// threads and the pool count without a lock.
class Metrics {
public:
   // The functions of the request processor's fixed table: the only values
   // the function label takes. A name not in it is not counted.
   static constexpr std::array<const char*, 8> Functions = {
      "ping", "getstatus", "preparetoruncustomscript", "setcustomscriptoption", "runcustomscript",
      "getcustomscriptresult", "getlog", "login"};
   // Allowed client certificates shown, those that end first; the trust set
   // is the operator's, but its size is not bounded by the agent.
   static constexpr size_t MaxClientCerts = 8;

   void CountLogin(bool accepted);
   void CountCall(std::string_view function, bool ok);
   // A run this agent executes, from its start to its end.
   void RunStarted();
   void RunStopped();
   // Every run the agent finishes, its own or one taken over.
   void RunFinished(RunEnd end);
   void CountReboot(RebootCause cause, bool refused);
   void ConnectionOpened();
   void ConnectionClosed();
   void PollDone(PollResult result, int64_t at);

   // The whole file's text.
   std::string Text(const MetricsFacts& facts) const;

private:
   static constexpr size_t CauseCount = 3;
   static constexpr size_t RunEndCount = 4;

   std::atomic<uint64_t> _logins[2]{};                       // refused, accepted
   std::atomic<uint64_t> _calls[Functions.size()][2]{};      // error, ok
   std::atomic<int64_t> _runsRunning{0};
   std::atomic<uint64_t> _runsFinished[RunEndCount]{};
   std::atomic<uint64_t> _reboots[CauseCount]{};
   std::atomic<uint64_t> _rebootsRefused{0};
   std::atomic<int64_t> _connections{0};
   std::atomic<int64_t> _lastPollAt{0};
   std::atomic<int> _lastPollResult{-1}; // -1: no poll yet
};

// The agent's one set of counters, where the events happen.
Metrics& AgentMetrics();

// A label value as the text format writes it: backslash, double quote and
// line feed escaped.
std::string EscapeLabelValue(std::string_view value);

// The process's resident memory in bytes; 0 when unknown.
uint64_t ResidentBytes();

// The metrics file at one path ("metrics/path"; empty: none). Threads: one
// writer at a time (the poll).
class MetricsFile {
public:
   explicit MetricsFile(std::string path) : _path(std::move(path)) {}

   const std::string& Path() const { return _path; }

   // Replaces the file with text: a temporary file beside it (a dot name,
   // which the collector skips), synced, then renamed over it. Nothing is
   // written when the path is empty or its directory is missing (said once
   // in the log); a failure to write is logged. True when written.
   bool Write(const std::string& text);

private:
   const std::string _path;
   bool _saidMissing = false;
   bool _saidFailed = false;
};

} // namespace Orx
