// The listening server: allowed thumbprints, the registry of live connections
// and the accept loop.
#include "clientConnection.h"
#include "orxServer.h"
#include "orx_fake_io.h"
#include "orx_request_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Brindle::Ref;
using OrxTest::FakeServerSocket;
using OrxTest::FakeStream;
using OrxTest::LogCapture;

::testing::Environment* const logEnvironment =
   ::testing::AddGlobalTestEnvironment(new OrxTest::AgentLogEnvironment());

// Twenty colon-separated upper-case hex pairs, 59 characters in all. The cases below derive
// lower-case, dashed and shortened variants from it, so it has to contain letters and colons for
// those variants to differ from it.
const std::string Thumb = "01:AB:FF:10:20:30:40:50:60:70:80:90:A0:B0:C0:D0:E0:F0:0A:0B";

// A thumbprint is accepted only when it matches an added one byte for byte. Adding the same one
// twice changes nothing, and an empty set refuses everything, even empty text.
TEST(OrxServerThumbprints, ExactWholeStringComparison)
{
   // One row per check: the thumbprints added to a fresh server, the text then checked, and the
   // expected answer.
   struct Case {
      const char* name;
      std::vector<std::string> added;
      std::string checked;
      bool expected;
   };
   std::string lower = Thumb;
   for (char& c : lower) {
      // The cast to unsigned char keeps tolower defined for any byte value.
      c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
   }
   std::string dashed = Thumb;
   for (char& c : dashed) {
      if (c == ':') {
         c = '-';
      }
   }
   // In "prefix only", substr(0, 58) drops just the final 'B' of the 59 characters, so only the
   // last character differs.
   const Case cases[] = {
      {"added once", {Thumb}, Thumb, true},
      {"added twice", {Thumb, Thumb}, Thumb, true},
      {"one of several", {"AA", Thumb, "BB"}, Thumb, true},
      {"lower case", {Thumb}, lower, false},
      {"trailing blank", {Thumb}, Thumb + " ", false},
      {"leading blank", {Thumb}, " " + Thumb, false},
      {"other separators", {Thumb}, dashed, false},
      {"prefix only", {Thumb}, Thumb.substr(0, 58), false},
      {"empty set", {}, Thumb, false},
      {"empty set, empty text", {}, "", false},
      {"empty text against a set", {Thumb}, "", false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Each case gets a fresh server, so thumbprints added in one row never leak into the next.
      Ref<Orx::OrxServer> server = OrxTest::NewServer();
      for (const auto& t : c.added) {
         server->AddClientCertThumbprint(t);
      }
      EXPECT_EQ(server->CheckClientCertThumbprint(c.checked), c.expected);
   }
}

// A reload replaces the whole set while logins check it: a certificate that
// stays allowed across the reloads is never refused in between (a set that
// were emptied and refilled in place would refuse it, or race under TSan).
TEST(OrxServerThumbprints, ReplacedWholeWhileChecked)
{
   // Same length as Thumb but with "AA" in place of the first pair, "01", so it differs only
   // there.
   const std::string Other = "AA:" + Thumb.substr(3);
   Ref<Orx::OrxServer> server = OrxTest::NewServer();
   server->SetClientCertThumbprints({Thumb});
   std::atomic<bool> stop{false};
   std::atomic<int> refused{0};
   // Every set installed below contains Thumb, so any false answer seen by this thread counts as a
   // refusal.
   std::thread checker([&] {
      while (!stop) {
         if (!server->CheckClientCertThumbprint(Thumb)) {
            ++refused;
         }
      }
   });
   // 2000 rounds of three replacements give 6000 reloads for the checker to run into.
   for (int i = 0; i < 2000; ++i) {
      server->SetClientCertThumbprints({Thumb, Other});
      server->SetClientCertThumbprints({Other, Thumb, "BB"});
      server->SetClientCertThumbprints({Thumb});
   }
   stop = true;
   checker.join();
   EXPECT_EQ(refused, 0);
   // The last set installed was {Thumb}, so Other is refused: each call replaces the set and does
   // not add to it.
   EXPECT_FALSE(server->CheckClientCertThumbprint(Other));
   // Installing an empty set refuses even a thumbprint that was allowed a moment before.
   server->SetClientCertThumbprints({});
   EXPECT_FALSE(server->CheckClientCertThumbprint(Thumb));
}

// A server listening on a fake socket; every test ends with the cycles
// between server, connections and pending completions broken.
class OrxServerTest : public OrxTest::ListeningServerTest {
protected:
   // Listen runs after the base SetUp and starts the first accept, so every test begins with one
   // accept outstanding.
   void SetUp() override
   {
      ListeningServerTest::SetUp();
      Listen();
   }

   // Accepts one connection; it is reading when this returns.
   Ref<FakeStream> Accept() { return AcceptStream(Ref<FakeStream>(new FakeStream())); }

   // Collects ids in the order GetConnections returns them, so tests can compare order as well as
   // membership.
   std::vector<int> Ids()
   {
      std::vector<int> ids;
      for (auto& connection : _server->GetConnections()) {
         ids.push_back(connection->GetId());
      }
      return ids;
   }
};

TEST_F(OrxServerTest, AcceptedConnectionsAreRegisteredInOrderAndRead)
{
   Ref<FakeStream> a = Accept();
   Ref<FakeStream> b = Accept();
   Ref<FakeStream> c = Accept();

   std::vector<int> ids = Ids();
   ASSERT_EQ(ids.size(), 3u);
   // Ids step by one in acceptance order.
   EXPECT_EQ(ids[1], ids[0] + 1);
   EXPECT_EQ(ids[2], ids[1] + 1);
   EXPECT_EQ(_server->GetConnectionCount(), 3u);
   // One accept is always outstanding, and every connection reads at once.
   EXPECT_EQ(_socket->AcceptsStarted(), 4);
   // Listen started one accept, and each of the three completions started another: 1 + 3 = 4 in
   // all, and the last one is still waiting.
   EXPECT_TRUE(_socket->AcceptPending());
   for (auto* s : {a.Get(), b.Get(), c.Get()}) {
      EXPECT_TRUE(s->ReadPending());
   }
}

// Removal goes by the connection object. Dropping the middle one keeps the other two in order.
// Removing it again, or removing a connection that was never registered, leaves the registry
// unchanged.
TEST_F(OrxServerTest, RemovalKeepsOrderAndIsHarmlessWhenRepeatedOrUnknown)
{
   Accept();
   Accept();
   Accept();
   std::vector<Ref<Orx::ClientConnection>> connections = _server->GetConnections();
   ASSERT_EQ(connections.size(), 3u);
   const int first = connections[0]->GetId();
   const int last = connections[2]->GetId();

   LogCapture log;
   // The middle connection is removed, leaving the first and last in their original order.
   _server->CloseClientConnection(connections[1]);
   EXPECT_EQ(Ids(), (std::vector<int>{first, last}));

   // Removing the same connection a second time leaves the registry unchanged.
   _server->CloseClientConnection(connections[1]);
   EXPECT_EQ(Ids(), (std::vector<int>{first, last}));

   Ref<FakeStream> other(new FakeStream());
   // Built on the same server's setup and socket, but never accepted, so it never entered the
   // registry.
   Ref<Orx::ClientConnection> stranger(new Orx::ClientConnection(_server->NewConnectionSetup(), _socket.Get(), other.Get()));
   _server->CloseClientConnection(stranger);
   EXPECT_EQ(Ids(), (std::vector<int>{first, last}));

   // Removal itself logs nothing (the stranger's creation is its only line).
   std::string text = log.Text();
   // Neither the closing line nor an error line may appear in the captured log.
   EXPECT_EQ(text.find(" Closing client connection"), std::string::npos) << text;
   EXPECT_EQ(text.find(" error ["), std::string::npos) << text;
}

// The registry drops the connection at once, yet its "Closing client connection" line appears only
// when the pending read completes. That completion is what keeps the object alive until then.
TEST_F(OrxServerTest, RemovedConnectionLivesUntilItsPendingReadIsDone)
{
   Ref<FakeStream> stream = Accept();
   int id;
   {
      std::vector<Ref<Orx::ClientConnection>> connections = _server->GetConnections();
      ASSERT_EQ(connections.size(), 1u);
      id = connections[0]->GetId();
      _server->CloseClientConnection(connections[0]);
   }
   const std::string closing = "Closing client connection " + std::to_string(id);
   // The capture starts after the removal, so anything it records comes from the read's
   // completion.
   LogCapture log;
   EXPECT_EQ(_server->GetConnectionCount(), 0u);
   EXPECT_FALSE(log.Has("info", closing));

   // Fail completes the outstanding read with an error. That logs the read error and then the
   // closing line.
   ASSERT_TRUE(stream->Fail("connection reset"));
   EXPECT_TRUE(log.Has("error", "Error while reading: connection reset"));
   EXPECT_TRUE(log.Has("info", closing));
}

TEST_F(OrxServerTest, IdsWrapAroundAndRemovalGoesByTheConnectionItself)
{
   // Ids are 32 bits and repeat in a long run: connections sharing an id must
   // still be told apart.
   _server->SetNextConnectionId(INT32_MAX);
   Ref<FakeStream> a = Accept();
   // Setting INT32_MAX again gives b the same id as a. The counter then wraps, so c gets
   // INT32_MIN.
   _server->SetNextConnectionId(INT32_MAX);
   Ref<FakeStream> b = Accept();
   Ref<FakeStream> c = Accept();
   std::vector<Ref<Orx::ClientConnection>> connections = _server->GetConnections();
   ASSERT_EQ(connections.size(), 3u);
   EXPECT_EQ(connections[0]->GetId(), INT32_MAX);
   EXPECT_EQ(connections[1]->GetId(), INT32_MAX);
   EXPECT_EQ(connections[2]->GetId(), INT32_MIN);

   // The second of the twins ends: the first stays registered and reading.
   ASSERT_TRUE(b->Fail("connection reset"));
   std::vector<Ref<Orx::ClientConnection>> left = _server->GetConnections();
   ASSERT_EQ(left.size(), 2u);
   // These comparisons are of Ref identity, not ids: the twin with the same id as b stays
   // registered.
   EXPECT_EQ(left[0], connections[0]);
   EXPECT_EQ(left[1], connections[2]);
   // The remaining twin's read is still outstanding, so b's failure did not touch a.
   EXPECT_TRUE(a->ReadPending());

   _server->CloseClientConnection(connections[0]);
   left = _server->GetConnections();
   ASSERT_EQ(left.size(), 1u);
   EXPECT_EQ(left[0], connections[2]);
   _server->SetNextConnectionId(0);
}

// The oldest idle connections that have not logged in make room for new ones.
TEST_F(OrxServerTest, ConnectionsWithoutLoginAreBounded)
{
   // A bound of 3 connections that have not logged in. The three accepts below fill it exactly,
   // and none is closed.
   _server->SetMaxNotLoggedIn(3);
   std::vector<Ref<FakeStream>> streams;
   for (int i = 0; i < 3; ++i) {
      streams.push_back(Accept());
   }
   std::vector<Ref<Orx::ClientConnection>> first = _server->GetConnections();
   ASSERT_EQ(first.size(), 3u);
   for (auto& s : streams) {
      EXPECT_FALSE(s->Closed());
   }

   LogCapture log;
   // Each newcomer beyond the bound closes the oldest one still open.
   for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      streams.push_back(Accept());
      EXPECT_EQ(_server->GetConnectionCount(), 3u);
      for (int j = 0; j < static_cast<int>(streams.size()); ++j) {
         // The newcomer of round i sits at index 3 + i, and streams 0..i are closed. For example,
         // at i = 2 streams 0, 1 and 2 are closed, 3, 4 and 5 are open, and the count stays 3.
         EXPECT_EQ(streams[j]->Closed(), j <= i) << "connection " << j;
      }
   }
   // One line for the lot, not one per connection.
   const std::string report = "More than 3 connections have not logged in: closed 1 of them, the oldest "
                              "idle first (reported at most once a minute)";
   // Four connections were closed, yet the report appears once and says 1, because it is logged at
   // most once a minute.
   EXPECT_EQ(log.Count("error", report), 1u) << log.Text();
   // The closed ones end quietly once their reads come back.
   for (int j = 0; j < 4; ++j) {
      // Only streams 0..3 were closed. Their reads come back as "Stream closed" and end without an
      // error line, because the connection closed them itself.
      ASSERT_TRUE(streams[j]->Fail("Stream closed"));
   }
   EXPECT_EQ(log.Text().find("Error while reading"), std::string::npos) << log.Text();
   EXPECT_EQ(_server->GetConnectionCount(), 3u);
}

TEST_F(OrxServerTest, SilentConnectionsAreClosedAfterTheIdleLimit)
{
   struct Case {
      int32_t silence;
      bool closed;
   };
   // Silence of 600 is tolerated and 601 closes the connection, so the default limit must be
   // strictly exceeded.
   const Case cases[] = {{0, false}, {600, false}, {601, true}, {100000, true}};
   // It is static so the captureless clock lambda can read it. The test moves it forward by hand.
   static std::atomic<int32_t> now{5000000};
   OrxTest::TestAgent().GetClock().SetSource([] { return now.load(); });
   for (const Case& c : cases) {
      SCOPED_TRACE(c.silence);
      const int32_t start = now.load();
      Ref<FakeStream> stream = Accept();
      Ref<Orx::ClientConnection> connection = _server->GetConnections().back();
      const std::string timedOut = "Connection " + std::to_string(connection->GetId()) + " timed out; closing.";
      LogCapture log;
      now = start + c.silence;
      // The deadline handler is called directly, so no real time has to pass.
      connection->IdleDeadlineDone();
      EXPECT_EQ(stream->Closed(), c.closed);
      EXPECT_EQ(log.Has("info", timedOut), c.closed) << log.Text();
      const auto registered = _server->GetConnections();
      EXPECT_EQ(std::find(registered.begin(), registered.end(), connection) == registered.end(), c.closed);
      if (c.closed) {
         ASSERT_TRUE(stream->Fail("Stream closed"));
         EXPECT_EQ(log.Text().find("Error while reading"), std::string::npos) << log.Text();
      } else {
         // A connection that stays open is removed by hand so it does not linger into the next
         // case.
         _server->CloseClientConnection(connection);
      }
      // Moving the clock forward by one gives each case a start time of its own.
      now = now.load() + 1;
   }
   // Restores the real clock source so later tests do not see the frozen value.
   OrxTest::TestAgent().GetClock().SetSource(nullptr);
}

TEST_F(OrxServerTest, IdleLimitComesFromTheServer)
{
   static std::atomic<int32_t> now{7000000};
   OrxTest::TestAgent().GetClock().SetSource([] { return now.load(); });
   // With a limit of 5, silence of exactly 5 keeps the connection and 6 closes it. This is the
   // same strict comparison as the default.
   _server->SetIdleTimeLimit(5);
   Ref<FakeStream> stream = Accept();
   Ref<Orx::ClientConnection> connection = _server->GetConnections().back();
   now = now.load() + 5;
   connection->IdleDeadlineDone();
   EXPECT_FALSE(stream->Closed());
   now = now.load() + 1;
   connection->IdleDeadlineDone();
   EXPECT_TRUE(stream->Closed());
   EXPECT_EQ(_server->GetConnectionCount(), 0u);
   // Completes the read that closing left outstanding, so no completion stays pending after the
   // test.
   ASSERT_TRUE(stream->Fail("Stream closed"));
   OrxTest::TestAgent().GetClock().SetSource(nullptr);
}

// The connections' own deadlines on the real clock: a silent one goes once
// the limit has passed, one that keeps sending stays.
TEST_F(OrxServerTest, SilentConnectionIsClosedByItsOwnDeadline)
{
   // A limit of 1 on the real clock. Over 3.5 s, the talking stream delivers a byte every 250 ms,
   // which keeps it alive, while the silent one runs past its limit.
   _server->SetIdleTimeLimit(1);
   LogCapture log;
   Ref<FakeStream> silent = Accept();
   Ref<Orx::ClientConnection> silentConnection = _server->GetConnections().back();
   Ref<FakeStream> talking = Accept();
   const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(3500);
   while (std::chrono::steady_clock::now() < end) {
      ASSERT_TRUE(talking->Deliver("x")); // never a whole request
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
   }
   EXPECT_TRUE(silent->Closed());
   EXPECT_TRUE(log.Has("info", "Connection " + std::to_string(silentConnection->GetId()) + " timed out; closing."))
      << log.Text();
   EXPECT_FALSE(talking->Closed());
   EXPECT_EQ(_server->GetConnectionCount(), 1u);
   ASSERT_TRUE(silent->Fail("Stream closed"));

   // Silent from now on: it goes too, within its limit and a second.
   for (int i = 0; i < 500 && !talking->Closed(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   // The loop above waits at most 500 × 10 ms for the now silent connection to close.
   EXPECT_TRUE(talking->Closed());
   EXPECT_EQ(_server->GetConnectionCount(), 0u);
   ASSERT_TRUE(talking->Fail("Stream closed"));
}

// Each failed accept is logged and started again. Listen, the first Accept and three re-arms make
// 1 + 1 + 3 = 5 accepts started.
TEST_F(OrxServerTest, FailedAcceptIsLoggedAndRearmed)
{
   Accept();
   LogCapture log;
   for (int i = 0; i < 3; ++i) {
      // Completes the pending accept with an error instead of a stream.
      ASSERT_TRUE(_socket->CompleteWithError("too many open files"));
      EXPECT_TRUE(_socket->AcceptPending());
   }
   EXPECT_EQ(log.Count("error", "Error in AcceptDone: too many open files"), 3u);
   EXPECT_EQ(_server->GetConnectionCount(), 1u);
   EXPECT_EQ(_socket->AcceptsStarted(), 5);

   // Accepting still works after the failures.
   Accept();
   EXPECT_EQ(_server->GetConnectionCount(), 2u);
}

TEST_F(OrxServerTest, FailedConnectionSetupIsLoggedAndAcceptingGoesOn)
{
   Ref<FakeStream> broken(new FakeStream());
   // Starting the first read throws a Brindle::Exception, so connection setup fails right after
   // the accept.
   broken->readThrows = [] { throw Brindle::Exception("stream already shut"); };
   // Held in the fixture's list like the streams Accept hands over.
   _streams.push_back(broken);

   LogCapture log;
   ASSERT_TRUE(_socket->Complete(broken.Get()));
   EXPECT_TRUE(log.Has("error", "Error setting up client connection: stream already shut")) << log.Text();
   EXPECT_TRUE(_socket->AcceptPending());
   // The half-set-up connection does not stay registered for good.
   EXPECT_EQ(_server->GetConnectionCount(), 0u);

   Ref<FakeStream> good = Accept();
   EXPECT_EQ(_server->GetConnectionCount(), 1u);
   EXPECT_TRUE(good->ReadPending());
}

// A SystemException thrown while starting the first read is logged as "Read failed" instead, and
// the stream is closed exactly once.
TEST_F(OrxServerTest, SystemFailureStartingTheFirstReadClosesTheConnection)
{
   Ref<FakeStream> broken(new FakeStream());
   broken->readThrows = [] { throw Brindle::SystemException("bad file descriptor"); };
   _streams.push_back(broken);

   LogCapture log;
   ASSERT_TRUE(_socket->Complete(broken.Get()));
   EXPECT_TRUE(log.Has("error", "Read failed"));
   EXPECT_EQ(_server->GetConnectionCount(), 0u);
   EXPECT_EQ(broken->CloseCount(), 1);
   EXPECT_TRUE(_socket->AcceptPending());
}

TEST_F(OrxServerTest, FailureToRearmIsLogged)
{
   // Starting the next accept throws, so the server cannot re-arm after this completion.
   _socket->acceptThrows = [] { throw Brindle::SystemException("listener closed"); };
   LogCapture log;
   Ref<FakeStream> stream(new FakeStream());
   _streams.push_back(stream);
   ASSERT_TRUE(_socket->Complete(stream.Get()));
   EXPECT_TRUE(log.Has("error", "Could not accept further connections: listener closed")) << log.Text();
   // The connection accepted before the failure is served all the same.
   EXPECT_EQ(_server->GetConnectionCount(), 1u);
   EXPECT_TRUE(stream->ReadPending());
}

TEST_F(OrxServerTest, PendingAcceptKeepsTheServerAlive)
{
   // A raw pointer is kept so the server can still be reached after the test's reference is
   // dropped.
   Orx::OrxServer* raw = _server.Get();
   _server.Clear();
   // Only the pending accept's completion holds the server now.
   EXPECT_EQ(raw->GetRefCount(), 1);
   Ref<FakeStream> stream(new FakeStream());
   _streams.push_back(stream);
   // Completing the accept still registers the connection on a server that no test code holds.
   ASSERT_TRUE(_socket->Complete(stream.Get()));
   EXPECT_EQ(raw->GetConnectionCount(), 1u);
   // Handing the server back to the fixture lets its teardown break the cycles as in every other
   // test.
   _server = raw;
}

} // namespace
