// Start-up, process control, the TLS identity and both serving-mode start-ups.
#pragma once

#include "brindle/object.h"
#include "brindle/service.h"
#include "brindle/ssl.h"

#include <unistd.h>

#include <csignal>
#include <exception>
#include <string>
#include <utility>

namespace Orx {

// The agent's logger "ORX"; filled once by main before any other thread works.
extern Brindle::Ref<Brindle::Service::Logger>& orxLogger;

// Every agent log line goes through these two. Before main has created the
// logger (and in tests that never create one) they write nothing.
template <class... A>
void LogLine(Brindle::Service::LogLevel level, const char* format, const A&... args)
{
   if (orxLogger) {
      orxLogger->Log(level, format, args...);
   }
}

// For texts built at run time, which may themselves contain "%1".
inline void LogText(Brindle::Service::LogLevel level, const std::string& text)
{
   if (orxLogger && orxLogger->IsEnabled(level)) {
      orxLogger->LogMessage(level, text);
   }
}

// Inside a catch block: the what() of the exception being handled, or
// fallback when it is not a std::exception.
inline std::string CurrentExceptionText(const char* fallback)
{
   try {
      throw;
   } catch (const std::exception& e) {
      return e.what();
   } catch (...) {
      return fallback;
   }
}

// Closes a descriptor on every path out of the scope that opened it.
class FileDescriptor {
public:
   explicit FileDescriptor(int fd) : _fd(fd) {}
   FileDescriptor(const FileDescriptor&) = delete;
   FileDescriptor& operator=(const FileDescriptor&) = delete;
   ~FileDescriptor()
   {
      if (_fd >= 0) {
         close(_fd);
      }
   }
   int Get() const { return _fd; }
   // Hands the descriptor on; it is no longer closed here.
   int Release() { return std::exchange(_fd, -1); }

private:
   int _fd;
};

// SIGTERM handler (SA_SIGINFO form).
void OrxTerminateHandler(int signal, siginfo_t* info, void* context);

// Creates or truncates the empty start-up marker "/tmp/orx-init".
void TouchMarkerFile();

// Builds the TLS server context from "/usr/share/orx/orx.key" and
// "/usr/share/orx/orx.crt". Platform exceptions pass to the caller.
void InitOrxSslContext(bool verifyClientCert, Brindle::Ref<Brindle::Ssl::SSLContext>& context);

// SHA-1 thumbprint of the first PEM certificate in the file: upper-case hex
// bytes joined by ':'. Throws std::runtime_error on every failure.
std::string GetCertThumbprint(const std::string& certFilePath);

// The serving modes; each returns the process status.
int InitAuthdServer(bool verifyClientCert);
int InitHttpServer(Brindle::Ref<Brindle::Service::Logger> logger);

} // namespace Orx
