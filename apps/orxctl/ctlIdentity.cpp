/*
 * Makes and reads certificate identities. Thumbprints are SHA-1 digests printed as upper-case hex
 * pairs joined by ':'. Keygen builds a P-256 key and a self-signed certificate, encodes both as
 * PEM in memory and writes each file through a temporary name and a rename. OpenSSL objects are
 * held in unique_ptr with their own free function, so every early throw releases them.
 */
#include "ctlIdentity.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace OrxCtl {

namespace {

// Adapts an OpenSSL free function to unique_ptr; BIO uses BIO_free_all, so a chain of BIOs is
// freed whole.
template <typename T, void (*Free)(T*)>
struct Deleter {
   void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Builds the extension from its text form in the certificate's context and appends it last (-1);
// failure of either step throws with the value text.
void AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value)
{
   ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str()));
   if (!ext || !X509_add_ext(cert, ext.get(), -1)) {
      throw std::runtime_error("cannot add certificate extension " + value);
   }
}

// Decides whether the common name also becomes a DNS subject alternative name: only letters,
// digits, '-' and '.', at most 253 characters, so "mgmt server" or an empty name gets none.
bool LooksLikeHostName(const std::string& name)
{
   if (name.empty() || name.size() > 253) {
      return false;
   }
   for (char c : name) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) {
         return false;
      }
   }
   return true;
}

// Writes data to path through a temporary file in the same directory, so a
// reader never sees a half-written identity.
void WriteFileAtomically(const std::string& dir, const std::string& path, const std::string& data,
                         mode_t mode)
{
   // The temporary file sits in the target's directory, so the final rename stays within one file
   // system and replaces the target in one step.
   std::string tmp = dir + "/.orxctl-keygen-XXXXXX";
   int fd = mkstemp(tmp.data());   // created with mode 0600
   if (fd < 0) {
      throw std::runtime_error("cannot create a file in " + dir + ": " + std::strerror(errno) +
                               " (check that the directory exists and that you may write to it)");
   }
   size_t done = 0;
   bool ok = true;
   // Loops over partial writes; EINTR retries the same call, while 0 or another error stops with
   // ok false.
   while (ok && done < data.size()) {
      ssize_t n = write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      ok = n > 0;
      done += ok ? static_cast<size_t>(n) : 0;
   }
   int savedErrno = errno;
   // The mode is set and the data synced on the descriptor before the rename, so the file appears
   // at its path already with its mode and contents on disk.
   ok = ok && fchmod(fd, mode) == 0 && fsync(fd) == 0;
   savedErrno = ok ? 0 : (savedErrno ? savedErrno : errno);
   // close runs even after a failure, and its own failure also fails the write.
   ok = close(fd) == 0 && ok;
   if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
      ok = false;
      savedErrno = errno;
   }
   // On any failure the temporary file is removed and the target keeps its old contents, or stays
   // absent.
   if (!ok) {
      unlink(tmp.c_str());
      throw std::runtime_error("cannot write " + path + ": " + std::strerror(savedErrno));
   }
}

// Runs one PEM writer into a memory BIO and copies its bytes into the returned string before the
// BIO is freed.
std::string PemOf(const std::function<int(BIO*)>& write)
{
   BioPtr bio(BIO_new(BIO_s_mem()));
   if (!bio || write(bio.get()) != 1) {
      throw std::runtime_error("cannot encode PEM data");
   }
   char* data = nullptr;
   long len = BIO_get_mem_data(bio.get(), &data);
   return std::string(data, static_cast<size_t>(len));
}

} // namespace

// Each byte becomes two upper-case hex digits: bytes 0xAB and 0x01 give "AB:01", and 20 SHA-1
// bytes give 59 characters (40 digits, 19 colons); length 0 gives "".
std::string FormatThumbprint(const unsigned char* digest, size_t length)
{
   static const char hex[] = "0123456789ABCDEF";
   std::string out;
   for (size_t i = 0; i < length; ++i) {
      if (i > 0) {
         out += ':';
      }
      out += hex[digest[i] >> 4];
      out += hex[digest[i] & 0x0F];
   }
   return out;
}

std::string CertThumbprint(X509* cert)
{
   unsigned char digest[EVP_MAX_MD_SIZE];
   unsigned int length = 0;
   // X509_digest hashes the certificate's DER encoding, so the same certificate read from PEM or
   // built in memory gives the same thumbprint.
   if (!X509_digest(cert, EVP_sha1(), digest, &length)) {
      throw std::runtime_error("cannot compute the certificate's SHA-1 digest");
   }
   return FormatThumbprint(digest, length);
}

std::string FileThumbprint(const std::string& path)
{
   BioPtr bio(BIO_new_file(path.c_str(), "r"));
   if (!bio) {
      throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
   }
   // Only the first certificate in the file is read; any later ones are ignored.
   X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
   if (!cert) {
      throw std::runtime_error("no PEM certificate found in " + path +
                               " (expected a -----BEGIN CERTIFICATE----- block)");
   }
   return CertThumbprint(cert.get());
}

// First gathers the hex digits, skipping ':' and rejecting any other character (spaces included);
// exactly 40 digits must remain.
std::string NormalizeThumbprint(std::string_view text)
{
   std::string hexDigits;
   for (char c : text) {
      if (c == ':') {
         continue;
      }
      if (!std::isxdigit(static_cast<unsigned char>(c))) {
         return {};
      }
      hexDigits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
   }
   if (hexDigits.size() != 40) {
      return {};
   }
   // With separators they must be exactly between the bytes.
   if (text.find(':') != std::string_view::npos) {
      // 40 digits plus 19 colons make 59; the loop then checks positions 2, 5, ... 56, so
      // "ABCD:..." with a colon out of place is rejected.
      if (text.size() != 59) {
         return {};
      }
      for (size_t i = 2; i < text.size(); i += 3) {
         if (text[i] != ':') {
            return {};
         }
      }
   }
   // Rebuilt from the collected digits, so lower-case or colon-free input comes out in the same
   // upper-case, colon-joined form.
   std::string out;
   for (size_t i = 0; i < hexDigits.size(); i += 2) {
      if (i > 0) {
         out += ':';
      }
      out += hexDigits.substr(i, 2);
   }
   return out;
}

// Every check on the options and on existing files runs before any key is generated, so a refused
// call leaves the directory untouched.
KeygenResult Keygen(const KeygenOptions& options)
{
   // A name with '/' or a leading '.' is refused, so both files land directly in outDir and are
   // not hidden files.
   if (options.name.empty() || options.name.find('/') != std::string::npos ||
       options.name[0] == '.') {
      throw std::runtime_error("invalid --name '" + options.name +
                               "': use a plain file name without '/' (for example mgmt)");
   }
   if (options.days <= 0 || options.days > 36500) {
      throw std::runtime_error("invalid --days " + std::to_string(options.days) +
                               ": use a number of days from 1 to 36500");
   }
   struct stat st;
   if (stat(options.outDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      throw std::runtime_error("output directory " + options.outDir +
                               " does not exist; create it first (mkdir -p)");
   }
   KeygenResult res;
   res.keyPath = options.outDir + "/" + options.name + ".key";
   res.certPath = options.outDir + "/" + options.name + ".crt";
   // Without force either existing file stops the run; with force both are replaced.
   if (!options.force) {
      for (const auto& p : {res.keyPath, res.certPath}) {
         if (access(p.c_str(), F_OK) == 0) {
            throw std::runtime_error(p + " already exists; remove it or pass --force to replace "
                                         "the identity (peers that pinned its thumbprint must "
                                         "then be updated)");
         }
      }
   }
   std::string cn = options.commonName.empty() ? options.name : options.commonName;

   PkeyPtr key(EVP_EC_gen("P-256"));
   if (!key) {
      throw std::runtime_error("cannot generate an EC P-256 key");
   }
   X509Ptr cert(X509_new());
   if (!cert || !X509_set_version(cert.get(), X509_VERSION_3)) {
      throw std::runtime_error("cannot create a certificate");
   }
   unsigned char serialBytes[16];
   if (RAND_bytes(serialBytes, sizeof serialBytes) != 1) {
      throw std::runtime_error("cannot get random bytes for the serial number");
   }
   // Clearing the top bit keeps the DER INTEGER positive; setting 0x40 makes the leading byte
   // nonzero, so the serial keeps all 16 bytes.
   serialBytes[0] &= 0x7F;   // positive
   serialBytes[0] |= 0x40;   // full length
   BnPtr serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
   if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
      throw std::runtime_error("cannot set the serial number");
   }
   X509_NAME* subject = X509_get_subject_name(cert.get());
   // Self-signed: the issuer is the subject. Validity starts 300 s before now, so a peer with a
   // slightly slow clock does not see it as not yet valid, and ends options.days days from now.
   if (!X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                   0) ||
       !X509_set_issuer_name(cert.get(), subject) ||
       !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -300) ||
       !X509_time_adj_ex(X509_getm_notAfter(cert.get()), options.days, 0, nullptr) ||
       !X509_set_pubkey(cert.get(), key.get())) {
      throw std::runtime_error("cannot fill in the certificate (is the common name valid UTF-8?)");
   }
   X509V3_CTX ctx;
   // The certificate is both issuer and subject in the context; the "hash" subject key identifier
   // reads the public key set above.
   X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
   AddExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
   AddExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth,clientAuth");
   AddExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
   if (LooksLikeHostName(cn)) {
      AddExtension(cert.get(), &ctx, NID_subject_alt_name, "DNS:" + cn);
   }
   // Signed with SHA-256 only after every extension is added, since any later change to the
   // certificate would not be covered by the signature.
   if (!X509_sign(cert.get(), key.get(), EVP_sha256())) {
      throw std::runtime_error("cannot sign the certificate");
   }

   // The private key is written with no cipher, which is why its file gets mode 0600 below.
   std::string keyPem = PemOf([&](BIO* b) {
      return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
   });
   std::string certPem = PemOf([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
   // The key is written before the certificate, each in its own atomic replacement; the key is
   // owner-only and the certificate is readable by all.
   WriteFileAtomically(options.outDir, res.keyPath, keyPem, 0600);
   WriteFileAtomically(options.outDir, res.certPath, certPem, 0644);
   // Taken from the certificate in memory, and equal to what FileThumbprint gives for certPath.
   res.thumbprint = CertThumbprint(cert.get());
   return res;
}

} // namespace OrxCtl
