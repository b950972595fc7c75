// The agent's settings: read once from the configuration file (conf.xml)
// at start, then handed to the server and the command runner.
#pragma once

#include "orxPaths.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Orx {

// The bounds on the commands the agent runs ("commands/..."); a time limit
// of 0 means none.
struct CommandSettings {
   static constexpr size_t DefaultMaxOutput = 64 * 1024 * 1024;
   static constexpr size_t MinMaxOutput = 4096;
   static constexpr size_t MaxMaxOutput = size_t{1} << 31;
   static constexpr int DefaultKillGrace = 10;
   static constexpr int MaxTimeLimit = 86400;

   size_t maxOutput = DefaultMaxOutput; // bytes kept of a command's output
   int statusTimeout = 0;               // the status script
   int customScriptTimeout = 0;         // a custom script whose workspace sets none
   int checkTimeout = 0;                // the installation poll's checks
   int killGrace = DefaultKillGrace;    // seconds from SIGTERM to SIGKILL
};

// The TLS mode's connection bounds ("connections/...").
struct ConnectionSettings {
   static constexpr int64_t DefaultIdleTimeLimit = 600;
   static constexpr size_t DefaultMaxNotLoggedIn = 256;

   int64_t idleTimeLimit = DefaultIdleTimeLimit; // seconds of silence before a close
   size_t maxNotLoggedIn = DefaultMaxNotLoggedIn;
};

// What the agent keeps across its restarts ("state/...") and the bound on
// the reboots it asks for on its own ("reboots/...").
struct StateSettings {
   static constexpr int DefaultRunDays = 14;
   static constexpr size_t DefaultMaxRuns = 1000;
   static constexpr uint64_t DefaultMaxRunBytes = uint64_t{1} << 30;
   static constexpr int DefaultMaxRebootsPerHour = 3;

   std::string directory = Paths::StateDirectory;
   int runDays = DefaultRunDays;               // a finished run's record is kept this long
   size_t maxRuns = DefaultMaxRuns;            // records kept at most, the oldest finished go first
   uint64_t maxRunBytes = DefaultMaxRunBytes;  // their size together
   int maxRebootsPerHour = DefaultMaxRebootsPerHour;
};

// Who may read what ("security/...").
struct SecuritySettings {
   // The agent's own log holds every session's script arguments and output
   // excerpts, so by default it is served only after a login.
   bool agentLogBeforeLogin = false;
};

struct AgentSettings {
   CommandSettings commands;
   ConnectionSettings connections;
   StateSettings state;
   SecuritySettings security;
   // The metrics file ("metrics/path"); empty: none is written.
   std::string metricsPath = Paths::MetricsFile;
   // The program that runs a custom script under its record (the agent's
   // own binary); empty: the running binary.
   std::string wrapperProgram;
   // From the command line (-n), not the file.
   bool rebootAfterInstall = true;
   std::string installerLogPath = Paths::InstallerLog;
};

// The settings of the application's configuration; each invalid value is
// logged, saying what to give, and replaced by its default. Without an
// application (tests) every value is its default.
AgentSettings ReadAgentSettings();

// A whole number from min to max, digits only (no sign, blank or fraction).
bool ParseWholeNumber(std::string_view text, uint64_t min, uint64_t max, uint64_t& value);

// True when text is whole seconds from 1 to CommandSettings::MaxTimeLimit,
// digits only.
bool ParseTimeLimit(std::string_view text, int& seconds);

} // namespace Orx
