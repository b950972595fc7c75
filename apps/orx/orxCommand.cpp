// The command runner.
#include "orxCommand.h"

#include "orxLog.h"
#include "orxProtocol.h"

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

} // namespace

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
   Ref<SysCommand> command;
   if (!SysCommandInvoke(cmd, command, program)) {
      LogLine(LogLevel::error, "Error while invoking command: %1", LogExcerpt(cmd));
      exitCode = ExitCode::CommandFailed;
      return;
   }
   command->CloseStream(Brindle::System::StdIn);

   Ref<SysCommandInfiniteSink> outSink(new SysCommandInfiniteSink(command.Get(), Brindle::System::StdOut));
   Ref<SysCommandInfiniteSink> errSink(new SysCommandInfiniteSink(command.Get(), Brindle::System::StdErr));
   outSink->Start();
   errSink->Start();

   if (!command->WaitForExit(-1)) {
      LogLine(LogLevel::error, "Error while waiting for command to exit");
      exitCode = ExitCode::CommandFailed;
      return;
   }
   AppendCaptured(out, outSink->TakeResults());
   AppendCaptured(err, errSink->TakeResults());
   command->GetExitCode(exitCode);
   LogText(LogLevel::info, CommandRecord(cmd, exitCode, out.view(), err.view()));
}

} // namespace Orx
