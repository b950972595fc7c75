// The certificate identities orxctl works with: thumbprints of certificates
// and user input, and the management identity made by keygen.
#pragma once

#include <string>
#include <string_view>

typedef struct x509_st X509;

namespace OrxCtl {

// The 59-character form: upper-case hex bytes joined by ':'.
std::string FormatThumbprint(const unsigned char* digest, size_t length);

// SHA-1 thumbprint of a certificate, in the 59-character form.
std::string CertThumbprint(X509* cert);

// Thumbprint of the first PEM certificate in a file; throws std::runtime_error.
std::string FileThumbprint(const std::string& path);

// Brings a user-given SHA-1 thumbprint to the 59-character form. Accepts
// either case, with or without ':' separators; empty result if it is not
// 20 hexadecimal bytes.
std::string NormalizeThumbprint(std::string_view text);

struct KeygenOptions {
   std::string outDir;
   // Not the agent's own orx.key/orx.crt nor the key tool's orx_client.*: the
   // management identity is made on the management server, never on a host.
   std::string name = "mgmt";
   std::string commonName;   // defaults to name
   int days = 3650;
   bool force = false;
};

struct KeygenResult {
   std::string keyPath;
   std::string certPath;
   std::string thumbprint;
};

// Creates an EC P-256 key (written owner-only) and a self-signed certificate.
// Throws std::runtime_error with a message that says what to do.
KeygenResult Keygen(const KeygenOptions& options);

} // namespace OrxCtl
