// The remote functions, as the dispatch table calls them, and the settings
// that start-up hands to them.
#pragma once

#include "orxCommand.h"

#include "brindle/object.h"
#include "brindle/system.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace Orx {

class ResultProducer;

enum OrxLogType : unsigned { OrxLogAgent = 0, OrxLogInstaller = 1 };

int GetLogPath(OrxLogType type, std::string& path);

// Threads: the remote functions run on request-handling threads, several at
// once. _rebootAfterInstall and _installerLogPath are set by main before any
// other thread starts and only read afterwards. The custom-script workspaces
// are one process-wide CustomScriptWorkspaces, which guards itself.
class OrxFunc {
public:
   OrxFunc() = delete;

   // Command runner (see orxCommand.h).
   static bool SysCommandInvoke(const std::string& cmd, Brindle::Ref<Brindle::System::SysCommand>& command,
                                const ProgramAt* program = nullptr);
   static void RunCommandAndCaptureOutput(const std::string& cmd, std::ostringstream& out,
                                          std::ostringstream& err, int& exitCode,
                                          const ProgramAt* program = nullptr);
   static void RunCommandAndCaptureOutput(const std::string& cmd, std::ostringstream& out,
                                          std::ostringstream& err, int& exitCode, const CommandOptions& options);

   // Remote functions.
   static std::string Ping(const std::vector<std::string>& args);
   static int GetStatus(const std::vector<std::string>& args, std::string& result, std::string& err);
   // getlog up to the point where its exit code is settled. On success (0)
   // producer yields the result text while it is sent (the answer of a large
   // log then never sits in memory); otherwise err and the exit code are the
   // answer.
   static int GetLog(const std::vector<std::string>& args, std::string& err,
                     std::unique_ptr<ResultProducer>& producer);
   static int PrepareToRunCustomScript(std::string& result);
   static int SetCustomScriptOption(const std::vector<std::string>& args, std::string& result, std::string& err);
   static int RunCustomScript(const std::vector<std::string>& args, std::string& result, std::string& err);

   // Settings and the installation poll. The setters are for main, before
   // any other thread starts.
   static void SetRebootAfterInstall(bool reboot);
   static bool GetRebootAfterInstall();
   static void SetInstallerLogPath(const std::string& path);
   static std::string GetInstallerLogPath();
   static void PollInstallComplete();
   static void CheckInstallComplete();

private:
   static bool _rebootAfterInstall;
   static std::string _installerLogPath;
};

} // namespace Orx
