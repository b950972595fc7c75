/*
 * Builds the TLS client setup for talking to the agent and explains its failures. The TlsPolicy
 * constructor loads the client certificate, key and CA file once into a shared context. Prepare
 * sets the server name and an optional name check on each stream before its handshake. After a
 * failed handshake, HandshakeFailure turns the verify result and error code into advice; after a
 * successful one, CheckPeer compares the peer's thumbprint with the pins or records it on first
 * use, which RecordNotice then reports. For copies the policy for another agent, and PeerSpeaksTls
 * is a separate probe that only asks whether anything answers in TLS.
 */
#include "ctlTls.h"

#include "ctlIdentity.h"
#include "ctlConfig.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>

#include <algorithm>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace OrxCtl {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

namespace {

// True only for an error in asio's SSL category whose packed OpenSSL code carries the given
// reason; the same number in another category never matches.
bool IsSslError(const error_code& ec, int reason)
{
   return ec.category() == asio::error::get_ssl_category() && ERR_GET_REASON(ec.value()) == reason;
}

// "agent1, agent1.example.test, 10.0.0.1": the names a certificate answers
// to (subjectAltName DNS and IP entries, else its common name).
std::string CertNames(X509* cert)
{
   std::string names;
   // Joins with ", " only after the first name, so three entries read "a, b, c" with no leading
   // separator.
   auto add = [&](const std::string& n) { names += (names.empty() ? "" : ", ") + n; };
   // The decoded subjectAltName copy may be null when the extension is absent, in which case the
   // loop does not run; the copy is released after the loop.
   auto* alt = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
   for (int i = 0; alt && i < sk_GENERAL_NAME_num(alt); ++i) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(alt, i);
      if (n->type == GEN_DNS) {
         const ASN1_STRING* s = n->d.dNSName;
         add(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<size_t>(ASN1_STRING_length(s))));
      } else if (n->type == GEN_IPADD) {
         const ASN1_OCTET_STRING* s = n->d.iPAddress;
         // An IP entry holds raw address bytes: 4 of them form an IPv4 address, 16 an IPv6 one,
         // and any other length adds nothing.
         if (ASN1_STRING_length(s) == 4) {
            boost::asio::ip::address_v4::bytes_type b;
            std::copy_n(ASN1_STRING_get0_data(s), 4, b.begin());
            add(boost::asio::ip::address_v4(b).to_string());
         } else if (ASN1_STRING_length(s) == 16) {
            boost::asio::ip::address_v6::bytes_type b;
            std::copy_n(ASN1_STRING_get0_data(s), 16, b.begin());
            add(boost::asio::ip::address_v6(b).to_string());
         }
      }
   }
   GENERAL_NAMES_free(alt);
   // The common name is a fallback used only when no DNS or IP entry was added; a non-positive
   // return (no such field) leaves the list empty.
   if (names.empty()) {
      char cn[256];
      if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) >
          0) {
         add(cn);
      }
   }
   return names;
}

} // namespace

std::string TlsErrorText(const error_code& ec)
{
   std::string text = ec.message();
   // For SSL-category errors the value is an OpenSSL error code, so its reason string replaces the
   // message when OpenSSL has one; all other errors keep ec.message().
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
   // TLS 1.2 is the lowest version the client accepts.
   SSL_CTX_set_min_proto_version(_ctx->native_handle(), TLS1_2_VERSION);
   error_code ec;
   // The identity is loaded only when certFile is set; keyFile is read in the same branch because
   // CheckVerification refuses one without the other, and the key is then checked against the
   // certificate so a mismatched pair fails here rather than in the handshake.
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
      // Partial chains let verification end at any certificate in the CA file, not only at a
      // self-signed root.
      X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
      // Peer verification is on only with a CA file; without one the handshake accepts any
      // certificate, and only CheckPeer's thumbprint check, if pins or acceptNew are set,
      // identifies the agent.
      _ctx->set_verify_mode(ssl::verify_peer);
   } else {
      _ctx->set_verify_mode(ssl::verify_none);
   }
}

void TlsPolicy::Prepare(Stream& stream) const
{
   error_code parseEc;
   asio::ip::make_address(_opt.host, parseEc);
   // SNI is sent only when the host does not parse as an IP address; make_address's error is the
   // test.
   if (parseEc) {   // a host name, not an address
      SSL_set_tlsext_host_name(stream.native_handle(), _opt.host.c_str());
   }
   if (!_opt.verifyName.empty()) {
      // OpenSSL's own check, so a mismatch is reported as one (and the
      // message can list the names the certificate holds).
      X509_VERIFY_PARAM* param = SSL_get0_param(stream.native_handle());
      error_code notAddress;
      asio::ip::make_address(_opt.verifyName, notAddress);
      // A verifyName that is not an address is checked as a host name, an address against the
      // certificate's IP entries; a mismatch surfaces as a verify error that HandshakeFailure
      // explains.
      if (notAddress) {
         X509_VERIFY_PARAM_set1_host(param, _opt.verifyName.c_str(), 0);
      } else {
         X509_VERIFY_PARAM_set1_ip_asc(param, _opt.verifyName.c_str());
      }
   }
}

std::string TlsPolicy::HandshakeFailure(const error_code& ec, Stream& stream) const
{
   // Causes are tried from the most to the least specific: a name mismatch, any other verify
   // error, SSL reasons that mean "not TLS" or "certificate required", then an early close;
   // otherwise only the generic text is returned.
   std::string text = "TLS handshake with " + _opt.host + ":" + std::to_string(_opt.port) +
                      " failed: " + TlsErrorText(ec);
   // Read even when ec is not a certificate error; X509_V_OK means the certificate check itself
   // passed, so the cause lies elsewhere.
   long verify = SSL_get_verify_result(stream.native_handle());
   if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      // The chain is kept even when its check failed; its first is the agent's.
      STACK_OF(X509)* chain = SSL_get_peer_cert_chain(stream.native_handle());
      std::string names = chain && sk_X509_num(chain) > 0 ? CertNames(sk_X509_value(chain, 0)) : "";
      return text + " (agent certificate: " + X509_verify_cert_error_string(verify) +
             ") — --verify-name " + _opt.verifyName + " is not among the names of the agent's "
             "certificate" +
             (names.empty() ? std::string(" (it holds none)") : ": " + names) +
             "; give one of those, or have the agent's certificate made with that name on its "
             "host (zentak-orx-keys --name, see zentak-orx-keys(8))";
   }
   if (verify != X509_V_OK) {
      return text + " (agent certificate: " + X509_verify_cert_error_string(verify) +
             ") — check that --ca holds the agent's certificate or its CA" +
             (_opt.verifyName.empty() ? "" : " and that --verify-name matches its name");
   }
   // These two reasons come from bytes that are not a TLS record, such as a plain HTTP reply read
   // as a record header.
   if (IsSslError(ec, SSL_R_WRONG_VERSION_NUMBER) || IsSslError(ec, SSL_R_PACKET_LENGTH_TOO_LONG)) {
      return text + " — the peer does not speak TLS; is the agent in HTTP mode (-h)? then use --http";
   }
   if (IsSslError(ec, SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED)) {
      return text + " — the agent wants a client certificate: pass --cert FILE --key FILE";
   }
   // An early close is worded by whether a client certificate was given: none suggests one is
   // wanted, one given suggests it was refused.
   if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      return text + " — the agent closed the connection: " +
             (_opt.certFile.empty()
                 ? "it may want a client certificate (pass --cert FILE --key FILE)"
                 : "it may refuse the client certificate " + _opt.certFile +
                      " (check --cert/--key)") +
             ", or it is in HTTP mode (-h; then use --http)";
   }
   return text;
}

std::string TlsPolicy::CheckPeer(Stream& stream)
{
   const std::string where = _opt.host + ":" + std::to_string(_opt.port);
   // Returns an empty string to accept the peer and a refusal text otherwise.
   if (_opt.agentThumbprints.empty() && !_opt.acceptNew) {
      return {};   // verified by the CA during the handshake, or --insecure
   }
   // The peer certificate gets an extra reference here, released as soon as its thumbprint is
   // taken.
   X509* peer = SSL_get1_peer_certificate(stream.native_handle());
   if (!peer) {
      return "the agent at " + where + " presented no certificate to check its identity";
   }
   std::string actual = CertThumbprint(peer);
   X509_free(peer);
   // With no pins, reaching this point means acceptNew is set. The thumbprint is written under
   // this host and port, then becomes this policy's only pin with the file as its source, so
   // RecordNotice and later messages can name it.
   if (_opt.agentThumbprints.empty()) {
      // Trust on first use, asked for explicitly: remember this agent.
      RecordKnownAgent(_opt.knownAgentsFile, KnownAgentKey(_opt.host, _opt.port), actual);
      _opt.agentThumbprints = {actual};
      _opt.pinSource = _opt.knownAgentsFile;
      _recorded = true;
      return {};
   }
   std::string pinned;
   // Any matching pin accepts. Non-matching ones are joined for the refusal, so pins A and B read
   // "A or B".
   for (const auto& pin : _opt.agentThumbprints) {
      if (actual == pin) {
         return {};
      }
      pinned += (pinned.empty() ? "" : " or ") + pin;
   }
   // Without a pinSource the refusal names no file; with one it names the file holding the pin and
   // suggests removing that line.
   if (_opt.pinSource.empty()) {
      return "the agent at " + where + " has the certificate thumbprint " + actual +
             ", not the pinned " + pinned +
             ": this may be another host; if the agent's identity was renewed, pin the new one "
             "(orxctl thumbprint /usr/share/orx/orx.crt on the agent host)";
   }
   return "the agent at " + where + " has the certificate thumbprint " + actual +
          ", but " + _opt.pinSource + " records " + pinned +
          " for it: this may be another host pretending to be it, so orxctl stops. If you know "
          "the agent's identity was renewed, check the new thumbprint on the agent host (orxctl "
          "thumbprint /usr/share/orx/orx.crt) and remove that line, or pin it with "
          "--agent-thumbprint";
}

TlsPolicy TlsPolicy::For(const TransportOptions& agent) const
{
   // The copy keeps the shared context pointer, so the identity and CA are not loaded again; only
   // the options change, and the record flag is cleared so a notice belongs to this agent alone.
   TlsPolicy p(*this);
   p._opt = agent;
   p._recorded = false;
   return p;
}

bool TlsPolicy::Recorded() const
{
   return _recorded;
}

std::string TlsPolicy::RecordNotice() const
{
   if (!_recorded) {
      return {};
   }
   // A host containing ':' is treated as IPv6 and bracketed, so host ::1 on port 443 reads
   // "[::1]:443".
   const std::string host =
      _opt.host.find(':') != std::string::npos ? "[" + _opt.host + "]" : _opt.host;
   return "recorded the agent " + host + ":" + std::to_string(_opt.port) + " in " +
          _opt.knownAgentsFile + " (first use, thumbprint " + _opt.agentThumbprints.front() + ")";
}

bool PeerSpeaksTls(const TransportOptions& options)
{
   using boost::asio::ip::tcp;
   asio::io_context io;
   // A fresh io_context and an unverified context of its own, so no pin, CA or client identity
   // affects the answer.
   ssl::context ctx(ssl::context::tls_client);
   ctx.set_verify_mode(ssl::verify_none);   // only whether TLS answers at all
   ssl::stream<tcp::socket> stream(io, ctx);
   tcp::resolver resolver(io);
   error_code ec;
   auto endpoints = resolver.resolve(options.host, std::to_string(options.port), ec);
   // A failure to resolve, and likewise a failed connect below, yields false.
   if (ec) {
      return false;
   }
   bool tls = false;
   asio::async_connect(stream.lowest_layer(), endpoints, [&](error_code e, const tcp::endpoint&) {
      if (e) {
         return;
      }
      stream.async_handshake(ssl::stream_base::client, [&](error_code h) {
         // A finished handshake, or a TLS alert: a TLS server either way.
         tls = !h || (h.category() == asio::error::get_ssl_category() &&
                      !IsSslError(h, SSL_R_WRONG_VERSION_NUMBER) &&
                      !IsSslError(h, SSL_R_PACKET_LENGTH_TOO_LONG) &&
                      h != ssl::error::stream_truncated);
      });
   });
   // run_for stops after five seconds whatever is still pending, so a peer that accepts but never
   // answers leaves tls false.
   io.run_for(std::chrono::seconds(5));
   return tls;
}

} // namespace OrxCtl
