// Request and response documents as orxctl sees them, the mapping of agent
// exit codes to process statuses, and JSON output.
#pragma once

#include "ctlBase.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace OrxCtl {

// Maps an agent exit code to the process status of orxctl.
int MapExitCode(long long agentCode);

// Escapes the five XML special characters, as the agent does. No character
// references: their '#' would end a request on a TLS connection.
std::string XmlEscape(std::string_view text);

// <call function="NAME"><arg>..</arg>...</call>, or <call function="NAME"/>.
std::string BuildRequest(std::string_view function, const std::vector<std::string>& args);

struct Response {
   long long exitCode = 0;
   std::string result;
   std::string err;
};

// Parses an answer of the agent. The agent writes its texts byte for byte
// (control characters and non-UTF-8 bytes included) and escapes only the five
// special characters, so a conforming XML parser would refuse legitimate
// answers; this reader accepts exactly the agent's document shape. On failure
// it returns nothing and sets `why`.
std::optional<Response> ParseResponse(std::string_view text, std::string& why);

// A warning for each stream of the answer that the agent cut at its output
// bound: the end of an output is where a failing script says why, so the
// reader must know that its middle is missing.
std::vector<std::string> OutputCutWarnings(const Response& r);

// Decodes the entities of an escaped text; false on an unknown entity.
bool XmlUnescape(std::string_view text, std::string& out);

// Calls the agent answers before a login on a TLS connection: the status
// and the installer's log, not the agent's own log (which holds other
// sessions' scripts), unless its configuration says otherwise, which a
// client cannot know.
bool AllowedBeforeLogin(std::string_view function, const std::vector<std::string>& args);

// Why an argument cannot travel in a request, or empty if it can.
std::string CheckArgument(std::string_view arg);

// A JSON string literal (quotes included). Valid UTF-8 passes through; any
// other byte is written as the code point of the same value (Latin-1).
std::string JsonString(std::string_view text);

std::string ResponseToJson(const Response& response);

// One line on the likely cause of a non-zero agent exit code for a function
// (without a line break); empty for 0. `limit`: for 1006, the time limit in
// seconds that ran out, when known.
std::string ExplainExitCode(long long agentCode, std::string_view function,
                            std::optional<long long> limit = std::nullopt);

// The agent ends the error text of a command stopped at its time limit with
// a line of its own ("The command timed out after N s ..."). Takes that line
// out of `err` and returns its N; nothing (and `err` unchanged) without it.
std::optional<long long> TakeTimeLimitNotice(std::string& err);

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

// The response in an answer; throws CtlError (StatusMalformed) for an empty
// or malformed one, saying where to look.
Response ParseAnswer(const std::string& answer);

} // namespace OrxCtl
