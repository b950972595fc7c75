// The shared test doubles (tests/support/orx_fakes.h) on the GoogleTest side:
// a broken contract becomes a test failure, and a fixture of a server that
// listens on a fake socket serves the connection and server tests.
#pragma once

#include "orx_fakes.h"
#include "orx_fresh_agent.h"

#include "clientConnection.h"
#include "orxServer.h"

#include "brindle/object.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace OrxTest {

constexpr auto WaitLimit = DefaultWaitLimit;

inline void FailTest(const std::string& what)
{
   ADD_FAILURE() << "test double contract violated: " << what;
}

// Installed before any test runs.
inline const bool contractHookInstalled = (contractHook = &FailTest, true);

// A server listening on a fake socket; TearDown breaks the cycles between
// the server, its connections and the pending completions.
class ListeningServerTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      _server = NewServer();
      _socket = new FakeServerSocket();
   }

   // Call once the server is configured (thumbprints are set before Listen).
   void Listen()
   {
      _server->Listen(_socket.Get());
      ASSERT_TRUE(_socket->AcceptPending());
   }

   void TearDown() override
   {
      for (auto& stream : _streams) {
         stream->DropPending();
      }
      for (auto& connection : _server->GetConnections()) {
         _server->CloseClientConnection(connection);
      }
      _socket->DropPending();
   }

   // Completes the pending accept with stream; the connection is reading
   // when this returns.
   template <class S>
   Brindle::Ref<S> AcceptStream(Brindle::Ref<S> stream)
   {
      _streams.push_back(stream.Get());
      EXPECT_TRUE(_socket->Complete(stream.Get()));
      EXPECT_TRUE(stream->ReadPending());
      return stream;
   }

   Brindle::Ref<Orx::ClientConnection> Connection(size_t index = 0)
   {
      auto connections = _server->GetConnections();
      return index < connections.size() ? connections[index] : Brindle::Ref<Orx::ClientConnection>();
   }

   Brindle::Ref<Orx::OrxServer> _server;
   Brindle::Ref<FakeServerSocket> _socket;
   std::vector<Brindle::Ref<FakeStream>> _streams;
};

} // namespace OrxTest
