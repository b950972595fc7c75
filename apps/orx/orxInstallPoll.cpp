// The installation poll and the reboot.
#include "orxInstallPoll.h"


#include "orxAudit.h"
#include "orxLog.h"
#include "orxPaths.h"

#include "brindle/system.h"


namespace Orx {

using Brindle::Service::LogLevel;

namespace {

constexpr int64_t PollPeriodUsec = 60 * 1000000LL;

} // namespace

void PollInstallComplete(const CommandRunner& commands, RebootMemory& reboots,
                         const std::string& installerLogPath, bool rebootAfterInstall)
{
   const Brindle::Ref<Brindle::System::ThreadPool> pool = Brindle::System::GetThreadPool();
   for (;;) {
      CheckInstallComplete(commands, reboots, installerLogPath, rebootAfterInstall);
      FlushAuditFloods();
      // Ends with the pool, so a stop never waits out the rest of a minute.
      if (pool->WaitForShutdown(PollPeriodUsec)) {
         return;
      }
   }
}

void CheckInstallComplete(const CommandRunner& commands, RebootMemory& reboots,
                          const std::string& installerLogPath, bool rebootAfterInstall)
{
   // The key is taken when the check answers, so a log that changes after
   // the reboot began is a new installation.
   auto rebootFor = [&](RebootCause cause) {
      if (!reboots.RebootedInEarlierBoot(cause, installerLogPath)) {
         reboots.Reboot(cause, InstallationKey(installerLogPath));
      }
   };
   LogLine(LogLevel::info, "Checking if installation is complete");
   CommandOptions checks;
   checks.timeoutSeconds = commands.Settings().checkTimeout;
   if (commands.RunCommand(std::string(Paths::CompletedScript) + " " + installerLogPath, checks).exitCode == 0) {
      LogLine(LogLevel::info, "installation completed");
      rebootFor(RebootCause::InstallCompleted);
      return;
   }
   if (commands.RunCommand(std::string(Paths::AbortedScript) + " " + installerLogPath, checks).exitCode == 0) {
      LogLine(LogLevel::info, "installation aborted");
      if (rebootAfterInstall) {
         rebootFor(RebootCause::InstallAborted);
      } else {
         LogLine(LogLevel::info, "Not rebooting");
      }
   }
}

void CleanAndReboot(const CommandRunner& commands, const std::string& script)
{
   LogLine(LogLevel::info, "Rebooting now");
   commands.RunCommand(script);
}

} // namespace Orx
