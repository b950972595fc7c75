#include "ctlTls.h"

#include "ctlCodec.h"
#include "ctlConfig.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace OrxCtl {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

namespace {

bool IsSslError(const error_code& ec, int reason)
{
   return ec.category() == asio::error::get_ssl_category() && ERR_GET_REASON(ec.value()) == reason;
}

} // namespace

std::string TlsErrorText(const error_code& ec)
{
   std::string text = ec.message();
   if (ec.category() == asio::error::get_ssl_category()) {
      const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
      if (reason) {
         text = reason;
      }
   }
   return text;
}

TlsPolicy::TlsPolicy(const TransportOptions& options)
   : _opt(options), _ctx(std::make_shared<ssl::context>(ssl::context::tls_client))
{
   SSL_CTX_set_min_proto_version(_ctx->native_handle(), TLS1_2_VERSION);
   error_code ec;
   if (!_opt.certFile.empty()) {
      _ctx->use_certificate_chain_file(_opt.certFile, ec);
      if (ec) {
         throw CtlError(StatusTls, "cannot load the client certificate " + _opt.certFile + ": " +
                                       TlsErrorText(ec) + " (it must be a PEM file)");
      }
      _ctx->use_private_key_file(_opt.keyFile, ssl::context::pem, ec);
      if (ec) {
         throw CtlError(StatusTls, "cannot load the client key " + _opt.keyFile + ": " +
                                       TlsErrorText(ec) + " (it must be a PEM file)");
      }
      if (SSL_CTX_check_private_key(_ctx->native_handle()) != 1) {
         throw CtlError(StatusTls, "the client key " + _opt.keyFile +
                                       " does not belong to the certificate " + _opt.certFile);
      }
   }
   if (!_opt.caFile.empty()) {
      _ctx->load_verify_file(_opt.caFile, ec);
      if (ec) {
         throw CtlError(StatusTls, "cannot load the CA file " + _opt.caFile + ": " +
                                       TlsErrorText(ec) + " (it must hold PEM certificates)");
      }
      // A pinned self-signed agent certificate may itself be the trust anchor.
      X509_STORE* store = SSL_CTX_get_cert_store(_ctx->native_handle());
      X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
      _ctx->set_verify_mode(ssl::verify_peer);
   } else {
      _ctx->set_verify_mode(ssl::verify_none);
   }
}

void TlsPolicy::Prepare(Stream& stream) const
{
   error_code parseEc;
   asio::ip::make_address(_opt.host, parseEc);
   if (parseEc) {   // a host name, not an address
      SSL_set_tlsext_host_name(stream.native_handle(), _opt.host.c_str());
   }
   if (!_opt.verifyName.empty()) {
      stream.set_verify_callback(ssl::host_name_verification(_opt.verifyName));
   }
}

std::string TlsPolicy::HandshakeFailure(const error_code& ec, Stream& stream) const
{
   std::string text = "TLS handshake with " + _opt.host + ":" + std::to_string(_opt.port) +
                      " failed: " + TlsErrorText(ec);
   long verify = SSL_get_verify_result(stream.native_handle());
   if (verify != X509_V_OK) {
      return text + " (agent certificate: " + X509_verify_cert_error_string(verify) +
             ") — check that --ca holds the agent's certificate or its CA" +
             (_opt.verifyName.empty() ? "" : " and that --verify-name matches its name");
   }
   if (IsSslError(ec, SSL_R_WRONG_VERSION_NUMBER) || IsSslError(ec, SSL_R_PACKET_LENGTH_TOO_LONG)) {
      return text + " — the peer does not speak TLS; is the agent in HTTP mode (-h)? then use --http";
   }
   if (IsSslError(ec, SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED)) {
      return text + " — the agent wants a client certificate: pass --cert FILE --key FILE";
   }
   if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      return text + " — the agent closed the connection: it may refuse the client certificate "
                    "(check --cert/--key), or it is in HTTP mode (-h; then use --http)";
   }
   return text;
}

std::string TlsPolicy::CheckPeer(Stream& stream)
{
   const std::string where = _opt.host + ":" + std::to_string(_opt.port);
   if (_opt.agentThumbprint.empty() && !_opt.acceptNew) {
      return {};   // verified by the CA during the handshake, or --insecure
   }
   X509* peer = SSL_get1_peer_certificate(stream.native_handle());
   if (!peer) {
      return "the agent at " + where + " presented no certificate to check its identity";
   }
   std::string actual = CertThumbprint(peer);
   X509_free(peer);
   if (_opt.agentThumbprint.empty()) {
      // Trust on first use, asked for explicitly: remember this agent.
      RecordKnownAgent(_opt.knownAgentsFile, KnownAgentKey(_opt.host, _opt.port), actual);
      _opt.agentThumbprint = actual;
      _opt.pinSource = _opt.knownAgentsFile;
      _recorded = true;
      return {};
   }
   if (actual == _opt.agentThumbprint) {
      return {};
   }
   if (_opt.pinSource.empty()) {
      return "the agent at " + where + " has the certificate thumbprint " + actual +
             ", not the pinned " + _opt.agentThumbprint +
             ": this may be another host; if the agent's identity was renewed, pin the new one "
             "(orxctl thumbprint /usr/share/orx/orx.crt on the agent host)";
   }
   return "the agent at " + where + " has the certificate thumbprint " + actual +
          ", but " + _opt.pinSource + " records " + _opt.agentThumbprint +
          " for it: this may be another host pretending to be it, so orxctl stops. If you know "
          "the agent's identity was renewed, check the new thumbprint on the agent host (orxctl "
          "thumbprint /usr/share/orx/orx.crt) and remove that line, or pin it with "
          "--agent-thumbprint";
}

bool TlsPolicy::Recorded() const
{
   return _recorded;
}

} // namespace OrxCtl
