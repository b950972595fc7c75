// Load generator: many connections, each with one request in flight.
#pragma once

#include "ctlTransport.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace OrxCtl {

// Latency histogram in microseconds with bounded memory: exact below
// 2048 us, 1/1024 relative resolution above.
class LatencyHistogram {
public:
   LatencyHistogram();
   void Record(uint64_t micros);
   uint64_t Count() const { return _count; }
   uint64_t Max() const { return _max; }
   // The value at percentile p (0 < p <= 100); 0 when empty. Values in a
   // bucket wider than 1 us are reported as the bucket's middle, at most Max.
   uint64_t Percentile(double p) const;

   static size_t BucketOf(uint64_t micros);
   static uint64_t BucketLow(size_t bucket);
   static uint64_t BucketWidth(size_t bucket);

private:
   std::vector<uint64_t> _buckets;
   uint64_t _count = 0;
   uint64_t _max = 0;
};

struct BenchOptions {
   TransportOptions transport;
   std::string function = "ping";
   std::vector<std::string> args;
   int connections = 10;
   double durationSeconds = 10;
   uint64_t totalRequests = 0;   // nonzero: stop after this many instead of the duration
   bool newConnection = false;
   bool progress = true;
};

struct BenchResult {
   uint64_t ok = 0;           // answered requests
   uint64_t errors = 0;       // transport failures and malformed answers
   uint64_t nonZeroExit = 0;  // answered with an exit code other than 0
   double elapsedSeconds = 0;
   LatencyHistogram latency;
   std::string firstError;
   int fatalStatus = 0;       // set when the run was abandoned (refused login, TLS, no agent)
};

BenchResult RunBench(const BenchOptions& options, std::ostream& progress);

std::string BenchReportText(const BenchOptions& options, const BenchResult& result);
std::string BenchReportJson(const BenchOptions& options, const BenchResult& result);

} // namespace OrxCtl
