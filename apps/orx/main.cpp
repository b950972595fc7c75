// The agent's entry point: the command line, the daemon, the application
// frame and the logger, then one serving mode.
#include "orx.h"
#include "orxFunc.h"
#include "orxLog.h"
#include "orxProcess.h"
#include "orxRuns.h"
#include "orxPaths.h"
#include "orxSettings.h"

#include "brindle/service.h"
#include "brindle/system.h"

#include <unistd.h>

#include <csignal>
#include <cstring>
#include <exception>
#include <string>

#ifndef ORX_BUILD_NUMBER
#define ORX_BUILD_NUMBER 1
#endif

using Brindle::Ref;
using Brindle::Service::LogLevel;

int main(int argc, char** argv)
{
   using namespace Orx;

   // A custom script's wrapper: the agent's program started by the agent,
   // never by hand, so it takes no other word.
   if (argc == 3 && strcmp(argv[1], WrapperWord) == 0) {
      return RunRecordedScript(argv[2]);
   }

   // Before anything starts: getopt would read "--help" as the cluster -h...
   // and start an HTTP agent.
   int longStatus = HandleLongArguments(argc, argv);
   if (longStatus >= 0) {
      return longStatus;
   }

   // Said while the operator's terminal is still there: the daemon's
   // standard error goes nowhere.
   NameUnknownOptions(argc, argv);

   // Returns only in the daemon; the operator's process waits for its report.
   if (!Daemonize()) {
      return -1;
   }
   // SIGPIPE (a peer gone mid-write; the write reports EPIPE instead) must
   // not end a daemon, nor SIGHUP before its reload handler is in place.
   // Commands get the default dispositions back from the command runner.
   signal(SIGHUP, SIG_IGN);
   signal(SIGPIPE, SIG_IGN);

   Ref<Brindle::Service::AppInfo> appInfo(
      new Brindle::Service::AppInfo("Zentak Morvane Agent", AgentVersion, ORX_BUILD_NUMBER));
   Brindle::Service::SetAppInfo(appInfo.Get());
   try {
      Brindle::Service::InitApp(Paths::ConfigFile, Paths::LogDirectory, Paths::LogShortName);
      Brindle::Service::GetApp()->GetLogger()->CreateLogger("ORX", orxLogger);
   } catch (const std::exception& e) {
      // Without an application frame there is no log to write to.
      ReportStart(StartStatus::AppInitFailed, std::string("Cannot initialize the application: ") + e.what());
      Brindle::System::QuickExit(StartStatus::AppInitFailed);
   }

   bool authdMode = false;
   bool httpMode = false;
   bool rebootAfterInstall = true;
   bool skipInstallPoll = false;
   bool verifyClientCert = true;
   int option;
   optind = 1;
   while ((option = getopt(argc, argv, OptionLetters)) != -1) {
      switch (option) {
      case 'a': authdMode = true; break;
      case 'h': httpMode = true; break;
      case 'n': rebootAfterInstall = false; break;
      case 'd': skipInstallPoll = true; break;
      case 's': verifyClientCert = false; break;
      default: break; // unknown options are ignored
      }
   }

   // The settings are read now, so a bad value is reported at start-up. Never
   // destroyed: a script may still run while the process ends.
   Agent& agent = *new Agent(ReadAgentSettings());
   agent.Serve();
   std::string stateError;
   if (!agent.Functions().Runs().Open(stateError)) {
      const std::string reason = "Cannot use the state directory " + agent.Settings().state.directory + ": " +
                                 stateError + "; make it writable for root (or set state/directory in " +
                                 Paths::ConfigFile + ")";
      LogText(LogLevel::error, reason);
      ReportStart(StartStatus::StateDirectory, reason);
      Brindle::System::QuickExit(StartStatus::StateDirectory);
   }
   OrxFunc::SetInstallerLogPath(Paths::InstallerLog);
   LogLine(LogLevel::info, "Reboot after install: %1", rebootAfterInstall ? "true" : "false");
   OrxFunc::SetRebootAfterInstall(rebootAfterInstall);
   // Queued by the serving mode once it serves: a start that fails must never
   // run a host script nor reboot the host (another agent may be serving).
   const bool installPoll = !skipInstallPoll;

   if (authdMode && httpMode) {
      LogLine(LogLevel::error, "Invalid options");
      ReportStart(StartStatus::InvalidOptions,
                  "Invalid options: -a (TLS mode) and -h (HTTP mode) exclude each other; give one of them");
      Brindle::System::QuickExit(StartStatus::InvalidOptions);
   }

   // SA_SIGINFO without SA_RESTART: a blocking call interrupted by SIGTERM
   // fails with EINTR instead of resuming. SIGINT stops the agent the same way.
   struct sigaction action;
   memset(&action, 0, sizeof action);
   action.sa_sigaction = OrxTerminateHandler;
   action.sa_flags = SA_SIGINFO;
   sigemptyset(&action.sa_mask);
   if (sigaction(SIGTERM, &action, nullptr) != 0 || sigaction(SIGINT, &action, nullptr) != 0) {
      LogLine(LogLevel::error, "Failed to install termination signal handler");
   }
   // SIGHUP reloads the trusted certificates and the agent's identity (the
   // log is rotated with copytruncate, so there is nothing to reopen).
   action.sa_sigaction = OrxReloadHandler;
   if (sigaction(SIGHUP, &action, nullptr) != 0) {
      LogLine(LogLevel::error, "Failed to install the reload signal handler");
   }

   int status;
   if (authdMode) {
      LogLine(LogLevel::info, "Starting authd-based server...");
      status = InitAuthdServer(agent, verifyClientCert, installPoll);
   } else if (httpMode) {
      LogLine(LogLevel::info, "Starting http server...");
      status = InitHttpServer(agent, orxLogger, installPoll);
   } else {
      LogLine(LogLevel::info, "No option specified, starting authd-based server");
      status = InitAuthdServer(agent, verifyClientCert, installPoll);
   }

   WaitForTerminateHandler();
   Brindle::System::QuickExit(status);
}

