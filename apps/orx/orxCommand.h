// The command runner: every outside program the agent runs (scripts, cp, rm,
// a custom script) starts here, with the agent's environment, and its output
// is captured and logged.
#pragma once

#include "brindle/object.h"
#include "brindle/system.h"

#include <cstddef>
#include <sstream>
#include <string>
#include <string_view>

namespace Orx {

// A program named relative to an open directory.
struct ProgramAt {
   int directoryFd;
   std::string name;
};

// The bounds on the commands the agent runs, from the configuration
// ("commands/..."); a time limit of 0 means none.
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

// Read once, on the first call (main calls it at start-up, so a bad value is
// reported then); invalid values are logged and replaced by the default.
const CommandSettings& GetCommandSettings();

// True when text is whole seconds from 1 to CommandSettings::MaxTimeLimit,
// digits only.
bool ParseTimeLimit(std::string_view text, int& seconds);

// How one command runs; zeros take the configured value.
struct CommandOptions {
   const ProgramAt* program = nullptr;
   int timeoutSeconds = 0; // 0: no time limit
   size_t maxOutput = 0;
   int killGraceSeconds = 0;
};

// Starts cmd (split at blanks, never through a shell). With program, the
// file run is program->name in the directory open at program->directoryFd
// (cmd's first word is only shown). command holds the created object
// whether or not the start succeeded.
bool SysCommandInvoke(const std::string& cmd, Brindle::Ref<Brindle::System::SysCommand>& command,
                      const ProgramAt* program = nullptr);

// Runs cmd to its end; appends its standard output and standard error to the
// streams and sets exitCode to its exit status, or to ExitCode::CommandFailed
// when it could not be started or waited for. Logs one record of the run.
void RunCommandAndCaptureOutput(const std::string& cmd, std::ostringstream& out, std::ostringstream& err,
                                int& exitCode, const ProgramAt* program = nullptr);

// The same with bounds. Output beyond the bound is read and dropped; a
// stream that was cut ends with a line saying so. At the time limit the
// command's process group gets SIGTERM, then SIGKILL after the grace; the
// output so far is appended, err ends with a line saying "timed out after
// N s", and exitCode is ExitCode::TimedOut.
void RunCommandAndCaptureOutput(const std::string& cmd, std::ostringstream& out, std::ostringstream& err,
                                int& exitCode, const CommandOptions& options);

} // namespace Orx
