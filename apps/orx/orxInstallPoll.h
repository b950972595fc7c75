// The installation poll: once a minute the agent asks the host whether the
// installation has completed or aborted, and reboots it.
#pragma once

#include "orxCommand.h"
#include "orxMetrics.h"
#include "orxPaths.h"
#include "orxReboots.h"

#include <functional>
#include <string>

namespace Orx {

// Runs on a thread-pool worker until the pool shuts down: checks (when
// check is set; its result goes to the metrics), runs afterRound, then waits
// a minute (or less, when the pool begins to shut down). Work that must not
// hold up an I/O thread, such as writing the metrics file, belongs in
// afterRound.
void PollInstallComplete(const CommandRunner& commands, RebootMemory& reboots,
                         const std::string& installerLogPath, bool rebootAfterInstall,
                         const std::function<void()>& afterRound = {}, bool check = true);

// One round of the poll: reboots the host when the installation has
// completed, or when it has aborted and rebootAfterInstall is set, unless
// the host was rebooted for that very installation in an earlier boot.
PollResult CheckInstallComplete(const CommandRunner& commands, RebootMemory& reboots,
                          const std::string& installerLogPath, bool rebootAfterInstall);

// Runs the host's reboot script; its outcome is not looked at.
void CleanAndReboot(const CommandRunner& commands, const std::string& script = Paths::RebootScript);

} // namespace Orx
