// The allowed management certificates and the agent's identity: reading them,
// reloading them all or nothing, and the warnings before they end.
#include "orxTrust.h"

#include "orxAudit.h"
#include "orxLog.h"

#include "brindle/functor.h"
#include "brindle/service.h"

#include <ctime>
#include <stdexcept>
#include <utility>

namespace Orx {

using Brindle::Ref;
using Brindle::Service::LogLevel;

namespace {

// One day in microseconds: 86,400,000,000.
const int64_t ExpiryCheckIntervalUsec = int64_t{24} * 3600 * 1000000;

int64_t Now()
{
   return static_cast<int64_t>(time(nullptr));
}

// Each thumbprint appears once, in the order of its first certificate, so one certificate in two
// files is not listed twice.
std::string JoinThumbprints(const std::vector<CertInfo>& certs, const char* separator = ", ")
{
   std::set<std::string> unique;
   std::string text;
   for (const auto& cert : certs) {
      if (unique.insert(cert.thumbprint).second) {
         text += (text.empty() ? "" : separator) + cert.thumbprint;
      }
   }
   return text;
}

} // namespace

void WarnExpiringCerts(const std::vector<CertInfo>& certs, int64_t now)
{
   for (const auto& cert : certs) {
      // A notAfter of 0 is skipped; the rest are logged once within ExpiryWarningSeconds of now.
      // With now 10 days before notAfter it logs "expires"; at or after notAfter it logs
      // "expired".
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

std::vector<CertInfo> Trust::ReadAllowedClientCerts(bool& fromDropIn) const
{
   // fromDropIn stays false while the main file is read, so an exception from there reports the
   // main file; it turns true before the directory's files are read.
   fromDropIn = false;
   std::vector<CertInfo> certs = ReadCertInfos(_files.clientCert, true);
   fromDropIn = true;
   for (const auto& file : ListCertFiles(_files.clientCertDirectory)) {
      std::vector<CertInfo> more = ReadCertInfos(file, false);
      certs.insert(certs.end(), more.begin(), more.end());
   }
   return certs;
}

std::vector<CertInfo> Trust::CertsInUse()
{
   std::scoped_lock lock(_lock);
   // A copy, so the caller can use it without the lock.
   return _certs;
}

void Trust::Start(TrustTargets targets, const std::vector<CertInfo>& certs)
{
   std::scoped_lock lock(_lock);
   _started = true;
   _targets = std::move(targets);
   _certs = certs;
   WarnExpiringCerts(_certs, Now());
   if (!_certs.empty()) {
      // The timer exists only when there are certificates to watch; with none, no daily check
      // runs.
      Brindle::System::CreateTimer(_expiryTimer);
      ArmExpiryCheckNoLock();
   }
}

void Trust::Stop()
{
   Ref<Brindle::System::Timer> timer;
   {
      std::scoped_lock lock(_lock);
      timer.Swap(_expiryTimer);
      _started = false;
      _targets = {};
   }
   // Outside the lock: the check's work takes it.
   if (timer) {
      timer->Cancel();
   }
}

void Trust::DailyExpiryCheckDone()
{
   std::scoped_lock lock(_lock);
   // Stop swapped the timer out, so a check firing after Stop does nothing and does not re-arm.
   if (!_expiryTimer) {
      return;
   }
   WarnExpiringCerts(_certs, Now());
   // Re-arming from its own completion is what makes the check repeat every day.
   ArmExpiryCheckNoLock();
}

void Trust::ArmExpiryCheckNoLock()
{
   _expiryTimer->Start(ExpiryCheckIntervalUsec, Brindle::MakeFunctor(this, &Trust::DailyExpiryCheckDone));
}

std::string Trust::AllowingFile(const std::string& thumbprint)
{
   std::scoped_lock lock(_lock);
   for (const CertInfo& cert : _certs) {
      // _certs also holds the agent's own certificate, so a match from that file does not count as
      // an allowing file.
      if (cert.thumbprint == thumbprint && cert.file != _files.agentCert) {
         return cert.file;
      }
   }
   return {};
}

void Trust::Reload()
{
   std::scoped_lock lock(_lock);
   if (!_started) {
      LogLine(LogLevel::info, "SIGHUP: nothing to reload yet (the agent is not serving)");
      return;
   }
   if (!_targets.allow || !_targets.present) {
      LogLine(LogLevel::info, "SIGHUP: nothing to reload (plain HTTP mode, or started with -s)");
      return;
   }
   LogLine(LogLevel::info, "SIGHUP: reloading the allowed client certificates and the agent's key and certificate");
   std::vector<CertInfo> clients;
   std::vector<CertInfo> agent;
   Ref<Brindle::Ssl::SSLContext> context;
   // Everything is read into locals first; a throw from any step leaves the thumbprints, the
   // context and _certs as they were.
   try {
      bool fromDropIn = false;
      clients = ReadAllowedClientCerts(fromDropIn);
      agent = ReadCertInfos(_files.agentCert, true);
      CreateOrxSslContext(_files.agentKey, _files.agentCert, true, context);
   } catch (...) {
      const std::string reason = CurrentExceptionText("unknown error");
      LogLine(LogLevel::error, "Reload failed, nothing changed (mend or remove the file, then reload again): %1",
              reason);
      AuditRecord(AuditEvent::TrustReloaded).Field("result", "failed").Field("reason", reason).Write();
      return;
   }
   std::set<std::string> thumbprints;
   for (const auto& cert : clients) {
      thumbprints.insert(cert.thumbprint);
   }
   // Only after every read succeeds are the new thumbprints and then the context handed on.
   _targets.allow(std::move(thumbprints));
   _targets.present(context.Get());
   LogLine(LogLevel::info, "Reloaded: allowed client certificate thumbprints now %1; agent certificate %2",
           JoinThumbprints(clients), agent.front().thumbprint);
   AuditRecord(AuditEvent::TrustReloaded)
      .Field("result", "ok")
      .Field("allowed", JoinThumbprints(clients, ","))
      .Field("agent_cert_sha1", agent.front().thumbprint)
      .Write();
   // The agent's certificate comes first, then the clients, the order CertsInUse returns.
   _certs = agent;
   _certs.insert(_certs.end(), clients.begin(), clients.end());
   WarnExpiringCerts(_certs, Now());
}

} // namespace Orx
