// The installation poll and the reboot.
#include "orxInstallPoll.h"

#include "orxCommand.h"
#include "orxLog.h"

#include "brindle/system.h"

#include <sstream>

namespace Orx {

using Brindle::Service::LogLevel;

namespace {

const char* const CompletedScript = "/usr/share/orx/check-completed.sh";
const char* const AbortedScript = "/usr/share/orx/check-aborted.sh";
const char* const RebootScript = "/usr/share/orx/reboot.sh";
constexpr int64_t PollPeriodUsec = 60 * 1000000LL;

} // namespace

void PollInstallComplete(const std::string& installerLogPath, bool rebootAfterInstall)
{
   const Brindle::Ref<Brindle::System::ThreadPool> pool = Brindle::System::GetThreadPool();
   for (;;) {
      CheckInstallComplete(installerLogPath, rebootAfterInstall);
      // Ends with the pool, so a stop never waits out the rest of a minute.
      if (pool->WaitForShutdown(PollPeriodUsec)) {
         return;
      }
   }
}

void CheckInstallComplete(const std::string& installerLogPath, bool rebootAfterInstall)
{
   LogLine(LogLevel::info, "Checking if installation is complete");
   std::ostringstream out;
   std::ostringstream errors;
   int exitCode = 0;
   CommandOptions checks;
   checks.timeoutSeconds = GetCommandSettings().checkTimeout;
   RunCommandAndCaptureOutput(std::string(CompletedScript) + " " + installerLogPath, out, errors, exitCode, checks);
   if (exitCode == 0) {
      LogLine(LogLevel::info, "installation completed");
      CleanAndReboot();
      return;
   }

   // Fresh streams: the abort check's record shows its own output only.
   std::ostringstream abortOut;
   std::ostringstream abortErrors;
   RunCommandAndCaptureOutput(std::string(AbortedScript) + " " + installerLogPath, abortOut, abortErrors,
                              exitCode, checks);
   if (exitCode == 0) {
      LogLine(LogLevel::info, "installation aborted");
      if (rebootAfterInstall) {
         CleanAndReboot();
      } else {
         LogLine(LogLevel::info, "Not rebooting");
      }
   }
}

void CleanAndReboot()
{
   LogLine(LogLevel::info, "Rebooting now");
   std::ostringstream out;
   std::ostringstream errors;
   int exitCode = 0;
   RunCommandAndCaptureOutput(RebootScript, out, errors, exitCode);
}

} // namespace Orx
