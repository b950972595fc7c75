// The reboots the agent asks for, remembered across boots: an installation
// end already rebooted for in an earlier boot does not reboot the host again,
// and a guard bounds the reboots the agent asks for on its own.
#pragma once

#include "orxCommand.h"
#include "orxPaths.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace Orx {

enum class RebootCause { InstallCompleted, InstallAborted, CustomScript };

const char* RebootCauseName(RebootCause cause);

// This boot of the host, as the kernel names it; empty if unknown.
std::string ReadBootId(const std::string& file);

// What identifies the installation an installer log describes: its device,
// inode, size and a digest of its content. The same installation still
// matches after the log has grown.
std::string InstallationKey(const std::string& installerLogPath);
bool SameInstallation(const std::string& key, const std::string& installerLogPath);

// Threads: any; the file is read and written under one lock.
class RebootMemory {
public:
   RebootMemory(const CommandRunner& commands, std::string stateDirectory, int maxAutomaticPerHour,
                std::string bootIdFile, std::string rebootScript = Paths::RebootScript);

   // For the end of an installation: true when the host was rebooted for
   // this very installation in an earlier boot (said once at info).
   bool RebootedInEarlierBoot(RebootCause cause, const std::string& installerLogPath);

   // Whether a reboot for this cause and detail is on record.
   bool Remembers(RebootCause cause, const std::string& detail);

   // Records the reboot, then runs the host's reboot script. An automatic
   // one (an installation's end) beyond the guard is refused at error
   // level instead: false.
   bool Reboot(RebootCause cause, const std::string& detail);

private:
   const CommandRunner& _commands;
   const std::string _directory;
   const int _maxAutomaticPerHour;
   const std::string _bootIdFile;
   const std::string _rebootScript;
   std::mutex _lock;
   bool _saidActedOn = false;
};

} // namespace Orx
