// Decoding of the agent's log transfer (Base64 of gzip data) and the
// certificate identities orxctl works with.
#pragma once

#include <string>
#include <string_view>

typedef struct x509_st X509;

namespace OrxCtl {

// Reserves room for size bytes in text. A large reservation is backed by
// huge pages where the system offers them, so filling it costs far fewer
// page faults (a log is hundreds of megabytes).
void ReserveLarge(std::string& text, size_t size);

// Decodes standard Base64; line breaks and blanks are skipped. False on any
// other character, bad padding or a truncated quantum.
bool Base64Decode(std::string_view text, std::string& out, std::string& why);

// Inflates gzip data of one or more concatenated members (a gzip file may be
// several members back to back). Stops with an error if the output would
// exceed maxOutput bytes.
bool Gunzip(std::string_view data, std::string& out, std::string& why,
            size_t maxOutput = size_t(1) << 32);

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
