// orxctl's TLS client policy, shared by the session and the load generator:
// the context, server name indication, how the agent is verified (pin, CA,
// known-agents file), and what a failed handshake most likely means.
#pragma once

#include "ctlBase.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <memory>
#include <string>

namespace OrxCtl {

class TlsPolicy {
public:
   using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

   // Loads the client identity and the CA; throws CtlError (StatusTls) with
   // what to fix when a file is unusable.
   explicit TlsPolicy(const TransportOptions& options);

   boost::asio::ssl::context& Context() { return *_ctx; }

   // This policy for another agent (host, port, pin): the context, with the
   // identity and CA loaded once, is shared.
   TlsPolicy For(const TransportOptions& agent) const;

   // Before the handshake: the host name for servers that pick a certificate
   // by name, and the name check of --verify-name.
   void Prepare(Stream& stream) const;

   // What a failed handshake most likely means and what to check.
   std::string HandshakeFailure(const boost::system::error_code& ec, Stream& stream) const;

   // After the handshake: the pinned thumbprint, or a first-use record in the
   // known-agents file. Empty when the agent is accepted, else the refusal.
   std::string CheckPeer(Stream& stream);

   // Whether CheckPeer recorded a new agent in the known-agents file.
   bool Recorded() const;

   // "recorded the agent HOST:PORT in FILE (first use, thumbprint T)", or
   // empty when CheckPeer recorded nothing.
   std::string RecordNotice() const;

private:
   TransportOptions _opt;
   std::shared_ptr<boost::asio::ssl::context> _ctx;
   bool _recorded = false;
};

// OpenSSL's reason for a TLS error, else the error's message.
std::string TlsErrorText(const boost::system::error_code& ec);

// Whether a TLS server answers at the options' host and port (within a few
// seconds): an agent in its default mode drops a plain HTTP request unanswered.
bool PeerSpeaksTls(const TransportOptions& options);

} // namespace OrxCtl
