// Listening server of the authd-based mode and the registry of live connections.
#pragma once

#include "brindle/exception.h"
#include "brindle/net.h"
#include "brindle/object.h"
#include "brindle/system.h"

#include <set>
#include <string>
#include <vector>

namespace Orx {

class ClientConnection;

class OrxServer : public Brindle::ObjectImpl {
public:
   OrxServer();
   ~OrxServer() override;

   // Called before Listen only.
   void AddClientCertThumbprint(const std::string& thumbprint);
   // Exact, case-sensitive comparison; false for an empty set.
   bool CheckClientCertThumbprint(const std::string& thumbprint);

   void Listen(Brindle::System::ServerSocket* socket);
   void StartAccept(Brindle::System::ServerSocket* socket);
   void AcceptDone(Brindle::System::ServerSocket* socket, Brindle::Exception* error,
                   Brindle::System::Stream* stream);
   // Removes the connection from the registry; harmless when it is absent.
   void CloseClientConnection(Brindle::Ref<ClientConnection> connection);

   // Number of registered connections, and a snapshot of them in registry
   // order (for tests and diagnostics).
   size_t GetConnectionCount();
   std::vector<Brindle::Ref<ClientConnection>> GetConnections();

private:
   // Unregisters a connection whose set-up failed after registration.
   void DropFailedConnection(const Brindle::Ref<ClientConnection>& connection);

   std::vector<Brindle::Ref<ClientConnection>> _connections;
   Brindle::Ref<Brindle::System::Mutex> _mutex;
   std::set<std::string> _thumbprints;
};

} // namespace Orx
