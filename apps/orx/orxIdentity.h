// The agent's TLS identity (its key and certificate) and the thumbprint of
// the management server's client certificate.
#pragma once

#include "brindle/object.h"
#include "brindle/ssl.h"

#include <string>

namespace Orx {

// The identity's files.
constexpr const char* DataDirectory = "/usr/share/orx";
constexpr const char* AgentKeyFile = "/usr/share/orx/orx.key";
constexpr const char* AgentCertFile = "/usr/share/orx/orx.crt";
constexpr const char* ClientCertFile = "/etc/zentak/orx_client.crt";

// Builds the TLS server context from the agent's key and certificate.
// Platform exceptions pass to the caller.
void InitOrxSslContext(bool verifyClientCert, Brindle::Ref<Brindle::Ssl::SSLContext>& context);

// SHA-1 thumbprint of the first PEM certificate in the file: upper-case hex
// bytes joined by ':'. Throws std::runtime_error on every failure.
std::string GetCertThumbprint(const std::string& certFilePath);

} // namespace Orx
