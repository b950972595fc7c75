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

// Checks the verification options; empty if usable, else what to do.
std::string CheckVerification(const TransportOptions& options);

// Why a call cannot be framed on the chosen transport, or empty: on TLS a
// '#' ends the request wherever it stands.
std::string CheckFraming(const TransportOptions& options, const std::string& function,
                         const std::vector<std::string>& args);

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

} // namespace OrxCtl
