// Listening server of the authd-based mode and the registry of live connections.
#include "orxServer.h"

#include "clientConnection.h"
#include "orx.h"

#include "brindle/functor.h"
#include "brindle/service.h"

#include <exception>

using Brindle::Ref;
using Brindle::Service::LogLevel;

namespace Orx {

OrxServer::OrxServer()
{
   Brindle::System::GetSystemFactory()->CreateMutex(_mutex);
}

// Members go in reverse order of declaration: the thumbprints, the mutex, then
// the registry with its references to the connections still in it.
OrxServer::~OrxServer() = default;

void OrxServer::AddClientCertThumbprint(const std::string& thumbprint)
{
   _thumbprints.insert(thumbprint);
}

bool OrxServer::CheckClientCertThumbprint(const std::string& thumbprint)
{
   // Written only before Listen, so reading without the lock is safe.
   return _thumbprints.find(thumbprint) != _thumbprints.end();
}

void OrxServer::Listen(Brindle::System::ServerSocket* socket)
{
   StartAccept(socket);
}

void OrxServer::StartAccept(Brindle::System::ServerSocket* socket)
{
   socket->Accept(Brindle::MakeFunctor(this, &OrxServer::AcceptDone));
}

void OrxServer::AcceptDone(Brindle::System::ServerSocket* socket, Brindle::Exception* error,
                           Brindle::System::Stream* stream)
{
   if (error != nullptr) {
      orxLogger->Log(LogLevel::error, "Error in AcceptDone: %1", error->what());
   } else {
      Ref<ClientConnection> connection;
      try {
         connection = new ClientConnection(this, socket, stream);
         {
            Brindle::System::Synchronized lock(_mutex.Get());
            _connections.push_back(connection);
         }
         // Outside the registry mutex: the connection takes its own lock, and
         // the lock order is connection first, registry second.
         connection->StartRead();
      } catch (const std::exception& e) {
         orxLogger->Log(LogLevel::error, "Error setting up client connection: %1", e.what());
         DropFailedConnection(connection);
      } catch (...) {
         orxLogger->Log(LogLevel::error, "Error setting up client connection: %1", "unknown error");
         DropFailedConnection(connection);
      }
   }

   // Without this the agent would stay up but never accept again.
   try {
      StartAccept(socket);
   } catch (const std::exception& e) {
      orxLogger->Log(LogLevel::error, "Could not accept further connections: %1", e.what());
   }
}

void OrxServer::DropFailedConnection(const Ref<ClientConnection>& connection)
{
   // A connection that never got its first read would otherwise stay in the
   // registry for the life of the process.
   if (!connection) {
      return;
   }
   try {
      CloseClientConnection(connection);
   } catch (const std::exception& e) {
      orxLogger->Log(LogLevel::error, "Error setting up client connection: %1", e.what());
   }
}

void OrxServer::CloseClientConnection(Ref<ClientConnection> connection)
{
   // The caller's reference keeps the connection alive past the erase, so no
   // connection is ever destroyed while the registry mutex is held.
   int id = connection->GetId();
   Brindle::System::Synchronized lock(_mutex.Get());
   for (auto it = _connections.begin(); it != _connections.end(); ++it) {
      if ((*it)->GetId() == id) {
         _connections.erase(it);
         return;
      }
   }
}

size_t OrxServer::GetConnectionCount()
{
   Brindle::System::Synchronized lock(_mutex.Get());
   return _connections.size();
}

std::vector<Ref<ClientConnection>> OrxServer::GetConnections()
{
   Brindle::System::Synchronized lock(_mutex.Get());
   return _connections;
}

} // namespace Orx
