// The remote functions, the command runner, the custom-script workspaces and
// the installation poll.
#include "orxFunc.h"

#include "orx.h"
#include "streamedAnswer.h"

#include "brindle/base64.h"
#include "brindle/service.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fcntl.h>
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
std::map<std::string, int> OrxFunc::_customScriptDirs;
std::map<std::string, int> OrxFunc::_customScriptFlags;
LockableObjectImpl OrxFunc::_customScriptDirsLock;

namespace {

constexpr int ExitCommandFailed = 1002;
constexpr int ExitNoWorkspace = 1003;
constexpr int ExitNoLog = 1004;

constexpr int RebootFlag = 1;
// Workspaces prepared but not yet run; beyond this, preparing is refused.
constexpr size_t MaxCustomScriptDirs = 1024;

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

bool OrxFunc::SysCommandInvoke(const std::string& cmd, Ref<SysCommand>& command)
{
   const std::vector<std::string> environment = {
      "PATH=$PATH:/bin:/sbin",
      "PYTHONHOME=/",
      "PYTHONPATH=$PYTHONPATH:/lib/python2.5-tarsk:/lib/python2.5-tarsk/lib-dynload:"
      "/lib/python2.5-tarsk/site-packages",
   };
   LogLine(LogLevel::info, "Invoking: \"%1\"", cmd);
   Brindle::System::GetSystemFactory()->CreateSysCommand(command);
   command->SetCommandLine(cmd);
   command->SetEnvironment(environment);
   bool started = command->Invoke(0);
   if (!started) {
      LogLine(LogLevel::error, "Could not invoke cmd: %1", cmd);
   }
   return started;
}

void OrxFunc::RunCommandAndCaptureOutput(const std::string& cmd, std::ostringstream& out, std::ostringstream& err,
                                         int& exitCode)
{
   Ref<SysCommand> command;
   if (!SysCommandInvoke(cmd, command)) {
      LogLine(LogLevel::error, "Error while invoking command: %1", cmd);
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

   // Built once at its final size from views of the streams: a large output
   // is then held by the stream and the record only, never copied again.
   const std::string_view outText = out.view();
   const std::string_view errText = err.view();
   static constexpr std::string_view OutOpen = "stdout: --------\n";
   static constexpr std::string_view ErrOpen = "stderr: --------\n";
   static constexpr std::string_view SectionClose = "\n--------\n";
   const std::string head = "Command '" + cmd + "' finished with exit status " + std::to_string(exitCode) + "\n";
   std::string record;
   record.reserve(head.size() + (outText.empty() ? 0 : OutOpen.size() + outText.size() + SectionClose.size()) +
                  (errText.empty() ? 0 : ErrOpen.size() + errText.size() + SectionClose.size()));
   record.append(head);
   if (!outText.empty()) {
      record.append(OutOpen).append(outText).append(SectionClose);
   }
   if (!errText.empty()) {
      record.append(ErrOpen).append(errText).append(SectionClose);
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

ArchiveRead ReadLogArchive(const std::string& path, int64_t maxSize, LogArchive& archive, std::string& reason)
{
   archive = LogArchive();
   // The archive was just made by the agent: a link or anything but a plain
   // file standing there now was put there by someone else.
   const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
   if (fd < 0) {
      reason = "cannot open " + path + ": " + std::strerror(errno);
      return ArchiveRead::Failed;
   }
   struct Closer {
      int fd;
      ~Closer() { close(fd); }
   } closer{fd};
   struct stat st {};
   if (fstat(fd, &st) != 0) {
      reason = "cannot examine " + path + ": " + std::strerror(errno);
      return ArchiveRead::Failed;
   }
   if (!S_ISREG(st.st_mode)) {
      reason = path + " is not a plain file";
      return ArchiveRead::Failed;
   }
   if (st.st_size > maxSize) {
      reason = "Compressed log is too large to send: " + std::to_string(st.st_size) + " bytes";
      return ArchiveRead::TooLarge;
   }
   const size_t size = static_cast<size_t>(st.st_size);
   std::unique_ptr<char[]> data(new char[size == 0 ? 1 : size]);
   Brindle::System::AdviseLargeBuffer(data.get(), size);
   size_t total = 0;
   // One byte past the size: an archive that grew is as wrong as one that
   // shrank, and the gzip data would be cut off.
   char extra = 0;
   for (;;) {
      char* into = total < size ? data.get() + total : &extra;
      const size_t want = total < size ? size - total : 1;
      const ssize_t n = read(fd, into, want);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         reason = "cannot read " + path + ": " + std::strerror(errno);
         return ArchiveRead::Failed;
      }
      if (n == 0) {
         break;
      }
      total += static_cast<size_t>(n);
      if (total > size) {
         break;
      }
   }
   if (total != size) {
      // Never send the unread rest of the buffer.
      reason = path + " changed while it was read: " + std::to_string(total) + (total > size ? " or more" : "") +
               " bytes instead of " + std::to_string(size);
      return ArchiveRead::Failed;
   }
   archive.data = std::move(data);
   archive.size = size;
   return ArchiveRead::Ok;
}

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
// Custom script workspaces

int OrxFunc::PrepareToRunCustomScript(std::string& result)
{
   {
      // Workspaces live until their script runs; a client that only ever
      // prepares must not fill memory and /tmp.
      Synchronized guard(_customScriptDirsLock);
      if (_customScriptDirs.size() >= MaxCustomScriptDirs) {
         LogLine(LogLevel::error, "Too many custom script workspaces (%1) waiting for a run; refusing a new one",
                 _customScriptDirs.size());
         return ExitNoWorkspace;
      }
   }
   char path[] = "/tmp/orxScript-XXXXXX";
   if (mkdtemp(path) == nullptr) {
      return ExitNoWorkspace;
   }
   {
      Synchronized guard(_customScriptDirsLock);
      _customScriptDirs[path] = static_cast<int>(Brindle::System::GetUtcDateTime().GetUtcTime());
      _customScriptFlags[path] = 0;
   }
   result = path;
   return 0;
}

int OrxFunc::SetCustomScriptOption(const std::vector<std::string>& args, std::string&, std::string&)
{
   if (args.size() != 3) {
      LogLine(LogLevel::error, "Incorrect parameters");
      throw std::runtime_error("Incorrect parameters");
   }
   LogLine(LogLevel::info, "Setting custom option: scriptDir %1, %2 = %3", args[0], args[1], args[2]);

   Synchronized guard(_customScriptDirsLock);
   if (_customScriptDirs.find(args[0]) == _customScriptDirs.end()) {
      LogLine(LogLevel::error, "Incorrect parameters, script dir not created by ORX");
      throw std::runtime_error("Incorrect parameters, script dir not created by ORX");
   }
   if (args[1] == "reboot") {
      int& flags = _customScriptFlags[args[0]];
      if (args[2] == "true") {
         flags |= RebootFlag;
      } else {
         flags &= ~RebootFlag;
      }
      return 0;
   }
   const std::string text = "Incorrect parameters, invalid option name " + args[1];
   LogText(LogLevel::error, text);
   throw std::runtime_error(text);
}

int OrxFunc::RunCustomScript(const std::vector<std::string>& args, std::string& result, std::string& err)
{
   if (args.size() < 2) {
      LogLine(LogLevel::error, "Incorrect parameters in RunCustomScript");
      throw std::runtime_error("Incorrect parameters in RunCustomScript");
   }
   // Own copies: the registry entry is erased before the path is used again.
   const std::string dir = args[0];
   const std::string script = args[1];

   // The script must lie directly in the workspace; anything else would let
   // chmod and the run reach files outside it.
   if (script.empty() || script == "." || script == ".." || script.find('/') != std::string::npos) {
      const std::string text = "Incorrect parameters, invalid script name " + script;
      LogText(LogLevel::error, text);
      throw std::runtime_error(text);
   }

   bool reboot = false;
   {
      Synchronized guard(_customScriptDirsLock);
      if (_customScriptDirs.find(dir) == _customScriptDirs.end()) {
         LogLine(LogLevel::error, "Incorrect parameters, script dir not created by ORX");
         throw std::runtime_error("Incorrect parameters, script dir not created by ORX");
      }
      reboot = (_customScriptFlags[dir] & RebootFlag) != 0;
      LogLine(LogLevel::info, "Reboot after = %1", reboot ? "true" : "false");
   }

   const std::string scriptPath = dir + "/" + script;
   if (chmod(scriptPath.c_str(), S_IXUSR) != 0) {
      const int error = errno;
      LogText(LogLevel::error, "chmod failed: " + std::to_string(error) + "\n");
      return -1;
   }

   std::string commandLine = scriptPath;
   for (size_t i = 2; i < args.size(); ++i) {
      commandLine += " ";
      commandLine += args[i];
   }
   std::ostringstream out;
   std::ostringstream errors;
   int exitCode = 0;
   RunCommandAndCaptureOutput(commandLine, out, errors, exitCode);
   // Moved out: a large output is not copied once more.
   result = std::move(out).str();
   err = std::move(errors).str();

   RemoveCustomScriptDir(dir);

   if (reboot) {
      LogLine(LogLevel::info, "Rebooting after custom script");
      CleanAndReboot();
   }
   return exitCode;
}

void OrxFunc::RemoveCustomScriptDir(const std::string& dir)
{
   Synchronized guard(_customScriptDirsLock);
   auto it = _customScriptDirs.find(dir);
   if (it == _customScriptDirs.end()) {
      return;
   }
   _customScriptDirs.erase(it);
   // Flags are set afresh when a path is registered again.
   _customScriptFlags.erase(dir);
   std::ostringstream out;
   std::ostringstream errors;
   int exitCode = 0;
   RunCommandAndCaptureOutput("/bin/rm -rf " + dir, out, errors, exitCode);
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

   out.clear();
   errors.clear();
   RunCommandAndCaptureOutput(std::string(AbortedScript) + " " + logPath, out, errors, exitCode);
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
