// The custom-script workspaces: preparing one, setting its options and
// running the script placed in it.
#include "orxWorkspace.h"

#include "orxFile.h"
#include "orxLog.h"
#include "orxPaths.h"
#include "orxProtocol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace Orx {

using Brindle::Service::LogLevel;

namespace {

constexpr int RebootFlag = 1;

std::string OctalMode(mode_t mode)
{
   char text[8];
   std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
   return text;
}

std::string OpenFailure(const char* what, int error)
{
   return std::string(what) + " cannot be opened: " + std::strerror(error);
}


} // namespace

std::string CheckScript(const std::string& dir, const std::string& script, int& workspace)
{
   const std::string scriptPath = dir + "/" + script;
   auto refuse = [&](const std::string& why) {
      return "Refusing to run custom script " + LogExcerpt(scriptPath) + ": " + why;
   };
   const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
   if (dirFd < 0) {
      const int error = errno;
      return refuse(error == ELOOP || error == ENOTDIR ? std::string("the workspace is a link or not a directory")
                                                       : OpenFailure("the workspace", error));
   }
   FileDescriptor dirGuard(dirFd);
   struct stat dirStat {};
   if (fstat(dirFd, &dirStat) != 0) {
      return refuse(std::string("the workspace cannot be examined: ") + std::strerror(errno));
   }
   // Only the agent's own directory, as made: a directory put in its place
   // by someone else after a clean-up of /tmp is not.
   if (dirStat.st_uid != geteuid() || (dirStat.st_mode & 07777) != 0700) {
      return refuse("the workspace is no longer the agent's own (owner " + std::to_string(dirStat.st_uid) +
                    ", mode " + OctalMode(dirStat.st_mode) + ")");
   }

   const int fd = openat(dirFd, script.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
   if (fd < 0) {
      const int error = errno;
      return refuse(error == ELOOP ? std::string("the script is a link") : OpenFailure("the script", error));
   }
   FileDescriptor scriptGuard(fd);
   struct stat scriptStat {};
   if (fstat(fd, &scriptStat) != 0) {
      return refuse(std::string("the script cannot be examined: ") + std::strerror(errno));
   }
   if (!S_ISREG(scriptStat.st_mode)) {
      return refuse("the script is not a regular file");
   }
   // Owner execute only, changed on the file just checked.
   if (fchmod(fd, S_IXUSR) != 0) {
      return "chmod failed: " + std::to_string(errno) + "\n";
   }
   workspace = dirGuard.Release();
   return {};
}

CustomScriptWorkspaces::Workspace* CustomScriptWorkspaces::FindUnclaimedNoLock(const std::string& dir)
{
   auto it = _customScriptDirs.find(dir);
   if (it == _customScriptDirs.end() || it->second.claimed) {
      return nullptr;
   }
   return &it->second;
}

int CustomScriptWorkspaces::Prepare(std::string& result, std::string& err)
{
   std::string path = Paths::WorkspaceTemplate;
   {
      // The bound is checked and the place taken in one step: two requests
      // must not both pass the check for the last place.
      std::scoped_lock guard(_customScriptDirsLock);
      // Workspaces live until their script runs; a client that only ever
      // prepares must not fill memory and /tmp.
      if (_pending >= MaxPending) {
         err = "Too many custom script workspaces (" + std::to_string(_pending) +
               ") waiting for a run; refusing a new one";
         LogText(LogLevel::error, err);
         return ExitCode::NoWorkspace;
      }
      if (mkdtemp(path.data()) == nullptr) {
         // A full /tmp must not look like the bound above.
         err = std::string("Cannot create a custom script workspace in ") + Paths::WorkspaceDirectory + ": " +
               std::strerror(errno);
         LogText(LogLevel::error, err);
         return ExitCode::NoWorkspace;
      }
      _customScriptDirs[path] = Workspace{};
      ++_pending;
   }
   result = path;
   return ExitCode::Success;
}

int CustomScriptWorkspaces::SetOption(const std::vector<std::string>& args)
{
   if (args.size() != 3) {
      RejectArguments("Incorrect parameters");
   }
   LogLine(LogLevel::info, "Setting custom option: scriptDir %1, %2 = %3", LogExcerpt(args[0]), LogExcerpt(args[1]),
           LogExcerpt(args[2]));

   std::scoped_lock guard(_customScriptDirsLock);
   Workspace* workspace = FindUnclaimedNoLock(args[0]);
   if (workspace == nullptr) {
      RejectArguments("Incorrect parameters, script dir not created by ORX");
   }
   if (args[1] == "reboot") {
      if (args[2] == "true") {
         workspace->flags |= RebootFlag;
      } else {
         workspace->flags &= ~RebootFlag;
      }
      return ExitCode::Success;
   }
   if (args[1] == "timeout") {
      int seconds = 0;
      if (!ParseTimeLimit(args[2], seconds)) {
         RejectArguments("Incorrect parameters, invalid value \"" + args[2] +
                         "\" for option timeout: give whole seconds from 1 to " +
                         std::to_string(CommandSettings::MaxTimeLimit));
      }
      workspace->timeout = seconds;
      return ExitCode::Success;
   }
   RejectArguments("Incorrect parameters, invalid option name " + args[1]);
}

int CustomScriptWorkspaces::Run(const std::vector<std::string>& args, const std::string& asker, std::string& result,
                                std::string& err)
{
   if (args.size() < 2) {
      RejectArguments("Incorrect parameters in RunCustomScript");
   }
   // Own copies: the registry entry is erased before the path is used again.
   const std::string dir = args[0];
   const std::string script = args[1];

   // The script must lie directly in the workspace, and the command line is
   // split at blanks: a name with a slash or a blank would run another file.
   if (script.empty() || script == "." || script == ".." || script.find_first_of("/ \t") != std::string::npos) {
      RejectArguments("Incorrect parameters, invalid script name " + script);
   }

   RunRequest request;
   request.workspace = dir;
   request.script = script;
   request.asker = asker;
   {
      std::scoped_lock guard(_customScriptDirsLock);
      Workspace* workspace = FindUnclaimedNoLock(dir);
      if (workspace == nullptr) {
         RejectArguments("Incorrect parameters, script dir not created by ORX");
      }
      request.reboot = (workspace->flags & RebootFlag) != 0;
      request.timeout = workspace->timeout > 0 ? workspace->timeout : _commands.Settings().customScriptTimeout;
      LogLine(LogLevel::info, "Reboot after = %1", request.reboot ? "true" : "false");
      workspace->claimed = true;
      --_pending;
   }
   // Left as it was, so the server may retry.
   auto unclaim = [&] {
      std::scoped_lock guard(_customScriptDirsLock);
      _customScriptDirs[dir].claimed = false;
      ++_pending;
   };

   // Checked here for an answer at once; the wrapper checks again for itself.
   int workspaceFd = -1;
   const std::string refusal = CheckScript(dir, script, workspaceFd);
   if (!refusal.empty()) {
      LogText(LogLevel::error, refusal);
      unclaim();
      return ExitCode::ModeNotChanged;
   }
   close(workspaceFd);

   request.commandLine = dir + "/" + script;
   for (size_t i = 2; i < args.size(); ++i) {
      request.commandLine += " ";
      request.commandLine += args[i];
   }
   std::string error;
   if (!_runs.Record(request, error)) {
      err = "Cannot record the run of custom script " + script + " in " + _runs.Directory() + ": " + error +
            "; the script was not started. Free space there (or set state/directory) and run it again";
      LogText(LogLevel::error, err);
      unclaim();
      return ExitCode::NoRunRecord;
   }
   {
      // From here the run's record owns the workspace: it is removed with it.
      std::scoped_lock guard(_customScriptDirsLock);
      _customScriptDirs.erase(dir);
   }
   RunAnswer answer = _runs.Execute(request);
   // Moved out: a large output is not copied once more.
   result = std::move(answer.out);
   err = std::move(answer.err);
   return answer.exitCode;
}

} // namespace Orx
