// What the TLS mode trusts and presents: the allowed management certificates
// and the agent's own identity, read at start and again on reload.
#pragma once

#include "orxIdentity.h"
#include "orxPaths.h"

#include "brindle/object.h"
#include "brindle/ssl.h"
#include "brindle/system.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Orx {

// A warning is due this long before a certificate ends.
constexpr int64_t ExpiryWarningSeconds = 30 * 24 * 3600;

// The files the trust is read from.
struct TrustFiles {
   std::string agentKey = Paths::AgentKeyFile;
   std::string agentCert = Paths::AgentCertFile;
   std::string clientCert = Paths::ClientCertFile;
   std::string clientCertDirectory = Paths::ClientCertDirectory;
};

// Where a reload puts what it read: the thumbprints logins are checked
// against, and the TLS context new connections are handshaken with.
struct TrustTargets {
   std::function<void(std::set<std::string> thumbprints)> allow;
   std::function<void(Brindle::Ssl::SSLContext* context)> present;
};

// Logs, at level error, each certificate that has ended or ends within
// ExpiryWarningSeconds of now.
void WarnExpiringCerts(const std::vector<CertInfo>& certs, int64_t now);

// Threads: _lock guards the state below; it is taken by a reload (on the
// platform's signal thread), the daily expiry check (on an I/O thread), and
// start and stop. The daily check's pending timer keeps the object alive.
class Trust : public Brindle::ObjectImpl {
public:
   explicit Trust(TrustFiles files = {}) : _files(std::move(files)) {}

   const TrustFiles& Files() const { return _files; }

   // The allowed client certificates: the first of the main file, then every
   // certificate of each *.crt file of the directory in name order. Throws
   // std::runtime_error naming the file at fault; fromDropIn tells whether
   // it was a drop-in file.
   std::vector<CertInfo> ReadAllowedClientCerts(bool& fromDropIn) const;

   // From the start of a serving mode until Stop: what a reload replaces
   // and the daily expiry check looks at. targets are empty when there is
   // nothing to reload (HTTP mode, or -s); certs are the ones in use.
   void Start(TrustTargets targets, const std::vector<CertInfo>& certs);
   void Stop();

   // Reads every file again and replaces the trust all at once, or changes
   // nothing and says why in the log.
   void Reload();

   // The file that allows the client thumbprint now, or empty.
   std::string AllowingFile(const std::string& thumbprint);

   // The certificates in use now: the agent's own (TLS mode) and the
   // allowed client certificates.
   std::vector<CertInfo> CertsInUse();

private:
   void DailyExpiryCheckDone();
   void ArmExpiryCheckNoLock();

   const TrustFiles _files;
   std::mutex _lock;
   bool _started = false;
   TrustTargets _targets;
   std::vector<CertInfo> _certs;
   Brindle::Ref<Brindle::System::Timer> _expiryTimer;
};

} // namespace Orx
