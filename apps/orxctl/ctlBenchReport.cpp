// The report of a load-generator run, for a reader or as JSON.
#include "ctlBenchReport.h"

#include "ctlProtocol.h"

#include <iomanip>
#include <sstream>

namespace OrxCtl {

namespace {

// Worked out once per report, so the text and JSON forms agree. rps is answered requests divided
// by elapsed time: 5000 answers in 10 s gives 500. A zero elapsed time gives 0 instead of
// dividing.
struct Figures {
   double rps;
   uint64_t p50, p90, p99, max;
   explicit Figures(const BenchResult& r)
      : rps(r.elapsedSeconds > 0 ? static_cast<double>(r.ok) / r.elapsedSeconds : 0),
        p50(r.latency.Percentile(50)), p90(r.latency.Percentile(90)),
        p99(r.latency.Percentile(99)), max(r.latency.Max())
   {
   }
};

} // namespace

std::string BenchReportText(const BenchOptions& options, const BenchResult& r)
{
   const Figures f(r);
   std::ostringstream out;
   // setprecision is sticky. Elapsed seconds print with 3 decimals, then throughput with 1. The
   // percentiles are integers, so precision does not affect them.
   out << std::fixed << std::setprecision(3) << options.function << " over "
       << (options.transport.http ? "HTTP" : "TLS") << " to " << options.transport.host << ":"
       << options.transport.port << ", " << Count(static_cast<uint64_t>(options.connections), "connection")
       << (options.newConnection ? " (new connection per request)" : "") << ", "
       << r.elapsedSeconds << " s\n"
       << "requests: " << r.ok << " answered, " << r.errors << " failed, " << r.nonZeroExit
       << " with a non-zero exit code\n"
       << std::setprecision(1) << "throughput: " << f.rps << " requests/s\n"
       << "latency (us): p50 " << f.p50 << "  p90 " << f.p90 << "  p99 " << f.p99 << "  max "
       << f.max << "\n";
   // Only shown when at least one request failed.
   if (!r.firstError.empty()) {
      out << "first error: " << r.firstError << "\n";
   }
   return out.str();
}

std::string BenchReportJson(const BenchOptions& options, const BenchResult& r)
{
   const Figures f(r);
   std::ostringstream out;
   // Strings go through JsonString. Elapsed time is written with 6 decimals, requests per second
   // with 3, and latencies in microseconds as integers.
   out << std::fixed << "{\"function\":" << JsonString(options.function) << ",\"transport\":\""
       << (options.transport.http ? "http" : "tls") << "\",\"connections\":" << options.connections
       << ",\"newConnection\":" << (options.newConnection ? "true" : "false")
       << ",\"elapsedSeconds\":" << std::setprecision(6) << r.elapsedSeconds
       << ",\"requests\":" << r.ok << ",\"errors\":" << r.errors
       << ",\"nonZeroExitCodes\":" << r.nonZeroExit << ",\"requestsPerSecond\":"
       << std::setprecision(3) << f.rps << ",\"latencyMicroseconds\":{\"p50\":" << f.p50
       << ",\"p90\":" << f.p90 << ",\"p99\":" << f.p99 << ",\"max\":" << f.max << "}";
   if (!r.firstError.empty()) {
      out << ",\"firstError\":" << JsonString(r.firstError);
   }
   // Like every JSON answer of orxctl: the host, and no single agent exit code.
   out << ",\"host\":" << JsonString(options.transport.host) << ",\"exitCode\":null}\n";
   return out.str();
}

} // namespace OrxCtl
