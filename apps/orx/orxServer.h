// Listening server of the authd-based mode and the registry of live connections.
#pragma once

#include "clientConnection.h"
#include "orxClock.h"
#include "orxSettings.h"

#include "brindle/exception.h"
#include "brindle/net.h"
#include "brindle/object.h"
#include "brindle/system.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Orx {

// Locks: _mutex guards _connections and the eviction report. It is taken after a connection's
// own lock, never before it, and nothing calls into a connection while it is
// held. _thumbprints is an immutable set replaced whole under _mutex, so a
// login checks against one set, old or new, never a half-changed one.
class OrxServer : public Brindle::ObjectImpl {
public:
   // The connections' requests run with functions; clock and functions
   // outlive the server and its connections.
   OrxServer(AgentFunctions& functions, std::shared_ptr<const Clock> clock, const ConnectionSettings& limits = {});
   ~OrxServer() override;

   void AddClientCertThumbprint(const std::string& thumbprint);
   // Replaces the allowed set at once; logins from now on check the new one.
   void SetClientCertThumbprints(std::set<std::string> thumbprints);
   // Exact, case-sensitive comparison; false for an empty set.
   bool CheckClientCertThumbprint(const std::string& thumbprint);

   // Names, for a login's record, the file that allows a thumbprint. Set
   // before Listen.
   void SetAllowingFileLookup(std::function<std::string(const std::string& thumbprint)> lookup)
   {
      _allowingFile = std::move(lookup);
   }

   void Listen(Brindle::System::ServerSocket* socket);
   void StartAccept(Brindle::System::ServerSocket* socket);
   void AcceptDone(Brindle::System::ServerSocket* socket, Brindle::Exception* error,
                   Brindle::System::Stream* stream);
   // Removes the connection from the registry; harmless when it is absent.
   // Takes _mutex; callers may hold the connection's lock.
   void CloseClientConnection(Brindle::Ref<ClientConnection> connection);

   // Seconds of silence after which a connection with no request in flight
   // is closed (each connection keeps its own deadline).
   int64_t GetIdleTimeLimit() const { return _idleTimeLimit.load(); }
   void SetIdleTimeLimit(int64_t seconds) { _idleTimeLimit = seconds; }
   // Connections that have not logged in kept at most; beyond, the oldest
   // idle one goes.
   void SetMaxNotLoggedIn(size_t count) { _maxNotLoggedIn = count; }

   // What the next accepted connection is given (tests make connections of
   // their own with it).
   ConnectionSetup NewConnectionSetup();
   // The number the next connection receives (tests of the wrap-around).
   void SetNextConnectionId(int32_t id) { _nextId.store(static_cast<uint32_t>(id)); }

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

   AgentFunctions& _functions;
   const std::shared_ptr<const Clock> _clock;
   std::atomic<int64_t> _idleTimeLimit;
   std::atomic<size_t> _maxNotLoggedIn;
   // Wraps after 2^32 connections instead of overflowing; ids only name
   // connections in the log, the registry tells them apart by identity.
   std::atomic<uint32_t> _nextId{1};
   std::function<std::string(const std::string& thumbprint)> _allowingFile;
   // Closings for the bound not yet reported, and when the last report was
   // written (GetTime seconds); guarded by _mutex.
   size_t _evictionsUnreported = 0;
   int64_t _lastEvictionReport = 0;

   std::vector<Brindle::Ref<ClientConnection>> _connections;
   std::mutex _mutex;
   std::shared_ptr<const std::set<std::string>> _thumbprints;
};

} // namespace Orx
