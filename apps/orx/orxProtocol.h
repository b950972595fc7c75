// What travels between the management server and the agent: the exit codes
// of the answers, the framing of the TLS mode and the limits on requests.
#pragma once

#include "brindle/http.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace Orx {

// Exit codes the agent itself puts into answers; any other code is a
// script's own exit status, passed through.
namespace ExitCode {
constexpr int Success = 0;
constexpr int ModeNotChanged = -1;    // a custom script could not be made executable
constexpr int CommandFailed = 1002;   // a command failed to start or to be waited for
constexpr int NoWorkspace = 1003;     // no custom-script workspace was created
constexpr int NoLog = 1004;           // no log was produced
constexpr int NotAuthorized = 1005;   // not authorized, or login refused
constexpr int TimedOut = 1006;        // a command was stopped at its time limit
// getcustomscriptresult: a run still going, one whose outcome cannot be
// known, and a workspace no run of which is known.
constexpr int RunGoingOn = 1007;
constexpr int RunUndetermined = 1008;
constexpr int RunUnknown = 1009;
constexpr int NoRunRecord = 1010;     // a run could not be recorded, so it did not start
} // namespace ExitCode

// The one error of the request path: a call whose arguments cannot be
// used. Its text has been logged; the call gets no answer.
class BadArguments : public std::runtime_error {
public:
   using std::runtime_error::runtime_error;
};

// TLS mode: a request ends at its first '#', an answer with "###".
constexpr char RequestTerminator = '#';
constexpr std::string_view AnswerTerminator = "###";

// Largest request text kept while waiting for its terminator; a client that
// sends more without one is disconnected.
constexpr size_t MaxRequestSize = 16 * 1024 * 1024;
// The same before login, where only small requests (login, getstatus,
// getlog) are allowed.
constexpr size_t MaxRequestSizeBeforeLogin = 64 * 1024;
// Largest HTTP request body accepted, matching the service's own limit.
constexpr int64_t MaxContentLength = Brindle::Http::MaxBodySize;

// The log excerpt of a refused request: enough to recognise it, never the
// whole (possibly huge) text.
constexpr size_t RequestExcerptLength = 64;
// How much of an HTTP response the "Sending response" line shows.
constexpr size_t ResponseExcerptLength = 32;

} // namespace Orx
