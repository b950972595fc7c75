#include "brindle/service.h"

#include "factory.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

namespace Brindle::Service {

std::string FormatMessageOfViews(const char* format, std::initializer_list<std::string_view> args)
{
   std::string out;
   if (format == nullptr) {
      return out;
   }
   const std::string_view* argv = args.begin();
   const std::size_t argc = args.size();
   // Size first, so a large argument is copied exactly once.
   std::size_t size = 0;
   for (const char* p = format; *p != '\0'; ++p) {
      if (p[0] == '%' && p[1] >= '1' && p[1] <= '3') {
         std::size_t index = static_cast<std::size_t>(p[1] - '1');
         if (index < argc) {
            size += argv[index].size();
         }
         ++p;
      } else {
         ++size;
      }
   }
   out.reserve(size);
   System::AdviseLargeBuffer(out.data(), out.capacity());
   const char* literal = format;
   const char* p = format;
   for (; *p != '\0'; ++p) {
      if (p[0] == '%' && p[1] >= '1' && p[1] <= '3') {
         out.append(literal, static_cast<std::size_t>(p - literal));
         std::size_t index = static_cast<std::size_t>(p[1] - '1');
         if (index < argc) {
            out.append(argv[index]);
         }
         ++p;
         literal = p + 1;
      }
   }
   out.append(literal, static_cast<std::size_t>(p - literal));
   return out;
}

std::string FormatMessage(const char* format, std::initializer_list<std::string> args)
{
   std::string_view views[3];
   std::size_t count = 0;
   for (const std::string& arg : args) {
      if (count == 3) {
         break; // only %1..%3 exist
      }
      views[count++] = arg;
   }
   switch (count) {
   case 0: return FormatMessageOfViews(format, {});
   case 1: return FormatMessageOfViews(format, {views[0]});
   case 2: return FormatMessageOfViews(format, {views[0], views[1]});
   default: return FormatMessageOfViews(format, {views[0], views[1], views[2]});
   }
}

} // namespace Brindle::Service

namespace Brindle::Detail {

namespace {

// Bytes that could break a record's line or the terminal that shows it.
bool IsControl(char c)
{
   const auto u = static_cast<unsigned char>(c);
   return u < 0x20 || u == 0x7f;
}

// message with each control byte made visible (\\n, \\r, \\t, \\xHH).
std::string EscapeControls(std::string_view message)
{
   static constexpr char Hex[] = "0123456789abcdef";
   std::string out;
   out.reserve(message.size() + 16);
   for (char c : message) {
      switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
         if (IsControl(c)) {
            const auto u = static_cast<unsigned char>(c);
            out += "\\x";
            out += Hex[u >> 4];
            out += Hex[u & 0xf];
         } else {
            out += c;
         }
      }
   }
   return out;
}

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

   void Write(const std::string& record) { Write(record, {}, {}); }

   // One record in up to three parts, written by one writev(), so a large
   // message goes out in place instead of being copied into a record first.
   void Write(std::string_view head, std::string_view body, std::string_view tail)
   {
      // The lock only matters for a record too large for one write(): its
      // remainder must follow before another thread's record.
      std::lock_guard<std::mutex> lock(_mutex);
      iovec parts[4];
      int count = 0;
      // A record cut short earlier (a full disk) must not swallow this one.
      std::string_view lineBreak = _cutShort ? std::string_view("\n") : std::string_view();
      bool wroteAny = false;
      for (std::string_view part : {lineBreak, head, body, tail}) {
         if (!part.empty()) {
            parts[count++] = {const_cast<char*>(part.data()), part.size()};
         }
      }
      iovec* next = parts;
      while (count > 0) {
         ssize_t n = writev(_fd, next, count);
         if (n < 0) {
            if (errno == EINTR) {
               continue;
            }
            // Nowhere left to report a failing log.
            _cutShort = _cutShort || wroteAny;
            return;
         }
         if (n > 0) {
            wroteAny = true;
            _cutShort = false;
         }
         auto done = static_cast<std::size_t>(n);
         while (count > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            ++next;
            --count;
         }
         if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + done;
            next->iov_len -= done;
         }
      }
   }

private:
   std::mutex _mutex;
   int _fd;
   bool _owned;
   bool _cutShort = false; // the last record did not end its line
};

// The calling thread's id for the log. Asking the kernel costs a system call
// per line; a thread's id never changes, except in the child of a fork, where
// the generation tells a stale value apart.
std::atomic<unsigned> forkGeneration{0};

pid_t LogThreadId()
{
   static const bool registered = [] {
      pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1, std::memory_order_relaxed); });
      return true;
   }();
   (void)registered;
   thread_local pid_t tid = 0;
   thread_local unsigned generation = 0;
   const unsigned now = forkGeneration.load(std::memory_order_relaxed);
   if (tid == 0 || generation != now) {
      tid = gettid();
      generation = now;
   }
   return tid;
}

} // namespace

thread_local std::string logContextTag;

} // namespace Brindle::Detail

namespace Brindle::Service {

LogContext::LogContext(std::string tag) : _outer(std::exchange(Detail::logContextTag, std::move(tag))) {}

LogContext::~LogContext()
{
   Detail::logContextTag = std::move(_outer);
}

const std::string& LogContext::Current()
{
   return Detail::logContextTag;
}

} // namespace Brindle::Service

namespace Brindle::Detail {

namespace {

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
      std::string head = System::GetUtcDateTime().ToIso8601();
      head.reserve(head.size() + _name.size() + 32);
      head += ' ';
      switch (level) {
      case LogLevel::error: head += "error"; break;
      case LogLevel::info: head += "info"; break;
      default: head += std::to_string(static_cast<int>(level)); break;
      }
      head += " [";
      head += std::to_string(LogThreadId());
      head += "] ";
      head += _name;
      head += ": ";
      if (!logContextTag.empty()) {
         head += logContextTag;
         head += ' ';
      }
      // The message (possibly a whole response) goes out in place, unless it
      // holds a control character: one record is one line, whatever a
      // message carries from outside.
      if (std::find_if(message.begin(), message.end(), IsControl) == message.end()) {
         _file->Write(head, message, "\n");
      } else {
         _file->Write(head, EscapeControls(message), "\n");
      }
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
