// The installation poll and the reboot.
#include "orxInstallPoll.h"


#include "orxAudit.h"
#include "orxLog.h"
#include "orxPaths.h"
#include "orxProtocol.h"

#include "brindle/system.h"

#include <ctime>


namespace Orx {

using Brindle::Service::LogLevel;

namespace {

constexpr int64_t PollPeriodUsec = 60 * 1000000LL;

} // namespace

void PollInstallComplete(const CommandRunner& commands, RebootMemory& reboots,
                         const std::string& installerLogPath, bool rebootAfterInstall,
                         const std::function<void()>& afterRound, bool check)
{
   const Brindle::Ref<Brindle::System::ThreadPool> pool = Brindle::System::GetThreadPool();
   for (;;) {
      if (check) {
         const PollResult result = CheckInstallComplete(commands, reboots, installerLogPath, rebootAfterInstall);
         AgentMetrics().PollDone(result, static_cast<int64_t>(std::time(nullptr)));
      }
      if (afterRound) {
         afterRound();
      }
      FlushAuditFloods();
      // Ends with the pool, so a stop never waits out the rest of a minute.
      if (pool->WaitForShutdown(PollPeriodUsec)) {
         return;
      }
   }
}

PollResult CheckInstallComplete(const CommandRunner& commands, RebootMemory& reboots,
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
   // A check that could not run or was stopped answers nothing.
   auto failed = [](const CommandResult& result) {
      return result.failedToRun || result.exitCode == ExitCode::CommandFailed || result.exitCode == ExitCode::TimedOut;
   };
   const CommandResult completed = commands.RunCommand(std::string(Paths::CompletedScript) + " " + installerLogPath, checks);
   if (completed.exitCode == 0) {
      LogLine(LogLevel::info, "installation completed");
      rebootFor(RebootCause::InstallCompleted);
      return PollResult::Completed;
   }
   const CommandResult aborted = commands.RunCommand(std::string(Paths::AbortedScript) + " " + installerLogPath, checks);
   if (aborted.exitCode == 0) {
      LogLine(LogLevel::info, "installation aborted");
      if (rebootAfterInstall) {
         rebootFor(RebootCause::InstallAborted);
      } else {
         LogLine(LogLevel::info, "Not rebooting");
      }
      return PollResult::Aborted;
   }
   return failed(completed) || failed(aborted) ? PollResult::Failed : PollResult::Pending;
}

void CleanAndReboot(const CommandRunner& commands, const std::string& script)
{
   LogLine(LogLevel::info, "Rebooting now");
   commands.RunCommand(script);
}

} // namespace Orx
