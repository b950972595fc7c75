// The agent's log.
#include "orxLog.h"

#include <exception>

namespace Orx {

Brindle::Ref<Brindle::Service::Logger>& orxLogger = *new Brindle::Ref<Brindle::Service::Logger>();

void LogText(Brindle::Service::LogLevel level, const std::string& text)
{
   if (orxLogger && orxLogger->IsEnabled(level)) {
      orxLogger->LogMessage(level, text);
   }
}

std::string CurrentExceptionText(const char* fallback)
{
   try {
      throw;
   } catch (const std::exception& e) {
      return e.what();
   } catch (...) {
      return fallback;
   }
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
