// The agent's TLS identity (its key and certificate) and the thumbprint of
// the management server's client certificate.
#pragma once

#include "brindle/object.h"
#include "brindle/ssl.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Orx {

// One certificate as the agent shows it to the operator.
struct CertInfo {
   std::string file;
   std::string thumbprint;
   std::string subject;
   int64_t notAfter = 0; // seconds since the epoch
};

// Builds the TLS server context from the agent's key and certificate.
// Platform exceptions pass to the caller.
void InitOrxSslContext(bool verifyClientCert, Brindle::Ref<Brindle::Ssl::SSLContext>& context);
// The same from the files given, as they are now, without the start's log
// lines.
void CreateOrxSslContext(const std::string& keyFile, const std::string& certFile, bool verifyClientCert,
                         Brindle::Ref<Brindle::Ssl::SSLContext>& context);

// SHA-1 thumbprint of the first PEM certificate in the file: upper-case hex
// bytes joined by ':'. Throws std::runtime_error on every failure.
std::string GetCertThumbprint(const std::string& certFilePath);

// Every PEM certificate in the file (first only when firstOnly). Throws
// std::runtime_error naming the file when it cannot be read or holds none.
std::vector<CertInfo> ReadCertInfos(const std::string& path, bool firstOnly);

// The *.crt files of directory in name order; none when it is missing.
// Throws std::runtime_error naming the directory when it cannot be listed.
std::vector<std::string> ListCertFiles(const std::string& directory);

// "2026-12-13" for seconds since the epoch (UTC).
std::string FormatDate(int64_t seconds);

} // namespace Orx
