// The agent's settings in the configuration file.
#include "orxSettings.h"

#include "orxLog.h"

#include "brindle/service.h"

#include <cctype>
#include <charconv>
#include <string>

namespace Orx {

using Brindle::Service::LogLevel;

namespace {

// The setting key as a whole number from min to max. An unset key gives dflt;
// any other value is logged, saying what to give, and gives dflt too (0 is
// shown as "no limit").
uint64_t ReadSetting(const char* key, uint64_t dflt, uint64_t min, uint64_t max)
{
   // Without an application, as in tests, the text stays empty, so every key falls back to dflt.
   Brindle::Service::App* app = Brindle::Service::GetApp();
   const std::string text = app == nullptr ? std::string() : app->GetConfigValue(key, "");
   // An unset key and a key set to nothing both read as empty here and give dflt without a log
   // line.
   if (text.empty()) {
      return dflt;
   }
   uint64_t value = 0;
   // ParseWholeNumber rejects signs, blanks, fractions, values past uint64_t and anything outside
   // min..max; for example "0" with min 1 fails here even when dflt is 0.
   if (!ParseWholeNumber(text, min, max, value)) {
      // A dflt of 0 is named "no limit" in the message, since the time limits use 0 for none.
      LogText(LogLevel::error, std::string("Ignoring ") + key + " = \"" + LogExcerpt(text) +
                                  "\" in the configuration: give a whole number from " + std::to_string(min) +
                                  " to " + std::to_string(max) + "; using " +
                                  (dflt == 0 ? std::string("no limit") : std::to_string(dflt)));
      return dflt;
   }
   return value;
}

// The setting key as true or false (also yes/no, 1/0); an unset key gives
// dflt, any other value is logged and gives dflt too.
bool ReadSwitch(const char* key, bool dflt)
{
   Brindle::Service::App* app = Brindle::Service::GetApp();
   std::string text = app == nullptr ? std::string() : app->GetConfigValue(key, "");
   if (text.empty()) {
      return dflt;
   }
   // Lowercased in place so "TRUE", "Yes" and "yes" compare alike; the logged excerpt is therefore
   // the lowercased text.
   for (char& c : text) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
   }
   if (text == "true" || text == "yes" || text == "1") {
      return true;
   }
   if (text == "false" || text == "no" || text == "0") {
      return false;
   }
   LogText(LogLevel::error, std::string("Ignoring ") + key + " = \"" + LogExcerpt(text) +
                               "\" in the configuration: give true or false; using " + (dflt ? "true" : "false"));
   return dflt;
}

// A time limit given in the file must be 1 to MaxTimeLimit seconds; only an unset key yields dflt,
// so 0 (none) comes only from leaving the key out. The result fits an int, since MaxTimeLimit is
// 86400.
int ReadTimeLimit(const char* key, uint64_t dflt)
{
   return static_cast<int>(ReadSetting(key, dflt, 1, static_cast<uint64_t>(CommandSettings::MaxTimeLimit)));
}

} // namespace

bool ParseWholeNumber(std::string_view text, uint64_t min, uint64_t max, uint64_t& value)
{
   // Only digits pass, so " 42", "+42", "-1" and "4.5" fail before any parsing.
   if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
   }
   // ec is result_out_of_range for a number beyond uint64_t, such as twenty nines; rest must reach
   // the end, so the whole text was the number.
   auto [rest, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
   return ec == std::errc() && rest == text.data() + text.size() && value >= min && value <= max;
}

bool ParseTimeLimit(std::string_view text, int& seconds)
{
   uint64_t value = 0;
   if (!ParseWholeNumber(text, 1, CommandSettings::MaxTimeLimit, value)) {
      return false;
   }
   // The narrowing is exact, since the value is at most MaxTimeLimit.
   seconds = static_cast<int>(value);
   return true;
}

AgentSettings ReadAgentSettings()
{
   AgentSettings settings;
   CommandSettings& commands = settings.commands;
   commands.maxOutput = ReadSetting("commands/maxOutput", CommandSettings::DefaultMaxOutput,
                                    CommandSettings::MinMaxOutput, CommandSettings::MaxMaxOutput);
   commands.statusTimeout = ReadTimeLimit("commands/statusTimeout", 0);
   commands.customScriptTimeout = ReadTimeLimit("commands/customScriptTimeout", 0);
   commands.checkTimeout = ReadTimeLimit("commands/checkTimeout", 0);
   commands.killGrace = ReadTimeLimit("commands/killGrace", CommandSettings::DefaultKillGrace);
   ConnectionSettings& connections = settings.connections;
   // The idle limit must be from 1 second to 2^31 seconds.
   connections.idleTimeLimit = static_cast<int64_t>(ReadSetting(
      "connections/idleTimeout", static_cast<uint64_t>(ConnectionSettings::DefaultIdleTimeLimit), 1,
      uint64_t{1} << 31));
   connections.maxNotLoggedIn = static_cast<size_t>(
      ReadSetting("connections/maxNotLoggedIn", ConnectionSettings::DefaultMaxNotLoggedIn, 1, 1000000));
   StateSettings& state = settings.state;
   Brindle::Service::App* app = Brindle::Service::GetApp();
   // Read directly rather than through ReadSetting, since it is a path, not a number; an unset or
   // empty value keeps Paths::StateDirectory.
   const std::string directory = app == nullptr ? std::string() : app->GetConfigValue("state/directory", "");
   if (!directory.empty()) {
      // The wrapper's command line is split at blanks.
      if (directory.front() != '/' || directory.find_first_of(" \t\n") != std::string::npos) {
         // For example "state" or "/var/lib/orx state" is refused here, and state.directory keeps
         // its default.
         LogText(LogLevel::error, "Ignoring state/directory = \"" + LogExcerpt(directory) +
                                     "\" in the configuration: give an absolute path without blanks; using " +
                                     state.directory);
      } else {
         state.directory = directory;
      }
   }
   state.runDays = static_cast<int>(ReadSetting("state/runDays", StateSettings::DefaultRunDays, 1, 3650));
   state.maxRuns = static_cast<size_t>(ReadSetting("state/maxRuns", StateSettings::DefaultMaxRuns, 1, 1000000));
   // Run bytes must be from 1 MiB (2^20) to 1 TiB (2^40).
   state.maxRunBytes = ReadSetting("state/maxRunBytes", StateSettings::DefaultMaxRunBytes, uint64_t{1} << 20,
                                   uint64_t{1} << 40);
   state.maxRebootsPerHour =
      static_cast<int>(ReadSetting("reboots/maxPerHour", StateSettings::DefaultMaxRebootsPerHour, 1, 60));
   settings.security.agentLogBeforeLogin = ReadSwitch("security/agentLogBeforeLogin", false);
   // Present but empty turns the metrics off.
   const std::string metrics = app == nullptr ? settings.metricsPath : app->GetConfigValue("metrics/path", settings.metricsPath);
   const std::string_view suffix = ".prom";
   // Accepted: empty, or an absolute path ending in ".prom" with a file name before the suffix.
   // "/run/orx.prom" passes; "/.prom" fails the size test (6 is not above 6), and "/var/.prom"
   // fails because a '/' stands right before the suffix.
   if (metrics.empty() || (metrics.front() == '/' && metrics.size() > suffix.size() + 1 &&
                           metrics.compare(metrics.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                           metrics[metrics.size() - suffix.size() - 1] != '/')) {
      settings.metricsPath = metrics;
   } else {
      LogText(LogLevel::error, "Ignoring metrics/path = \"" + LogExcerpt(metrics) +
                                  "\" in the configuration: give an absolute path ending in .prom (the collector "
                                  "reads no other), or nothing to turn metrics off; using " + settings.metricsPath);
   }
   return settings;
}

} // namespace Orx
