// The agent's TLS identity and the client-certificate thumbprint.
#include "orxIdentity.h"

#include "orxFile.h"
#include "orxLog.h"
#include "orxPaths.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <list>
#include <stdexcept>
#include <unistd.h>

namespace Orx {

using Brindle::Ref;
using Brindle::Service::LogLevel;

namespace {

// Logs the text and throws it: the thumbprint errors say nothing more than
// the text, the file is named by the line logged before.
[[noreturn]] void ThumbprintFailure(const std::string& text)
{
   LogLine(LogLevel::error, "%1", text);
   throw std::runtime_error(text);
}

// Owns one OpenSSL memory BIO (null allowed); frees it on every path.
class SslBioSmartPtr {
public:
   // Takes over bio, which may be null when BIO_new failed; ReadPemFile and ReadCertInfos test
   // Get() for that only after the file has opened, so a missing file is reported first.
   explicit SslBioSmartPtr(BIO* bio) : _bio(bio) {}
   // A copy would free the same BIO twice, so copying is refused.
   SslBioSmartPtr(const SslBioSmartPtr&) = delete;
   SslBioSmartPtr& operator=(const SslBioSmartPtr&) = delete;
   ~SslBioSmartPtr()
   {
      if (_bio != nullptr) {
         BIO_free(_bio);
      }
   }
   BIO* Get() const { return _bio; }

private:
   BIO* _bio;
};

// Every byte of the PEM file at path, in a memory BIO for OpenSSL to parse.
// Failures go through ThumbprintFailure.
void ReadPemFile(const std::string& path, SslBioSmartPtr& bio)
{
   // The descriptor is closed on every way out, including the throws from ThumbprintFailure below.
   FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
   if (file.Get() < 0) {
      ThumbprintFailure("Could not open client cert file");
   }
   if (bio.Get() == nullptr) {
      ThumbprintFailure("Failed to create mem BIO");
   }
   // The file is taken in 32-byte chunks until read reports end of file with 0.
   char buffer[32];
   for (;;) {
      ssize_t n = read(file.Get(), buffer, sizeof buffer);
      if (n < 0) {
         // A read cut short by a signal is simply retried; any other error ends the read.
         if (errno == EINTR) {
            continue;
         }
         ThumbprintFailure("Read failure: " + std::to_string(n));
      }
      if (n == 0) {
         return;
      }
      int written = BIO_write(bio.Get(), buffer, static_cast<int>(n));
      // Any shortfall, a negative error return included, means the BIO does not hold the whole
      // file, so parsing it would be unreliable.
      if (written < n) {
         ThumbprintFailure("BIO write failure: " + std::to_string(written));
      }
   }
}

// Upper-case hex bytes joined by ':'.
std::string FormatThumbprint(const unsigned char* digest, unsigned int length)
{
   // Worked example: the bytes 0x0A and 0xFF give "0A:FF"; a 20-byte SHA-1 digest gives 40 hex
   // digits and 19 colons, 59 characters in all.
   std::string thumbprint;
   for (unsigned int i = 0; i < length; ++i) {
      if (i > 0) {
         thumbprint += ':';
      }
      char hex[3];
      // %02X pads a byte below 16 to two digits; hex holds those two plus the terminator.
      snprintf(hex, sizeof hex, "%02X", digest[i]);
      thumbprint += hex;
   }
   return thumbprint;
}

// The thumbprint as GetCertThumbprint forms it, for certificates beyond the
// first of a file; empty when it cannot be digested.
std::string ThumbprintOf(X509* certificate)
{
   unsigned char digest[EVP_MAX_MD_SIZE];
   unsigned int length = 0;
   // X509_digest returns 1 on success; any other value leaves the thumbprint empty rather than
   // throwing, so one bad certificate does not stop a listing.
   if (X509_digest(certificate, EVP_sha1(), digest, &length) != 1) {
      return "";
   }
   return FormatThumbprint(digest, length);
}

CertInfo DescribeCert(X509* certificate, const std::string& file)
{
   CertInfo info;
   info.file = file;
   info.thumbprint = ThumbprintOf(certificate);
   // A subject longer than the buffer is cut to fit by X509_NAME_oneline.
   char subject[512];
   X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject);
   info.subject = subject;
   // notAfter keeps its default when the time cannot be converted; timegm reads the fields as UTC.
   struct tm end {};
   if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &end) == 1) {
      info.notAfter = timegm(&end);
   }
   return info;
}

} // namespace

void InitOrxSslContext(bool verifyClientCert, Ref<Brindle::Ssl::SSLContext>& context)
{
   LogLine(LogLevel::info, "Initializing SSL");
   // InitSSL runs before the context is built, which relies on it.
   Brindle::Ssl::InitSSL(Paths::DataDirectory);
   LogLine(LogLevel::info, "Creating ORX SSL context...");
   CreateOrxSslContext(Paths::AgentKeyFile, Paths::AgentCertFile, verifyClientCert, context);
   LogLine(LogLevel::info, "ORX SSL context created");
}

void CreateOrxSslContext(const std::string& keyFile, const std::string& certFile, bool verifyClientCert,
                         Ref<Brindle::Ssl::SSLContext>& context)
{
   Ref<Brindle::Crypto::PrivateKey> key;
   // Key and certificate are loaded with an empty passphrase.
   Brindle::Crypto::CreatePrivateKey(keyFile, "", key);
   Ref<Brindle::Crypto::Certificate> certificate;
   Brindle::Crypto::CreateCertificate(certFile, "", certificate);
   Ref<Brindle::Crypto::KeyStore> keyStore;
   // The chain stays empty: the key store holds only the agent's own key and certificate.
   std::list<Ref<Brindle::Crypto::Certificate>> chain;
   Brindle::Crypto::CreateKeyStore(key.Get(), certificate.Get(), chain, keyStore);
   Brindle::Ssl::CreateSSLContext(keyStore.Get(), verifyClientCert, context);
}

std::string GetCertThumbprint(const std::string& certFilePath)
{
   LogLine(LogLevel::info, "Getting thumbprint for cert %1", certFilePath);

   SslBioSmartPtr bio(BIO_new(BIO_s_mem()));
   ReadPemFile(certFilePath, bio);

   // Only the first certificate of the file is read; any after it are ignored.
   X509* certificate = PEM_read_bio_X509(bio.Get(), nullptr, nullptr, nullptr);
   if (certificate == nullptr) {
      ThumbprintFailure("Could not load client cert");
   }

   unsigned char digest[EVP_MAX_MD_SIZE];
   unsigned int length = 0;
   int digested = X509_digest(certificate, EVP_sha1(), digest, &length);
   // The certificate is freed before digested is tested, so it is released whether or not
   // ThumbprintFailure then throws.
   X509_free(certificate);
   if (digested != 1) {
      // Not expected for a parsed certificate; without it there is no
      // thumbprint to compare against.
      ThumbprintFailure("Could not load client cert");
   }

   std::string thumbprint = FormatThumbprint(digest, length);
   LogLine(LogLevel::info, "Cert thumbprint is %1", thumbprint);
   return thumbprint;
}

std::vector<CertInfo> ReadCertInfos(const std::string& path, bool firstOnly)
{
   // Every failure names the file, for example "<path>: holds no PEM certificate".
   auto fail = [&](const std::string& reason) { return std::runtime_error(path + ": " + reason); };
   SslBioSmartPtr bio(BIO_new(BIO_s_mem()));
   FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
   if (file.Get() < 0) {
      throw fail(strerror(errno));
   }
   if (bio.Get() == nullptr) {
      throw fail("out of memory");
   }
   char buffer[4096];
   size_t total = 0;
   for (;;) {
      ssize_t n = read(file.Get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         throw fail(strerror(errno));
      }
      if (n == 0) {
         break;
      }
      total += static_cast<size_t>(n);
      // Certificate files are a few kilobytes; a huge one is a mistake.
      if (total > 1024 * 1024 || BIO_write(bio.Get(), buffer, static_cast<int>(n)) < n) {
         throw fail("file is larger than 1 MiB");
      }
   }
   std::vector<CertInfo> infos;
   // Certificates are read in turn until PEM_read_bio_X509 returns null at the end of the data or
   // at one it cannot parse; firstOnly stops after the first.
   while (X509* certificate = PEM_read_bio_X509(bio.Get(), nullptr, nullptr, nullptr)) {
      infos.push_back(DescribeCert(certificate, path));
      X509_free(certificate);
      if (firstOnly) {
         break;
      }
   }
   if (infos.empty()) {
      throw fail("holds no PEM certificate");
   }
   return infos;
}

std::vector<std::string> ListCertFiles(const std::string& directory)
{
   std::vector<std::string> files;
   DIR* dir = opendir(directory.c_str());
   if (dir == nullptr) {
      // A directory that does not exist yields an empty list rather than an error.
      if (errno == ENOENT) {
         return files;
      }
      throw std::runtime_error(directory + ": " + strerror(errno));
   }
   while (struct dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      // The name must be longer than the suffix, so a file named just ".crt" is skipped.
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".crt") == 0) {
         files.push_back(directory + "/" + name);
      }
   }
   closedir(dir);
   // Full paths are sorted so the order does not depend on readdir.
   std::sort(files.begin(), files.end());
   return files;
}

std::string FormatDate(int64_t seconds)
{
   // The date is taken in UTC: 0 gives "1970-01-01", 86400 gives "1970-01-02".
   time_t t = static_cast<time_t>(seconds);
   struct tm day {};
   gmtime_r(&t, &day);
   char text[32];
   strftime(text, sizeof text, "%Y-%m-%d", &day);
   return text;
}

} // namespace Orx
