// The command runner: every outside program the agent runs (scripts, cp, rm,
// a custom script) starts here, with the agent's environment, and its output
// is captured and logged.
#pragma once

#include "orxSettings.h"

#include "brindle/object.h"
#include "brindle/system.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

namespace Orx {

// A program named relative to an open directory.
struct ProgramAt {
   int directoryFd;
   std::string name;
};

// How one command runs; zeros take the configured value.
struct CommandOptions {
   const ProgramAt* program = nullptr;
   int timeoutSeconds = 0; // 0: no time limit
   size_t maxOutput = 0;
   int killGraceSeconds = 0;
   // Where the output goes as it comes, instead of into the result: open
   // files the caller keeps open while the command runs (-1: the result).
   int outFd = -1;
   int errFd = -1;
   // What the log says is invoked, when that is not cmd itself (a wrapper
   // that runs it).
   std::string shownAs;
};

// Starts cmd (split at blanks, never through a shell). With program, the
// file run is program->name in the directory open at program->directoryFd
// (cmd's first word is only shown). command holds the created object
// whether or not the start succeeded.
bool SysCommandInvoke(const std::string& cmd, Brindle::Ref<Brindle::System::SysCommand>& command,
                      const ProgramAt* program = nullptr, const std::string& shownAs = {});

// What a command left: its output (each stream cut at the output bound,
// with a line saying so), and its exit status, ExitCode::CommandFailed when
// it could not be started or waited for, or ExitCode::TimedOut.
struct CommandResult {
   std::string out;
   std::string err;
   int exitCode = 0;
   // Not started, or not waited for: there is no output and no record.
   bool failedToRun = false;
   // Bytes each stream carried, kept or not.
   uint64_t outTotal = 0;
   uint64_t errTotal = 0;
   // The first failed write of an output file (errno), 0 if none.
   int writeError = 0;
};

// Runs the agent's commands within its settings. Threads: const, so any
// number of threads may run commands at once.
class CommandRunner {
public:
   explicit CommandRunner(const CommandSettings& settings) : _settings(settings) {}

   const CommandSettings& Settings() const { return _settings; }

   // Runs command to its end. Output beyond the bound is read and dropped; a
   // stream that was cut ends with a line saying so. At the time limit the
   // command's process group gets SIGTERM, then SIGKILL after the grace; the
   // output so far is kept, err ends with a line saying "timed out after
   // N s". Logs one record of the run.
   CommandResult RunCommand(const std::string& command, const CommandOptions& options = {}) const;

   // The same, appending the output to the streams (a reused stream keeps
   // appending) and setting exitCode.
   void RunCommandAndCaptureOutput(const std::string& cmd, std::ostringstream& out, std::ostringstream& err,
                                   int& exitCode, const CommandOptions& options = {}) const;

   // RunCommand without the record, for a caller that logs its own.
   CommandResult RunWithoutRecord(const std::string& command, const CommandOptions& options) const;
   // The record RunCommand logs of a finished command.
   static void LogFinished(const std::string& command, int exitCode, std::string_view out, std::string_view err);

private:

   const CommandSettings _settings;
};

} // namespace Orx
