// The two serving modes' start-ups, the stop on SIGTERM and the start-up
// marker.
#include "orx.h"

#include "orxAudit.h"
#include "orxHttpSvc.h"
#include "orxIdentity.h"
#include "orxLog.h"
#include "orxProcess.h"
#include "orxServer.h"
#include "orxPaths.h"
#include "orxTrust.h"
#include "orxWatchdog.h"

#include "brindle/authd.h"
#include "brindle/exception.h"
#include "brindle/functor.h"
#include "brindle/http.h"
#include "brindle/net.h"
#include "brindle/system.h"

#include <boost/lexical_cast.hpp>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <unistd.h>

using Brindle::Ref;
using Brindle::Service::LogLevel;

namespace Orx {

namespace {

const int64_t ThreadPoolStopUsec = 5000000;

// The agent a serving mode serves, for the signal handlers' bodies; set and
// cleared by the serving mode.
std::atomic<Agent*> servingAgent{nullptr};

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
const StartStep DropInStep{StartStatus::ClientCert,
                           "Cannot use a client certificate file of /etc/zentak/orx_client.d "
                           "(mend or remove it, or start with -s)"};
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
   return StartFailed(step, LogCurrentException(logFormat, "unknown exception"));
}

// The serving mode is up and its marker written: only now may the agent act
// on the host (the poll may reboot it), claim the process id file and let the
// operator's process go, which prints note if there is one. A start that
// fails earlier does none of these.
void ServingStarted(Agent& agent, bool installPoll, const char* note)
{
   Brindle::Service::GetApp()->WritePidFile();
   // Before the poll, which may reboot: runs of an earlier agent are
   // taken over first, so their results are recorded.
   agent.Functions().Runs().Recover();
   // Without the installation poll (-d) the loop still writes the metrics.
   Agent* serving = &agent;
   Brindle::Service::GetApp()->GetThreadPool()->QueueWork(Brindle::Functor<void>([serving, installPoll] {
      serving->Functions().PollInstallComplete([serving] { serving->WriteMetrics(); }, installPoll);
   }));
   ReportStart(StartStatus::Serving, note);
}

// The end of both serving modes' start-ups: serves until the agent is told to
// quit, then stops the thread pool. From here a failure is no longer a failed
// start, so step moves on.
void ServeUntilQuit(Agent& agent, bool installPoll, StartStep& step, const char* note = "")
{
   Ref<Brindle::System::ThreadPool> threadPool = Brindle::Service::GetApp()->GetThreadPool();
   LogLine(LogLevel::info, "ORX initialized properly");
   ServingStarted(agent, installPoll, note);
   step = ServingStep;
   AuditRecord(AuditEvent::AgentStarted)
      .Field("version", AgentVersion)
      .Field("pid", static_cast<int64_t>(getpid()))
      .Field("mode", *note != '\0' ? "http" : "tls")
      .Write();
   std::unique_ptr<Watchdog> watchdog;
   if (const int64_t usec = Brindle::Service::ServiceWatchdogUsec(); usec > 0) {
      LogLine(LogLevel::info, "Watchdog: telling systemd every %1 ms that the agent is alive, while its I/O "
                              "threads and its thread pool make progress", usec / 2000);
      watchdog = std::make_unique<Watchdog>(std::chrono::microseconds(usec), Watchdog::PlatformHooks());
      watchdog->Start();
   }
   Brindle::Service::GetApp()->Run();
   if (watchdog) {
      watchdog->Stop();
   }
   agent.GetTrust().Stop();

   LogLine(LogLevel::info, "ORX quitting normally");
   // Runs still going are left to the next agent, which takes them over.
   std::string going;
   for (const std::string& run : agent.Functions().Runs().Going()) {
      going += (going.empty() ? "" : ",") + run;
   }
   AuditRecord stopped(AuditEvent::AgentStopped);
   stopped.Field("pid", static_cast<int64_t>(getpid()));
   if (!going.empty()) {
      stopped.Field("runs_going", going);
   }
   stopped.Write();
   Brindle::Service::FlushJournal(std::chrono::seconds(1));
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

void ReloadBody()
{
   Agent* agent = servingAgent.load();
   if (agent == nullptr) {
      LogLine(LogLevel::info, "SIGHUP: nothing to reload yet (the agent is not serving)");
      return;
   }
   agent->GetTrust().Reload();
}

// Serves agent for the signal handlers from construction to destruction.
class ServingScope {
public:
   explicit ServingScope(Agent& agent) { servingAgent.store(&agent); }
   ~ServingScope() { servingAgent.store(nullptr); }
   ServingScope(const ServingScope&) = delete;
   ServingScope& operator=(const ServingScope&) = delete;
};

} // namespace

void OrxReloadHandler(int, siginfo_t*, void*)
{
   // Nothing here may log, lock or allocate (see OrxTerminateHandler).
   Brindle::Service::RunOutsideSignal(&ReloadBody);
}

void WaitForTerminateHandler()
{
   for (int i = 0; i < 200 && terminateHandlerRunning; ++i) {
      usleep(10000);
   }
}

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
   std::string temp = std::string(Paths::Marker) + ".XXXXXX";
   int err = 0;
   int fd = mkostemp(temp.data(), O_CLOEXEC);
   if (fd < 0) {
      err = errno;
   } else {
      if (fchmod(fd, 0644) != 0) {
         err = errno;
      }
      close(fd);
      if (err == 0 && rename(temp.c_str(), Paths::Marker) != 0) {
         err = errno;
      }
      if (err != 0) {
         unlink(temp.c_str());
      }
   }
   if (err != 0) {
      LogLine(LogLevel::error, "Could not write marker file %1: %2", Paths::Marker, strerror(err));
      return;
   }
   LogLine(LogLevel::info, "Marker file written");
}

int InitAuthdServer(Agent& agent, bool verifyClientCert, bool installPoll)
{
   ServingScope serving(agent);
   Trust& trust = agent.GetTrust();
   StartStep step = ServerSetupStep;
   try {
      Brindle::Authd::InitServer("zentak-orx", "orx", false);
      LogLine(LogLevel::info, "server initialized");

      LogLine(LogLevel::info, "initializing ssl context");
      Ref<Brindle::Ssl::SSLContext> sslContext;
      step = IdentityStep;
      InitOrxSslContext(verifyClientCert, sslContext);
      // Watched for its end, as the client certificates are.
      std::vector<CertInfo> certs = ReadCertInfos(trust.Files().agentCert, true);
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

      Ref<OrxServer> server(new OrxServer(agent.Functions(), agent.ClockHandle(), agent.Settings().connections));
      Ref<Trust> trustHold(&trust);
      server->SetAllowingFileLookup([trustHold](const std::string& thumbprint) {
         return trustHold->AllowingFile(thumbprint);
      });
      authdServer->SetHandshakeFailureHandler([](const std::string& peer, const std::string& reason) {
         AuditRecord(AuditEvent::HandshakeFailed).Field("peer", peer).Field("reason", reason).Write();
      });
      // The thumbprint set is complete before the first accept, so no
      // connection is ever checked against a half-filled set.
      if (verifyClientCert) {
         step = ClientCertStep;
         server->AddClientCertThumbprint(GetCertThumbprint(trust.Files().clientCert));
         bool fromDropIn = false;
         try {
            std::vector<CertInfo> clients = trust.ReadAllowedClientCerts(fromDropIn);
            std::set<std::string> thumbprints;
            for (const auto& cert : clients) {
               LogLine(LogLevel::info, "Allowed client certificate %1 (%2) from %3", cert.thumbprint,
                       cert.subject, cert.file);
               thumbprints.insert(cert.thumbprint);
            }
            server->SetClientCertThumbprints(std::move(thumbprints));
            certs.insert(certs.end(), clients.begin(), clients.end());
         } catch (...) {
            if (fromDropIn) {
               step = DropInStep;
            }
            throw;
         }
         step = ServerSetupStep;
      } else {
         LogLine(LogLevel::info, "client certificate verification disabled");
      }

      // With -s there is nothing to reload, but the agent's own certificate
      // is still watched for its end.
      TrustTargets targets;
      if (verifyClientCert) {
         targets.allow = [server](std::set<std::string> thumbprints) {
            server->SetClientCertThumbprints(std::move(thumbprints));
         };
         targets.present = [authdServer](Brindle::Ssl::SSLContext* context) { authdServer->SetContext(context); };
      }
      trust.Start(std::move(targets), certs);
      server->Listen(authdServer.Get());
      LogLine(LogLevel::info, "ORX listening");
      TouchMarkerFile();

      ServeUntilQuit(agent, installPoll, step);
      Brindle::Authd::ExitServer();
      LogLine(LogLevel::info, "ORX exiting");
      return 0;
   } catch (...) {
      // Platform exceptions and the agent's own runtime errors alike.
      return StartFailedByException(step, "exception initializing server: %1");
   }
}

int InitHttpServer(Agent& agent, Ref<Brindle::Service::Logger> logger, bool installPoll)
{
   ServingScope serving(agent);
   const int port = boost::lexical_cast<int>(HttpPortText);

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

      handler = new OrxHttpSvc(agent.Functions());
      svc->SetRequestHandler(handler.Get());
      svc->Start();
      agent.GetTrust().Start({}, {});
      TouchMarkerFile();

      // Said only once it serves, so a failed start shows its reason alone.
      ServeUntilQuit(agent, installPoll, step,
                     "-h serves plain HTTP on port 902 without encryption or login: whoever reaches the "
                     "port can run commands as root");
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
