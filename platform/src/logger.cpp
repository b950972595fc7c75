#include "brindle/service.h"

#include "factory.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace Brindle::Service {

std::string FormatMessage(const char* format, std::initializer_list<std::string> args)
{
   std::string out;
   if (format == nullptr) {
      return out;
   }
   const std::string* argv = args.begin();
   const std::size_t argc = args.size();
   for (const char* p = format; *p != '\0'; ++p) {
      if (p[0] == '%' && p[1] >= '1' && p[1] <= '3') {
         std::size_t index = static_cast<std::size_t>(p[1] - '1');
         if (index < argc) {
            out += argv[index];
         }
         ++p;
      } else {
         out += *p;
      }
   }
   return out;
}

} // namespace Brindle::Service

namespace Brindle::Detail {

namespace {

using Service::LogLevel;
using Service::Logger;

// The file every logger of one tree writes to. One record is one write(), so
// records of concurrent threads never mix and nothing sits in a buffer.
class LogFile : public ObjectImpl {
public:
   LogFile(int fd, bool owned) : _fd(fd), _owned(owned) {}
   ~LogFile() override
   {
      if (_owned) {
         close(_fd);
      }
   }

   void Write(const std::string& record)
   {
      // The lock only matters for a record too large for one write(): its
      // remainder must follow before another thread's record.
      std::lock_guard<std::mutex> lock(_mutex);
      const char* data = record.data();
      std::size_t left = record.size();
      while (left > 0) {
         ssize_t n = write(_fd, data, left);
         if (n < 0) {
            if (errno == EINTR) {
               continue;
            }
            return; // Nowhere left to report a failing log.
         }
         data += n;
         left -= static_cast<std::size_t>(n);
      }
   }

private:
   std::mutex _mutex;
   int _fd;
   bool _owned;
};

class LoggerImpl : public ObjectImpl, public Logger {
public:
   LoggerImpl(Ref<LogFile> file, std::string name, int level)
      : _file(std::move(file)), _name(std::move(name)), _level(level) {}

   void CreateLogger(const char* name, Ref<Logger>& out) override
   {
      out = new LoggerImpl(_file, name ? name : "", _level.load());
   }

   bool IsEnabled(LogLevel level) const override { return static_cast<int>(level) <= _level.load(); }

   void LogMessage(LogLevel level, const std::string& message) override
   {
      if (!IsEnabled(level)) {
         return;
      }
      std::string record = System::GetUtcDateTime().ToIso8601();
      record.reserve(record.size() + _name.size() + message.size() + 32);
      record += ' ';
      switch (level) {
      case LogLevel::error: record += "error"; break;
      case LogLevel::info: record += "info"; break;
      default: record += std::to_string(static_cast<int>(level)); break;
      }
      record += " [";
      record += std::to_string(gettid());
      record += "] ";
      record += _name;
      record += ": ";
      record += message;
      record += '\n';
      _file->Write(record);
   }

   const std::string& GetName() const override { return _name; }

   void SetLevel(int level) { _level.store(level); }

private:
   Ref<LogFile> _file;
   std::string _name;
   std::atomic<int> _level;
};

} // namespace

void NewFileLogger(const std::string& path, const std::string& name, Ref<Service::Logger>& out)
{
   Ref<LogFile> file;
   int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
   if (fd >= 0) {
      file = new LogFile(fd, true);
   } else {
      int err = errno;
      file = new LogFile(STDERR_FILENO, false);
      file->Write(System::GetUtcDateTime().ToIso8601() + " error [" + std::to_string(gettid()) + "] " + name +
                  ": Cannot open log file " + path + ": " + std::strerror(err) +
                  "; logging to standard error instead. Check that the directory exists and is writable.\n");
   }
   out = new LoggerImpl(file, name, static_cast<int>(LogLevel::info));
}

bool ParseLogLevel(const std::string& given, int& level)
{
   std::string text = given;
   for (char& c : text) {
      if (c >= 'A' && c <= 'Z') {
         c = static_cast<char>(c - 'A' + 'a');
      }
   }
   if (text == "error") {
      level = static_cast<int>(LogLevel::error);
      return true;
   }
   if (text == "info") {
      level = static_cast<int>(LogLevel::info);
      return true;
   }
   if (text.empty() || text.size() > 9) {
      return false;
   }
   int value = 0;
   for (char c : text) {
      if (c < '0' || c > '9') {
         return false;
      }
      value = value * 10 + (c - '0');
   }
   level = value;
   return true;
}

void SetLoggerLevel(Service::Logger* logger, int level)
{
   if (auto* impl = dynamic_cast<LoggerImpl*>(logger)) {
      impl->SetLevel(level);
   }
}

} // namespace Brindle::Detail
