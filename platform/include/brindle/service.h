// Application frame and logging.
#pragma once

#include "brindle/object.h"
#include "brindle/system.h"

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Brindle::Service {

enum class LogLevel : int { error = 4, info = 16 };

// Replaces %1 to %3 in format with args, in one pass over format (text that
// an argument brings in is never scanned again).
std::string FormatMessage(const char* format, std::initializer_list<std::string> args);

// The same over views, so a large argument is copied once, into the result.
std::string FormatMessageOfViews(const char* format, std::initializer_list<std::string_view> args);

// While one lives, every line the calling thread logs starts with tag (say
// "conn=7"), so that the lines of one connection can be told apart whichever
// thread writes them. Nests: the outer tag returns when it ends.
class LogContext {
public:
   explicit LogContext(std::string tag);
   ~LogContext();
   LogContext(const LogContext&) = delete;
   LogContext& operator=(const LogContext&) = delete;

   // The calling thread's tag; empty outside any context.
   static const std::string& Current();

private:
   std::string _outer;
};

class Logger : public virtual Object {
public:
   // Creates a child logger with the given name, writing to the same file.
   virtual void CreateLogger(const char* name, Ref<Logger>& out) = 0;
   virtual bool IsEnabled(LogLevel level) const = 0;
   // Plain-message form: message is written as it is, no placeholders.
   virtual void LogMessage(LogLevel level, const std::string& message) = 0;
   virtual const std::string& GetName() const = 0;

   // Placeholder form: "%1".."%3" replaced by the arguments, each formatted
   // with operator<<.
   template <class... A>
   void Log(LogLevel level, const char* format, const A&... args)
   {
      static_assert(sizeof...(A) <= 3, "at most three placeholders");
      if (!IsEnabled(level)) {
         return;
      }
      // Temporaries made by ToText live until the end of this statement.
      LogMessage(level, FormatMessageOfViews(format, {std::string_view(ToText(args))...}));
   }

private:
   template <class T>
   static std::string ToText(const T& v)
   {
      std::ostringstream s;
      s << v;
      return s.str();
   }

   // A string is its own text: no copy (a response can be many megabytes).
   static const std::string& ToText(const std::string& v) { return v; }
};

class AppInfo : public ObjectImpl {
public:
   AppInfo(std::string name, std::string version, uint32_t buildNumber)
      : _name(std::move(name)), _version(std::move(version)), _buildNumber(buildNumber) {}
   const std::string& GetName() const { return _name; }
   const std::string& GetVersion() const { return _version; }
   uint32_t GetBuildNumber() const { return _buildNumber; }

private:
   std::string _name;
   std::string _version;
   uint32_t _buildNumber;
};

void SetAppInfo(AppInfo* info);

class App : public virtual Object {
public:
   virtual Ref<Logger> GetLogger() = 0;
   virtual Ref<System::ThreadPool> GetThreadPool() = 0;
   // Blocks until Shutdown has been called (at once if it already was).
   virtual void Run() = 0;
   virtual void Shutdown() = 0;
   // Writes this process's id to the file named by the configuration's
   // "pidFile" (nothing when unset). Call once the process serves: a start
   // that fails must leave the file of an agent that runs as it was. A
   // failure is logged; the caller goes on.
   virtual void WritePidFile() = 0;
   // A value from the configuration file, addressed by element path
   // ("authd/port"); dflt when the file or the key is absent.
   virtual std::string GetConfigValue(const std::string& path, const std::string& dflt) const = 0;
};

// Reads configFile (missing: defaults; malformed: throws Exception), opens the
// log "<logDirectory>/<shortName>.log" and starts the platform's threads.
// Writes no process id file (App::WritePidFile does, once the caller serves).
// Call after daemon(): no platform thread exists before this.
void InitApp(const std::string& configFile, const std::string& logDirectory,
             const std::string& shortName);

// The application made by InitApp, or null before it.
App* GetApp();

// Queues work on the platform's I/O threads, behind whatever they have to do;
// it runs only while they make progress (a liveness probe).
void RunOnIoThread(const Functor<void>& work);

// The service manager's watchdog, when the process runs under one that asks
// for it: the interval in microseconds within which it must hear from the
// process, else 0. A forking daemon is never the process the manager started,
// so the process id the manager names is not compared with this one.
int64_t ServiceWatchdogUsec();

// Sends state ("WATCHDOG=1", "STOPPING=1", ...) to the service manager; false
// when none listens or the message could not be sent.
bool NotifyServiceManager(const std::string& state);

// Whether the system journal takes records (its socket exists); looked up once.
bool JournalAvailable();

// Queues one structured record for the journal ("MESSAGE", "PRIORITY",
// "MESSAGE_ID" and the caller's own upper-case field names); a platform
// thread sends it, so the caller never waits on a journal that is behind.
// False when the queue is full and the record was dropped (and counted).
// Values may hold any bytes.
bool SendToJournal(std::vector<std::pair<std::string, std::string>> fields);
// Waits up to limit for the queued records to be sent (before the process
// ends).
void FlushJournal(std::chrono::milliseconds limit);

// Async-signal-safe: hands fn to a platform thread, which runs it soon after.
// The only platform call a signal handler may make.
void RunOutsideSignal(void (*fn)());

} // namespace Brindle::Service
