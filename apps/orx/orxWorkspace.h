// The custom-script workspaces: private directories under /tmp that the
// management server fills with a script, which the agent then runs once.
#pragma once

#include "orxCommand.h"

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Orx {

// Threads: every member may be called from several request threads at once.
// _customScriptDirs is read and changed only under _customScriptDirsLock,
// which is released while a script runs.
class CustomScriptWorkspaces {
public:
   // Workspaces prepared but not yet run; beyond this, preparing is refused.
   static constexpr size_t MaxPending = 1024;

   explicit CustomScriptWorkspaces(const CommandRunner& commands) : _commands(commands) {}

   // Makes and registers a new workspace; its path goes into result.
   int Prepare(std::string& result);
   // args: workspace, option name, value. Throws BadArguments (logged) for
   // wrong arguments, an unknown workspace, an unknown option or an invalid
   // value; the workspace stays as it was.
   int SetOption(const std::vector<std::string>& args);
   // args: workspace, script name, the script's arguments. Runs the script
   // once, removes the workspace and reboots when that was asked for. Throws
   // BadArguments (logged) for wrong arguments or an unknown workspace.
   int Run(const std::vector<std::string>& args, std::string& result, std::string& err);

private:
   struct Workspace {
      int flags = 0;   // RebootFlag
      int timeout = 0; // seconds; 0: the configured default
      // Taken by its run: from then on the workspace is refused as unknown,
      // so its script runs once and a reboot is asked for once.
      bool claimed = false;
   };

   // Unregisters dir, then deletes it from disk.
   void RemoveCustomScriptDir(const std::string& dir);
   // The workspace registered as dir and not yet claimed, or null. Caller
   // holds _customScriptDirsLock.
   Workspace* FindUnclaimedNoLock(const std::string& dir);

   const CommandRunner& _commands;
   std::map<std::string, Workspace> _customScriptDirs;
   size_t _pending = 0; // entries not claimed
   std::mutex _customScriptDirsLock;
};

} // namespace Orx
