// The remote functions: ping, status and log retrieval here; the
// workspaces, the command runner and the installation poll in modules of
// their own. The static entry points forward to the instance that serves.
#include "orxFunc.h"

#include "orxInstallPoll.h"
#include "orxLog.h"
#include "orxPaths.h"
#include "orxProtocol.h"
#include "orxWorkspace.h"
#include "streamedAnswer.h"

#include "brindle/base64.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace Orx {

using Brindle::Service::LogLevel;

std::atomic<AgentFunctions*> OrxFunc::_current{nullptr};

namespace {

// The Base64 text of the gzip-compressed copy of a log, produced while it is
// sent: members are compressed in parallel and each is encoded and handed on
// as soon as it is ready, so memory stays bounded whatever the log's size.
// It holds the log's getlog lock (taken by GetLog) until it is gone, so no
// other request for the same log overwrites the copy under it.
class LogArchiveProducer : public ResultProducer {
public:
   LogArchiveProducer(std::unique_lock<std::mutex> heldLock, std::string copyPath)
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
   const std::unique_lock<std::mutex> _lock;
   const std::string _copyPath;
};

} // namespace

namespace {

// The program a run's wrapper is: the agent's own, as it runs now.
std::string WrapperProgram(const AgentSettings& settings)
{
   if (!settings.wrapperProgram.empty()) {
      return settings.wrapperProgram;
   }
   char path[4096];
   const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
   return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string("/proc/self/exe");
}

} // namespace

AgentFunctions::AgentFunctions(const AgentSettings& settings)
   : _settings(settings), _commands(settings.commands),
     _reboots(_commands, settings.state.directory, settings.state.maxRebootsPerHour, Paths::BootIdFile),
     _runs(_commands, _reboots, settings.state, WrapperProgram(settings), Paths::BootIdFile),
     _workspaces(_commands, _runs)
{
}

// ---------------------------------------------------------------------------
// Ping and status

std::string AgentFunctions::Ping(const std::vector<std::string>& args)
{
   // A ping without an argument is still a successful ping.
   return args.empty() ? std::string() : args[0];
}

Outcome AgentFunctions::GetStatus(const std::vector<std::string>&) const
{
   CommandOptions options;
   options.timeoutSeconds = _settings.commands.statusTimeout;
   CommandResult run =
      _commands.RunCommand(std::string(Paths::StatusScript) + " " + _settings.installerLogPath, options);
   Outcome outcome;
   outcome.exitCode = run.exitCode;
   // Moved out: a large output is not copied once more.
   outcome.result = std::move(run.out);
   outcome.err = std::move(run.err);
   return outcome;
}

// ---------------------------------------------------------------------------
// Log retrieval

int AgentFunctions::GetLogPath(OrxLogType type, std::string& path) const
{
   switch (type) {
   case OrxLogAgent:
      path = Paths::AgentLog;
      return ExitCode::Success;
   case OrxLogInstaller:
      path = _settings.installerLogPath;
      return ExitCode::Success;
   }
   return ExitCode::NoLog;
}

unsigned AgentFunctions::LogTypeOf(const std::vector<std::string>& args)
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
   return type;
}

Outcome AgentFunctions::GetLog(const std::vector<std::string>& args)
{
   Outcome outcome;
   const unsigned type = LogTypeOf(args);
   std::string logPath;
   if (GetLogPath(static_cast<OrxLogType>(type), logPath) != ExitCode::Success) {
      outcome.err = "Invalid log type specified.";
      outcome.exitCode = ExitCode::NoLog;
      return outcome;
   }

   // Held until the answer is produced: the producer takes it over.
   std::unique_lock lock(_getLogLocks[type]);

   const std::string copyPath = logPath + ".cpy";
   // cp removes whatever stands at the copy's name (a planted link or hard
   // link included) and creates the copy exclusively, so it never writes
   // through a link into another file.
   CommandResult copy =
      _commands.RunCommand(std::string(Paths::Copy) + " -f --remove-destination " + logPath + " " + copyPath);
   if (copy.exitCode != ExitCode::Success) {
      outcome.err = "Could not create log backup, error: " + copy.err;
      outcome.exitCode = copy.exitCode;
      LogText(LogLevel::error, outcome.err);
      return outcome;
   }
   // The archive is compressed straight into the answer, never written to
   // "<log>.gz"; whatever stands at that name (left by an earlier version, or
   // planted) is removed as it always was.
   _commands.RunCommand(std::string(Paths::Remove) + " -f " + logPath + ".gz");
   // The exit code is settled here, before the answer's first byte: what the
   // producer reads must be the plain file just copied.
   struct stat st {};
   if (lstat(copyPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      outcome.err = "Error reading upgrade agent log: " + copyPath + " is not a plain file. " +
                    "Can not encode upgrade agent log archive.";
      outcome.exitCode = ExitCode::NoLog;
      LogText(LogLevel::error, outcome.err);
      return outcome;
   }
   outcome.producer = std::make_unique<LogArchiveProducer>(std::move(lock), copyPath);
   return outcome;
}

// ---------------------------------------------------------------------------
// Custom scripts

Outcome AgentFunctions::PrepareToRunCustomScript()
{
   Outcome outcome;
   outcome.exitCode = _workspaces.Prepare(outcome.result, outcome.err);
   return outcome;
}

Outcome AgentFunctions::SetCustomScriptOption(const std::vector<std::string>& args)
{
   Outcome outcome;
   outcome.exitCode = _workspaces.SetOption(args);
   return outcome;
}

Outcome AgentFunctions::RunCustomScript(const std::vector<std::string>& args, const std::string& asker)
{
   Outcome outcome;
   outcome.exitCode = _workspaces.Run(args, asker, outcome.result, outcome.err);
   return outcome;
}

Outcome AgentFunctions::GetCustomScriptResult(const std::vector<std::string>& args)
{
   if (args.size() != 1) {
      RejectArguments("Incorrect parameters in GetCustomScriptResult: give the workspace path");
   }
   RunAnswer answer;
   _runs.Query(args[0], answer);
   Outcome outcome;
   outcome.exitCode = answer.exitCode;
   outcome.result = std::move(answer.out);
   outcome.err = std::move(answer.err);
   return outcome;
}

// ---------------------------------------------------------------------------
// The installation poll

void AgentFunctions::PollInstallComplete(const std::function<void()>& afterRound, bool check)
{
   Orx::PollInstallComplete(_commands, _reboots, _settings.installerLogPath,
                            _settings.rebootAfterInstall, afterRound, check);
}

void AgentFunctions::CheckInstallComplete()
{
   Orx::CheckInstallComplete(_commands, _reboots, _settings.installerLogPath,
                             _settings.rebootAfterInstall);
}

// ---------------------------------------------------------------------------
// The static entry points

void OrxFunc::Serve(AgentFunctions* functions)
{
   _current.store(functions);
}

void OrxFunc::Release(AgentFunctions* functions)
{
   _current.compare_exchange_strong(functions, nullptr);
}

AgentFunctions& OrxFunc::Current()
{
   AgentFunctions* functions = _current.load();
   if (functions == nullptr) {
      throw std::logic_error("no agent serves: the remote functions have no state to work with");
   }
   return *functions;
}

bool OrxFunc::SysCommandInvoke(const std::string& cmd, Brindle::Ref<Brindle::System::SysCommand>& command,
                               const ProgramAt* program)
{
   return Orx::SysCommandInvoke(cmd, command, program);
}

void OrxFunc::RunCommandAndCaptureOutput(const std::string& cmd, std::ostringstream& out, std::ostringstream& err,
                                         int& exitCode, const ProgramAt* program)
{
   CommandOptions options;
   options.program = program;
   Current().Commands().RunCommandAndCaptureOutput(cmd, out, err, exitCode, options);
}

void OrxFunc::RunCommandAndCaptureOutput(const std::string& cmd, std::ostringstream& out, std::ostringstream& err,
                                         int& exitCode, const CommandOptions& options)
{
   Current().Commands().RunCommandAndCaptureOutput(cmd, out, err, exitCode, options);
}

std::string OrxFunc::Ping(const std::vector<std::string>& args)
{
   return AgentFunctions::Ping(args);
}

namespace {

// The answer's texts of an outcome, for the entry points of that form.
int Unpack(Outcome&& outcome, std::string& result, std::string& err)
{
   result = std::move(outcome.result);
   err = std::move(outcome.err);
   return outcome.exitCode;
}

} // namespace

int OrxFunc::GetStatus(const std::vector<std::string>& args, std::string& result, std::string& err)
{
   return Unpack(Current().GetStatus(args), result, err);
}

int OrxFunc::GetLog(const std::vector<std::string>& args, std::string& err, std::unique_ptr<ResultProducer>& producer)
{
   Outcome outcome = Current().GetLog(args);
   err = std::move(outcome.err);
   producer = std::move(outcome.producer);
   return outcome.exitCode;
}

int OrxFunc::PrepareToRunCustomScript(std::string& result)
{
   std::string err;
   return Unpack(Current().PrepareToRunCustomScript(), result, err);
}

int OrxFunc::SetCustomScriptOption(const std::vector<std::string>& args, std::string& result, std::string& err)
{
   return Unpack(Current().SetCustomScriptOption(args), result, err);
}

int OrxFunc::RunCustomScript(const std::vector<std::string>& args, std::string& result, std::string& err)
{
   return Unpack(Current().RunCustomScript(args), result, err);
}

void OrxFunc::SetRebootAfterInstall(bool reboot)
{
   Current().SetRebootAfterInstall(reboot);
}

bool OrxFunc::GetRebootAfterInstall()
{
   return Current().Settings().rebootAfterInstall;
}

void OrxFunc::SetInstallerLogPath(const std::string& path)
{
   Current().SetInstallerLogPath(path);
}

std::string OrxFunc::GetInstallerLogPath()
{
   return Current().Settings().installerLogPath;
}

void OrxFunc::PollInstallComplete()
{
   Current().PollInstallComplete();
}

void OrxFunc::CheckInstallComplete()
{
   Current().CheckInstallComplete();
}

int GetLogPath(OrxLogType type, std::string& path)
{
   return OrxFunc::Current().GetLogPath(type, path);
}

} // namespace Orx
