// The agent's log: the logger, the two ways to write a line, and the bounded
// excerpts of texts that come from clients and commands. Every module logs
// through this header and nothing else.
#pragma once

#include "brindle/object.h"
#include "brindle/service.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace Orx {

// The agent's logger "ORX"; filled once by main before any other thread works
// and never destroyed: work items and connections may still log while the
// process ends.
extern Brindle::Ref<Brindle::Service::Logger>& orxLogger;

// Every agent log line goes through these two. Before main has created the
// logger (and in tests that never create one) they write nothing.
template <class... A>
void LogLine(Brindle::Service::LogLevel level, const char* format, const A&... args)
{
   if (orxLogger) {
      orxLogger->Log(level, format, args...);
   }
}

// For texts built at run time, which may themselves contain "%1".
void LogText(Brindle::Service::LogLevel level, const std::string& text);

// Inside a catch block: the what() of the exception being handled, or
// fallback when it is not a std::exception.
std::string CurrentExceptionText(const char* fallback);

// Inside a catch block: logs the exception being handled at error level,
// with format (its "%1" the what()) for a std::exception, or otherwise
// unknown; returns the what(), or unknown.
std::string LogCurrentException(const char* format, const char* unknown);

// Logs text (excerpted) at error level and throws it as BadArguments.
[[noreturn]] void RejectArguments(const std::string& text);

// Texts from clients and commands (requests, responses, command output) are
// logged whole up to this size; beyond it only their start, so that a large
// request, a fetched log or a chatty script cannot grow the agent's log by
// its own size.
constexpr size_t LogExcerptLimit = 4096;

// text itself up to LogExcerptLimit bytes; beyond it the first
// LogExcerptLimit bytes (less a UTF-8 sequence cut in half) followed by
// " ... (N bytes in all)".
std::string LogExcerpt(std::string_view text);

// The excerpt of text in double quotes, with backslashes, quotes and control
// characters escaped C-style (a line break as \n, other bytes below 0x20
// as \xHH), so a command's output can neither split a log record nor pass
// for one; " ... (N bytes in all)" follows the quotes when text was cut.
std::string LogQuoted(std::string_view text);

} // namespace Orx
