// Start-up, process control, the TLS identity and both serving-mode start-ups.
#pragma once

#include "brindle/object.h"
#include "brindle/service.h"
#include "brindle/ssl.h"

#include <openssl/bio.h>

#include <csignal>
#include <string>

namespace Orx {

// The agent's logger "ORX"; filled once by main before any other thread works.
extern Brindle::Ref<Brindle::Service::Logger>& orxLogger;

// SIGTERM handler (SA_SIGINFO form).
void OrxTerminateHandler(int signal, siginfo_t* info, void* context);

// Creates or truncates the empty start-up marker "/tmp/orx-init".
void TouchMarkerFile();

// Owns one OpenSSL memory BIO (null allowed); frees it on every path.
class SslBioSmartPtr {
public:
   explicit SslBioSmartPtr(BIO* bio) : _bio(bio) {}
   SslBioSmartPtr(const SslBioSmartPtr&) = delete;
   SslBioSmartPtr& operator=(const SslBioSmartPtr&) = delete;
   ~SslBioSmartPtr();
   BIO* Get() const { return _bio; }

private:
   BIO* _bio;
};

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
