// The installation poll: once a minute the agent asks the host whether the
// installation has completed or aborted, and reboots it.
#pragma once

#include "orxCommand.h"
#include "orxPaths.h"
#include "orxReboots.h"

#include <string>

namespace Orx {

// Runs on a thread-pool worker until the pool shuts down: checks, then waits
// a minute (or less, when the pool begins to shut down).
void PollInstallComplete(const CommandRunner& commands, RebootMemory& reboots,
                         const std::string& installerLogPath, bool rebootAfterInstall);

// One round of the poll: reboots the host when the installation has
// completed, or when it has aborted and rebootAfterInstall is set, unless
// the host was rebooted for that very installation in an earlier boot.
void CheckInstallComplete(const CommandRunner& commands, RebootMemory& reboots,
                          const std::string& installerLogPath, bool rebootAfterInstall);

// Runs the host's reboot script; its outcome is not looked at.
void CleanAndReboot(const CommandRunner& commands, const std::string& script = Paths::RebootScript);

} // namespace Orx
