// The custom-script workspaces: private directories under /tmp that the
// management server fills with a script, which the agent then runs once.
#pragma once

#include "orxCommand.h"
#include "orxRuns.h"

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Orx {

// Opens the workspace and the script in it and makes the script executable,
// all through descriptors: /tmp is world-writable and the workspace's name is
// predictable, so neither the directory nor the script may be reached through
// a path that a planted link could redirect. On success returns empty with
// workspace holding the checked directory, from which the script is then
// run; otherwise the log line that says why.
std::string CheckScript(const std::string& dir, const std::string& script, int& workspace);

// Threads: every member may be called from several request threads at once.
// _customScriptDirs is read and changed only under _customScriptDirsLock,
// which is released while a script runs.
class CustomScriptWorkspaces {
public:
   // Workspaces prepared but not yet run; beyond this, preparing is refused.
   static constexpr size_t MaxPending = 1024;

   CustomScriptWorkspaces(const CommandRunner& commands, RunRecords& runs) : _commands(commands), _runs(runs) {}

   // Makes and registers a new workspace; its path goes into result, or the
   // reason it could not into err.
   int Prepare(std::string& result, std::string& err);
   // args: workspace, option name, value. Throws BadArguments (logged) for
   // wrong arguments, an unknown workspace, an unknown option or an invalid
   // value; the workspace stays as it was.
   int SetOption(const std::vector<std::string>& args);
   // args: workspace, script name, the script's arguments; asker: who asked
   // (for the record). Records the run and runs the script once under its
   // wrapper; the record then removes the workspace and reboots when that
   // was asked for. Throws BadArguments (logged) for wrong arguments or an
   // unknown workspace.
   int Run(const std::vector<std::string>& args, const std::string& asker, std::string& result,
           std::string& err);

private:
   struct Workspace {
      int flags = 0;   // RebootFlag
      int timeout = 0; // seconds; 0: the configured default
      // Taken by its run: from then on the workspace is refused as unknown,
      // so its script runs once and a reboot is asked for once.
      bool claimed = false;
   };

   // The workspace registered as dir and not yet claimed, or null. Caller
   // holds _customScriptDirsLock.
   Workspace* FindUnclaimedNoLock(const std::string& dir);

   const CommandRunner& _commands;
   RunRecords& _runs;
   std::map<std::string, Workspace> _customScriptDirs;
   size_t _pending = 0; // entries not claimed
   std::mutex _customScriptDirsLock;
};

} // namespace Orx
