// Process control around start-up: long arguments, daemonising, and the
// report of how a start went back to the process the operator started.
#include "orxProcess.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Orx {

namespace {

const char* const UsageText =
   "Usage: zentak-orx [-a | -h] [-n] [-d] [-s]\n"
   "       zentak-orx --help | --version\n"
   "Zentak Morvane Agent: becomes a daemon, and exits once it serves (status 0)\n"
   "or could not start (another status, with the reason on standard error).\n"
   "\n"
   "  -a         TLS mode (the default when neither -a nor -h is given)\n"
   "  -h         HTTP mode on TCP port 902; no login, no encryption\n"
   "  -n         do not reboot when the installation has aborted (a completed\n"
   "             installation always reboots)\n"
   "  -d         do not run the installation poll\n"
   "  -s         TLS mode without client-certificate verification: then nobody\n"
   "             can log in\n"
   "  --help     print this text\n"
   "  --version  print the version\n";

// Write end of the pipe to the waiting process; -1 once reported or when
// nobody waits.
std::atomic<int> reportFd{-1};

// A report is one write of at most this size, so it arrives whole.
const std::size_t MaxReport = 1024;

void WriteAll(int fd, const std::string& text)
{
   std::size_t done = 0;
   while (done < text.size()) {
      ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return;
      }
      done += static_cast<std::size_t>(n);
   }
}

// read() that a signal does not cut short.
ssize_t ReadRetrying(int fd, char* buffer, std::size_t size)
{
   ssize_t n;
   do {
      n = read(fd, buffer, size);
   } while (n < 0 && errno == EINTR);
   return n;
}

// The status and reason when the daemon ended without a report (a crash, or
// a signal before its handlers were installed).
void StatusOfSilentEnd(pid_t daemonPid, int& status, std::string& reason)
{
   int waitStatus = 0;
   pid_t r;
   do {
      r = waitpid(daemonPid, &waitStatus, 0);
   } while (r < 0 && errno == EINTR);
   if (r == daemonPid && WIFSIGNALED(waitStatus)) {
      int sig = WTERMSIG(waitStatus);
      status = 128 + sig;
      reason = "the agent was ended by signal " + std::to_string(sig) + " (" + strsignal(sig) +
               ") while starting; see /var/log/orx.log";
   } else if (r == daemonPid && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) != 0) {
      status = WEXITSTATUS(waitStatus);
      reason = "the agent ended while starting, status " + std::to_string(status) + "; see /var/log/orx.log";
   } else {
      status = StartStatus::ServerFailed;
      reason = "the agent ended while starting without saying why; see /var/log/orx.log";
   }
}

// The process the operator started: waits until the daemon reports and, after
// a failure, until it has ended (its end closes the pipe).
[[noreturn]] void WaitForStartReport(int readFd, pid_t daemonPid)
{
   std::string report;
   char buffer[512];
   ssize_t n;
   while ((n = ReadRetrying(readFd, buffer, sizeof buffer)) > 0) {
      if (report.size() < MaxReport) {
         report.append(buffer, static_cast<std::size_t>(n));
      }
   }
   int status;
   std::string reason;
   if (report.empty()) {
      StatusOfSilentEnd(daemonPid, status, reason);
   } else {
      status = static_cast<unsigned char>(report[0]);
      reason = report.substr(1);
   }
   if (!reason.empty()) {
      WriteAll(STDERR_FILENO, "zentak-orx: " + reason + "\n");
   }
   _exit(status);
}

bool RedirectStandardStreams()
{
   int null = open("/dev/null", O_RDWR | O_CLOEXEC);
   if (null < 0) {
      return false;
   }
   bool ok = dup2(null, STDIN_FILENO) >= 0 && dup2(null, STDOUT_FILENO) >= 0 && dup2(null, STDERR_FILENO) >= 0;
   if (null > STDERR_FILENO) {
      close(null);
   }
   return ok;
}

} // namespace

void NameUnknownOptions(int argc, char** argv)
{
   const int savedOpterr = opterr;
   opterr = 0; // named below, once each
   optind = 1;
   std::string unknown;
   int option;
   while ((option = getopt(argc, argv, OptionLetters)) != -1) {
      if (option == '?' && unknown.find(static_cast<char>(optopt)) == std::string::npos) {
         unknown += static_cast<char>(optopt);
      }
   }
   for (char letter : unknown) {
      fprintf(stderr, "zentak-orx: ignoring unknown option -%c (zentak-orx --help lists the options)\n", letter);
   }
   optind = 1;
   opterr = savedOpterr;
}

int HandleLongArguments(int argc, char** argv)
{
   for (int i = 1; i < argc; ++i) {
      const char* arg = argv[i];
      if (strncmp(arg, "--", 2) != 0) {
         continue;
      }
      if (arg[2] == '\0') {
         return -1; // "--" ends the options, as getopt reads it
      }
      if (strcmp(arg, "--help") == 0) {
         fputs(UsageText, stdout);
         return 0;
      }
      if (strcmp(arg, "--version") == 0) {
         printf("zentak-orx %s\n", AgentVersion);
         return 0;
      }
      fprintf(stderr, "zentak-orx: unknown option %s; zentak-orx --help lists the options\n", arg);
      return StartStatus::UsageError;
   }
   return -1;
}

bool Daemonize()
{
   int fds[2];
   if (pipe2(fds, O_CLOEXEC) != 0) {
      fputs("zentak-orx: Cannot run as dameon\n", stderr);
      return false;
   }
   pid_t pid = fork();
   if (pid < 0) {
      close(fds[0]);
      close(fds[1]);
      fputs("zentak-orx: Cannot run as dameon\n", stderr);
      return false;
   }
   if (pid > 0) {
      close(fds[1]);
      WaitForStartReport(fds[0], pid);
   }
   close(fds[0]);
   reportFd = fds[1];
   if (setsid() < 0 || !RedirectStandardStreams()) {
      ReportStart(StartStatus::NotDaemon, "Cannot run as dameon");
      _exit(StartStatus::NotDaemon);
   }
   return true;
}

void ReportStart(int status, const std::string& reason)
{
   int fd = reportFd.exchange(-1);
   if (fd < 0) {
      return;
   }
   std::string message(1, static_cast<char>(status & 0xff));
   message.append(reason, 0, MaxReport - 1);
   // One line on the operator's terminal, whatever an exception text holds.
   for (std::size_t i = 1; i < message.size(); ++i) {
      if (static_cast<unsigned char>(message[i]) < 0x20) {
         message[i] = ' ';
      }
   }
   WriteAll(fd, message);
   if (status == StartStatus::Serving) {
      close(fd);
   }
   // After a failure the descriptor stays open until the process ends, so the
   // waiting process returns only once nothing of this start is left.
}

} // namespace Orx
