// The command runner.
#include "orxCommand.h"

#include "orxLog.h"
#include "orxProtocol.h"

#include <chrono>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <tuple>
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

// The log record of a finished command, on one line: the outputs are quoted
// and escaped, and only their excerpts go into it, so a large output is held
// by its stream alone, never copied again.
std::string CommandRecord(const std::string& cmd, int exitCode, std::string_view outText, std::string_view errText)
{
   std::string record = "Command '" + LogExcerpt(cmd) + "' finished with exit status " + std::to_string(exitCode);
   if (!outText.empty()) {
      record.append("; stdout: ").append(LogQuoted(outText));
   }
   if (!errText.empty()) {
      record.append("; stderr: ").append(LogQuoted(errText));
   }
   return record;
}

// Adds a line of the agent's own after a command's text, on a line of its own.
void AppendNotice(std::string& text, const std::string& line)
{
   if (!text.empty() && text.back() != '\n') {
      text += '\n';
   }
   text.append(line).append(1, '\n');
}

// The line between the head and the tail of a stream cut at the output bound.
std::string CutNotice(const SysCommandInfiniteSink& sink)
{
   return "[output cut: " + std::to_string(sink.TotalBytes()) + " bytes in all; the first " +
          std::to_string(sink.KeptBytes()) + " and the last " + std::to_string(sink.Tail().size()) +
          " kept, the " + std::to_string(sink.DroppedBytes()) +
          " between dropped here; commands/maxOutput sets the bound]";
}

// Adds a line of the agent's own at the end of an output file, on a line of
// its own.
void AppendNoticeToFile(int fd, const std::string& line)
{
   std::string text;
   struct stat st {};
   char last = '\n';
   if (fstat(fd, &st) == 0 && st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
      text += '\n';
   }
   text.append(line).append(1, '\n');
   // A notice that cannot be written (a full disk) only loses the notice.
   [[maybe_unused]] const ssize_t written = write(fd, text.data(), text.size());
}

// Ends one stream's text or file with a notice.
void Notice(std::string& text, int fd, const std::string& line)
{
   if (fd >= 0) {
      AppendNoticeToFile(fd, line);
   } else {
      AppendNotice(text, line);
   }
}

// Writes all of text to fd; the errno of a failed write, 0 if none.
int WriteAll(int fd, std::string_view text)
{
   while (!text.empty()) {
      const ssize_t n = write(fd, text.data(), text.size());
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return n < 0 ? errno : ENOSPC;
      }
      text.remove_prefix(static_cast<std::size_t>(n));
   }
   return 0;
}

// Puts a stream's tail after its head, with the cut notice between them when
// bytes were dropped; the errno of a failed write to the file, 0 if none.
int JoinTail(std::string& text, int fd, const SysCommandInfiniteSink& sink)
{
   if (sink.DroppedBytes() > 0) {
      Notice(text, fd, CutNotice(sink));
   }
   if (fd < 0) {
      text += sink.Tail();
      return 0;
   }
   return WriteAll(fd, sink.Tail());
}

} // namespace

void CommandRunner::LogFinished(const std::string& cmd, int exitCode, std::string_view out, std::string_view err)
{
   LogText(LogLevel::info, CommandRecord(cmd, exitCode, out, err));
}

bool SysCommandInvoke(const std::string& cmd, Ref<SysCommand>& command, const ProgramAt* program,
                      const std::string& shownAs)
{
   const std::vector<std::string> environment = {
      "PATH=$PATH:/bin:/sbin",
      "PYTHONHOME=/",
      "PYTHONPATH=$PYTHONPATH:/lib/python2.5-tarsk:/lib/python2.5-tarsk/lib-dynload:"
      "/lib/python2.5-tarsk/site-packages",
   };
   LogLine(LogLevel::info, "Invoking: \"%1\"", LogExcerpt(shownAs.empty() ? cmd : shownAs));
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

void CommandRunner::RunCommandAndCaptureOutput(const std::string& cmd, std::ostringstream& out,
                                               std::ostringstream& err, int& exitCode,
                                               const CommandOptions& options) const
{
   CommandResult result = RunWithoutRecord(cmd, options);
   AppendCaptured(out, std::move(result.out));
   AppendCaptured(err, std::move(result.err));
   exitCode = result.exitCode;
   // A reused stream's record shows all it holds.
   if (!result.failedToRun) {
      LogText(LogLevel::info, CommandRecord(cmd, exitCode, out.view(), err.view()));
   }
}

CommandResult CommandRunner::RunCommand(const std::string& cmd, const CommandOptions& options) const
{
   CommandResult result = RunWithoutRecord(cmd, options);
   if (!result.failedToRun) {
      LogFinished(cmd, result.exitCode, result.out, result.err);
   }
   return result;
}

CommandResult CommandRunner::RunWithoutRecord(const std::string& cmd, const CommandOptions& options) const
{
   const size_t maxOutput = options.maxOutput > 0 ? options.maxOutput : _settings.maxOutput;
   const int killGrace = options.killGraceSeconds > 0 ? options.killGraceSeconds : _settings.killGrace;
   const int timeout = options.timeoutSeconds;
   CommandResult result;

   Ref<SysCommand> command;
   if (!SysCommandInvoke(cmd, command, options.program, options.shownAs)) {
      LogLine(LogLevel::error, "Error while invoking command: %1", LogExcerpt(cmd));
      result.exitCode = ExitCode::CommandFailed;
      result.failedToRun = true;
      return result;
   }
   command->CloseStream(Brindle::System::StdIn);
   command->SetOutputLimit(maxOutput);

   Ref<SysCommandInfiniteSink> outSink(new SysCommandInfiniteSink(command.Get(), Brindle::System::StdOut));
   Ref<SysCommandInfiniteSink> errSink(new SysCommandInfiniteSink(command.Get(), Brindle::System::StdErr));
   if (options.outFd >= 0) {
      outSink->WriteTo(options.outFd);
   }
   if (options.errFd >= 0) {
      errSink->WriteTo(options.errFd);
   }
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
         result.exitCode = ExitCode::CommandFailed;
         result.failedToRun = true;
         return result;
      }
   }
   const uint64_t outTotal = outSink->TotalBytes();
   const uint64_t errTotal = errSink->TotalBytes();
   result.outTotal = outTotal;
   result.errTotal = errTotal;
   result.writeError = outSink->WriteError() != 0 ? outSink->WriteError() : errSink->WriteError();
   result.out = outSink->TakeResults();
   result.err = errSink->TakeResults();
   if (outSink->DroppedBytes() > 0 || errSink->DroppedBytes() > 0) {
      const uint64_t kept = outSink->KeptBytes() + outSink->Tail().size() + errSink->KeptBytes() +
                            errSink->Tail().size();
      LogLine(LogLevel::error, "Output of command '%1' cut to %2 bytes: it wrote %3 bytes in all; the first "
                               "and the last part of each cut stream kept (commands/maxOutput)",
              LogExcerpt(cmd), kept, outTotal + errTotal);
   }
   for (auto [sink, text, fd] : {std::tuple{outSink.Get(), &result.out, options.outFd},
                                 std::tuple{errSink.Get(), &result.err, options.errFd}}) {
      if (const int error = JoinTail(*text, fd, *sink); error != 0 && result.writeError == 0) {
         result.writeError = error;
      }
   }
   if (timedOut) {
      Notice(result.err, options.errFd,
             "The command timed out after " + std::to_string(timeout) +
                " s and was stopped with the processes it started; the output so far is kept. "
                "Raise the time limit or make it end sooner.");
      result.exitCode = ExitCode::TimedOut;
   } else {
      command->GetExitCode(result.exitCode);
   }
   return result;
}

} // namespace Orx
