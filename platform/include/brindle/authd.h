// Stand-in for the host's authentication daemon: a TLS listener.
#pragma once

#include "brindle/net.h"
#include "brindle/ssl.h"

#include <functional>
#include <string>

namespace Brindle::Authd {

// Records the registration of this process.
void InitServer(const std::string& serviceName, const std::string& shortName, bool flag);

// A server socket that yields handshaken Ssl::SSLStream objects.
class Server : public System::ServerSocket {
public:
   // Listens on TCP port 902 on every local address (IPv6 and IPv4); the
   // configuration keys "authd/address" and "authd/port" override both.
   // A port in use raises ResourceInUseException.
   virtual void Bind(const std::string& name) = 0;
   virtual int GetLocalPort() const = 0;
   // Replaces the TLS context (the agent's key and certificate) for every
   // handshake that starts from now on; handshakes under way keep theirs.
   virtual void SetContext(Ssl::SSLContext* context) = 0;
   // Where a failed handshake goes (the peer's address, the reason) in place
   // of the TLS error log: the caller may record or bound it. Runs on a
   // platform I/O thread, so it must not block.
   using HandshakeFailureHandler = std::function<void(const std::string& peer, const std::string& reason)>;
   virtual void SetHandshakeFailureHandler(HandshakeFailureHandler handler) = 0;
};

void CreateServer(Ssl::SSLContext* context, Ref<Server>& out);

// Stops the server made by CreateServer; harmless when nothing was started.
void ExitServer();

} // namespace Brindle::Authd
