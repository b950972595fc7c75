// Listening server of the authd-based mode and the registry of live connections.
#pragma once

#include "brindle/exception.h"
#include "brindle/net.h"
#include "brindle/object.h"
#include "brindle/system.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Orx {

class ClientConnection;

// Locks: _mutex (a platform mutex from the system factory, taken through a
// Synchronized guard) guards _connections and the eviction report. It is taken after a connection's
// own lock, never before it, and nothing calls into a connection while it is
// held. _thumbprints is an immutable set replaced whole under _mutex, so a
// login checks against one set, old or new, never a half-changed one.
class OrxServer : public Brindle::ObjectImpl {
public:
   // Defaults of the settings "connections/idleTimeout" and
   // "connections/maxNotLoggedIn" of the configuration file.
   static constexpr int64_t DefaultIdleTimeLimit = 600;
   static constexpr size_t DefaultMaxNotLoggedIn = 256;

   // Reads its limits from the application's configuration (defaults without
   // one).
   OrxServer();
   ~OrxServer() override;

   void AddClientCertThumbprint(const std::string& thumbprint);
   // Replaces the allowed set at once; logins from now on check the new one.
   void SetClientCertThumbprints(std::set<std::string> thumbprints);
   // Exact, case-sensitive comparison; false for an empty set.
   bool CheckClientCertThumbprint(const std::string& thumbprint);

   void Listen(Brindle::System::ServerSocket* socket);
   void StartAccept(Brindle::System::ServerSocket* socket);
   void AcceptDone(Brindle::System::ServerSocket* socket, Brindle::Exception* error,
                   Brindle::System::Stream* stream);
   // Removes the connection from the registry; harmless when it is absent.
   // Takes _mutex; callers may hold the connection's lock.
   void CloseClientConnection(Brindle::Ref<ClientConnection> connection);

   // Seconds of silence after which a connection with no request in flight
   // is closed (each connection keeps its own deadline).
   int64_t GetIdleTimeLimit() const { return _idleTimeLimit; }
   void SetIdleTimeLimit(int64_t seconds) { _idleTimeLimit = seconds; }
   // Connections that have not logged in kept at most; beyond, the oldest
   // idle one goes.
   void SetMaxNotLoggedIn(size_t count) { _maxNotLoggedIn = count; }

   // Number of registered connections, and a snapshot of them in registry
   // order (for tests and diagnostics).
   size_t GetConnectionCount();
   std::vector<Brindle::Ref<ClientConnection>> GetConnections();

private:
   // Unregisters a connection whose set-up failed after registration.
   void DropFailedConnection(const Brindle::Ref<ClientConnection>& connection);
   // Keeps the connections that have not logged in within their bound once
   // newest has been registered.
   void EnforceNotLoggedInBound(const Brindle::Ref<ClientConnection>& newest);

   std::atomic<int64_t> _idleTimeLimit{DefaultIdleTimeLimit};
   std::atomic<size_t> _maxNotLoggedIn{DefaultMaxNotLoggedIn};
   // Closings for the bound not yet reported, and when the last report was
   // written (GetTime seconds); guarded by _mutex.
   size_t _evictionsUnreported = 0;
   int64_t _lastEvictionReport = 0;

   std::vector<Brindle::Ref<ClientConnection>> _connections;
   Brindle::Ref<Brindle::System::Mutex> _mutex;
   std::shared_ptr<const std::set<std::string>> _thumbprints;
};

} // namespace Orx
