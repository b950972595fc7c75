#include "brindle/service.h"
#include "brindle/system.h"

#include "commandline.h"
#include "factory.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace Brindle::System {

namespace {

using Service::LogLevel;
using CommandLine::BuildEnvironment;
using CommandLine::FindInPath;
using CommandLine::SplitAtBlanks;

constexpr std::size_t ReadChunk = 64 * 1024;
// Per stream and wake-up: the other stream and the child's exit are looked at
// again after this much.
constexpr std::size_t ReadPerRound = 1024 * 1024;
// Without a process descriptor, how often the child's exit is checked.
constexpr int ExitPollMillis = 20;
// After the child's exit, how long a descendant that keeps writing into the
// inherited pipes may hold the caller.
constexpr int64_t FinalDrainMillis = 500;
// While a stopped group winds down, how often it is looked at.
constexpr long GroupPollMillis = 20;
// After SIGKILL, how long the child's end is waited for.
constexpr int64_t KillWaitMillis = 5000;

int64_t NowMicros()
{
   struct timespec now {};
   clock_gettime(CLOCK_MONOTONIC, &now);
   return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

int64_t NowMillis()
{
   return NowMicros() / 1000;
}

void CloseFd(int& fd)
{
   if (fd >= 0) {
      close(fd);
      fd = -1;
   }
}

// Keeps pipe ends clear of 0..2, so setting up the child's standard streams
// never overwrites one pipe end with another.
int AboveStandardStreams(int fd)
{
   if (fd >= 0 && fd <= 2) {
      int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
      close(fd);
      return moved;
   }
   return fd;
}

bool MakePipe(int fds[2])
{
   if (pipe2(fds, O_CLOEXEC) != 0) {
      return false;
   }
   fds[0] = AboveStandardStreams(fds[0]);
   fds[1] = AboveStandardStreams(fds[1]);
   if (fds[0] < 0 || fds[1] < 0) {
      CloseFd(fds[0]);
      CloseFd(fds[1]);
      return false;
   }
   return true;
}

// Children whose command object went away before they ended; reaped later.
std::mutex& OrphanMutex()
{
   static auto* m = new std::mutex();
   return *m;
}

std::vector<pid_t>& Orphans()
{
   static auto* v = new std::vector<pid_t>();
   return *v;
}

void ReapOrphans()
{
   std::lock_guard<std::mutex> lock(OrphanMutex());
   auto& orphans = Orphans();
   orphans.erase(std::remove_if(orphans.begin(), orphans.end(),
                                [](pid_t pid) {
                                   int status;
                                   pid_t r = waitpid(pid, &status, WNOHANG);
                                   return r == pid || (r < 0 && errno == ECHILD);
                                }),
                 orphans.end());
}

} // namespace

class SysCommandImpl : public ObjectImpl, public SysCommand {
public:
   ~SysCommandImpl() override
   {
      for (int& fd : _fds) {
         CloseFd(fd);
      }
      CloseFd(_pidFd);
      if (_pid > 0 && !_exited) {
         int status;
         if (waitpid(_pid, &status, WNOHANG) != _pid) {
            std::lock_guard<std::mutex> lock(OrphanMutex());
            Orphans().push_back(_pid);
         }
      }
   }

   void SetCommandLine(const std::string& commandLine) override
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _commandLine = commandLine;
   }

   void SetEnvironment(const std::vector<std::string>& entries) override
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _environment = entries;
   }

   void SetProgramAt(int directoryFd, const std::string& name) override
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _programDirFd = directoryFd;
      _programName = name;
   }

   bool Invoke(int) override
   {
      ReapOrphans();
      std::lock_guard<std::mutex> lock(_mutex);
      if (_pid > 0) {
         Detail::LogPlatformMessage(LogLevel::error, "Command already started: " + _commandLine);
         return false;
      }
      std::vector<std::string> words = SplitAtBlanks(_commandLine);
      if (words.empty()) {
         Detail::LogPlatformMessage(LogLevel::error, "Cannot start a command: the command line is empty");
         return false;
      }
      std::vector<std::string> env = BuildEnvironment(_environment);
      std::string program = words[0];
      if (_programDirFd >= 0) {
         if (!LeadsToCheckedProgramNoLock(program)) {
            return false;
         }
      } else if (program.find('/') == std::string::npos) {
         program = FindInPath(words[0], env);
         if (program.empty()) {
            Detail::LogPlatformMessage(LogLevel::error, "Cannot start " + words[0] +
                                                           ": no executable of that name in the command's PATH");
            return false;
         }
      }
      return SpawnNoLock(program, words, env);
   }

   void CloseStream(CommandStream stream) override
   {
      std::lock_guard<std::mutex> lock(_mutex);
      if (stream >= StdIn && stream <= StdErr) {
         CloseFd(_fds[stream]);
      }
   }

   bool WaitForExit(int64_t timeoutUsec) override
   {
      std::lock_guard<std::mutex> lock(_mutex);
      if (_pid <= 0) {
         return false;
      }
      if (_exited) {
         return true;
      }
      // Kept in microseconds: a deadline in whole milliseconds could pass up
      // to one before the limit, and the caller then takes the wait for a
      // failure rather than a time-out.
      const int64_t deadline = timeoutUsec < 0 ? -1 : NowMicros() + timeoutUsec + 1;
      for (;;) {
         struct pollfd fds[3];
         int count = 0;
         int pidIndex = -1;
         for (int s : {StdOut, StdErr}) {
            if (_fds[s] >= 0) {
               fds[count++] = {_fds[s], POLLIN, 0};
            }
         }
         if (_pidFd >= 0) {
            pidIndex = count;
            fds[count++] = {_pidFd, POLLIN, 0};
         }
         int waitMillis = -1;
         if (deadline >= 0) {
            waitMillis = static_cast<int>(std::clamp<int64_t>((deadline - NowMicros() + 999) / 1000, 0, 60000));
         }
         if (_pidFd < 0 && (waitMillis < 0 || waitMillis > ExitPollMillis)) {
            waitMillis = ExitPollMillis;
         }
         int ready = poll(fds, static_cast<nfds_t>(count), waitMillis);
         if (ready < 0 && errno != EINTR) {
            Detail::LogPlatformMessage(LogLevel::error, std::string("Waiting for a command failed: ") + std::strerror(errno));
            return false;
         }
         if (ready > 0) {
            for (int s : {StdOut, StdErr}) {
               ReadAvailableNoLock(static_cast<CommandStream>(s), ReadPerRound);
            }
         }
         bool checkExit = _pidFd < 0 || (ready > 0 && pidIndex >= 0 && fds[pidIndex].revents != 0);
         if (checkExit) {
            int status = 0;
            pid_t r;
            do {
               r = waitpid(_pid, &status, WNOHANG);
            } while (r < 0 && errno == EINTR);
            if (r < 0) {
               Detail::LogPlatformMessage(LogLevel::error, "Cannot learn how process " + std::to_string(_pid) +
                                                              " ended: " + std::strerror(errno));
               return false;
            }
            if (r == _pid) {
               _exited = true;
               _exitCode = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
               CloseFd(_pidFd);
               FinalDrainNoLock();
               return true;
            }
         }
         if (deadline >= 0 && NowMicros() >= deadline) {
            return false;
         }
      }
   }

   void GetExitCode(int& exitCode) override
   {
      std::lock_guard<std::mutex> lock(_mutex);
      exitCode = _exited ? _exitCode : -1;
   }

   int GetPid() const override { return _pid; }

   void SetOutputLimit(std::size_t maxBytes) override
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _outputLimit = maxBytes;
   }

   bool StopProcessGroup(int64_t graceUsec) override
   {
      if (_pid <= 0) {
         return false;
      }
      SignalGroup(SIGTERM);
      const int64_t graceEnd = NowMillis() + std::max<int64_t>(graceUsec, 0) / 1000;
      // The child first (its output is drained meanwhile), then whatever it
      // started and left in the group.
      const int64_t childWait = std::max<int64_t>(graceEnd - NowMillis(), 0) * 1000;
      bool ended = WaitForExit(childWait);
      while (ended && GroupHasMembers() && NowMillis() < graceEnd) {
         struct timespec pause {0, GroupPollMillis * 1000000L};
         nanosleep(&pause, nullptr);
      }
      if (!ended || GroupHasMembers()) {
         SignalGroup(SIGKILL);
      }
      return ended || WaitForExit(KillWaitMillis * 1000);
   }

   void Attach(SysCommandInfiniteSink* sink)
   {
      std::lock_guard<std::mutex> lock(_mutex);
      int s = sink->GetStream();
      if (s == StdOut || s == StdErr) {
         _sinks[s] = sink;
      }
   }

   void Detach(SysCommandInfiniteSink* sink)
   {
      std::lock_guard<std::mutex> lock(_mutex);
      for (auto& attached : _sinks) {
         if (attached == sink) {
            attached = nullptr;
         }
      }
   }

private:
   // The group's id is the child's pid, which stays reserved while any
   // member lives; once the group is empty the signal reaches nobody.
   void SignalGroup(int sig) { kill(-_pid, sig); }

   // kill(-group, 0) counts zombies as members too, and an init that never
   // reaps (as in some containers) would keep them there, so the live ones
   // are looked up in /proc.
   bool GroupHasMembers() const
   {
      if (kill(-_pid, 0) != 0) {
         return false;
      }
      DIR* proc = opendir("/proc");
      if (proc == nullptr) {
         return true;
      }
      bool found = false;
      while (const dirent* entry = readdir(proc)) {
         if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
            continue;
         }
         const std::string path = std::string("/proc/") + entry->d_name + "/stat";
         const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
         if (fd < 0) {
            continue;
         }
         char text[512];
         const ssize_t n = read(fd, text, sizeof text - 1);
         close(fd);
         if (n <= 0) {
            continue;
         }
         text[n] = '\0';
         // "pid (comm) state ppid pgrp ..."; comm may hold anything, so
         // the fields are taken after its last ')'.
         const char* commEnd = std::strrchr(text, ')');
         char state = 0;
         int parent = 0;
         int group = 0;
         if (commEnd != nullptr && std::sscanf(commEnd + 1, " %c %d %d", &state, &parent, &group) == 3 &&
             group == _pid && state != 'Z' && state != 'X') {
            found = true;
            break;
         }
      }
      closedir(proc);
      return found;
   }

   // True when path still names the program that was checked through
   // _programDirFd: its directory is the very one held open and the name is
   // the same. The program is then started by that path, so a script still
   // finds its workspace through $0; between this check and the start only
   // root can swap a root-owned directory out of a sticky /tmp.
   bool LeadsToCheckedProgramNoLock(const std::string& path) const
   {
      const size_t slash = path.rfind('/');
      auto refuse = [&](const std::string& why) {
         Detail::LogPlatformMessage(LogLevel::error, "Cannot start " + path + ": " + why);
         return false;
      };
      if (slash == std::string::npos || path.compare(slash + 1, std::string::npos, _programName) != 0) {
         return refuse("it is not the program that was checked");
      }
      const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
      const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
         return refuse("its directory cannot be opened: " + std::string(std::strerror(errno)));
      }
      struct stat now {};
      struct stat checked {};
      const bool same = fstat(fd, &now) == 0 && fstat(_programDirFd, &checked) == 0 &&
                        now.st_dev == checked.st_dev && now.st_ino == checked.st_ino;
      close(fd);
      if (!same) {
         return refuse("its directory is no longer the one that was checked");
      }
      struct stat program {};
      if (fstatat(_programDirFd, _programName.c_str(), &program, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(program.st_mode)) {
         return refuse("it is no longer a regular file in the checked directory");
      }
      return true;
   }

   bool SpawnNoLock(const std::string& program, const std::vector<std::string>& words,
                    const std::vector<std::string>& env)
   {
      int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
      auto closeAll = [&] {
         for (int* p : {in, out, err}) {
            CloseFd(p[0]);
            CloseFd(p[1]);
         }
      };
      if (!MakePipe(in) || !MakePipe(out) || !MakePipe(err)) {
         int e = errno;
         closeAll();
         Detail::LogPlatformMessage(LogLevel::error, "Cannot start " + program + ": no pipes: " + std::strerror(e));
         return false;
      }

      std::vector<char*> argv;
      for (const std::string& w : words) {
         argv.push_back(const_cast<char*>(w.c_str()));
      }
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (const std::string& e : env) {
         envp.push_back(const_cast<char*>(e.c_str()));
      }
      envp.push_back(nullptr);

      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
      posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
      // Sockets, the log and every other descriptor stay with the agent.
      posix_spawn_file_actions_addclosefrom_np(&actions, 3);

      posix_spawnattr_t attr;
      posix_spawnattr_init(&attr);
      sigset_t none, defaults;
      sigemptyset(&none);
      sigemptyset(&defaults);
      for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
         sigaddset(&defaults, sig);
      }
      // Pool threads block signals; the child starts with none blocked and
      // none ignored.
      posix_spawnattr_setsigmask(&attr, &none);
      posix_spawnattr_setsigdefault(&attr, &defaults);
      // A group of its own (id = its pid), so a time limit reaches the
      // children a script starts.
      posix_spawnattr_setpgroup(&attr, 0);
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

      pid_t pid = -1;
      int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attr);
      CloseFd(in[0]);
      CloseFd(out[1]);
      CloseFd(err[1]);
      if (rc != 0) {
         closeAll();
         Detail::LogPlatformMessage(LogLevel::error, "Cannot start " + program + ": " + std::strerror(rc));
         return false;
      }
      _pid = pid;
      _fds[StdIn] = in[1];
      _fds[StdOut] = out[0];
      _fds[StdErr] = err[0];
      for (int s : {StdOut, StdErr}) {
         fcntl(_fds[s], F_SETFL, fcntl(_fds[s], F_GETFL) | O_NONBLOCK);
      }
      int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
      if (pidFd >= 0) {
         fcntl(pidFd, F_SETFD, FD_CLOEXEC);
      }
      _pidFd = pidFd;
      return true;
   }

   // Reads what the stream has now, up to limit bytes; closes it at its end.
   // True when it stopped at the limit with more perhaps waiting.
   bool ReadAvailableNoLock(CommandStream s, std::size_t limit)
   {
      char buffer[ReadChunk];
      std::size_t total = 0;
      while (_fds[s] >= 0) {
         if (total >= limit) {
            return true;
         }
         ssize_t n = read(_fds[s], buffer, sizeof buffer);
         if (n > 0) {
            if (_sinks[s]) {
               const auto got = static_cast<std::size_t>(n);
               const std::size_t head = HeadLimitNoLock();
               const std::size_t keep = std::min(got, head - std::min(head, _kept));
               _sinks[s]->Keep(buffer, keep);
               if (keep < got) {
                  _sinks[s]->KeepTail(buffer + keep, got - keep, _outputLimit - head);
               }
               _sinks[s]->CountBytes(got);
               _kept += keep;
            }
            total += static_cast<std::size_t>(n);
            continue;
         }
         if (n < 0 && errno == EINTR) {
            continue;
         }
         if (n < 0 && errno == EAGAIN) {
            return false;
         }
         CloseFd(_fds[s]); // end of stream, or an error that ends it
      }
      return false;
   }

   // The child has ended: take what is in the pipes and stop. A descendant
   // that still holds a pipe open must not keep the caller waiting.
   void FinalDrainNoLock()
   {
      const int64_t until = NowMillis() + FinalDrainMillis;
      for (int s : {StdOut, StdErr}) {
         while (ReadAvailableNoLock(static_cast<CommandStream>(s), ReadPerRound) && NowMillis() < until) {
         }
         CloseFd(_fds[s]);
      }
      ShareTailsNoLock();
   }

   // Without a bound everything is head.
   std::size_t HeadLimitNoLock() const { return _outputLimit == SIZE_MAX ? SIZE_MAX : _outputLimit / 2; }

   // Each stream's tail may have filled the bound's second half on its own;
   // together they get no more of it, the shorter keeping what it can of an
   // even share.
   void ShareTailsNoLock()
   {
      if (_outputLimit == SIZE_MAX) {
         return;
      }
      const std::size_t room = _outputLimit - HeadLimitNoLock();
      for (auto* sink : _sinks) {
         if (sink != nullptr) {
            sink->TrimTail(room);
         }
      }
      SysCommandInfiniteSink* out = _sinks[StdOut];
      SysCommandInfiniteSink* err = _sinks[StdErr];
      if (out == nullptr || err == nullptr || out->Tail().size() + err->Tail().size() <= room) {
         return;
      }
      SysCommandInfiniteSink* shorter = out->Tail().size() <= err->Tail().size() ? out : err;
      SysCommandInfiniteSink* longer = shorter == out ? err : out;
      shorter->TrimTail(room / 2);
      longer->TrimTail(room - shorter->Tail().size());
   }

   // The NoLock members expect their caller to hold it.
   mutable std::mutex _mutex;
   std::string _commandLine;
   std::vector<std::string> _environment;
   int _programDirFd = -1;
   std::string _programName;
   pid_t _pid = -1;
   int _pidFd = -1;
   int _fds[3] = {-1, -1, -1};
   bool _exited = false;
   int _exitCode = -1;
   std::size_t _outputLimit = SIZE_MAX;
   std::size_t _kept = 0; // bytes in the sinks, both streams together
   SysCommandInfiniteSink* _sinks[3] = {nullptr, nullptr, nullptr};
};

SysCommandInfiniteSink::SysCommandInfiniteSink(SysCommand* command, CommandStream stream)
   : _command(command), _stream(stream)
{
}

SysCommandInfiniteSink::~SysCommandInfiniteSink()
{
   if (_started) {
      if (auto* impl = dynamic_cast<SysCommandImpl*>(_command.Get())) {
         impl->Detach(this);
      }
   }
}

void SysCommandInfiniteSink::Start()
{
   if (_started) {
      return;
   }
   if (auto* impl = dynamic_cast<SysCommandImpl*>(_command.Get())) {
      impl->Attach(this);
      _started = true;
   }
}

void SysCommandInfiniteSink::Keep(const char* data, std::size_t length)
{
   if (_fd < 0) {
      _buffer.append(data, length);
      _kept += length;
      return;
   }
   while (length > 0 && _writeError == 0) {
      const ssize_t n = write(_fd, data, length);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         // A full disk must not stop the draining: the child would block.
         _writeError = n < 0 ? errno : ENOSPC;
         return;
      }
      data += n;
      length -= static_cast<std::size_t>(n);
      _kept += static_cast<uint64_t>(n);
   }
}

void SysCommandInfiniteSink::KeepTail(const char* data, std::size_t length, std::size_t capacity)
{
   if (length >= capacity) {
      _tail.assign(data + (length - capacity), capacity);
      return;
   }
   _tail.append(data, length);
   // Trimmed only once it holds twice the capacity, so each byte is moved
   // about once.
   if (_tail.size() >= 2 * capacity) {
      TrimTail(capacity);
   }
}

void SysCommandInfiniteSink::TrimTail(std::size_t capacity)
{
   if (_tail.size() > capacity) {
      _tail.erase(0, _tail.size() - capacity);
   }
}

std::string SysCommandInfiniteSink::WaitResults()
{
   return _buffer;
}

std::string SysCommandInfiniteSink::TakeResults()
{
   return std::exchange(_buffer, std::string());
}

} // namespace Brindle::System

namespace Brindle::Detail {

void NewSysCommand(Ref<System::SysCommand>& command)
{
   command = new System::SysCommandImpl();
}

} // namespace Brindle::Detail
