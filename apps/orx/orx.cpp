// Start-up, process control, the TLS identity and both serving-mode start-ups.
#include "orx.h"

#include "orxFunc.h"
#include "orxHttpSvc.h"
#include "orxProcess.h"
#include "orxServer.h"

#include "brindle/authd.h"
#include "brindle/exception.h"
#include "brindle/functor.h"
#include "brindle/http.h"
#include "brindle/net.h"
#include "brindle/system.h"

#include <boost/lexical_cast.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#ifndef ORX_BUILD_NUMBER
#define ORX_BUILD_NUMBER 1
#endif

using Brindle::Ref;
using Brindle::Service::LogLevel;

namespace Orx {

// Never destroyed: work items and connections may still log while the
// process ends.
Ref<Brindle::Service::Logger>& orxLogger = *new Ref<Brindle::Service::Logger>();

namespace {

const char* const DataDirectory = "/usr/share/orx";
const char* const AgentKeyFile = "/usr/share/orx/orx.key";
const char* const AgentCertFile = "/usr/share/orx/orx.crt";
const char* const ClientCertFile = "/etc/zentak/orx_client.crt";
const char* const MarkerFile = "/tmp/orx-init";
const int64_t ThreadPoolStopUsec = 5000000;

// Set by main before a serving mode starts (false with -d).
bool installPollWanted = true;

// What a failure during a serving mode's set-up means for the operator: the
// status to end with and the start of the reason shown to them.
struct StartStep {
   int status;
   const char* what;
};

const StartStep ServerSetupStep{StartStatus::ServerFailed, "Cannot start the server (see /var/log/orx.log)"};
const StartStep IdentityStep{StartStatus::AgentIdentity,
                             "Cannot load the agent's key /usr/share/orx/orx.key or certificate "
                             "/usr/share/orx/orx.crt (zentak-orx-keys makes them)"};
const StartStep ClientCertStep{StartStatus::ClientCert,
                               "Cannot use the client certificate /etc/zentak/orx_client.crt "
                               "(install it, or start with -s)"};
const StartStep PortInUseStep{StartStatus::PortInUse, "The port is in use already (is another agent running?)"};
// Once serving, a failure is no longer a failed start.
const StartStep ServingStep{1, nullptr};

// Ends a serving mode's set-up that failed at step: the waiting operator is
// told why; returns the process status.
int StartFailed(const StartStep& step, const std::string& detail)
{
   if (step.what == nullptr) {
      return step.status;
   }
   ReportStart(step.status, std::string(step.what) + ": " + detail);
   return step.status;
}

// Inside a start-up's catch block: logs the exception being handled (with
// logFormat, or as an unknown one) and ends the start at step.
int StartFailedByException(const StartStep& step, const char* logFormat)
{
   try {
      throw;
   } catch (const std::exception& e) {
      LogLine(LogLevel::error, logFormat, e.what());
      return StartFailed(step, e.what());
   } catch (...) {
      LogLine(LogLevel::error, "unknown exception");
      return StartFailed(step, "unknown exception");
   }
}

// The serving mode is up and its marker written: only now may the agent act
// on the host (the poll may reboot it), claim the process id file and let the
// operator's process go. A start that fails earlier does none of these.
void ServingStarted()
{
   Brindle::Service::GetApp()->WritePidFile();
   if (installPollWanted) {
      Brindle::Service::GetApp()->GetThreadPool()->QueueWork(Brindle::MakeFunctor(&OrxFunc::PollInstallComplete));
   }
   ReportStart(StartStatus::Serving, "");
}

// The end of both serving modes' start-ups: serves until the agent is told to
// quit, then stops the thread pool. From here a failure is no longer a failed
// start, so step moves on.
void ServeUntilQuit(StartStep& step)
{
   Ref<Brindle::System::ThreadPool> threadPool = Brindle::Service::GetApp()->GetThreadPool();
   LogLine(LogLevel::info, "ORX initialized properly");
   ServingStarted();
   step = ServingStep;
   Brindle::Service::GetApp()->Run();

   LogLine(LogLevel::info, "ORX quitting normally");
   threadPool->Shutdown(ThreadPoolStopUsec);
}

// Runs on a platform thread handed over by RunOutsideSignal, where logging
// and locking are allowed again.
// Set while the handler body runs, so the process does not end between its
// stop request and its last log line.
std::atomic<bool> terminateHandlerRunning{false};

void TerminateHandlerBody()
{
   terminateHandlerRunning = true;
   LogLine(LogLevel::info, "TerminateHandler called.");
   Brindle::Service::GetApp()->Shutdown();
   LogLine(LogLevel::info, "TerminateHandler completed");
   terminateHandlerRunning = false;
}

// Lets a running handler body finish its logging before the process ends
// (bounded: the body never blocks for long).
[[maybe_unused]] void WaitForTerminateHandler()
{
   for (int i = 0; i < 200 && terminateHandlerRunning; ++i) {
      usleep(10000);
   }
}

// Logs the text and throws it: the thumbprint errors say nothing more than
// the text, the file is named by the line logged before.
[[noreturn]] void ThumbprintFailure(const std::string& text)
{
   LogLine(LogLevel::error, "%1", text);
   throw std::runtime_error(text);
}

// Owns one OpenSSL memory BIO (null allowed); frees it on every path.
class SslBioSmartPtr {
public:
   explicit SslBioSmartPtr(BIO* bio) : _bio(bio) {}
   SslBioSmartPtr(const SslBioSmartPtr&) = delete;
   SslBioSmartPtr& operator=(const SslBioSmartPtr&) = delete;
   ~SslBioSmartPtr()
   {
      if (_bio != nullptr) {
         BIO_free(_bio);
      }
   }
   BIO* Get() const { return _bio; }

private:
   BIO* _bio;
};

} // namespace

void OrxTerminateHandler(int, siginfo_t*, void*)
{
   // Nothing here may log, lock or allocate: the signal may have interrupted
   // a thread in the middle of doing exactly that.
   Brindle::Service::RunOutsideSignal(&TerminateHandlerBody);
}

void TouchMarkerFile()
{
   // Whatever stands at the marker's path in the shared /tmp is replaced, never
   // opened: a FIFO would block the open for ever, a link would make a root
   // daemon truncate the file it points at, and another user's file would stay
   // theirs to fake readiness with. A new file of our own, made exclusively
   // under a fresh name, is renamed over it in one step.
   std::string temp = std::string(MarkerFile) + ".XXXXXX";
   int err = 0;
   int fd = mkostemp(temp.data(), O_CLOEXEC);
   if (fd < 0) {
      err = errno;
   } else {
      if (fchmod(fd, 0644) != 0) {
         err = errno;
      }
      close(fd);
      if (err == 0 && rename(temp.c_str(), MarkerFile) != 0) {
         err = errno;
      }
      if (err != 0) {
         unlink(temp.c_str());
      }
   }
   if (err != 0) {
      LogLine(LogLevel::error, "Could not write marker file /tmp/orx-init: %1", strerror(err));
      return;
   }
   LogLine(LogLevel::info, "Marker file written");
}

void InitOrxSslContext(bool verifyClientCert, Ref<Brindle::Ssl::SSLContext>& context)
{
   LogLine(LogLevel::info, "Initializing SSL");
   Brindle::Ssl::InitSSL(DataDirectory);
   LogLine(LogLevel::info, "Creating ORX SSL context...");
   Ref<Brindle::Crypto::PrivateKey> key;
   Brindle::Crypto::CreatePrivateKey(AgentKeyFile, "", key);
   Ref<Brindle::Crypto::Certificate> certificate;
   Brindle::Crypto::CreateCertificate(AgentCertFile, "", certificate);
   Ref<Brindle::Crypto::KeyStore> keyStore;
   std::list<Ref<Brindle::Crypto::Certificate>> chain;
   Brindle::Crypto::CreateKeyStore(key.Get(), certificate.Get(), chain, keyStore);
   Brindle::Ssl::CreateSSLContext(keyStore.Get(), verifyClientCert, context);
   LogLine(LogLevel::info, "ORX SSL context created");
}

std::string GetCertThumbprint(const std::string& certFilePath)
{
   LogLine(LogLevel::info, "Getting thumbprint for cert %1", certFilePath);

   FileDescriptor file(open(certFilePath.c_str(), O_RDONLY | O_CLOEXEC));
   if (file.Get() < 0) {
      ThumbprintFailure("Could not open client cert file");
   }

   SslBioSmartPtr bio(BIO_new(BIO_s_mem()));
   if (bio.Get() == nullptr) {
      ThumbprintFailure("Failed to create mem BIO");
   }

   char buffer[32];
   for (;;) {
      ssize_t n = read(file.Get(), buffer, sizeof buffer);
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         ThumbprintFailure("Read failure: " + std::to_string(n));
      }
      if (n == 0) {
         break;
      }
      int written = BIO_write(bio.Get(), buffer, static_cast<int>(n));
      if (written < n) {
         ThumbprintFailure("BIO write failure: " + std::to_string(written));
      }
   }

   X509* certificate = PEM_read_bio_X509(bio.Get(), nullptr, nullptr, nullptr);
   if (certificate == nullptr) {
      ThumbprintFailure("Could not load client cert");
   }

   unsigned char digest[EVP_MAX_MD_SIZE];
   unsigned int length = 0;
   int digested = X509_digest(certificate, EVP_sha1(), digest, &length);
   X509_free(certificate);
   if (digested != 1) {
      // Not expected for a parsed certificate; without it there is no
      // thumbprint to compare against.
      ThumbprintFailure("Could not load client cert");
   }

   std::string thumbprint;
   for (unsigned int i = 0; i < length; ++i) {
      if (i > 0) {
         thumbprint += ':';
      }
      char hex[3];
      snprintf(hex, sizeof hex, "%02X", digest[i]);
      thumbprint += hex;
   }

   LogLine(LogLevel::info, "Cert thumbprint is %1", thumbprint);
   return thumbprint;
}

int InitAuthdServer(bool verifyClientCert)
{
   StartStep step = ServerSetupStep;
   try {
      Brindle::Authd::InitServer("zentak-orx", "orx", false);
      LogLine(LogLevel::info, "server initialized");

      LogLine(LogLevel::info, "initializing ssl context");
      Ref<Brindle::Ssl::SSLContext> sslContext;
      step = IdentityStep;
      InitOrxSslContext(verifyClientCert, sslContext);
      step = ServerSetupStep;

      Ref<Brindle::Authd::Server> authdServer;
      Brindle::Authd::CreateServer(sslContext.Get(), authdServer);
      LogLine(LogLevel::info, "created authd server...");
      try {
         authdServer->Bind("orx");
      } catch (const Brindle::ResourceInUseException&) {
         step = PortInUseStep;
         throw;
      }
      LogLine(LogLevel::info, "bound to authd socket");

      Ref<OrxServer> server(new OrxServer());
      // The thumbprint set is complete before the first accept, so no
      // connection is ever checked against a half-filled set.
      if (verifyClientCert) {
         step = ClientCertStep;
         server->AddClientCertThumbprint(GetCertThumbprint(ClientCertFile));
         step = ServerSetupStep;
      } else {
         LogLine(LogLevel::info, "client certificate verification disabled");
      }

      server->Listen(authdServer.Get());
      server->StartIdleSweep();
      LogLine(LogLevel::info, "ORX listening");
      TouchMarkerFile();

      ServeUntilQuit(step);
      Brindle::Authd::ExitServer();
      LogLine(LogLevel::info, "ORX exiting");
      return 0;
   } catch (...) {
      // Platform exceptions and the agent's own runtime errors alike.
      return StartFailedByException(step, "exception initializing server: %1");
   }
}

int InitHttpServer(Ref<Brindle::Service::Logger> logger)
{
   const int port = boost::lexical_cast<int>("902");

   LogLine(LogLevel::info, "logger created");

   Ref<Brindle::System::TCPServerSocket> socket;
   Ref<Brindle::Http::HttpSvc> svc;
   Ref<OrxHttpSvc> handler;
   StartStep step = ServerSetupStep;
   // Every failure is logged and becomes a status, as in the TLS mode: an
   // exception that left this function would abort the daemon without a word.
   try {
      Brindle::System::GetSystemFactory()->CreateTCPServerSocket(socket);
      try {
         socket->Bind("", port);
      } catch (const Brindle::ResourceInUseException& e) {
         LogLine(LogLevel::error, "port %1 in use already, error: %2", port, e.what());
         return StartFailed(PortInUseStep, e.what());
      } catch (const Brindle::Exception& e) {
         LogLine(LogLevel::error, "Error binding: %1", e.what());
         return StartFailed(step, e.what());
      }
      LogLine(LogLevel::info, "server initialized");

      Brindle::Http::CreateHttpSvc(socket.Get(), logger.Get(), svc);
      LogLine(LogLevel::info, "http svc created");

      handler = new OrxHttpSvc();
      svc->SetRequestHandler(handler.Get());
      svc->Start();
      TouchMarkerFile();

      ServeUntilQuit(step);
      // No authd server was started in this mode: nothing to leave.
      LogLine(LogLevel::info, "ORX exiting");
   } catch (...) {
      // Platform exceptions and any other alike.
      return StartFailedByException(step, "exception: %1");
   }

   handler.Clear();
   svc.Clear();
   socket.Clear();
   return 0;
}

} // namespace Orx

#ifndef ORX_NO_MAIN

int main(int argc, char** argv)
{
   using namespace Orx;

   // Before anything starts: getopt would read "--help" as the cluster -h...
   // and start an HTTP agent.
   int longStatus = HandleLongArguments(argc, argv);
   if (longStatus >= 0) {
      return longStatus;
   }

   // Returns only in the daemon; the operator's process waits for its report.
   if (!Daemonize()) {
      return -1;
   }
   // SIGHUP (a closed session, or sent by habit: the log is rotated with
   // copytruncate, so there is nothing to reopen) and SIGPIPE (a peer gone
   // mid-write; the write reports EPIPE instead) must not end a daemon.
   // Commands get the default dispositions back from the command runner.
   signal(SIGHUP, SIG_IGN);
   signal(SIGPIPE, SIG_IGN);

   Ref<Brindle::Service::AppInfo> appInfo(
      new Brindle::Service::AppInfo("Zentak Morvane Agent", AgentVersion, ORX_BUILD_NUMBER));
   Brindle::Service::SetAppInfo(appInfo.Get());
   try {
      Brindle::Service::InitApp("/usr/share/orx/conf.xml", "/var/log", "orx");
      Brindle::Service::GetApp()->GetLogger()->CreateLogger("ORX", orxLogger);
   } catch (const std::exception& e) {
      // Without an application frame there is no log to write to.
      ReportStart(StartStatus::AppInitFailed, std::string("Cannot initialize the application: ") + e.what());
      Brindle::System::QuickExit(StartStatus::AppInitFailed);
   }

   bool authdMode = false;
   bool httpMode = false;
   bool rebootAfterInstall = true;
   bool skipInstallPoll = false;
   bool verifyClientCert = true;
   int option;
   while ((option = getopt(argc, argv, "ahnds")) != -1) {
      switch (option) {
      case 'a': authdMode = true; break;
      case 'h': httpMode = true; break;
      case 'n': rebootAfterInstall = false; break;
      case 'd': skipInstallPoll = true; break;
      case 's': verifyClientCert = false; break;
      default: break; // unknown options are ignored
      }
   }

   OrxFunc::SetInstallerLogPath("/var/log/pallick.log");
   LogLine(LogLevel::info, "Reboot after install: %1", rebootAfterInstall ? "true" : "false");
   OrxFunc::SetRebootAfterInstall(rebootAfterInstall);
   // Queued by the serving mode once it serves: a start that fails must never
   // run a host script nor reboot the host (another agent may be serving).
   installPollWanted = !skipInstallPoll;

   if (authdMode && httpMode) {
      LogLine(LogLevel::error, "Invalid options");
      ReportStart(StartStatus::InvalidOptions,
                  "Invalid options: -a (TLS mode) and -h (HTTP mode) exclude each other; give one of them");
      Brindle::System::QuickExit(StartStatus::InvalidOptions);
   }

   // SA_SIGINFO without SA_RESTART: a blocking call interrupted by SIGTERM
   // fails with EINTR instead of resuming. SIGINT stops the agent the same way.
   struct sigaction action;
   memset(&action, 0, sizeof action);
   action.sa_sigaction = OrxTerminateHandler;
   action.sa_flags = SA_SIGINFO;
   sigemptyset(&action.sa_mask);
   if (sigaction(SIGTERM, &action, nullptr) != 0 || sigaction(SIGINT, &action, nullptr) != 0) {
      LogLine(LogLevel::error, "Failed to install termination signal handler");
   }

   int status;
   if (authdMode) {
      LogLine(LogLevel::info, "Starting authd-based server...");
      status = InitAuthdServer(verifyClientCert);
   } else if (httpMode) {
      LogLine(LogLevel::info, "Starting http server...");
      status = InitHttpServer(orxLogger);
   } else {
      LogLine(LogLevel::info, "No option specified, starting authd-based server");
      status = InitAuthdServer(verifyClientCert);
   }

   WaitForTerminateHandler();
   Brindle::System::QuickExit(status);
}

#endif // ORX_NO_MAIN
