// One accepted TLS connection: framing, login state and authorization.
#pragma once

#include "orxClock.h"
#include "orxAudit.h"
#include "requestProcessor.h"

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
#include <string>

namespace Orx {

class AgentFunctions;
class ClientConnection;

// What the server that accepts a connection gives it: its number, what its
// requests run with, the clock and idle time limit it is held to, the check
// of a peer's thumbprint, and how it leaves the server's registry.
struct ConnectionSetup {
   int32_t id = 0;
   AgentFunctions* functions = nullptr;
   std::shared_ptr<const Clock> clock;
   // Seconds; read at each check, so a change reaches open connections.
   const std::atomic<int64_t>* idleTimeLimit = nullptr;
   std::function<bool(const std::string& thumbprint)> checkThumbprint;
   // The file that allows a thumbprint, for the login's record; may be empty.
   std::function<std::string(const std::string& thumbprint)> allowingFile;
   // Removes the connection from the registry; harmless when it is absent.
   std::function<void(const Brindle::Ref<ClientConnection>& connection)> unregister;
};

// Locks, all std::mutex:
// - _lock, the connection's own, guards _request and _rdbuf, and is held for
//   the whole processing of one request, so the requests of one connection
//   run strictly one after another. The NoLock members expect their caller
//   to hold it;
// - _stateMutex guards _state and _deadlineArmed only; while it is held no
//   other lock is taken but the deadline timer's own, to start it.
// _lastActivity and _loggedIn are atomic. Lock order: a connection's lock,
// then the server's registry mutex (unregister); the server never takes a
// connection's lock.
class ClientConnection : public Brindle::ObjectImpl, public LoginState {
public:
   ClientConnection(ConnectionSetup setup, Brindle::System::ServerSocket* serverSocket,
                    Brindle::System::Stream* stream);
   ~ClientConnection() override;

   // Any thread, no lock: the id never changes after construction.
   int GetId() const { return _setup.id; }

   // Asked by the request processor while ProcessRequest holds the
   // connection's lock; the login state is atomic besides.
   bool IsLoggedIn() override { return _loggedIn.load(); }
   bool Login() override;
   std::string Identity() override { return _identity; }

   // Takes the connection's lock and calls StartReadNoLock.
   void StartRead();
   // Caller holds the connection's lock. Applies the idle time limit, then
   // starts the next read (or unregisters and closes the connection).
   void StartReadNoLock();
   // I/O completion thread; takes the connection's lock. Never runs a
   // function: a complete request goes to the thread pool.
   void ReadDone(Brindle::System::Stream* stream, Brindle::Exception* error, int bytesRead);
   // Thread-pool worker; takes the connection's lock for the request and
   // releases it before the next read or the close.
   void ProcessRequest();

   // The connection's idle deadline (its timer); any thread, no lock. Closes
   // a connection that has waited for its client longer than the idle time
   // limit, else waits on for the rest of it.
   void IdleDeadlineDone();

   // Closes the connection if it waits for its client's next bytes (no
   // request in flight); safe from any thread. False when a request is
   // waiting or being processed, or the connection is already closing.
   // timedOut says why, for the log: silence rather than too many clients.
   bool CloseIfIdle(bool timedOut);
   // When the connection last received bytes (clock seconds).
   int32_t GetLastActivity() const { return _lastActivity.load(); }

private:
   // "conn=N", which every line logged for this connection starts with.
   std::string Tag() const;
   std::string PeerAddress() const;
   // A login's record with the peer's certificate and address.
   AuditRecord LoginRecord(AuditEvent event, const Brindle::System::SSLBindingInfo& peerInfo) const;

   // Where the connection stands between its client and the thread pool.
   enum class State { Reading, Busy, Closed };

   // Moves to state; false (and no change) when the agent has closed it.
   // State::Closed goes through MarkClosed.
   bool SetStateUnlessClosed(State state);
   // Moves to Closed and lets the idle deadline go; false (and no change)
   // when it was closed already, or with onlyIfReading when a request is
   // waiting or being processed.
   bool MarkClosed(bool onlyIfReading = false);
   // True once the connection has been silent for longer than the idle
   // time limit.
   bool IdleTooLong() const;
   // Starts the idle deadline's timer unless it runs already.
   void ArmIdleDeadline();
   // Leaves the server's registry.
   void Unregister();

   const ConnectionSetup _setup;
   Brindle::Ref<Brindle::System::ServerSocket> _serverSocket;
   Brindle::Ref<Brindle::System::Stream> _stream;
   std::mutex _lock;
   char _rdbuf[1024];
   std::string _request;
   std::atomic<int32_t> _lastActivity;
   std::atomic<bool> _loggedIn{false};
   std::string _identity; // under _lock: requests run holding it
   // Guards _state only, and is never held while another lock is taken:
   // the registry and the idle sweep look at it without the connection lock,
   // which a request holds for as long as its function runs.
   std::mutex _stateMutex;
   State _state = State::Reading;
   bool _deadlineArmed = false;
   // Fires at the end of the idle time limit; one per connection.
   Brindle::Ref<Brindle::System::Timer> _idleDeadline;
};

} // namespace Orx
