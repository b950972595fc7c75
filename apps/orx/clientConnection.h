// One accepted TLS connection: framing, login state and authorization.
#pragma once

#include "brindle/exception.h"
#include "brindle/net.h"
#include "brindle/object.h"
#include "brindle/system.h"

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

class ClientConnection : public Brindle::System::LockableObjectImpl {
public:
   // Largest request text kept while waiting for its '#'; a client that sends
   // more without one is disconnected.
   static constexpr size_t MaxRequestSize = 16 * 1024 * 1024;

   ClientConnection(OrxServer* server, Brindle::System::ServerSocket* serverSocket,
                    Brindle::System::Stream* stream);
   ~ClientConnection() override;

   int GetId();
   bool Authorize(const std::string& functionName);
   bool Login();

   void StartRead();
   void StartReadNoLock();
   void ReadDone(Brindle::System::Stream* stream, Brindle::Exception* error, int bytesRead);
   void ProcessRequest();

private:
   Brindle::Ref<OrxServer> _server;
   Brindle::Ref<Brindle::System::ServerSocket> _serverSocket;
   Brindle::Ref<Brindle::System::Stream> _stream;
   int32_t _id;
   char _rdbuf[1024];
   std::string _request;
   int32_t _lastActivity;
   Brindle::Atomic<bool> _loggedIn;

   static int32_t _lastId;
   static Brindle::System::LockableObjectImpl _idMutex;
};

} // namespace Orx
