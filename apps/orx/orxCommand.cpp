// The command runner.
#include "orxCommand.h"

#include "orxLog.h"
#include "orxProtocol.h"
#include "orxSettings.h"

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace Orx {

using Brindle::Ref;
using Brindle::Service::LogLevel;
using Brindle::System::SysCommand;
using Brindle::System::SysCommandInfiniteSink;

namespace {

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

// The log record of a finished command. Built from views of the streams,
// and only their excerpts go into it: a large output is held by the stream
// alone, never copied again.
std::string CommandRecord(const std::string& cmd, int exitCode, std::string_view outText, std::string_view errText)
{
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
   return record;
}

// Adds a line of the agent's own after a command's text, on a line of its own.
void AppendNotice(std::ostringstream& stream, const std::string& line)
{
   if (!stream.view().empty() && stream.view().back() != '\n') {
      stream << '\n';
   }
   stream << line << '\n';
}

// The line that ends a stream cut at the output bound.
std::string TruncationNotice(uint64_t kept, uint64_t total)
{
   return "[output truncated: " + std::to_string(total) + " bytes in all, the first " + std::to_string(kept) +
          " kept; commands/maxOutput sets the bound]";
}

} // namespace

const CommandSettings& GetCommandSettings()
{
   static const CommandSettings settings = [] {
      CommandSettings s;
      const auto limit = static_cast<uint64_t>(CommandSettings::MaxTimeLimit);
      s.maxOutput = ReadSetting("commands/maxOutput", CommandSettings::DefaultMaxOutput,
                                       CommandSettings::MinMaxOutput, CommandSettings::MaxMaxOutput);
      s.statusTimeout = static_cast<int>(ReadSetting("commands/statusTimeout", 0, 1, limit));
      s.customScriptTimeout = static_cast<int>(ReadSetting("commands/customScriptTimeout", 0, 1, limit));
      s.checkTimeout = static_cast<int>(ReadSetting("commands/checkTimeout", 0, 1, limit));
      s.killGrace =
         static_cast<int>(ReadSetting("commands/killGrace", CommandSettings::DefaultKillGrace, 1, limit));
      return s;
   }();
   return settings;
}

bool ParseTimeLimit(std::string_view text, int& seconds)
{
   uint64_t value = 0;
   if (!ParseWholeNumber(text, 1, CommandSettings::MaxTimeLimit, value)) {
      return false;
   }
   seconds = static_cast<int>(value);
   return true;
}

bool SysCommandInvoke(const std::string& cmd, Ref<SysCommand>& command, const ProgramAt* program)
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

void RunCommandAndCaptureOutput(const std::string& cmd, std::ostringstream& out, std::ostringstream& err,
                                int& exitCode, const ProgramAt* program)
{
   CommandOptions options;
   options.program = program;
   RunCommandAndCaptureOutput(cmd, out, err, exitCode, options);
}

void RunCommandAndCaptureOutput(const std::string& cmd, std::ostringstream& out, std::ostringstream& err,
                                int& exitCode, const CommandOptions& options)
{
   const CommandSettings& settings = GetCommandSettings();
   const size_t maxOutput = options.maxOutput > 0 ? options.maxOutput : settings.maxOutput;
   const int killGrace = options.killGraceSeconds > 0 ? options.killGraceSeconds : settings.killGrace;
   const int timeout = options.timeoutSeconds;

   Ref<SysCommand> command;
   if (!SysCommandInvoke(cmd, command, options.program)) {
      LogLine(LogLevel::error, "Error while invoking command: %1", LogExcerpt(cmd));
      exitCode = ExitCode::CommandFailed;
      return;
   }
   command->CloseStream(Brindle::System::StdIn);
   command->SetOutputLimit(maxOutput);

   Ref<SysCommandInfiniteSink> outSink(new SysCommandInfiniteSink(command.Get(), Brindle::System::StdOut));
   Ref<SysCommandInfiniteSink> errSink(new SysCommandInfiniteSink(command.Get(), Brindle::System::StdErr));
   outSink->Start();
   errSink->Start();

   const auto started = std::chrono::steady_clock::now();
   bool timedOut = false;
   if (!command->WaitForExit(timeout > 0 ? timeout * int64_t{1000000} : -1)) {
      // A wait cut short by the limit, not one that failed early.
      timedOut = timeout > 0 && std::chrono::steady_clock::now() - started >= std::chrono::seconds(timeout);
      if (timedOut) {
         LogLine(LogLevel::error, "Command '%1' timed out after %2 s; stopping its process group",
                 LogExcerpt(cmd), timeout);
      }
      if (!timedOut || !command->StopProcessGroup(killGrace * int64_t{1000000})) {
         LogLine(LogLevel::error, "Error while waiting for command to exit");
         exitCode = ExitCode::CommandFailed;
         return;
      }
   }
   const uint64_t outTotal = outSink->TotalBytes();
   const uint64_t errTotal = errSink->TotalBytes();
   std::string outText = outSink->TakeResults();
   std::string errText = errSink->TakeResults();
   const uint64_t outKept = outText.size();
   const uint64_t errKept = errText.size();
   AppendCaptured(out, std::move(outText));
   AppendCaptured(err, std::move(errText));
   if (outKept < outTotal || errKept < errTotal) {
      LogLine(LogLevel::error, "Output of command '%1' cut to %2 bytes: it wrote %3 bytes in all "
                               "(commands/maxOutput)", LogExcerpt(cmd), outKept + errKept, outTotal + errTotal);
   }
   if (outKept < outTotal) {
      AppendNotice(out, TruncationNotice(outKept, outTotal));
   }
   if (errKept < errTotal) {
      AppendNotice(err, TruncationNotice(errKept, errTotal));
   }
   if (timedOut) {
      AppendNotice(err, "The command timed out after " + std::to_string(timeout) +
                           " s and was stopped with the processes it started; the output so far is kept. "
                           "Raise the time limit or make it end sooner.");
      exitCode = ExitCode::TimedOut;
   } else {
      command->GetExitCode(exitCode);
   }
   LogText(LogLevel::info, CommandRecord(cmd, exitCode, out.view(), err.view()));
}

} // namespace Orx
