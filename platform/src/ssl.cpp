// TLS library set-up and server contexts.
#include "sslstream.h"

#include "brindle/exception.h"
#include "brindle/service.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <mutex>

namespace Brindle::Ssl {

namespace {

std::once_flag g_initOnce;
bool g_initOk = false;

// The agent authenticates clients by certificate thumbprint after the
// handshake, so any certificate the client presents is let through here.
int AcceptAnyCertificate(int /*preverifyOk*/, X509_STORE_CTX* /*store*/)
{
   return 1;
}

std::string LastOpenSslError()
{
   unsigned long code = ERR_peek_last_error();
   char text[256] = "unknown reason";
   if (code != 0) {
      ERR_error_string_n(code, text, sizeof text);
   }
   ERR_clear_error();
   return text;
}

} // namespace

void InitSSL(const std::string& /*dataDirectory*/)
{
   std::call_once(g_initOnce, [] {
      g_initOk = OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                                  nullptr) == 1;
   });
   if (!g_initOk) {
      throw Exception("cannot initialise the TLS library (OpenSSL)");
   }
}

void CreateSSLContext(Crypto::KeyStore* keyStore, bool verifyPeer, Ref<SSLContext>& out)
{
   auto* store = dynamic_cast<Detail::KeyStoreImpl*>(keyStore);
   if (store == nullptr) {
      throw Exception("cannot create TLS context: no key store given");
   }
   Ref<Detail::SSLContextImpl> context(new Detail::SSLContextImpl());
   SSL_CTX* ctx = context->Get().native_handle();
   auto fail = [](const char* what) {
      return Exception(std::string("cannot create TLS context: ") + what + ": " + LastOpenSslError());
   };
   ERR_clear_error();
   SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET |
                               SSL_OP_CIPHER_SERVER_PREFERENCE);
   if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
      throw fail("cannot set the minimum protocol version");
   }
   SSL_CTX_set_security_level(ctx, 2);
   // TLS 1.2: forward-secret AEAD suites only. TLS 1.3 keeps OpenSSL's defaults.
   if (SSL_CTX_set_cipher_list(ctx, "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20:!aNULL:!eNULL") != 1) {
      throw fail("cannot set the cipher list");
   }
   SSL_CTX_set_dh_auto(ctx, 1);
   // Every connection does a full handshake, so the client certificate is
   // always the one just presented.
   SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
   SSL_CTX_set_num_tickets(ctx, 0);

   if (SSL_CTX_use_certificate(ctx, store->GetCertificate()->Get()) != 1) {
      throw fail("cannot use the certificate");
   }
   if (SSL_CTX_use_PrivateKey(ctx, store->GetKey()->Get()) != 1) {
      throw fail("cannot use the private key");
   }
   for (const auto& chainCertificate : store->GetChain()) {
      if (SSL_CTX_add1_chain_cert(ctx, chainCertificate->Get()) != 1) {
         throw fail("cannot add a chain certificate");
      }
   }
   if (SSL_CTX_check_private_key(ctx) != 1) {
      throw fail("the private key does not match the certificate");
   }
   if (verifyPeer) {
      // Ask for the client's certificate but let a client without one in: the
      // agent decides at login.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, AcceptAnyCertificate);
   } else {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
   }
   out = context.Get();
}

} // namespace Brindle::Ssl

namespace Brindle::Detail {

void LogTlsError(const std::string& message)
{
   auto* app = Service::GetApp();
   Ref<Service::Logger> logger = app != nullptr ? app->GetLogger() : nullptr;
   if (logger) {
      logger->LogMessage(Service::LogLevel::error, message);
   } else {
      std::fprintf(stderr, "%s\n", message.c_str());
   }
}

} // namespace Brindle::Detail
