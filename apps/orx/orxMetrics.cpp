// The agent's metrics and their file.
#include "orxMetrics.h"

#include "orxLog.h"
#include "orxStateFile.h"

#include "brindle/service.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Orx {

using Brindle::Service::LogLevel;

namespace {

// The file is world-readable: the collector runs as a user of its own.
constexpr unsigned MetricsFileMode = 0644;

// Text indexes this by static_cast<size_t>(RunEnd), so the names must stay in the order of RunEnd
// (Ok, Error, TimedOut, Undetermined), and a new RunEnd needs a name here and a larger
// RunEndCount.
const char* const RunEndNames[] = {"ok", "error", "timed_out", "undetermined"};
// Indexed through CauseIndex rather than by the enum's own value; its three names match the
// CauseCount rows of _reboots.
const char* const CauseNames[] = {"install_completed", "install_aborted", "custom_script"};

// Gives each cause its row in _reboots and CauseNames; a value that matches no case falls to 2,
// the custom_script row, so the index never leaves the arrays.
size_t CauseIndex(RebootCause cause)
{
   switch (cause) {
   case RebootCause::InstallCompleted: return 0;
   case RebootCause::InstallAborted: return 1;
   case RebootCause::CustomScript: return 2;
   }
   return 2;
}

// Writes a family's HELP line and then its TYPE line, each ending in a line feed; Text calls it
// once before that family's samples, e.g. ("x", "gauge", "h") gives "# HELP x h" and "# TYPE x
// gauge".
void Family(std::string& out, const char* name, const char* type, const char* help)
{
   out += "# HELP ";
   out += name;
   out += ' ';
   out += help;
   out += "\n# TYPE ";
   out += name;
   out += ' ';
   out += type;
   out += '\n';
}

// One sample line: the name, the labels in braces only when there are any, a space, then
// std::to_string of the value; e.g. name a, labels result="ok", value 3 gives a{result="ok"} 3.
template <typename Number>
void Sample(std::string& out, const char* name, const std::string& labels, Number value)
{
   out += name;
   if (!labels.empty()) {
      out += '{';
      out += labels;
      out += '}';
   }
   out += ' ';
   out += std::to_string(value);
   out += '\n';
}

// Callers join several labels with a comma between them, as the function and result labels are
// joined in Text.
std::string Label(const char* name, std::string_view value)
{
   return std::string(name) + "=\"" + EscapeLabelValue(value) + "\"";
}

// "/var/lib/p/z.prom" gives "/var/lib/p", "/z.prom" gives "/" and a name without a slash gives
// ".".
std::string DirectoryOf(const std::string& path)
{
   const size_t slash = path.rfind('/');
   if (slash == std::string::npos) {
      return ".";
   }
   return slash == 0 ? std::string("/") : path.substr(0, slash);
}

} // namespace

// Row 1 is accepted and row 0 refused, the order Text reads them back in.
void Metrics::CountLogin(bool accepted)
{
   _logins[accepted ? 1 : 0].fetch_add(1, std::memory_order_relaxed);
}

// Linear search of the eight fixed names, comparing by content; a name not in Functions is dropped
// silently.
void Metrics::CountCall(std::string_view function, bool ok)
{
   for (size_t i = 0; i < Functions.size(); ++i) {
      if (function == Functions[i]) {
         _calls[i][ok ? 1 : 0].fetch_add(1, std::memory_order_relaxed);
         return;
      }
   }
}

// _runsRunning is a gauge: each RunStarted must be balanced by one RunStopped, or the count
// drifts.
void Metrics::RunStarted()
{
   _runsRunning.fetch_add(1, std::memory_order_relaxed);
}

void Metrics::RunStopped()
{
   _runsRunning.fetch_sub(1, std::memory_order_relaxed);
}

void Metrics::RunFinished(RunEnd end)
{
   _runsFinished[static_cast<size_t>(end)].fetch_add(1, std::memory_order_relaxed);
}

// A refused reboot is counted only in _rebootsRefused, never under its cause.
void Metrics::CountReboot(RebootCause cause, bool refused)
{
   if (refused) {
      _rebootsRefused.fetch_add(1, std::memory_order_relaxed);
   } else {
      _reboots[CauseIndex(cause)].fetch_add(1, std::memory_order_relaxed);
   }
}

void Metrics::ConnectionOpened()
{
   _connections.fetch_add(1, std::memory_order_relaxed);
}

void Metrics::ConnectionClosed()
{
   _connections.fetch_sub(1, std::memory_order_relaxed);
}

// The first call replaces the -1 in _lastPollResult, which is what makes Text begin writing the
// two poll families.
void Metrics::PollDone(PollResult result, int64_t at)
{
   _lastPollAt.store(at, std::memory_order_relaxed);
   _lastPollResult.store(static_cast<int>(result), std::memory_order_relaxed);
}

std::string Metrics::Text(const MetricsFacts& facts) const
{
   std::string out;
   Family(out, "zentak_orx_build_info", "gauge", "The agent's version; always 1.");
   Sample(out, "zentak_orx_build_info", Label("version", facts.version), 1);

   const int pollResult = _lastPollResult.load(std::memory_order_relaxed);
   // Until the first poll has ended, both poll families are left out of the file rather than shown
   // as zero.
   if (pollResult >= 0) {
      Family(out, "zentak_orx_last_poll_timestamp_seconds", "gauge",
             "When the last installation poll ended, in seconds since the epoch.");
      Sample(out, "zentak_orx_last_poll_timestamp_seconds", "", _lastPollAt.load(std::memory_order_relaxed));
      Family(out, "zentak_orx_last_poll_success", "gauge",
             "1 when the last installation poll ran its checks, 0 when a check could not run or timed out.");
      // Pending, Completed and Aborted all count as success; only Failed writes 0.
      Sample(out, "zentak_orx_last_poll_success", "",
             pollResult == static_cast<int>(PollResult::Failed) ? 0 : 1);
   }

   Family(out, "zentak_orx_logins_total", "counter", "Logins by result.");
   Sample(out, "zentak_orx_logins_total", Label("result", "accepted"), _logins[1].load());
   Sample(out, "zentak_orx_logins_total", Label("result", "refused"), _logins[0].load());

   Family(out, "zentak_orx_function_calls_total", "counter",
          "Remote function calls that ran, by function and result (error: a non-zero exit code).");
   for (size_t i = 0; i < Functions.size(); ++i) {
      const std::string function = Label("function", Functions[i]);
      Sample(out, "zentak_orx_function_calls_total", function + "," + Label("result", "ok"), _calls[i][1].load());
      Sample(out, "zentak_orx_function_calls_total", function + "," + Label("result", "error"),
             _calls[i][0].load());
   }

   Family(out, "zentak_orx_runs_running", "gauge", "Custom-script runs this agent started that go on.");
   Sample(out, "zentak_orx_runs_running", "", _runsRunning.load());
   Family(out, "zentak_orx_runs_finished_total", "counter",
          "Custom-script runs the agent finished, by result (undetermined: ended without an exit code).");
   for (size_t i = 0; i < RunEndCount; ++i) {
      Sample(out, "zentak_orx_runs_finished_total", Label("result", RunEndNames[i]), _runsFinished[i].load());
   }

   Family(out, "zentak_orx_reboots_total", "counter", "Reboots the agent started, by cause.");
   for (size_t i = 0; i < CauseCount; ++i) {
      Sample(out, "zentak_orx_reboots_total", Label("cause", CauseNames[i]), _reboots[i].load());
   }
   Family(out, "zentak_orx_reboots_refused_total", "counter",
          "Reboots at an installation's end refused by reboots/maxPerHour.");
   Sample(out, "zentak_orx_reboots_refused_total", "", _rebootsRefused.load());

   Family(out, "zentak_orx_open_connections", "gauge", "Open client connections.");
   Sample(out, "zentak_orx_open_connections", "", _connections.load());
   Family(out, "zentak_orx_resident_memory_bytes", "gauge", "The agent's resident memory.");
   Sample(out, "zentak_orx_resident_memory_bytes", "", facts.residentBytes);

   // Sorts a copy by expiry, earliest first (stable, so equal dates keep their given order), then
   // keeps at most MaxClientCerts; with ten certificates the eight that end first are written.
   std::vector<CertInfo> clients = facts.clientCerts;
   std::stable_sort(clients.begin(), clients.end(),
                    [](const CertInfo& a, const CertInfo& b) { return a.notAfter < b.notAfter; });
   if (clients.size() > MaxClientCerts) {
      clients.resize(MaxClientCerts);
   }
   // The family header is written only when at least one sample follows it.
   if (facts.agentCertNotAfter != 0 || !clients.empty()) {
      Family(out, "zentak_orx_certificate_expiry_timestamp_seconds", "gauge",
             "When a certificate ends, in seconds since the epoch: the agent's own, and the allowed client "
             "certificates that end first.");
      if (facts.agentCertNotAfter != 0) {
         Sample(out, "zentak_orx_certificate_expiry_timestamp_seconds", Label("role", "agent"),
                facts.agentCertNotAfter);
      }
      for (const CertInfo& cert : clients) {
         Sample(out, "zentak_orx_certificate_expiry_timestamp_seconds",
                Label("role", "client") + "," + Label("thumbprint", cert.thumbprint), cert.notAfter);
      }
   }
   return out;
}

// The function-local static is initialised once, even when several threads call at once, and the
// object is deliberately never deleted.
Metrics& AgentMetrics()
{
   // Never destroyed: detached threads may count until the process ends.
   static Metrics* metrics = new Metrics();
   return *metrics;
}

// Only these three characters are escaped; other control bytes pass through unchanged.
std::string EscapeLabelValue(std::string_view value)
{
   std::string out;
   out.reserve(value.size());
   for (const char c : value) {
      if (c == '\\') {
         out += "\\\\";
      } else if (c == '"') {
         out += "\\\"";
      } else if (c == '\n') {
         out += "\\n";
      } else {
         out += c;
      }
   }
   return out;
}

// The second field is resident pages, so 1000 pages at a 4096-byte page size give 4096000; an
// unreadable file or a failed sysconf gives 0.
uint64_t ResidentBytes()
{
   // statm: total size, then resident, in pages.
   std::ifstream statm("/proc/self/statm");
   uint64_t size = 0;
   uint64_t resident = 0;
   if (!(statm >> size >> resident)) {
      return 0;
   }
   const long page = sysconf(_SC_PAGESIZE);
   return page > 0 ? resident * static_cast<uint64_t>(page) : 0;
}

// _saidMissing and _saidFailed make each kind of failure log once per stretch of failures; a
// success clears its flag so a later failure is logged again.
bool MetricsFile::Write(const std::string& text)
{
   if (_path.empty()) {
      return false;
   }
   const std::string dir = DirectoryOf(_path);
   struct stat info {};
   if (stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      if (!_saidMissing) {
         LogLine(LogLevel::info, "Not writing metrics to %1: the directory %2 does not exist (it is made by "
                                 "node_exporter's package; metrics/path names another place, empty turns them off)",
                 _path, dir);
         _saidMissing = true;
      }
      return false;
   }
   // The directory exists again, so if it vanishes later that is reported anew.
   _saidMissing = false;
   std::string error;
   // Passes the file name relative to dir: for "/var/lib/p/z.prom" dir is "/var/lib/p" (10 bytes),
   // so substr(11) is "z.prom"; for a file directly under "/" only the leading slash is skipped.
   if (!WriteStateFile(dir, _path.substr(dir == "/" ? 1 : dir.size() + 1), text, error, MetricsFileMode)) {
      if (!_saidFailed) {
         LogLine(LogLevel::error, "Cannot write metrics to %1: %2; check the directory's owner and mode", _path,
                 error);
         _saidFailed = true;
      }
      return false;
   }
   _saidFailed = false;
   return true;
}

} // namespace Orx
