// Connections to the agent: TLS with '#' / "###" framing, or HTTP POST.
#pragma once

#include "ctlProtocol.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace OrxCtl {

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

// Checks the verification options; empty if usable, else what to do.
std::string CheckVerification(const TransportOptions& options);

// Why a call cannot be framed on the chosen transport, or empty: on TLS a
// '#' ends the request wherever it stands.
std::string CheckFraming(const TransportOptions& options, const std::string& function,
                         const std::vector<std::string>& args);

// Where the answer ends in the bytes read so far, or npos if more must come.
// The answer ends at the first "###" unless it is a response document, which
// ends only at "</output>###": its texts may hold '#' but never a raw '<'.
// The returned position is that of the terminator.
size_t FindAnswerEnd(std::string_view data);

// FindAnswerEnd for an answer that arrives piece by piece: each call looks
// only at the bytes that are new since the previous call (and the few before
// them that could begin a terminator), so reading a large answer stays linear.
class AnswerEndFinder {
public:
   // data: every byte received so far; the previous call's data is its prefix.
   size_t Find(std::string_view data);

private:
   size_t _from = 0; // no terminator begins before this position
};

// A connection to the agent that runs one request at a time.
class Session {
public:
   explicit Session(const TransportOptions& options);
   ~Session();

   // Sends one request document and returns the raw answer (empty when the
   // agent sent none). responseTimeout of zero waits without limit for the
   // answer. Reconnects when an HTTP peer closed a previous connection.
   std::string Exchange(const std::string& request, std::chrono::milliseconds responseTimeout);

   // Logs in (TLS; no-op over HTTP) if not done yet on this connection.
   // Throws CtlError with StatusLoginRefused when refused.
   void EnsureLogin();

   // Runs one call: logs in first where needed, parses the answer.
   Response Call(const std::string& function, const std::vector<std::string>& args,
                 std::chrono::milliseconds responseTimeout);

   // Call for an answer whose result text may be large: the result goes to
   // `result` piece by piece as it arrives and is not held; the returned
   // response has an empty result. `received` is told the answer's bytes so far.
   Response CallStreaming(const std::string& function, const std::vector<std::string>& args,
                          std::chrono::milliseconds responseTimeout,
                          const std::function<void(std::string_view)>& result,
                          const std::function<void(uint64_t)>& received = {});

   // Whether the current connection has logged in.
   bool LoggedIn() const;

private:
   class Impl;
   std::unique_ptr<Impl> _impl;
};

// The response in an answer; throws CtlError (StatusMalformed) for an empty
// or malformed one, saying where to look.
Response ParseAnswer(const std::string& answer);

// Message for a connection failure that says what to check.
std::string ConnectFailureText(const TransportOptions& options, const std::string& reason);

} // namespace OrxCtl
