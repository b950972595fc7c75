// The agent's settings in the configuration file.
#include "orxSettings.h"

#include "orxLog.h"

#include "brindle/service.h"

#include <charconv>
#include <string>

namespace Orx {

using Brindle::Service::LogLevel;

bool ParseWholeNumber(std::string_view text, uint64_t min, uint64_t max, uint64_t& value)
{
   if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
   }
   auto [rest, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
   return ec == std::errc() && rest == text.data() + text.size() && value >= min && value <= max;
}

uint64_t ReadSetting(const char* key, uint64_t dflt, uint64_t min, uint64_t max)
{
   Brindle::Service::App* app = Brindle::Service::GetApp();
   const std::string text = app == nullptr ? std::string() : app->GetConfigValue(key, "");
   if (text.empty()) {
      return dflt;
   }
   uint64_t value = 0;
   if (!ParseWholeNumber(text, min, max, value)) {
      LogText(LogLevel::error, std::string("Ignoring ") + key + " = \"" + LogExcerpt(text) +
                                  "\" in the configuration: give a whole number from " + std::to_string(min) +
                                  " to " + std::to_string(max) + "; using " +
                                  (dflt == 0 ? std::string("no limit") : std::to_string(dflt)));
      return dflt;
   }
   return value;
}

} // namespace Orx
