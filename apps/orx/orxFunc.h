// The remote functions: the state they work with, one instance of which the
// agent object owns, and the static entry points the dispatch table and the
// start-up call, which forward to the instance that serves.
#pragma once

#include "orxCommand.h"
#include "orxReboots.h"
#include "orxRuns.h"
#include "orxSettings.h"
#include "orxWorkspace.h"

#include "brindle/object.h"
#include "brindle/system.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace Orx {

class ResultProducer;

enum OrxLogType : unsigned { OrxLogAgent = 0, OrxLogInstaller = 1 };

// What a remote function produced: the exit code, the result and error
// texts of the answer or, for a streamed answer, the producer of its result.
struct Outcome {
   int exitCode = 0;
   std::string result;
   std::string err;
   std::unique_ptr<ResultProducer> producer;
};

// Threads: the functions run on request-handling threads, several at once.
// The setters are for start-up, before any other thread works; the
// workspaces guard themselves, and each log's getlog lock is held by the
// answer's producer until the answer is sent.
class AgentFunctions {
public:
   explicit AgentFunctions(const AgentSettings& settings);

   const AgentSettings& Settings() const { return _settings; }
   const CommandRunner& Commands() const { return _commands; }
   CustomScriptWorkspaces& Workspaces() { return _workspaces; }
   RunRecords& Runs() { return _runs; }
   RebootMemory& Reboots() { return _reboots; }

   void SetRebootAfterInstall(bool reboot) { _settings.rebootAfterInstall = reboot; }
   void SetInstallerLogPath(const std::string& path) { _settings.installerLogPath = path; }

   // The path of a log type; ExitCode::NoLog for an unknown one.
   int GetLogPath(OrxLogType type, std::string& path) const;
   // The log type getlog's arguments select; an unknown one when they select
   // none.
   static unsigned LogTypeOf(const std::vector<std::string>& args);

   static std::string Ping(const std::vector<std::string>& args);
   Outcome GetStatus(const std::vector<std::string>& args) const;
   // On success the producer yields the result text while it is sent, so the
   // answer of a large log never sits in memory; otherwise err and the exit
   // code are the answer.
   Outcome GetLog(const std::vector<std::string>& args);
   Outcome PrepareToRunCustomScript();
   Outcome SetCustomScriptOption(const std::vector<std::string>& args);
   // asker: the thumbprint of the client that asked, empty over HTTP.
   Outcome RunCustomScript(const std::vector<std::string>& args, const std::string& asker = {});
   // The run of the workspace args[0]: finished (its answer), going on,
   // undetermined or unknown.
   Outcome GetCustomScriptResult(const std::vector<std::string>& args);

   void PollInstallComplete(const std::function<void()>& afterRound = {}, bool check = true);
   void CheckInstallComplete();

private:
   AgentSettings _settings;
   const CommandRunner _commands;
   RebootMemory _reboots;
   RunRecords _runs;
   CustomScriptWorkspaces _workspaces;
   // getlog works on a fixed file name next to each log ("<log>.cpy"), so
   // requests for the same log must not overlap.
   std::mutex _getLogLocks[2];
};

// The entry points by their established names. Each forwards to the
// instance bound with Serve; calling one with none bound throws.
class OrxFunc {
public:
   OrxFunc() = delete;

   // Binds the instance that serves (null lets it go). Start-up binds it
   // before any other thread works; tests bind a fresh one each.
   static void Serve(AgentFunctions* functions);
   // Lets go of functions if they are the ones bound.
   static void Release(AgentFunctions* functions);
   static AgentFunctions& Current();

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
   static int GetLog(const std::vector<std::string>& args, std::string& err,
                     std::unique_ptr<ResultProducer>& producer);
   static int PrepareToRunCustomScript(std::string& result);
   static int SetCustomScriptOption(const std::vector<std::string>& args, std::string& result, std::string& err);
   static int RunCustomScript(const std::vector<std::string>& args, std::string& result, std::string& err);

   // Settings and the installation poll.
   static void SetRebootAfterInstall(bool reboot);
   static bool GetRebootAfterInstall();
   static void SetInstallerLogPath(const std::string& path);
   static std::string GetInstallerLogPath();
   static void PollInstallComplete();
   static void CheckInstallComplete();

private:
   static std::atomic<AgentFunctions*> _current;
};

int GetLogPath(OrxLogType type, std::string& path);

} // namespace Orx
