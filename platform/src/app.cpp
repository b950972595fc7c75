/*
 * Sets up the process's one application object. InitApp loads the configuration, opens the file
 * logger, applies any configured log level, creates a nonblocking signal-deferral pipe and a
 * shutdown eventfd, starts a detached thread that reads function pointers from the pipe and calls
 * them, and only then publishes the AppImpl through an atomic. Run polls the eventfd until
 * Shutdown sets a flag and writes to it, and RunOutsideSignal writes a function pointer into the
 * pipe from a signal handler. The thread pool is a lazily made process-wide object shared by
 * App::GetThreadPool and System::GetThreadPool. Platform messages go to the application's logger
 * once it exists, else straight to standard error.
 */
#include "brindle/service.h"
#include "brindle/system.h"

#include "config.h"
#include "factory.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>

namespace Brindle::Service {

namespace {

using FunctionPointer = void (*)();

// Shutdown and Run share _shutdown and _shutdownFd: the flag says whether to stop, and the
// descriptor wakes a blocked poll.
class AppImpl : public ObjectImpl, public App {
public:
   AppImpl(Detail::Config config, Ref<Logger> logger, Ref<System::ThreadPool> pool, int shutdownFd)
      : _config(std::move(config)), _logger(std::move(logger)), _pool(std::move(pool)), _shutdownFd(shutdownFd) {}

   Ref<Logger> GetLogger() override { return _logger; }
   Ref<System::ThreadPool> GetThreadPool() override { return _pool; }

   void Run() override
   {
      // The event descriptor stays readable once Shutdown has written to it,
      // so every caller of Run, early or late, returns.
      while (!_shutdown.load()) {
         struct pollfd p {_shutdownFd, POLLIN, 0};
         // A signal interrupting poll gives EINTR, and the loop then rechecks the flag. Any other
         // failure is logged and Run returns although Shutdown never came.
         if (poll(&p, 1, -1) < 0 && errno != EINTR) {
            _logger->LogMessage(LogLevel::error, std::string("Waiting for shutdown failed: ") + std::strerror(errno));
            return;
         }
      }
   }

   // Only an atomic store and write(): safe from a signal handler too.
   void Shutdown() override
   {
      // Restoring errno afterwards keeps a handler that calls this from changing the errno of the
      // code it interrupted.
      int savedErrno = errno;
      _shutdown.store(true);
      uint64_t one = 1;
      // The flag is stored before this write, so a Run woken by it always finds the flag set and
      // leaves its loop. A failed write is ignored; the flag is already set.
      ssize_t ignored = write(_shutdownFd, &one, sizeof one);
      (void)ignored;
      errno = savedErrno;
   }

   std::string GetConfigValue(const std::string& path, const std::string& dflt) const override
   {
      return _config.Get(path, dflt);
   }

   void WritePidFile() override;

private:
   Detail::Config _config;
   Ref<Logger> _logger;
   Ref<System::ThreadPool> _pool;
   int _shutdownFd;
   std::atomic<bool> _shutdown{false};
};

// Neither is ever destroyed: detached platform threads may use them until
// the process ends.
std::atomic<AppImpl*> theApp{nullptr};
// Holds the reference SetAppInfo took. InitApp reads it for its starting line.
std::atomic<AppInfo*> theAppInfo{nullptr};
// Stays -1 until InitApp has a reader thread running, so RunOutsideSignal drops requests made
// earlier.
std::atomic<int> signalPipeWrite{-1};
// Serialises InitApp, so two concurrent calls cannot both pass the theApp check.
std::mutex initMutex;

Ref<System::ThreadPool>& ProcessPool()
{
   // The static's initialisation is thread-safe, and the heap Ref is never deleted, so the pool
   // outlives static destructors. The pool may be made before InitApp through
   // System::GetThreadPool.
   static auto* pool = [] {
      auto* ref = new Ref<System::ThreadPool>();
      Detail::NewThreadPool(*ref);
      return ref;
   }();
   return *pool;
}

// Runs the functions that signal handlers hand over through the pipe.
void* SignalDeferralMain(void* arg)
{
   // The descriptor travels through the void* argument as an intptr_t.
   int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
   for (;;) {
      FunctionPointer fn = nullptr;
      char* into = reinterpret_cast<char*>(&fn);
      std::size_t have = 0;
      // Collects the bytes of one pointer even when a read returns fewer, say 3 then 5 of 8 bytes.
      while (have < sizeof fn) {
         ssize_t n = read(fd, into + have, sizeof fn - have);
         if (n < 0 && errno == EINTR) {
            continue;
         }
         // End of file or a read error ends the thread for good, with one log line.
         if (n <= 0) {
            Detail::LogPlatformMessage(LogLevel::error, "Signal deferral pipe closed; signal handlers' work no longer runs");
            return nullptr;
         }
         have += static_cast<std::size_t>(n);
      }
      // Exceptions are caught so one failing function does not end the thread that serves every
      // later request.
      try {
         fn();
      } catch (const std::exception& e) {
         Detail::LogPlatformMessage(LogLevel::error, std::string("Unhandled exception in deferred signal work: ") + e.what());
      } catch (...) {
         Detail::LogPlatformMessage(LogLevel::error, "Unhandled exception in deferred signal work: unknown exception");
      }
   }
}

void StartSignalDeferralThread(int readFd)
{
   pthread_attr_t attr;
   pthread_attr_init(&attr);
   pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
   pthread_attr_setstacksize(&attr, 512 * 1024);
   sigset_t all, old;
   // With every signal blocked while it is created, the new thread inherits a full mask and
   // signals go to other threads; the caller's mask is then put back.
   sigfillset(&all);
   pthread_sigmask(SIG_SETMASK, &all, &old);
   pthread_t thread;
   int rc = pthread_create(&thread, &attr, SignalDeferralMain, reinterpret_cast<void*>(static_cast<intptr_t>(readFd)));
   pthread_sigmask(SIG_SETMASK, &old, nullptr);
   pthread_attr_destroy(&attr);
   // pthread_create reports its error as a return value, not in errno.
   if (rc != 0) {
      throw SystemException(std::string("Cannot start the signal deferral thread: ") + std::strerror(rc));
   }
}

void WritePidFileAt(const std::string& path, Logger* logger)
{
   // O_TRUNC replaces an older id. O_NOFOLLOW makes open fail when the final path component is a
   // symbolic link.
   int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
   if (fd < 0) {
      logger->LogMessage(LogLevel::error, "Cannot write process id file " + path + ": " + std::strerror(errno) +
                                             ". Check the pidFile setting and that its directory exists.");
      return;
   }
   std::string text = std::to_string(getpid()) + "\n";
   ssize_t n = write(fd, text.data(), text.size());
   // errno is saved before close, which could change it.
   int err = errno;
   close(fd);
   // A short write is reported too; the file keeps whatever was written.
   if (n != static_cast<ssize_t>(text.size())) {
      logger->LogMessage(LogLevel::error, "Cannot write process id file " + path + ": " +
                                             (n < 0 ? std::strerror(err) : "short write"));
   }
}

void AppImpl::WritePidFile()
{
   std::string path = GetConfigValue("pidFile", "");
   if (!path.empty()) {
      WritePidFileAt(path, _logger.Get());
   }
}

} // namespace

void SetAppInfo(AppInfo* info)
{
   if (info) {
      // This reference is never released, and neither is one replaced by a later call.
      info->IncRef();
   }
   // The previous one is kept: another thread may still be reading it.
   theAppInfo.store(info);
}

void InitApp(const std::string& configFile, const std::string& logDirectory, const std::string& shortName)
{
   std::lock_guard<std::mutex> lock(initMutex);
   if (theApp.load()) {
      throw Exception("InitApp has already been called; the application is set up once per process");
   }
   Detail::Config config;
   config.Load(configFile);

   Ref<Logger> logger;
   // An empty logDirectory means the current directory, e.g. shortName "authd" gives
   // "./authd.log".
   std::string logPath = (logDirectory.empty() ? std::string(".") : logDirectory) + "/" + shortName + ".log";
   Detail::NewFileLogger(logPath, shortName, logger);

   std::string levelText = config.Get("log/level", "");
   if (!levelText.empty()) {
      int level = 0;
      // An unparsable level is logged and the logger keeps its own level.
      if (Detail::ParseLogLevel(levelText, level)) {
         Detail::SetLoggerLevel(logger.Get(), level);
      } else {
         logger->LogMessage(LogLevel::error, "Invalid log/level \"" + levelText + "\" in " + configFile +
                                                "; use error, info or a number. Logging at info.");
      }
   }

   int pipeFds[2];
   if (pipe2(pipeFds, O_CLOEXEC) != 0) {
      throw SystemException(std::string("Cannot create the signal deferral pipe: ") + std::strerror(errno));
   }
   // A handler must never block; a full pipe drops the request instead.
   fcntl(pipeFds[1], F_SETFL, fcntl(pipeFds[1], F_GETFL) | O_NONBLOCK);
   int shutdownFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
   if (shutdownFd < 0) {
      int err = errno;
      close(pipeFds[0]);
      close(pipeFds[1]);
      throw SystemException(std::string("Cannot create the shutdown event: ") + std::strerror(err));
   }
   // A failed thread start closes all three descriptors before the exception passes on.
   try {
      StartSignalDeferralThread(pipeFds[0]);
   } catch (...) {
      close(pipeFds[0]);
      close(pipeFds[1]);
      close(shutdownFd);
      throw;
   }
   // The write end is published only once the reader runs, so RunOutsideSignal never writes into a
   // pipe that nobody reads.
   signalPipeWrite.store(pipeFds[1]);

   auto* app = new AppImpl(std::move(config), logger, ProcessPool(), shutdownFd);
   app->IncRef(); // the process's reference, never released
   // theApp is stored last. Any throw above leaves it null, so GetApp returns null and a later
   // InitApp may try again.
   theApp.store(app);

   AppInfo* info = theAppInfo.load();
   // For example, name "authd", version "2.1" and build 42 give "authd 2.1 (build 42)".
   std::string identity = info ? info->GetName() + " " + info->GetVersion() + " (build " +
                                    std::to_string(info->GetBuildNumber()) + ")"
                               : shortName;
   logger->LogMessage(LogLevel::info, identity + " starting, process id " + std::to_string(getpid()));
}

App* GetApp()
{
   return theApp.load();
}

void RunOutsideSignal(void (*fn)())
{
   // Async-signal-safe: no allocation, no lock, no logging; errno kept.
   int fd = signalPipeWrite.load();
   if (fd < 0 || fn == nullptr) {
      return;
   }
   int savedErrno = errno;
   ssize_t ignored;
   // Retries only EINTR. A full pipe makes the nonblocking write fail, and the request is then
   // dropped.
   do {
      ignored = write(fd, &fn, sizeof fn);
   } while (ignored < 0 && errno == EINTR);
   errno = savedErrno;
}

} // namespace Brindle::Service

namespace Brindle::System {

Ref<ThreadPool> GetThreadPool()
{
   return Service::ProcessPool();
}

} // namespace Brindle::System

namespace Brindle::Detail {

Ref<Service::Logger> RootLogger()
{
   Service::App* app = Service::GetApp();
   // Null before InitApp, which sends LogPlatformMessage to its standard error fallback.
   return app ? app->GetLogger() : Ref<Service::Logger>();
}

void LogPlatformMessage(Service::LogLevel level, const std::string& message)
{
   if (Ref<Service::Logger> logger = RootLogger()) {
      logger->LogMessage(level, message);
      return;
   }
   // For example "<ISO time> error [<thread id>] platform: <message>" followed by a newline.
   std::string record = System::GetUtcDateTime().ToIso8601() +
                        (level == Service::LogLevel::error ? " error [" : " info [") + std::to_string(gettid()) +
                        "] platform: " + message + "\n";
   ssize_t ignored = write(STDERR_FILENO, record.data(), record.size());
   (void)ignored;
}

} // namespace Brindle::Detail
