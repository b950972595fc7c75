// Loading PEM keys and certificates, and certificate thumbprints.
#include "sslstream.h"

#include "brindle/exception.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace Brindle::Detail {

namespace {

// OpenSSL's own exit-time clean-up would free its locks while I/O threads,
// which run until the process ends, may still hold them. Registered before
// anything else can initialise OpenSSL; starts no thread.
const bool g_openSslInitialised = [] {
   return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}();

// Identity files are a few kilobytes; anything far larger is not one.
constexpr long kMaxPemFileSize = 1024 * 1024;

struct FileClose {
   void operator()(std::FILE* f) const { std::fclose(f); }
};
struct BioFree {
   void operator()(BIO* b) const { BIO_free(b); }
};

// The reason of the most recent OpenSSL failure, or fallback when the error
// queue is empty. Clears the queue so that later calls start clean.
std::string OpenSslReason(const char* fallback)
{
   unsigned long code = 0;
   unsigned long last = 0;
   while ((code = ERR_get_error()) != 0) {
      last = code;
   }
   if (last == 0) {
      return fallback;
   }
   char text[256];
   ERR_error_string_n(last, text, sizeof text);
   return std::string(fallback) + " (" + text + ")";
}

// Reads a whole PEM file; throws "cannot read <what> <path>: <reason>".
std::string ReadPemFile(const std::string& path, const char* what)
{
   auto fail = [&](const std::string& reason) -> Exception {
      return Exception(std::string("cannot read ") + what + " " + path + ": " + reason);
   };
   std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
   if (!file) {
      throw fail(std::strerror(errno));
   }
   std::string data;
   char buffer[4096];
   for (;;) {
      std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
      data.append(buffer, n);
      if (static_cast<long>(data.size()) > kMaxPemFileSize) {
         throw fail("file is larger than 1 MiB");
      }
      if (n < sizeof buffer) {
         if (std::ferror(file.get())) {
            throw fail(std::strerror(errno));
         }
         break;
      }
   }
   return data;
}

int PassphraseCallback(char* buffer, int size, int /*rwflag*/, void* user)
{
   const auto* passphrase = static_cast<const std::string*>(user);
   // Never prompt on a terminal: no passphrase given means none is known.
   if (passphrase == nullptr || passphrase->empty() || size <= 0) {
      return 0;
   }
   int n = static_cast<int>(std::min<std::size_t>(passphrase->size(), static_cast<std::size_t>(size)));
   std::memcpy(buffer, passphrase->data(), static_cast<std::size_t>(n));
   return n;
}

std::unique_ptr<BIO, BioFree> MemoryBio(const std::string& data)
{
   std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
   if (!bio) {
      throw Exception("cannot allocate an OpenSSL memory buffer");
   }
   return bio;
}

// Reads the first PEM object of a file with reader (one of OpenSSL's
// PEM_read_bio_*), which asks for the passphrase through PassphraseCallback.
// The file's text is wiped afterwards, as it may hold a key.
template <typename T>
T* ReadPemObject(const std::string& path, const char* what, const std::string& passphrase,
                 T* (*reader)(BIO*, T**, pem_password_cb*, void*))
{
   std::string data = ReadPemFile(path, what);
   auto bio = MemoryBio(data);
   ERR_clear_error();
   T* object = reader(bio.get(), nullptr, PassphraseCallback, const_cast<std::string*>(&passphrase));
   OPENSSL_cleanse(data.data(), data.size());
   return object;
}

} // namespace

namespace {

std::string CertificateDigest(const X509* certificate, const EVP_MD* kind)
{
   if (certificate == nullptr) {
      return {};
   }
   unsigned char digest[EVP_MAX_MD_SIZE];
   unsigned int length = 0;
   if (X509_digest(certificate, kind, digest, &length) != 1) {
      ERR_clear_error();
      return {};
   }
   static const char hex[] = "0123456789ABCDEF";
   std::string text;
   text.reserve(length * 3);
   for (unsigned int i = 0; i < length; ++i) {
      if (i > 0) {
         text += ':';
      }
      text += hex[digest[i] >> 4];
      text += hex[digest[i] & 0x0F];
   }
   return text;
}

} // namespace

std::string CertificateThumbprint(const X509* certificate)
{
   return CertificateDigest(certificate, EVP_sha1());
}

std::string CertificateSha256Fingerprint(const X509* certificate)
{
   return CertificateDigest(certificate, EVP_sha256());
}

std::string CertificateSubject(const X509* certificate)
{
   if (certificate == nullptr) {
      return {};
   }
   char subject[512];
   if (X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject) == nullptr) {
      return {};
   }
   return subject;
}

} // namespace Brindle::Detail

namespace Brindle::Crypto {

using namespace Brindle::Detail;

void CreatePrivateKey(const std::string& path, const std::string& passphrase, Ref<PrivateKey>& out)
{
   EvpPkeyPtr key(ReadPemObject(path, "private key", passphrase, &PEM_read_bio_PrivateKey));
   if (!key) {
      throw Exception("cannot read private key " + path + ": " +
                      OpenSslReason(passphrase.empty()
                                       ? "no PEM private key found (or the key needs a passphrase)"
                                       : "no PEM private key found (or the passphrase is wrong)"));
   }
   out = new PrivateKeyImpl(std::move(key));
}

void CreateCertificate(const std::string& path, const std::string& passphrase, Ref<Certificate>& out)
{
   X509Ptr certificate(ReadPemObject(path, "certificate", passphrase, &PEM_read_bio_X509));
   if (!certificate) {
      ERR_clear_error();
      throw Exception("no PEM certificate in " + path);
   }
   out = new CertificateImpl(std::move(certificate));
}

void CreateKeyStore(PrivateKey* key, Certificate* certificate, const std::list<Ref<Certificate>>& chain,
                    Ref<KeyStore>& out)
{
   auto* keyImpl = dynamic_cast<PrivateKeyImpl*>(key);
   auto* certificateImpl = dynamic_cast<CertificateImpl*>(certificate);
   if (keyImpl == nullptr || certificateImpl == nullptr) {
      throw Exception("cannot create key store: a private key and a certificate are needed");
   }
   std::list<Ref<CertificateImpl>> chainImpl;
   for (const auto& c : chain) {
      auto* impl = dynamic_cast<CertificateImpl*>(c.Get());
      if (impl == nullptr) {
         throw Exception("cannot create key store: invalid chain certificate");
      }
      chainImpl.emplace_back(impl);
   }
   ERR_clear_error();
   if (X509_check_private_key(certificateImpl->Get(), keyImpl->Get()) != 1) {
      throw Exception("cannot create key store: " +
                      OpenSslReason("the private key does not match the certificate"));
   }
   out = new KeyStoreImpl(Ref<PrivateKeyImpl>(keyImpl), Ref<CertificateImpl>(certificateImpl),
                          std::move(chainImpl));
}

} // namespace Brindle::Crypto
