// The agent's log.
#include "orxLog.h"

#include "orxProtocol.h"

#include <exception>

namespace Orx {

Brindle::Ref<Brindle::Service::Logger>& orxLogger = *new Brindle::Ref<Brindle::Service::Logger>();

void LogText(Brindle::Service::LogLevel level, const std::string& text)
{
   if (orxLogger && orxLogger->IsEnabled(level)) {
      orxLogger->LogMessage(level, text);
   }
}

namespace {

// Inside a catch block: true with the what() of a std::exception being
// handled; false for any other exception. The one place that rethrows to
// classify.
bool CurrentExceptionWhat(std::string& what)
{
   try {
      throw;
   } catch (const std::exception& e) {
      what = e.what();
      return true;
   } catch (...) {
      return false;
   }
}

} // namespace

std::string CurrentExceptionText(const char* fallback)
{
   std::string what;
   return CurrentExceptionWhat(what) ? what : std::string(fallback);
}

std::string LogCurrentException(const char* format, const char* unknown)
{
   std::string what;
   if (!CurrentExceptionWhat(what)) {
      LogLine(Brindle::Service::LogLevel::error, unknown);
      return unknown;
   }
   LogLine(Brindle::Service::LogLevel::error, format, what);
   return what;
}

void RejectArguments(const std::string& text)
{
   LogText(Brindle::Service::LogLevel::error, LogExcerpt(text));
   throw BadArguments(text);
}

std::string LogExcerpt(std::string_view text)
{
   if (text.size() <= LogExcerptLimit) {
      return std::string(text);
   }
   size_t cut = LogExcerptLimit;
   // Back up over continuation bytes to the start of the cut sequence.
   for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) {
      --cut;
   }
   if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
      cut = LogExcerptLimit; // not UTF-8 anyway
   }
   return std::string(text.substr(0, cut)) + " ... (" + std::to_string(text.size()) + " bytes in all)";
}

} // namespace Orx
