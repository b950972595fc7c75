// The remote functions, the command runner, the custom-script workspaces and
// the installation poll.
#include "orxFunc.h"

#include "logExcerpt.h"
#include "orx.h"
#include "streamedAnswer.h"

#include "brindle/base64.h"
#include "brindle/service.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace Orx {

using Brindle::Ref;
using Brindle::Service::LogLevel;
using Brindle::System::LockableObjectImpl;
using Brindle::System::SysCommand;
using Brindle::System::SysCommandInfiniteSink;
using Brindle::System::Synchronized;

bool OrxFunc::_rebootAfterInstall = false;
std::string OrxFunc::_installerLogPath;

namespace {

constexpr int ExitCommandFailed = 1002;
constexpr int ExitNoLog = 1004;

const char* const AgentLogPath = "/var/log/orx.log";
const char* const StatusScript = "/usr/share/orx/getstatus.sh";
const char* const CompletedScript = "/usr/share/orx/check-completed.sh";
const char* const AbortedScript = "/usr/share/orx/check-aborted.sh";
const char* const RebootScript = "/usr/share/orx/reboot.sh";

// The Base64 text of the log and the response around it must stay addressable
// by an int (the HTTP body is written with an int length); keep a margin for
// the response document around the text.
constexpr int64_t MaxBase64Length = INT32_MAX - 4096;
constexpr int64_t MaxCompressedLogSize = MaxBase64Length / 4 * 3;

// getlog works on fixed file names next to each log ("<log>.cpy",
// "<log>.gz"), so requests for the same log must not overlap.
LockableObjectImpl getLogLocks[2];

// Appends a command's captured text to a caller's stream. Into an empty
// stream (the usual case) the text moves without a copy; the stream stays
// positioned at its end, so a reused stream keeps appending.
void AppendCaptured(std::ostringstream& stream, std::string&& text)
{
   if (text.empty()) {
      return;
   }
   if (stream.view().empty()) {
      stream.str(std::move(text));
      stream.seekp(0, std::ios_base::end);
   } else {
      stream.write(text.data(), static_cast<std::streamsize>(text.size()));
   }
}

} // namespace

// ---------------------------------------------------------------------------
// Command runner

bool OrxFunc::SysCommandInvoke(const std::string& cmd, Ref<SysCommand>& command, const ProgramAt* program)
{
   const std::vector<std::string> environment = {
      "PATH=$PATH:/bin:/sbin",
      "PYTHONHOME=/",
      "PYTHONPATH=$PYTHONPATH:/lib/python2.5-tarsk:/lib/python2.5-tarsk/lib-dynload:"
      "/lib/python2.5-tarsk/site-packages",
   };
   LogLine(LogLevel::info, "Invoking: \"%1\"", LogExcerpt(cmd));
   Brindle::System::GetSystemFactory()->CreateSysCommand(command);
   command->SetCommandLine(cmd);
   command->SetEnvironment(environment);
   if (program != nullptr) {
      command->SetProgramAt(program->directoryFd, program->name);
   }
   bool started = command->Invoke(0);
   if (!started) {
      LogLine(LogLevel::error, "Could not invoke cmd: %1", LogExcerpt(cmd));
   }
   return started;
}

void OrxFunc::RunCommandAndCaptureOutput(const std::string& cmd, std::ostringstream& out, std::ostringstream& err,
                                         int& exitCode, const ProgramAt* program)
{
   Ref<SysCommand> command;
   if (!SysCommandInvoke(cmd, command, program)) {
      LogLine(LogLevel::error, "Error while invoking command: %1", LogExcerpt(cmd));
      exitCode = ExitCommandFailed;
      return;
   }
   command->CloseStream(Brindle::System::StdIn);

   Ref<SysCommandInfiniteSink> outSink(new SysCommandInfiniteSink(command.Get(), Brindle::System::StdOut));
   Ref<SysCommandInfiniteSink> errSink(new SysCommandInfiniteSink(command.Get(), Brindle::System::StdErr));
   outSink->Start();
   errSink->Start();

   if (!command->WaitForExit(-1)) {
      LogLine(LogLevel::error, "Error while waiting for command to exit");
      exitCode = ExitCommandFailed;
      return;
   }
   AppendCaptured(out, outSink->TakeResults());
   AppendCaptured(err, errSink->TakeResults());
   command->GetExitCode(exitCode);

   // Built from views of the streams, and only their excerpts go into the
   // record: a large output is held by the stream alone, never copied again.
   const std::string_view outText = out.view();
   const std::string_view errText = err.view();
   static constexpr std::string_view OutOpen = "stdout: --------\n";
   static constexpr std::string_view ErrOpen = "stderr: --------\n";
   static constexpr std::string_view SectionClose = "\n--------\n";
   const std::string outExcerpt = LogExcerpt(outText);
   const std::string errExcerpt = LogExcerpt(errText);
   const std::string head =
      "Command '" + LogExcerpt(cmd) + "' finished with exit status " + std::to_string(exitCode) + "\n";
   std::string record;
   record.reserve(head.size() + (outText.empty() ? 0 : OutOpen.size() + outExcerpt.size() + SectionClose.size()) +
                  (errText.empty() ? 0 : ErrOpen.size() + errExcerpt.size() + SectionClose.size()));
   record.append(head);
   if (!outText.empty()) {
      record.append(OutOpen).append(outExcerpt).append(SectionClose);
   }
   if (!errText.empty()) {
      record.append(ErrOpen).append(errExcerpt).append(SectionClose);
   }
   LogText(LogLevel::info, record);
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
   RunCommandAndCaptureOutput(std::string(StatusScript) + " " + GetInstallerLogPath(), out, errors, exitCode);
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
   return ExitNoLog;
}

namespace {

// The Base64 text of the gzip-compressed copy of a log, produced while it is
// sent: members are compressed in parallel and each is encoded and handed on
// as soon as it is ready, so memory stays bounded whatever the log's size.
// It holds the log's getlog lock (taken by StartGetLog) until it is gone, so
// no other request for the same log overwrites the copy under it.
class LogArchiveProducer : public ResultProducer {
public:
   LogArchiveProducer(LockableObjectImpl& heldLock, std::string copyPath)
      : _lock(heldLock), _copyPath(std::move(copyPath))
   {
   }
   ~LogArchiveProducer() override { _lock.Unlock(); }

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
   LockableObjectImpl& _lock;
   const std::string _copyPath;
};

} // namespace

int OrxFunc::StartGetLog(const std::vector<std::string>& args, std::string& err,
                         std::unique_ptr<ResultProducer>& producer)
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
      return ExitNoLog;
   }

   // Held until the answer is produced: the producer releases it.
   LockableObjectImpl& lock = getLogLocks[type];
   lock.Lock();
   struct Release {
      LockableObjectImpl* lock;
      ~Release()
      {
         if (lock != nullptr) {
            lock->Unlock();
         }
      }
   } release{&lock};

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
      return ExitNoLog;
   }
   producer = std::make_unique<LogArchiveProducer>(lock, copyPath);
   release.lock = nullptr;
   return 0;
}

int OrxFunc::GetLog(const std::vector<std::string>& args, std::string& result, std::string& err)
{
   std::unique_ptr<ResultProducer> producer;
   const int exitCode = StartGetLog(args, err, producer);
   if (!producer) {
      return exitCode;
   }
   bool tooLarge = false;
   try {
      producer->Produce([&](std::string_view piece) {
         // The whole text is handed on with an int length (an HTTP body).
         if (static_cast<int64_t>(result.size() + piece.size()) > MaxBase64Length) {
            tooLarge = true;
            throw std::length_error("too large");
         }
         result.append(piece);
      });
   } catch (const std::length_error&) {
      if (!tooLarge) {
         throw;
      }
      std::string().swap(result);
      err = "Compressed log is too large to send: more than " + std::to_string(MaxCompressedLogSize) + " bytes";
      LogText(LogLevel::error, err);
      return ExitNoLog;
   }
   return exitCode;
}

// ---------------------------------------------------------------------------
// Settings, installation poll and reboot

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
   for (;;) {
      CheckInstallComplete();
      sleep(60);
   }
}

void OrxFunc::CheckInstallComplete()
{
   LogLine(LogLevel::info, "Checking if installation is complete");
   std::ostringstream out;
   std::ostringstream errors;
   int exitCode = 0;
   const std::string logPath = GetInstallerLogPath();
   RunCommandAndCaptureOutput(std::string(CompletedScript) + " " + logPath, out, errors, exitCode);
   if (exitCode == 0) {
      LogLine(LogLevel::info, "installation completed");
      CleanAndReboot();
      return;
   }

   // Fresh streams: the abort check's record shows its own output only.
   std::ostringstream abortOut;
   std::ostringstream abortErrors;
   RunCommandAndCaptureOutput(std::string(AbortedScript) + " " + logPath, abortOut, abortErrors, exitCode);
   if (exitCode == 0) {
      LogLine(LogLevel::info, "installation aborted");
      if (GetRebootAfterInstall()) {
         CleanAndReboot();
      } else {
         LogLine(LogLevel::info, "Not rebooting");
      }
   }
}

void CleanAndReboot()
{
   LogLine(LogLevel::info, "Rebooting now");
   std::ostringstream out;
   std::ostringstream errors;
   int exitCode = 0;
   OrxFunc::RunCommandAndCaptureOutput(RebootScript, out, errors, exitCode);
}

} // namespace Orx
