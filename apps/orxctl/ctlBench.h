// Load generator: many connections, each with one request in flight.
#pragma once

#include "ctlHistogram.h"
#include "ctlBase.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace OrxCtl {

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

// Whether bench may call a function, or why not: only the agent's functions,
// and those that change the host (workspaces, script runs) only when allowed.
std::string CheckBenchFunction(const std::string& function, bool allowChanges);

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

} // namespace OrxCtl
