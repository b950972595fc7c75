// How a command line and the caller's environment entries become the
// program, its arguments and the child's environment.
#pragma once

#include <string>
#include <vector>

namespace Brindle::System::CommandLine {

// The words of line, split at blanks and tabs: no quoting, no shell.
std::vector<std::string> SplitAtBlanks(const std::string& line);

// The agent's own environment with entries ("NAME=value", where value may
// name "$VAR" or "${VAR}" of the agent's environment) set over it.
std::vector<std::string> BuildEnvironment(const std::vector<std::string>& entries);

// The program as the child's PATH (from env) finds it; empty if none.
std::string FindInPath(const std::string& program, const std::vector<std::string>& env);

} // namespace Brindle::System::CommandLine
