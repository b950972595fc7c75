// The ground floor of orxctl: the options of a connection to an agent, the
// process statuses and orxctl's own failures. It includes nothing of orxctl.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

namespace OrxCtl {

// Process statuses of orxctl itself (agent codes 0..199 pass through).
enum Status : int {
   StatusUsage = 2,
   StatusOtherAgentCode = 200,
   StatusModeChangeFailed = 201,   // agent code -1
   StatusCommandFailed = 202,      // agent code 1002
   StatusNoWorkspace = 203,        // agent code 1003
   StatusNoLog = 204,              // agent code 1004
   StatusNotAuthorized = 205,      // agent code 1005
   StatusTimedOut = 206,           // agent code 1006
   StatusRunning = 207,            // agent code 1007: the run goes on
   StatusUndetermined = 208,       // agent code 1008: the run ended without an exit status
   StatusUnknownRun = 209,         // agent code 1009: no run recorded for the workspace
   StatusTransport = 210,
   StatusTls = 211,
   StatusLoginRefused = 212,
   StatusMalformed = 213,
   StatusLocal = 214,              // a local file or stream failed
   StatusNotRecorded = 215,        // agent code 1010 (210..214 were taken)
};

struct TransportOptions {
   bool http = false;
   std::string host = "127.0.0.1";
   unsigned short port = 902;
   std::string certFile;        // client identity (PEM)
   std::string keyFile;
   // 59-character forms; any one matches (an agent whose identity is being
   // rotated is pinned to both); empty if not pinned.
   std::vector<std::string> agentThumbprints;
   std::string caFile;
   std::string verifyName;
   bool insecure = false;
   std::chrono::milliseconds timeout{60000};   // connect, handshake, each write/read
   bool timeoutGiven = false;   // set by an option or a setting, not the default
   bool verbose = false;
   std::string knownAgentsFile; // host -> thumbprint records
   bool acceptNew = false;      // record an agent that is not known yet (first use)
   std::string pinSource;       // where agentThumbprints came from, if not the command line
   std::ostream* notices = nullptr;   // what orxctl did on its own; standard error if null
};

// "1 host", "2 hosts": a count with its noun, which takes an 's' beyond one.
inline std::string Count(uint64_t n, const std::string& noun)
{
   return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// A failure of orxctl's own, carrying the process status to end with.
class CtlError : public std::runtime_error {
public:
   CtlError(int status, const std::string& message) : std::runtime_error(message), _status(status) {}
   int Status() const { return _status; }

private:
   int _status;
};

// A command line orxctl cannot carry out as written.
class UsageError : public CtlError {
public:
   explicit UsageError(const std::string& message) : CtlError(StatusUsage, message) {}
};

// No answer within the time allowed; the connection is closed.
class TimeoutError : public CtlError {
public:
   explicit TimeoutError(const std::string& message) : CtlError(StatusTransport, message) {}
};

// The request went out but its answer did not come (its time limit ran out or
// the connection dropped): the agent may be acting on it all the same.
class AnswerLostError : public CtlError {
public:
   explicit AnswerLostError(const std::string& message) : CtlError(StatusTransport, message) {}
};

} // namespace OrxCtl
