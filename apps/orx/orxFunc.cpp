// The remote functions: ping, status and log retrieval here; the
// workspaces, the command runner and the installation poll in modules of
// their own, reached through the entry points below.
#include "orxFunc.h"

#include "orxInstallPoll.h"
#include "orxLog.h"
#include "orxProtocol.h"
#include "orxWorkspace.h"
#include "streamedAnswer.h"

#include "brindle/base64.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include <sys/stat.h>

namespace Orx {

using Brindle::Service::LogLevel;
using Brindle::System::LockableObjectImpl;
using Brindle::System::Synchronized;

bool OrxFunc::_rebootAfterInstall = false;
std::string OrxFunc::_installerLogPath;

namespace {

const char* const AgentLogPath = "/var/log/orx.log";
const char* const StatusScript = "/usr/share/orx/getstatus.sh";

// The workspaces of the process: made before main runs, never destroyed
// (a script may still run while the process ends).
CustomScriptWorkspaces& Workspaces()
{
   static CustomScriptWorkspaces& workspaces = *new CustomScriptWorkspaces();
   return workspaces;
}

// getlog works on a fixed file name next to each log ("<log>.cpy"), so
// requests for the same log must not overlap.
LockableObjectImpl getLogLocks[2];

// The Base64 text of the gzip-compressed copy of a log, produced while it is
// sent: members are compressed in parallel and each is encoded and handed on
// as soon as it is ready, so memory stays bounded whatever the log's size.
// It holds the log's getlog lock (taken by GetLog) until it is gone, so no
// other request for the same log overwrites the copy under it.
class LogArchiveProducer : public ResultProducer {
public:
   LogArchiveProducer(std::unique_ptr<Synchronized> heldLock, std::string copyPath)
      : _lock(std::move(heldLock)), _copyPath(std::move(copyPath))
   {
   }

   void Produce(const PieceWriter& write) override
   {
      Brindle::Base64StreamEncoder encoder;
      std::string text;
      std::string done;
      try {
         done = Brindle::System::CompressFileToSink(_copyPath, -1, [&](const uint8_t* data, size_t length) {
            text.clear();
            encoder.Append(data, length, text);
            write(text);
         });
      } catch (const Brindle::Exception& e) {
         // Only the platform's own failures: a failed write is the caller's.
         LogText(LogLevel::error, std::string("Could not compress log: ") + e.what());
         throw;
      }
      text.clear();
      encoder.Finish(text);
      write(text);
      LogText(LogLevel::info, done);
   }

private:
   const std::unique_ptr<Synchronized> _lock;
   const std::string _copyPath;
};

} // namespace

bool OrxFunc::SysCommandInvoke(const std::string& cmd, Brindle::Ref<Brindle::System::SysCommand>& command,
                               const ProgramAt* program)
{
   return Orx::SysCommandInvoke(cmd, command, program);
}

void OrxFunc::RunCommandAndCaptureOutput(const std::string& cmd, std::ostringstream& out, std::ostringstream& err,
                                         int& exitCode, const ProgramAt* program)
{
   Orx::RunCommandAndCaptureOutput(cmd, out, err, exitCode, program);
}

void OrxFunc::RunCommandAndCaptureOutput(const std::string& cmd, std::ostringstream& out, std::ostringstream& err,
                                         int& exitCode, const CommandOptions& options)
{
   Orx::RunCommandAndCaptureOutput(cmd, out, err, exitCode, options);
}

// ---------------------------------------------------------------------------
// Ping and status

std::string OrxFunc::Ping(const std::vector<std::string>& args)
{
   // A ping without an argument is still a successful ping.
   return args.empty() ? std::string() : args[0];
}

int OrxFunc::GetStatus(const std::vector<std::string>&, std::string& result, std::string& err)
{
   std::ostringstream out;
   std::ostringstream errors;
   int exitCode = 0;
   CommandOptions options;
   options.timeoutSeconds = GetCommandSettings().statusTimeout;
   RunCommandAndCaptureOutput(std::string(StatusScript) + " " + GetInstallerLogPath(), out, errors, exitCode,
                              options);
   // Moved out: a large output is not copied once more.
   result = std::move(out).str();
   err = std::move(errors).str();
   return exitCode;
}

// ---------------------------------------------------------------------------
// Log retrieval

int GetLogPath(OrxLogType type, std::string& path)
{
   switch (type) {
   case OrxLogAgent:
      path = AgentLogPath;
      return 0;
   case OrxLogInstaller:
      path = OrxFunc::GetInstallerLogPath();
      return 0;
   }
   return ExitCode::NoLog;
}

int OrxFunc::GetLog(const std::vector<std::string>& args, std::string& err, std::unique_ptr<ResultProducer>& producer)
{
   // No argument, or one without a leading number, selects no log.
   unsigned type = OrxLogInstaller + 1;
   if (!args.empty()) {
      std::istringstream typeText(args[0]);
      unsigned value = 0;
      if (typeText >> value) {
         type = value;
      }
   }
   std::string logPath;
   if (GetLogPath(static_cast<OrxLogType>(type), logPath) != 0) {
      err = "Invalid log type specified.";
      return ExitCode::NoLog;
   }

   // Held until the answer is produced: the producer takes it over.
   auto lock = std::make_unique<Synchronized>(getLogLocks[type]);

   const std::string copyPath = logPath + ".cpy";
   std::ostringstream copyOut;
   std::ostringstream copyErr;
   int exitCode = 0;
   // cp removes whatever stands at the copy's name (a planted link or hard
   // link included) and creates the copy exclusively, so it never writes
   // through a link into another file.
   RunCommandAndCaptureOutput("/bin/cp -f --remove-destination " + logPath + " " + copyPath, copyOut, copyErr,
                              exitCode);
   if (exitCode != 0) {
      err = "Could not create log backup, error: " + copyErr.str();
      LogText(LogLevel::error, err);
      return exitCode;
   }
   // The archive is compressed straight into the answer, never written to
   // "<log>.gz"; whatever stands at that name (left by an earlier version, or
   // planted) is removed as it always was.
   int removeExit = 0;
   RunCommandAndCaptureOutput("/bin/rm -f " + logPath + ".gz", copyOut, copyErr, removeExit);
   // The exit code is settled here, before the answer's first byte: what the
   // producer reads must be the plain file just copied.
   struct stat st {};
   if (lstat(copyPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      err = "Error reading upgrade agent log: " + copyPath + " is not a plain file" +
            "Can not encode upgrade agent log archive.";
      LogText(LogLevel::error, err);
      return ExitCode::NoLog;
   }
   producer = std::make_unique<LogArchiveProducer>(std::move(lock), copyPath);
   return ExitCode::Success;
}

// ---------------------------------------------------------------------------
// Custom scripts

int OrxFunc::PrepareToRunCustomScript(std::string& result)
{
   return Workspaces().Prepare(result);
}

int OrxFunc::SetCustomScriptOption(const std::vector<std::string>& args, std::string&, std::string&)
{
   return Workspaces().SetOption(args);
}

int OrxFunc::RunCustomScript(const std::vector<std::string>& args, std::string& result, std::string& err)
{
   return Workspaces().Run(args, result, err);
}

// ---------------------------------------------------------------------------
// Settings and the installation poll

void OrxFunc::SetRebootAfterInstall(bool reboot)
{
   _rebootAfterInstall = reboot;
}

bool OrxFunc::GetRebootAfterInstall()
{
   return _rebootAfterInstall;
}

void OrxFunc::SetInstallerLogPath(const std::string& path)
{
   _installerLogPath = path;
}

std::string OrxFunc::GetInstallerLogPath()
{
   return _installerLogPath;
}

void OrxFunc::PollInstallComplete()
{
   Orx::PollInstallComplete(GetInstallerLogPath(), GetRebootAfterInstall());
}

void OrxFunc::CheckInstallComplete()
{
   Orx::CheckInstallComplete(GetInstallerLogPath(), GetRebootAfterInstall());
}

} // namespace Orx
