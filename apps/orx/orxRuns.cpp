// Recorded custom-script runs: the record, the wrapper mode, the answers
// from a record, and the take-over of runs at start.
#include "orxRuns.h"

#include "orxAudit.h"
#include "orxFile.h"
#include "orxLog.h"
#include "orxMetrics.h"
#include "orxPaths.h"
#include "orxProtocol.h"
#include "orxStateFile.h"
#include "orxWorkspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <utility>

namespace Orx {

using Brindle::Service::LogLevel;

namespace {

// A record's files. "wrapper" is made by the wrapper that claims the run,
// "exit" by the same wrapper once the script has ended, "done" by the
// agent that finished the run.
constexpr const char* RunFile = "run";
constexpr const char* WrapperFile = "wrapper";
constexpr const char* ExitFile = "exit";
constexpr const char* DoneFile = "done";
constexpr const char* OutFile = "stdout";
constexpr const char* ErrFile = "stderr";
// A record's files appear whole or not at all, whatever is killed when; they
// are not synced to disk, which costs a run tens of milliseconds on some
// disks. A crash of the host loses at most the last moments: a run that had
// just ended then reads as undetermined, never as a success. The reboot
// memory is synced, so a reboot is never repeated for a lost record.
constexpr bool RecordsSynced = false;

// What the wrapper itself may say on its standard streams (nothing, but a
// bound all the same).
constexpr size_t WrapperOutputBound = 4096;
// Beyond the output bound, the notices the runner adds.
constexpr size_t NoticeAllowance = 64 * 1024;
// A run recorded but not yet claimed by its wrapper counts as starting for
// this long; then, with no wrapper, it is undetermined.
constexpr int64_t StartingSeconds = 60;
constexpr size_t NamesInOneLine = 20;
constexpr int64_t PurgePeriodSeconds = 60;
constexpr off_t OutputKeptOnFullDisk = 64 * 1024;

int64_t Now()
{
   return static_cast<int64_t>(std::time(nullptr));
}

int64_t ToInt(const std::string& text, int64_t fallback = 0)
{
   if (text.empty()) {
      return fallback;
   }
   char* end = nullptr;
   errno = 0;
   const long long value = std::strtoll(text.c_str(), &end, 10);
   return errno == 0 && end != nullptr && *end == '\0' ? value : fallback;
}

// A run's name in the records: its record directory's own name.
std::string RunId(const std::string& recordDir)
{
   const size_t slash = recordDir.rfind('/');
   return slash == std::string::npos ? recordDir : recordDir.substr(slash + 1);
}

std::string Field(const StateRecord& record, const char* name)
{
   auto it = record.find(name);
   return it == record.end() ? std::string() : it->second;
}

// A process's state letter and start time (clock ticks since boot), from
// /proc; false when there is no such process.
bool ReadProcessStart(int pid, char& state, uint64_t& startTime)
{
   std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
   std::string text;
   if (pid <= 0 || !std::getline(stat, text)) {
      return false;
   }
   // The command name may hold blanks and parentheses: fields follow the last ')'.
   const size_t close = text.rfind(')');
   if (close == std::string::npos) {
      return false;
   }
   std::istringstream fields(text.substr(close + 1));
   std::string field;
   for (int index = 3; fields >> field; ++index) {
      if (index == 3) {
         state = field.empty() ? '?' : field[0];
      } else if (index == 22) {
         startTime = std::strtoull(field.c_str(), nullptr, 10);
         return true;
      }
   }
   return false;
}

// The same process as recorded, and not yet ended (a zombie has ended).
bool IsAlive(int pid, uint64_t startTime)
{
   char state = '?';
   uint64_t start = 0;
   return ReadProcessStart(pid, state, start) && start == startTime && state != 'Z' && state != 'X';
}

// Removes a directory tree without following links: a workspace may hold
// anything its script left.
void RemoveTree(int parentFd, const char* name)
{
   const int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
   if (fd < 0) {
      unlinkat(parentFd, name, 0);
      return;
   }
   DIR* listing = fdopendir(fd);
   if (listing == nullptr) {
      close(fd);
      return;
   }
   std::vector<std::string> names;
   while (const dirent* entry = readdir(listing)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
         names.emplace_back(entry->d_name);
      }
   }
   for (const std::string& entry : names) {
      if (unlinkat(fd, entry.c_str(), 0) != 0) {
         RemoveTree(fd, entry.c_str());
      }
   }
   closedir(listing);
   unlinkat(parentFd, name, AT_REMOVEDIR);
}

std::vector<std::string> ListDirectory(const std::string& dir)
{
   std::vector<std::string> names;
   DIR* listing = opendir(dir.c_str());
   if (listing == nullptr) {
      return names;
   }
   while (const dirent* entry = readdir(listing)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
         names.emplace_back(entry->d_name);
      }
   }
   closedir(listing);
   std::sort(names.begin(), names.end());
   return names;
}

std::string JoinNames(const std::vector<std::string>& names)
{
   std::string text;
   for (size_t i = 0; i < names.size() && i < NamesInOneLine; ++i) {
      text += (i == 0 ? "" : ", ") + names[i];
   }
   if (names.size() > NamesInOneLine) {
      text += " and " + std::to_string(names.size() - NamesInOneLine) + " more";
   }
   return text;
}

uint64_t DirectoryBytes(const std::string& dir)
{
   uint64_t bytes = 0;
   for (const std::string& name : ListDirectory(dir)) {
      struct stat st {};
      if (lstat((dir + "/" + name).c_str(), &st) == 0) {
         bytes += static_cast<uint64_t>(st.st_size);
      }
   }
   return bytes;
}

// Readable too: a notice the runner appends must know whether the output so
// far ends its line.
int OpenOutput(const std::string& path)
{
   return open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
}

} // namespace

bool IsWorkspacePath(const std::string& path)
{
   const std::string prefix = std::string(Paths::WorkspaceDirectory) + "/" + Paths::WorkspacePrefix;
   const size_t suffix = std::strlen(Paths::WorkspaceTemplate) - prefix.size();
   if (path.size() != prefix.size() + suffix || path.compare(0, prefix.size(), prefix) != 0) {
      return false;
   }
   return std::all_of(path.begin() + static_cast<std::ptrdiff_t>(prefix.size()), path.end(),
                      [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// ---------------------------------------------------------------------------
// The wrapper mode

int RunRecordedScript(const std::string& recordDir)
{
   // Nobody reads the wrapper: the agent that started it may be gone.
   const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
   if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      close(null);
   }
   signal(SIGHUP, SIG_IGN);
   signal(SIGINT, SIG_IGN);
   signal(SIGPIPE, SIG_IGN);

   const StateRecord run = ReadStateRecord(recordDir + "/" + RunFile);
   if (run.empty()) {
      return 2;
   }
   char state = '?';
   uint64_t startTime = 0;
   ReadProcessStart(getpid(), state, startTime);
   std::string error;
   // Exactly one wrapper runs the script, however many were started.
   if (!CreateStateFile(recordDir, WrapperFile,
                        EncodeStateRecord({{"pid", std::to_string(getpid())},
                                           {"startTime", std::to_string(startTime)},
                                           {"bootId", ReadBootId(Paths::BootIdFile)},
                                           {"started", std::to_string(Now())}}),
                        error, RecordsSynced)) {
      return error == "exists" ? 3 : 4;
   }

   const auto started = std::chrono::steady_clock::now();
   StateRecord exit;
   const std::string workspace = Field(run, "workspace");
   const std::string script = Field(run, "script");
   int workspaceFd = -1;
   const std::string refusal = CheckScript(workspace, script, workspaceFd);
   if (!refusal.empty()) {
      exit = {{"exitCode", std::to_string(ExitCode::ModeNotChanged)}, {"refusal", refusal}};
   } else {
      FileDescriptor workspaceGuard(workspaceFd);
      FileDescriptor out(OpenOutput(recordDir + "/" + OutFile));
      FileDescriptor err(OpenOutput(recordDir + "/" + ErrFile));
      if (out.Get() < 0 || err.Get() < 0) {
         return 5;
      }
      CommandSettings settings;
      settings.maxOutput = static_cast<size_t>(ToInt(Field(run, "maxOutput"), CommandSettings::DefaultMaxOutput));
      settings.killGrace = static_cast<int>(ToInt(Field(run, "killGrace"), CommandSettings::DefaultKillGrace));
      const CommandRunner runner(settings);
      const ProgramAt program{workspaceFd, script};
      CommandOptions options;
      options.program = &program;
      options.timeoutSeconds = static_cast<int>(ToInt(Field(run, "timeout")));
      options.outFd = out.Get();
      options.errFd = err.Get();
      const CommandResult result = runner.RunWithoutRecord(Field(run, "commandLine"), options);
      exit = {{"exitCode", std::to_string(result.exitCode)},
              {"outBytes", std::to_string(result.outTotal)},
              {"errBytes", std::to_string(result.errTotal)}};
      if (result.writeError != 0) {
         exit["writeError"] = std::strerror(result.writeError);
      }
   }
   exit["ended"] = std::to_string(Now());
   exit["durationMs"] = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
   if (CreateStateFile(recordDir, ExitFile, EncodeStateRecord(exit), error, RecordsSynced)) {
      return 0;
   }
   // A disk the output filled must still take the exit code, which matters
   // more than the output's tail: the output gives way.
   for (const char* name : {ErrFile, OutFile}) {
      const std::string path = recordDir + "/" + name;
      struct stat st {};
      if (lstat(path.c_str(), &st) == 0 && st.st_size > OutputKeptOnFullDisk) {
         truncate(path.c_str(), OutputKeptOnFullDisk);
      }
   }
   exit["writeError"] = "the disk was full; the output was cut to " + std::to_string(OutputKeptOnFullDisk) +
                        " bytes per stream to record the exit code";
   return CreateStateFile(recordDir, ExitFile, EncodeStateRecord(exit), error, RecordsSynced) ? 0 : 6;
}

// ---------------------------------------------------------------------------
// The records

RunRecords::RunRecords(const CommandRunner& commands, RebootMemory& reboots, const StateSettings& state,
                       std::string wrapperProgram, std::string bootIdFile)
   : _commands(commands), _reboots(reboots), _state(state), _runs(state.directory + "/runs"),
     _wrapperProgram(std::move(wrapperProgram)), _bootIdFile(std::move(bootIdFile))
{
   _wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

RunRecords::~RunRecords()
{
   // Wakes every watcher waiting on a run: the next agent takes it over.
   if (_wakeFd >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t written = write(_wakeFd, &one, sizeof one);
   }
   std::unique_lock lock(_watchLock);
   _watchersEnded.wait(lock, [this] { return _watchers == 0; });
   lock.unlock();
   if (_wakeFd >= 0) {
      close(_wakeFd);
   }
}

bool RunRecords::Open(std::string& error)
{
   if (!MakeStateDirectory(_state.directory, error) || !MakeStateDirectory(_runs, error)) {
      return false;
   }
   // Proven by a write: a read-only or full file system shows only then.
   if (!WriteStateFile(_state.directory, ".writable", "", error)) {
      return false;
   }
   unlink((_state.directory + "/.writable").c_str());
   // Noted before serving: once clients are served, a record or workspace
   // may be this agent's own, and Recover must not take a workspace just
   // handed out for an earlier agent's leftover.
   _earlierRecords = ListDirectory(_runs);
   _earlierWorkspaces.clear();
   for (const std::string& name : ListDirectory(Paths::WorkspaceDirectory)) {
      if (IsWorkspacePath(std::string(Paths::WorkspaceDirectory) + "/" + name)) {
         _earlierWorkspaces.push_back(name);
      }
   }
   return true;
}

std::string RunRecords::RecordDirectory(const std::string& workspace) const
{
   return _runs + "/" + workspace.substr(workspace.rfind('/') + 1);
}

bool RunRecords::Record(const RunRequest& request, std::string& error)
{
   const std::string dir = RecordDirectory(request.workspace);
   // A name mkdtemp gave again after /tmp was emptied: the old record goes.
   if (StateFileExists(dir) && !RemoveStateDirectory(dir, error)) {
      return false;
   }
   const StateRecord run = {
      {"workspace", request.workspace},
      {"script", request.script},
      {"commandLine", request.commandLine},
      {"asker", request.asker},
      {"timeout", std::to_string(request.timeout)},
      {"reboot", request.reboot ? "true" : "false"},
      {"maxOutput", std::to_string(_commands.Settings().maxOutput)},
      {"killGrace", std::to_string(_commands.Settings().killGrace)},
      {"started", std::to_string(Now())},
      {"bootId", ReadBootId(_bootIdFile)},
   };
   if (!MakeStateDirectory(dir, error) ||
       !CreateStateFile(dir, RunFile, EncodeStateRecord(run), error, RecordsSynced)) {
      std::string ignored;
      RemoveStateDirectory(dir, ignored);
      return false;
   }
   return true;
}

CommandResult RunRecords::RunWrapper(const std::string& recordDir) const
{
   CommandOptions options;
   options.maxOutput = WrapperOutputBound;
   // The log names the script, as for every command the agent runs.
   options.shownAs = Field(ReadStateRecord(recordDir + "/" + RunFile), "commandLine");
   return _commands.RunWithoutRecord(_wrapperProgram + " " + WrapperWord + " " + recordDir, options);
}

bool RunRecords::ReadAnswer(const std::string& recordDir, RunAnswer& answer) const
{
   const StateRecord exit = ReadStateRecord(recordDir + "/" + ExitFile);
   if (exit.empty()) {
      return false;
   }
   answer.exitCode = static_cast<int>(ToInt(Field(exit, "exitCode"), ExitCode::CommandFailed));
   const size_t limit = _commands.Settings().maxOutput + NoticeAllowance;
   answer.out.clear();
   answer.err.clear();
   ReadStateFile(recordDir + "/" + OutFile, answer.out, limit);
   ReadStateFile(recordDir + "/" + ErrFile, answer.err, limit);
   const std::string writeError = Field(exit, "writeError");
   if (!writeError.empty()) {
      if (!answer.err.empty() && answer.err.back() != '\n') {
         answer.err += '\n';
      }
      answer.err += "[the output could not be kept in full: " + writeError + "]\n";
   }
   return true;
}

RunRecords::GoingMark::GoingMark(RunRecords& records, std::string run) : _records(records)
{
   std::scoped_lock lock(_records._goingLock);
   _at = _records._going.insert(std::move(run));
}

RunRecords::GoingMark::~GoingMark()
{
   std::scoped_lock lock(_records._goingLock);
   _records._going.erase(_at);
}

std::vector<std::string> RunRecords::Going()
{
   std::scoped_lock lock(_goingLock);
   return {_going.begin(), _going.end()};
}

RunAnswer RunRecords::Execute(const RunRequest& request)
{
   const std::string dir = RecordDirectory(request.workspace);
   const GoingMark going(*this, RunId(dir));
   AuditRecord(AuditEvent::ScriptStarted)
      .Field("run", RunId(dir))
      .Field("workspace", request.workspace)
      .Field("script", request.script)
      .Field("cert_sha1", request.asker)
      .Write();
   AgentMetrics().RunStarted();
   const CommandResult wrapper = RunWrapper(dir);
   AgentMetrics().RunStopped();
   RunAnswer answer;
   if (!ReadAnswer(dir, answer)) {
      answer.exitCode = ExitCode::CommandFailed;
      answer.err = wrapper.failedToRun
                      ? "The custom script could not be started: its wrapper did not start; see the agent's log"
                      : "The custom script's wrapper ended without a result (exit status " +
                           std::to_string(wrapper.exitCode) + "); see the agent's log";
      LogLine(LogLevel::error, "Run of custom script %1: %2", LogExcerpt(request.commandLine), answer.err);
   } else {
      const StateRecord exit = ReadStateRecord(dir + "/" + ExitFile);
      const std::string refusal = Field(exit, "refusal");
      if (!refusal.empty()) {
         LogText(LogLevel::error, refusal);
      } else {
         CommandRunner::LogFinished(request.commandLine, answer.exitCode, answer.out, answer.err);
      }
   }
   Finish(dir);
   return answer;
}

RunState RunRecords::Query(const std::string& workspace, RunAnswer& answer)
{
   const std::string unknown = "No run of " + LogExcerpt(workspace) +
                               " is known to this agent: it was never run here, or its record was removed after "
                               "state/runDays (" + std::to_string(_state.runDays) + " days)";
   answer = RunAnswer{};
   if (!IsWorkspacePath(workspace)) {
      answer.exitCode = ExitCode::RunUnknown;
      answer.err = unknown;
      return RunState::Unknown;
   }
   const std::string dir = RecordDirectory(workspace);
   const StateRecord run = ReadStateRecord(dir + "/" + RunFile);
   if (run.empty() || Field(run, "workspace") != workspace) {
      answer.exitCode = ExitCode::RunUnknown;
      answer.err = unknown;
      return RunState::Unknown;
   }
   if (ReadAnswer(dir, answer)) {
      return RunState::Finished;
   }
   const size_t limit = _commands.Settings().maxOutput + NoticeAllowance;
   ReadStateFile(dir + "/" + OutFile, answer.out, limit);
   ReadStateFile(dir + "/" + ErrFile, answer.err, limit);

   const std::string bootId = ReadBootId(_bootIdFile);
   const StateRecord wrapper = ReadStateRecord(dir + "/" + WrapperFile);
   bool going = false;
   if (!StateFileExists(dir + "/" + DoneFile)) {
      if (wrapper.empty()) {
         going = Field(run, "bootId") == bootId && Now() - ToInt(Field(run, "started")) < StartingSeconds;
      } else {
         going = Field(wrapper, "bootId") == bootId &&
                 IsAlive(static_cast<int>(ToInt(Field(wrapper, "pid"))),
                         static_cast<uint64_t>(ToInt(Field(wrapper, "startTime"))));
         // It may have ended between the two looks.
         if (!going && ReadAnswer(dir, answer)) {
            return RunState::Finished;
         }
      }
   }
   if (going) {
      answer.exitCode = ExitCode::RunGoingOn;
      return RunState::Running;
   }
   answer.exitCode = ExitCode::RunUndetermined;
   if (!answer.err.empty() && answer.err.back() != '\n') {
      answer.err += '\n';
   }
   answer.err += "The run's outcome is unknown: its wrapper ended without recording an exit code (the host may "
                 "have rebooted, or the wrapper was killed). Do not count it as a success; check the host.\n";
   return RunState::Undetermined;
}

void RunRecords::Finish(const std::string& recordDir)
{
   const StateRecord run = ReadStateRecord(recordDir + "/" + RunFile);
   const StateRecord exit = ReadStateRecord(recordDir + "/" + ExitFile);
   const std::string workspace = Field(run, "workspace");
   if (IsWorkspacePath(workspace)) {
      _commands.RunCommand(std::string(Paths::Remove) + " -rf " + workspace);
   }
   const bool ended = !exit.empty();
   if (StateFileExists(recordDir + "/" + DoneFile)) {
      return; // finished already, by another agent or thread
   }
   {
      const StateRecord wrapper = ReadStateRecord(recordDir + "/" + WrapperFile);
      AuditRecord record(AuditEvent::ScriptEnded);
      record.Field("run", RunId(recordDir))
         .Field("workspace", workspace)
         .Field("script", Field(run, "script"))
         .Field("pid", Field(wrapper, "pid"))
         .Field("outcome", ended ? "finished" : "undetermined");
      if (ended) {
         record.Field("exit", Field(exit, "exitCode"))
            .Field("duration_ms", Field(exit, "durationMs"))
            .Field("out_bytes", Field(exit, "outBytes"))
            .Field("err_bytes", Field(exit, "errBytes"));
      }
      record.Write();
   }
   const int endCode = static_cast<int>(ToInt(Field(exit, "exitCode"), ExitCode::CommandFailed));
   AgentMetrics().RunFinished(!ended ? RunEnd::Undetermined
                              : endCode == 0 ? RunEnd::Ok
                              : endCode == ExitCode::TimedOut ? RunEnd::TimedOut
                                                              : RunEnd::Error);
   if (!ended) {
      LogLine(LogLevel::error,
              "The run of custom script %1 in %2 ended without a result: its wrapper is gone without recording an "
              "exit code (the host may have rebooted under it); its outcome stays undetermined",
              LogExcerpt(Field(run, "script")), LogExcerpt(workspace));
   }
   // The reboot comes before the run is marked done: an agent killed in
   // between leaves the mark to the next, and the reboot memory keeps that
   // one from asking again.
   if (Field(run, "reboot") == "true") {
      // A workspace name may come again one day; with its start it is this run.
      const std::string rebootKey = workspace + "@" + Field(run, "started");
      const int exitCode = static_cast<int>(ToInt(Field(exit, "exitCode"), ExitCode::CommandFailed));
      if (!ended) {
         LogLine(LogLevel::error, "Not rebooting after custom script: its run ended without a result");
      } else if (exitCode == ExitCode::TimedOut) {
         // Its work is unfinished: a reboot now could leave the host half done.
         LogLine(LogLevel::error, "Not rebooting after custom script: it timed out after %1 s",
                 Field(run, "timeout"));
      } else if (_reboots.Remembers(RebootCause::CustomScript, rebootKey)) {
         LogLine(LogLevel::info, "Not rebooting after custom script in %1: the host was rebooted for it already",
                 LogExcerpt(workspace));
      } else {
         LogLine(LogLevel::info, "Rebooting after custom script");
         _reboots.Reboot(RebootCause::CustomScript, rebootKey);
      }
   }
   std::string error;
   if (!CreateStateFile(recordDir, DoneFile,
                        EncodeStateRecord({{"state", ended ? "finished" : "undetermined"}, {"at", std::to_string(Now())}}),
                        error, RecordsSynced) &&
       error != "exists") {
      LogLine(LogLevel::error, "Cannot mark the run in %1 as finished: %2", recordDir, error);
   }
   Purge(false);
}

void RunRecords::Purge(bool now)
{
   std::scoped_lock guard(_purgeLock);
   // Looking at every record after every run would cost a run the number of
   // records: between starts, once a minute is enough for bounds of days.
   const int64_t time = Now();
   if (!now && time - _lastPurge < PurgePeriodSeconds) {
      return;
   }
   _lastPurge = time;
   struct Done {
      int64_t at;
      std::string dir;
      uint64_t bytes;
   };
   std::vector<Done> done;
   size_t count = 0;
   uint64_t bytes = 0;
   const int64_t oldest = time - int64_t{_state.runDays} * 86400;
   std::vector<std::string> removed;
   for (const std::string& name : ListDirectory(_runs)) {
      const std::string dir = _runs + "/" + name;
      const StateRecord finished = ReadStateRecord(dir + "/" + DoneFile);
      const uint64_t size = DirectoryBytes(dir);
      if (!finished.empty()) {
         const int64_t at = ToInt(Field(finished, "at"));
         std::string error;
         if (at < oldest && RemoveStateDirectory(dir, error)) {
            removed.push_back(name);
            continue;
         }
         done.push_back({at, dir, size});
      }
      ++count;
      bytes += size;
   }
   std::sort(done.begin(), done.end(), [](const Done& a, const Done& b) { return a.at < b.at; });
   for (const Done& record : done) {
      if (count <= _state.maxRuns && bytes <= _state.maxRunBytes) {
         break;
      }
      std::string error;
      if (RemoveStateDirectory(record.dir, error)) {
         removed.push_back(record.dir.substr(record.dir.rfind('/') + 1));
         --count;
         bytes -= std::min(bytes, record.bytes);
      }
   }
   if (!removed.empty()) {
      LogLine(LogLevel::info, "Removed %1 finished run records (state/runDays, state/maxRuns, state/maxRunBytes): %2",
              removed.size(), JoinNames(removed));
   }
}

// ---------------------------------------------------------------------------
// Taking over at start

void RunRecords::Recover(bool removeUnusedWorkspaces)
{
   std::vector<std::string> live;
   for (const std::string& name : _earlierRecords) {
      Adopt(_runs + "/" + name, live);
   }

   // Workspaces no run uses: prepared but never run, or left by a run whose
   // record is gone. Only the agent's own directories, as mkdtemp made them.
   std::vector<std::string> removed;
   const int tmpFd =
      removeUnusedWorkspaces ? open(Paths::WorkspaceDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
   if (tmpFd >= 0) {
      FileDescriptor tmpGuard(tmpFd);
      for (const std::string& name : _earlierWorkspaces) {
         const std::string path = std::string(Paths::WorkspaceDirectory) + "/" + name;
         struct stat st {};
         if (!IsWorkspacePath(path) || std::find(live.begin(), live.end(), path) != live.end() ||
             fstatat(tmpFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
             st.st_uid != geteuid() || (st.st_mode & 07777) != 0700) {
            continue;
         }
         RemoveTree(tmpFd, name.c_str());
         removed.push_back(path);
      }
   }
   if (!removed.empty()) {
      LogLine(LogLevel::info, "Removed %1 custom script workspaces left by an earlier agent that no run uses: %2",
              removed.size(), JoinNames(removed));
   }
   Purge(true);
}

void RunRecords::Adopt(const std::string& recordDir, std::vector<std::string>& live)
{
   const StateRecord run = ReadStateRecord(recordDir + "/" + RunFile);
   if (run.empty()) {
      // A record whose making was cut short: no run started from it.
      std::string error;
      RemoveStateDirectory(recordDir, error);
      return;
   }
   if (StateFileExists(recordDir + "/" + DoneFile)) {
      return;
   }
   const std::string workspace = Field(run, "workspace");
   const std::string script = LogExcerpt(Field(run, "script"));
   if (StateFileExists(recordDir + "/" + ExitFile)) {
      LogLine(LogLevel::info, "Finishing the run of custom script %1 in %2, which ended while no agent served",
              script, LogExcerpt(workspace));
      FinishAdopted(recordDir);
      return;
   }
   const std::string bootId = ReadBootId(_bootIdFile);
   const StateRecord wrapper = ReadStateRecord(recordDir + "/" + WrapperFile);
   if (!wrapper.empty()) {
      const int pid = static_cast<int>(ToInt(Field(wrapper, "pid")));
      const auto startTime = static_cast<uint64_t>(ToInt(Field(wrapper, "startTime")));
      if (Field(wrapper, "bootId") == bootId && IsAlive(pid, startTime)) {
         LogLine(LogLevel::info, "Taking over the run of custom script %1 in %2 (wrapper pid %3), still going",
                 script, LogExcerpt(workspace), pid);
         live.push_back(workspace);
         Watch(recordDir, pid, startTime);
         return;
      }
      Finish(recordDir);
      return;
   }
   struct stat st {};
   if (Field(run, "bootId") == bootId && lstat(workspace.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      LogLine(LogLevel::info,
              "Starting the run of custom script %1 in %2, which an earlier agent recorded but did not start",
              script, LogExcerpt(workspace));
      live.push_back(workspace);
      StartAdopted(recordDir);
      return;
   }
   Finish(recordDir);
}

namespace {

// Waits for the process behind pidFd to end, or for wakeFd; true when it ended.
bool WaitForEnd(int pidFd, int wakeFd)
{
   pollfd fds[2] = {{pidFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
   for (;;) {
      const int ready = poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) {
         continue;
      }
      if (ready < 0) {
         return false;
      }
      if ((fds[1].revents & POLLIN) != 0) {
         return false;
      }
      if (fds[0].revents != 0) {
         return true;
      }
   }
}

} // namespace

void RunRecords::FinishAdopted(const std::string& recordDir)
{
   RunAnswer answer;
   if (ReadAnswer(recordDir, answer)) {
      CommandRunner::LogFinished(Field(ReadStateRecord(recordDir + "/" + RunFile), "commandLine"), answer.exitCode,
                                 answer.out, answer.err);
   }
   Finish(recordDir);
}

void RunRecords::StartWatcher(std::function<void()> work)
{
   {
      std::scoped_lock guard(_watchLock);
      ++_watchers;
   }
   // Detached: the agent's process may end while a watcher waits (the next
   // agent takes the run over); the destructor waits for the count instead.
   std::thread([this, work = std::move(work)] {
      work();
      std::scoped_lock guard(_watchLock);
      --_watchers;
      _watchersEnded.notify_all();
   }).detach();
}

void RunRecords::Watch(const std::string& recordDir, int pid, uint64_t startTime)
{
   StartWatcher([this, recordDir, pid, startTime] {
      const GoingMark going(*this, RunId(recordDir));
      const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
      if (pidFd >= 0) {
         FileDescriptor pidGuard(pidFd);
         // Checked again with the descriptor held: the pid cannot be reused now.
         if (IsAlive(pid, startTime) && !WaitForEnd(pidFd, _wakeFd)) {
            return; // the agent stops: the next one takes the run over
         }
      }
      FinishAdopted(recordDir);
   });
}

void RunRecords::StartAdopted(const std::string& recordDir)
{
   StartWatcher([this, recordDir] {
      const GoingMark going(*this, RunId(recordDir));
      const CommandResult started = RunWrapper(recordDir);
      if (!StateFileExists(recordDir + "/" + ExitFile)) {
         // Another wrapper claimed the run first (one the earlier agent had
         // just started): wait for that one.
         const StateRecord wrapper = ReadStateRecord(recordDir + "/" + WrapperFile);
         const int pid = static_cast<int>(ToInt(Field(wrapper, "pid")));
         const int pidFd = pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
         if (pidFd >= 0) {
            FileDescriptor pidGuard(pidFd);
            if (IsAlive(pid, static_cast<uint64_t>(ToInt(Field(wrapper, "startTime")))) &&
                !WaitForEnd(pidFd, _wakeFd)) {
               return;
            }
         }
      }
      if (started.failedToRun) {
         LogLine(LogLevel::error, "The wrapper of the run in %1 could not be started", recordDir);
      }
      FinishAdopted(recordDir);
   });
}

} // namespace Orx
