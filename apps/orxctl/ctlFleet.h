// `orxctl --hosts`: one read-only call on every agent of an inventory, in one
// process with asynchronous connections, at most --parallel at once.
#pragma once

#include "ctlCli.h"
#include "ctlInventory.h"

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace OrxCtl {

// Process statuses of a fleet run (0: every host answered with exit code 0).
enum FleetStatus : int {
   StatusFleetFailed = 220,        // some host answered with another exit code or refused us
   StatusFleetUnreachable = 221,   // some host could not be reached or did not answer in time
   StatusFleetBoth = 222,          // both
};

struct FleetOptions {
   TransportOptions transport;   // identity, verification, default port and transport;
                                 // timeout: the limit of each read or write of the answer
   std::chrono::milliseconds connectTimeout{5000};   // connect and TLS handshake
   int parallel = 256;
   std::string function;         // ping, getstatus, login or getlog
   std::vector<std::string> args;
   std::string logDir;           // getlog: DIR/NAME.log
   bool json = false;
   bool progress = false;        // a progress line on standard error
};

// A host that did not answer with exit code 0.
struct FleetMiss {
   size_t host = 0;              // its index in the host list
   unsigned short port = 0;      // the port it was asked on
   std::string why;              // "unreachable", "failed" or "exit code N"
};

struct FleetSummary {
   uint64_t answered = 0;      // answered with exit code 0
   uint64_t failed = 0;        // answered with another exit code, or refused (TLS, login)
   uint64_t unreachable = 0;   // no connection, or no answer within the time limits
   double seconds = 0;
   std::vector<FleetMiss> missed;   // in the order of the host list
   uint64_t notConnectedTls = 0;    // could not be connected to, by transport
   uint64_t notConnectedHttp = 0;
};

FleetSummary RunFleet(const FleetOptions& options, const std::vector<FleetHost>& hosts,
                      std::ostream& out, std::ostream& err);

int FleetExitStatus(const FleetSummary& summary);

// DIR/NAME.log, with no doubled '/' when DIR ends with one.
std::string LogPath(const std::string& dir, const std::string& name);

// The hosts of `missed` as a host list that --hosts reads: HOST[:PORT]
// [THUMBPRINT...] lines, each with a comment naming the inventory's name and
// why; `header` (one line, without '#') comes first. Hosts that share an
// address and port are one line.
std::string FailedHostsText(const std::vector<FleetHost>& hosts,
                            const std::vector<FleetMiss>& missed, const std::string& header);

// The --hosts form of the command line: checks the command (read-only ones
// only), reads the inventory, runs and prints the summary.
int RunFleetCommand(CommandLine cl, std::ostream& out, std::ostream& err);

// The text of the fleet statuses, for the help.
extern const char* const FleetStatusText;

} // namespace OrxCtl
