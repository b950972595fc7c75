// Listening server of the authd-based mode and the registry of live connections.
#include "orxServer.h"

#include "orxLog.h"
#include "orxMetrics.h"

#include "brindle/functor.h"
#include "brindle/service.h"

#include <algorithm>
#include <exception>
#include <utility>

using Brindle::Ref;
using Brindle::Service::LogLevel;

namespace Orx {

namespace {

// A reported eviction is followed by at most one more report a minute, so an
// attack cannot flood the log.
const int64_t EvictionReportInterval = 60;

} // namespace

OrxServer::OrxServer(AgentFunctions& functions, std::shared_ptr<const Clock> clock, const ConnectionSettings& limits)
   : _functions(functions),
     _clock(std::move(clock)),
     _idleTimeLimit(limits.idleTimeLimit),
     _maxNotLoggedIn(limits.maxNotLoggedIn)
{
}

ConnectionSetup OrxServer::NewConnectionSetup()
{
   ConnectionSetup setup;
   setup.id = static_cast<int32_t>(_nextId.fetch_add(1));
   setup.functions = &_functions;
   setup.clock = _clock;
   setup.idleTimeLimit = &_idleTimeLimit;
   Ref<OrxServer> self(this);
   setup.checkThumbprint = [self](const std::string& thumbprint) {
      return self->CheckClientCertThumbprint(thumbprint);
   };
   setup.allowingFile = _allowingFile;
   setup.unregister = [self](const Ref<ClientConnection>& connection) { self->CloseClientConnection(connection); };
   return setup;
}

// Members go in reverse order of declaration: the thumbprints, the mutex, then
// the registry with its references to the connections still in it.
OrxServer::~OrxServer() = default;

void OrxServer::AddClientCertThumbprint(const std::string& thumbprint)
{
   std::scoped_lock lock(_mutex);
   auto grown = _thumbprints ? std::make_shared<std::set<std::string>>(*_thumbprints)
                             : std::make_shared<std::set<std::string>>();
   grown->insert(thumbprint);
   _thumbprints = std::move(grown);
}

void OrxServer::SetClientCertThumbprints(std::set<std::string> thumbprints)
{
   auto replacement = std::make_shared<const std::set<std::string>>(std::move(thumbprints));
   std::scoped_lock lock(_mutex);
   _thumbprints.swap(replacement);
}

bool OrxServer::CheckClientCertThumbprint(const std::string& thumbprint)
{
   std::shared_ptr<const std::set<std::string>> current;
   {
      std::scoped_lock lock(_mutex);
      current = _thumbprints;
   }
   return current && current->count(thumbprint) > 0;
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
      LogLine(LogLevel::error, "Error in AcceptDone: %1", error->what());
   } else {
      Ref<ClientConnection> connection;
      try {
         connection = new ClientConnection(NewConnectionSetup(), socket, stream);
         {
            std::scoped_lock lock(_mutex);
            _connections.push_back(connection);
            AgentMetrics().ConnectionOpened();
         }
         // Outside the registry mutex: the connection takes its own lock, and
         // the lock order is connection first, registry second.
         connection->StartRead();
         EnforceNotLoggedInBound(connection);
      } catch (...) {
         LogLine(LogLevel::error, "Error setting up client connection: %1", CurrentExceptionText("unknown error"));
         DropFailedConnection(connection);
      }
   }

   // Without this the agent would stay up but never accept again.
   try {
      StartAccept(socket);
   } catch (const std::exception& e) {
      LogLine(LogLevel::error, "Could not accept further connections: %1", e.what());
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
      LogLine(LogLevel::error, "Error setting up client connection: %1", e.what());
   }
}

void OrxServer::CloseClientConnection(Ref<ClientConnection> connection)
{
   // The caller's reference keeps the connection alive past the erase, so no
   // connection is ever destroyed while the registry mutex is held. Matched
   // by identity: ids wrap around and may repeat in a long run.
   std::scoped_lock lock(_mutex);
   auto it = std::find(_connections.begin(), _connections.end(), connection);
   if (it != _connections.end()) {
      _connections.erase(it);
      AgentMetrics().ConnectionClosed();
   }
}

void OrxServer::EnforceNotLoggedInBound(const Ref<ClientConnection>& newest)
{
   std::vector<Ref<ClientConnection>> notLoggedIn;
   {
      std::scoped_lock lock(_mutex);
      for (const auto& connection : _connections) {
         if (!connection->IsLoggedIn()) {
            notLoggedIn.push_back(connection);
         }
      }
   }
   const size_t bound = _maxNotLoggedIn.load();
   if (notLoggedIn.size() <= bound) {
      return;
   }
   size_t excess = notLoggedIn.size() - bound;
   size_t closed = 0;
   // The registry is in order of acceptance: the oldest go first. One
   // busy with a request is left alone.
   for (const auto& connection : notLoggedIn) {
      if (excess == 0) {
         break;
      }
      if (connection != newest && connection->CloseIfIdle(false)) {
         CloseClientConnection(connection);
         --excess;
         ++closed;
      }
   }
   // All others are busy: the newcomer gives way instead.
   if (excess > 0 && newest->CloseIfIdle(false)) {
      CloseClientConnection(newest);
      ++closed;
   }
   if (closed == 0) {
      return;
   }
   size_t report = 0;
   {
      std::scoped_lock lock(_mutex);
      _evictionsUnreported += closed;
      const int64_t now = _clock->Now();
      if (_lastEvictionReport == 0 || now - _lastEvictionReport >= EvictionReportInterval) {
         report = std::exchange(_evictionsUnreported, 0);
         _lastEvictionReport = now;
      }
   }
   if (report > 0) {
      LogLine(LogLevel::error,
                     "More than %1 connections have not logged in: closed %2 of them, the oldest idle "
                     "first (reported at most once a minute)",
                     bound, report);
   }
}

size_t OrxServer::GetConnectionCount()
{
   std::scoped_lock lock(_mutex);
   return _connections.size();
}

std::vector<Ref<ClientConnection>> OrxServer::GetConnections()
{
   std::scoped_lock lock(_mutex);
   return _connections;
}

} // namespace Orx
