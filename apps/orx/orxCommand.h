// The command runner: every outside program the agent runs (scripts, cp, rm,
// a custom script) starts here, with the agent's environment, and its output
// is captured and logged.
#pragma once

#include "brindle/object.h"
#include "brindle/system.h"

#include <sstream>
#include <string>

namespace Orx {

// A program named relative to an open directory.
struct ProgramAt {
   int directoryFd;
   std::string name;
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

} // namespace Orx
