// One accepted TLS connection: framing, login state and authorization.
#pragma once

#include "brindle/exception.h"
#include "brindle/net.h"
#include "brindle/object.h"
#include "brindle/system.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Orx {

class OrxServer;

// Wall-clock seconds since the epoch.
int32_t GetTime();

// Replaces the clock behind GetTime (tests of the 600-second rule); null
// restores the system clock.
void SetTimeSource(int32_t (*source)());

// Locks, all platform locks taken through a Synchronized guard:
// - the connection's own lock (Synchronized on the object) guards _request
//   and _rdbuf, and is held for the whole processing of one request, so the
//   requests of one connection run strictly one after another. The NoLock
//   members expect their caller to hold it;
// - _stateMutex guards _state and _deadlineArmed only; while it is held no
//   other lock is taken but the deadline timer's own, to start it;
// - _idMutex is taken alone, only around the read-and-increment of _lastId;
//   it is made during static initialisation, before main.
// _lastActivity and _loggedIn are atomic. Lock order: a connection's lock,
// then the server's registry mutex (CloseClientConnection); the server never
// takes a connection's lock.
class ClientConnection : public Brindle::System::LockableObjectImpl {
public:
   ClientConnection(OrxServer* server, Brindle::System::ServerSocket* serverSocket,
                    Brindle::System::Stream* stream);
   ~ClientConnection() override;

   // Any thread, no lock: the id never changes after construction.
   int GetId();
   // Called by the request processor while ProcessRequest holds the
   // connection's lock; the login state is atomic besides.
   bool Authorize(const std::string& functionName);
   bool Login();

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
   // When the connection last received bytes (GetTime seconds).
   int32_t GetLastActivity() const { return _lastActivity.load(); }
   bool IsLoggedIn() { return _loggedIn.Get(); }

   // The id the next connection receives (tests of the id's wrap-around).
   static void SetNextId(int32_t id);

private:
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

   Brindle::Ref<OrxServer> _server;
   Brindle::Ref<Brindle::System::ServerSocket> _serverSocket;
   Brindle::Ref<Brindle::System::Stream> _stream;
   int32_t _id;
   char _rdbuf[1024];
   std::string _request;
   std::atomic<int32_t> _lastActivity;
   Brindle::Atomic<bool> _loggedIn;
   // Guards _state only, and is never held while another lock is taken:
   // the registry and the idle sweep look at it without the connection lock,
   // which a request holds for as long as its function runs.
   Brindle::Ref<Brindle::System::Mutex> _stateMutex;
   State _state = State::Reading;
   bool _deadlineArmed = false;
   // Fires at the end of the idle time limit; one per connection.
   Brindle::Ref<Brindle::System::Timer> _idleDeadline;

   static int32_t _lastId;
   static Brindle::System::LockableObjectImpl _idMutex;
};

} // namespace Orx
