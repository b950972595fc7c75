// The allowed management certificates and the agent's identity: reading them,
// reloading them all or nothing, and the warnings before they end.
#include "orxTrust.h"

#include "orxLog.h"
#include "orxServer.h"

#include "brindle/functor.h"
#include "brindle/service.h"
#include "brindle/ssl.h"
#include "brindle/system.h"

#include <ctime>
#include <set>
#include <stdexcept>

namespace Orx {

using Brindle::Ref;
using Brindle::Service::LogLevel;

namespace {

const int64_t ExpiryCheckIntervalUsec = int64_t{24} * 3600 * 1000000;

// Guards the state below; taken by the reload (on the platform's signal
// thread), by the daily check (on an I/O thread) and by start and stop.
Brindle::System::LockableObjectImpl trustLock;
bool trustStarted = false;
Ref<OrxServer> trustServer;
Ref<Brindle::Authd::Server> trustAuthdServer;
std::vector<CertInfo> trustCerts;
Ref<Brindle::System::Timer> expiryTimer;

int64_t Now()
{
   return static_cast<int64_t>(time(nullptr));
}

void ArmExpiryCheckNoLock();

void DailyExpiryCheck()
{
   Brindle::System::Synchronized lock(trustLock);
   if (!expiryTimer) {
      return;
   }
   WarnExpiringCerts(trustCerts, Now());
   ArmExpiryCheckNoLock();
}

void ArmExpiryCheckNoLock()
{
   expiryTimer->Start(ExpiryCheckIntervalUsec, Brindle::MakeFunctor(&DailyExpiryCheck));
}

std::string JoinThumbprints(const std::vector<CertInfo>& certs)
{
   std::set<std::string> unique;
   std::string text;
   for (const auto& cert : certs) {
      if (unique.insert(cert.thumbprint).second) {
         text += (text.empty() ? "" : ", ") + cert.thumbprint;
      }
   }
   return text;
}

void ReloadBody()
{
   Brindle::System::Synchronized lock(trustLock);
   if (!trustStarted) {
      LogLine(LogLevel::info, "SIGHUP: nothing to reload yet (the agent is not serving)");
      return;
   }
   if (!trustServer || !trustAuthdServer) {
      LogLine(LogLevel::info, "SIGHUP: nothing to reload (plain HTTP mode, or started with -s)");
      return;
   }
   LogLine(LogLevel::info, "SIGHUP: reloading the allowed client certificates and the agent's key and certificate");
   std::vector<CertInfo> clients;
   std::vector<CertInfo> agent;
   Ref<Brindle::Ssl::SSLContext> context;
   try {
      bool fromDropIn = false;
      clients = ReadAllowedClientCerts(fromDropIn);
      agent = ReadCertInfos(AgentCertFile, true);
      CreateOrxSslContext(true, context);
   } catch (...) {
      LogLine(LogLevel::error, "Reload failed, nothing changed (mend or remove the file, then reload again): %1",
              CurrentExceptionText("unknown error"));
      return;
   }
   std::set<std::string> thumbprints;
   for (const auto& cert : clients) {
      thumbprints.insert(cert.thumbprint);
   }
   trustServer->SetClientCertThumbprints(std::move(thumbprints));
   trustAuthdServer->SetContext(context.Get());
   LogLine(LogLevel::info, "Reloaded: allowed client certificate thumbprints now %1; agent certificate %2",
           JoinThumbprints(clients), agent.front().thumbprint);
   trustCerts = agent;
   trustCerts.insert(trustCerts.end(), clients.begin(), clients.end());
   WarnExpiringCerts(trustCerts, Now());
}

} // namespace

std::vector<CertInfo> ReadAllowedClientCerts(bool& fromDropIn)
{
   fromDropIn = false;
   std::vector<CertInfo> certs = ReadCertInfos(ClientCertFile, true);
   fromDropIn = true;
   for (const auto& file : ListCertFiles(ClientCertDirectory)) {
      std::vector<CertInfo> more = ReadCertInfos(file, false);
      certs.insert(certs.end(), more.begin(), more.end());
   }
   return certs;
}

void WarnExpiringCerts(const std::vector<CertInfo>& certs, int64_t now)
{
   for (const auto& cert : certs) {
      if (cert.notAfter == 0 || cert.notAfter - now > ExpiryWarningSeconds) {
         continue;
      }
      if (cert.notAfter <= now) {
         LogLine(LogLevel::error, "Certificate %1 (%2) expired on %3: replace it", cert.file, cert.subject,
                 FormatDate(cert.notAfter));
      } else {
         LogLine(LogLevel::error, "Certificate %1 (%2) expires on %3, in less than 30 days: replace it before then",
                 cert.file, cert.subject, FormatDate(cert.notAfter));
      }
   }
}

void StartTrust(OrxServer* server, Brindle::Authd::Server* authdServer, const std::vector<CertInfo>& certs)
{
   Brindle::System::Synchronized lock(trustLock);
   trustStarted = true;
   trustServer = server;
   trustAuthdServer = authdServer;
   trustCerts = certs;
   WarnExpiringCerts(trustCerts, Now());
   if (!trustCerts.empty()) {
      Brindle::System::CreateTimer(expiryTimer);
      ArmExpiryCheckNoLock();
   }
}

void StopTrust()
{
   Ref<Brindle::System::Timer> timer;
   {
      Brindle::System::Synchronized lock(trustLock);
      timer.Swap(expiryTimer);
      trustStarted = false;
      trustServer.Clear();
      trustAuthdServer.Clear();
   }
   // Outside the lock: the check's work takes it.
   if (timer) {
      timer->Cancel();
   }
}

void OrxReloadHandler(int, siginfo_t*, void*)
{
   // Nothing here may log, lock or allocate (see OrxTerminateHandler).
   Brindle::Service::RunOutsideSignal(&ReloadBody);
}

} // namespace Orx
