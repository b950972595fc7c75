// What the TLS mode trusts and presents: the allowed management certificates
// and the agent's own identity, read at start and again on SIGHUP.
#pragma once

#include "orxIdentity.h"

#include "brindle/authd.h"
#include "brindle/object.h"

#include <csignal>
#include <string>
#include <vector>

namespace Orx {

class OrxServer;

// A warning is due this long before a certificate ends.
constexpr int64_t ExpiryWarningSeconds = 30 * 24 * 3600;

// The allowed client certificates: the first of ClientCertFile, then every
// certificate of each *.crt file of ClientCertDirectory in name order.
// Throws std::runtime_error naming the file at fault; fromDropIn tells
// whether it was a drop-in file (the main file's own errors are those of
// GetCertThumbprint at start).
std::vector<CertInfo> ReadAllowedClientCerts(bool& fromDropIn);

// Logs, at level error, each certificate that has ended or ends within
// ExpiryWarningSeconds of now.
void WarnExpiringCerts(const std::vector<CertInfo>& certs, int64_t now);

// From the start of a serving mode until StopTrust: what SIGHUP reloads and
// the daily expiry check looks at. server and authdServer are null when there
// is nothing to reload (HTTP mode, or -s); certs are the ones in use.
void StartTrust(OrxServer* server, Brindle::Authd::Server* authdServer, const std::vector<CertInfo>& certs);
void StopTrust();

// SIGHUP handler (SA_SIGINFO form): the reload runs off the handler.
void OrxReloadHandler(int signal, siginfo_t* info, void* context);

} // namespace Orx
