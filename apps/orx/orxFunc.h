// The remote functions, the command runner, the custom-script workspaces and
// the installation poll.
#pragma once

#include "brindle/object.h"
#include "brindle/system.h"

#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace Orx {

class ResultProducer;

enum OrxLogType : unsigned { OrxLogAgent = 0, OrxLogInstaller = 1 };

int GetLogPath(OrxLogType type, std::string& path);

void CleanAndReboot();

// A program named relative to an open directory.
struct ProgramAt {
   int directoryFd;
   std::string name;
};

// Threads: the remote functions run on request-handling threads, several at
// once. _rebootAfterInstall and _installerLogPath are set by main before any
// other thread starts and only read afterwards. The workspace maps are read
// and changed only under _customScriptDirsLock (a LockableObjectImpl taken
// through a Synchronized guard; it is released while a script runs).
class OrxFunc {
public:
   OrxFunc() = delete;

   // Command runner. With program, the file run is program->name in the
   // directory open at program->directoryFd (cmd's first word is only shown).
   static bool SysCommandInvoke(const std::string& cmd, Brindle::Ref<Brindle::System::SysCommand>& command,
                                const ProgramAt* program = nullptr);
   static void RunCommandAndCaptureOutput(const std::string& cmd, std::ostringstream& out,
                                          std::ostringstream& err, int& exitCode,
                                          const ProgramAt* program = nullptr);

   // Remote functions.
   static std::string Ping(const std::vector<std::string>& args);
   static int GetStatus(const std::vector<std::string>& args, std::string& result, std::string& err);
   static int GetLog(const std::vector<std::string>& args, std::string& result, std::string& err);
   // getlog up to the point where its exit code is settled. On success (0)
   // producer yields the result text while it is sent (the answer of a large
   // log then never sits in memory); otherwise err and the exit code are the
   // answer. GetLog is this with the text collected.
   static int StartGetLog(const std::vector<std::string>& args, std::string& err,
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
   static void RemoveCustomScriptDir(const std::string& dir);

   static bool _rebootAfterInstall;
   static std::string _installerLogPath;
   static std::map<std::string, int> _customScriptDirs;
   static std::map<std::string, int> _customScriptFlags;
   static Brindle::System::LockableObjectImpl _customScriptDirsLock;
};

} // namespace Orx
