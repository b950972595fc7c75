// A client connection over a fake TLS stream: framing of requests and answers,
// login and authorization, the idle rule, read errors and the request bound.
// Requests go through the real dispatcher.
#include "clientConnection.h"
#include "orxProtocol.h"
#include "orxServer.h"
#include "orx_fake_io.h"
#include "orx_request_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Brindle::Ref;
using OrxTest::FakeBindingInfo;
using OrxTest::FakeServerSocket;
using OrxTest::FakeSslStream;
using OrxTest::FakeStream;
using OrxTest::LogCapture;
using OrxTest::OtherBindingInfo;

::testing::Environment* const logEnvironment =
   ::testing::AddGlobalTestEnvironment(new OrxTest::AgentLogEnvironment());

// Allowed is the thumbprint the fixture registers. Stranger differs from it only in its first
// bytes, so a match must cover the whole string.
const std::string Allowed = "01:AB:FF:10:20:30:40:50:60:70:80:90:A0:B0:C0:D0:E0:F0:0A:0B";
const std::string Stranger = "FF:FF:FF:10:20:30:40:50:60:70:80:90:A0:B0:C0:D0:E0:F0:0A:0B";

// Exit code 1005 is what every refused login or refused call answers in these tests.
const std::string Refused = "<output><exitCode>1005</exitCode></output>";
const std::string Succeeded = "<output><exitCode>0</exitCode></output>";
const std::string LoginCall = "<call function=\"login\"/>";

std::string PingCall(const std::string& text)
{
   return "<call function=\"ping\"><arg>" + text + "</arg></call>";
}

std::string PingAnswer(const std::string& text)
{
   return "<output><exitCode>0</exitCode><result>" + text + "</result></output>";
}

// The clock behind Orx::GetTime, moved by the tests.
std::atomic<int32_t> fakeNow{1000000};

// SetUp installs this as the agent's clock source, so tests move time by assigning fakeNow.
int32_t FakeTime()
{
   return fakeNow.load();
}

class ClientConnectionTest : public OrxTest::ListeningServerTest {
protected:
   // The allowed thumbprint is registered before Listen, so every connection the tests accept can
   // log in with it.
   void SetUp() override
   {
      ListeningServerTest::SetUp();
      OrxTest::TestAgent().GetClock().SetSource(&FakeTime);
      _server->AddClientCertThumbprint(Allowed);
      Listen();
   }

   void TearDown() override
   {
      // Every test waits for its answers, so no request is in processing here.
      ListeningServerTest::TearDown();
      // The clock source is reset only after the base TearDown, so any connection still closing
      // there reads fakeNow and not the real clock.
      OrxTest::TestAgent().GetClock().SetSource(nullptr);
   }

   // Accepts one connection whose peer presents thumbprint; it is reading
   // when this returns.
   Ref<FakeSslStream> Accept(const std::string& thumbprint = Allowed)
   {
      return AcceptWith(new FakeBindingInfo(thumbprint));
   }

   Ref<FakeSslStream> AcceptWith(Ref<Brindle::System::BindingInfo> peer)
   {
      return AcceptStream(Ref<FakeSslStream>(new FakeSslStream(peer)));
   }

   // Sends one request and waits for its answer (or the close).
   static void Exchange(FakeStream* stream, const std::string& request, size_t answersBefore)
   {
      ASSERT_TRUE(stream->Deliver(request + "#"));
      ASSERT_TRUE(stream->WaitForAnswers(answersBefore + 1));
      ASSERT_TRUE(stream->WaitForReadOrClose());
   }
};

TEST_F(ClientConnectionTest, FramingOfRequestsAndAnswers)
{
   // The writes column shows that an answer and its "###" go out as one write, and that an empty
   // answer is a lone "###".
   struct Case {
      const char* name;
      std::vector<std::string> pieces;
      std::string dispatched;          // the request text the dispatcher got
      std::vector<std::string> writes; // what went onto the wire, write by write
      std::string logged = dispatched; // how the log shows it: control bytes made visible
   };
   // The "two requests in one read" case shows that everything after the first terminator in a
   // read is thrown away, the second request included. Only the login is answered.
   const Case cases[] = {
      {"whole request in one read", {"abc#"}, "abc", {"###"}},
      {"request in three reads", {"a", "b", "c#"}, "abc", {"###"}},
      {"bytes behind the terminator are dropped", {"abc#def"}, "abc", {"###"}},
      {"two requests in one read: only the first", {LoginCall + "#" + PingCall("q") + "#"}, LoginCall, {Succeeded + "###"}},
      {"a lone terminator is an empty request", {"#"}, "", {"###"}},
      {"answer and terminator in one write", {"<call function=\"lo", "gin\"/", ">#"}, LoginCall, {Succeeded + "###"}},
      {"NUL bytes are kept", {std::string("x\0y#", 4)}, std::string("x\0y", 3), {"###"}, "x\\x00y"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<FakeSslStream> stream = Accept();
      LogCapture log;
      for (const auto& piece : c.pieces) {
         ASSERT_TRUE(stream->Deliver(piece));
      }
      ASSERT_TRUE(stream->WaitForAnswers(1));
      // The connection reads again after answering, and stays open.
      ASSERT_TRUE(stream->WaitForRead());
      EXPECT_FALSE(stream->Closed());
      EXPECT_EQ(stream->Writes(), c.writes);
      // NUL bytes reach the dispatcher as they are, but the log shows them as \x00.
      EXPECT_EQ(log.Count("info", "Received request: " + c.logged), 1u) << log.Text();
      EXPECT_EQ(log.Count("info", "Finished reading client request, now processing it"), 1u);
      EXPECT_EQ(log.Count("info", "Finished processing request"), 1u);

      // Nothing of the previous request's tail reaches the next request.
      LogCapture next;
      // Exchange waits for a second answer, so the first case's answer counts as one before it.
      Exchange(stream.Get(), PingCall("next"), 1);
      EXPECT_TRUE(next.Has("info", "Received request: " + PingCall("next"))) << next.Text();
   }
}

// Only the exact lower-case names login, getstatus and getlog pass before login: changed case,
// added spaces, an unknown name and the empty name are all refused. After login every name passes,
// including unknown and empty ones.
TEST_F(ClientConnectionTest, AuthorizationBeforeAndAfterLogin)
{
   struct Case {
      const char* name;
      bool beforeLogin;
   };
   const Case cases[] = {
      {"login", true},
      {"getstatus", true},
      {"getlog", true},
      {"ping", false},
      {"preparetoruncustomscript", false},
      {"setcustomscriptoption", false},
      {"runcustomscript", false},
      {"nosuchfunction", false},
      {"Login", false},
      {"GETSTATUS", false},
      {"getLog", false},
      {"getstatus ", false},
      {" login", false},
      {"", false},
   };
   Accept();
   Ref<Orx::ClientConnection> connection = Connection();
   ASSERT_TRUE(connection);
   for (const Case& c : cases) {
      EXPECT_EQ(Orx::RequestProcessor::IsAuthorized(connection.Get(), c.name), c.beforeLogin) << "before login: '" << c.name << "'";
   }
   // This logs in directly, with the Allowed thumbprint the fake stream presents.
   ASSERT_TRUE(connection->Login());
   for (const Case& c : cases) {
      EXPECT_TRUE(Orx::RequestProcessor::IsAuthorized(connection.Get(), c.name)) << "after login: '" << c.name << "'";
   }
}

// A protected call before login gets the 1005 answer, then a single Close. The connection is then
// gone from the server, and no read is left pending.
TEST_F(ClientConnectionTest, RefusedCallIsAnsweredThenClosed)
{
   Ref<FakeSslStream> stream = Accept();
   LogCapture log;
   Exchange(stream.Get(), PingCall("x"), 0);
   EXPECT_EQ(stream->Written(), Refused + "###");
   ASSERT_TRUE(stream->WaitForClose());
   EXPECT_EQ(stream->CloseCount(), 1);
   EXPECT_FALSE(stream->ReadPending());
   EXPECT_EQ(_server->GetConnectionCount(), 0u);
   EXPECT_TRUE(log.Has("info", "Closing client connection"));
}

TEST_F(ClientConnectionTest, LoginUnlocksEveryFunctionAndIsNeverUndone)
{
   Ref<FakeSslStream> good = Accept(Allowed);
   LogCapture log;
   Exchange(good.Get(), LoginCall, 0);
   Exchange(good.Get(), PingCall("hello"), 1);
   EXPECT_EQ(good->Written(), Succeeded + "###" + PingAnswer("hello") + "###");
   EXPECT_TRUE(log.Has("info", "Client thumbprint verified"));
   EXPECT_FALSE(good->Closed());

   // A refused login on a connection that is logged in keeps it logged in.
   Ref<Orx::ClientConnection> connection = Connection();
   ASSERT_TRUE(connection);
   ASSERT_TRUE(Orx::RequestProcessor::IsAuthorized(connection.Get(), "ping"));
   Ref<FakeSslStream> other = Accept(Stranger);
   // Connection(1) is the second accepted connection, the one presenting Stranger.
   Ref<Orx::ClientConnection> strangerConnection = Connection(1);
   ASSERT_TRUE(strangerConnection);
   ASSERT_NE(strangerConnection->GetId(), connection->GetId());
   // A failed login on the second connection must leave the first one's login in place.
   EXPECT_FALSE(strangerConnection->Login());
   EXPECT_FALSE(Orx::RequestProcessor::IsAuthorized(strangerConnection.Get(), "ping"));
   // Login state belongs to one connection only.
   EXPECT_TRUE(Orx::RequestProcessor::IsAuthorized(connection.Get(), "ping"));
}

TEST_F(ClientConnectionTest, FailedLoginKeepsAnEarlierLogin)
{
   // The peer's certificate changes between the two logins.
   struct SwitchingInfo : public Brindle::System::SSLBindingInfo, public Brindle::ObjectImpl {
      std::string value = Allowed;
      const std::string& GetThumbprint() const override { return value; }
   };
   Ref<SwitchingInfo> info(new SwitchingInfo());
   Ref<FakeSslStream> stream = AcceptWith(info.Get());
   Exchange(stream.Get(), LoginCall, 0);
   info->value = Stranger;
   LogCapture log;
   // The refused second login answers 1005, yet the ping after it is still answered, because the
   // first login stands.
   Exchange(stream.Get(), LoginCall, 1);
   Exchange(stream.Get(), PingCall("still"), 2);
   EXPECT_EQ(stream->Written(), Succeeded + "###" + Refused + "###" + PingAnswer("still") + "###");
   EXPECT_TRUE(log.Has("error", "Client thumbprint mismatch: got " + Stranger));
   EXPECT_TRUE(log.Has("error", "Client authentication error"));
   EXPECT_FALSE(stream->Closed());
}

TEST_F(ClientConnectionTest, LoginRefusals)
{
   // mismatchLine is set only where a thumbprint exists to compare, even an empty one. With no
   // peer information, or peer information of another kind, there is only the general
   // authentication error.
   struct Case {
      const char* name;
      Ref<Brindle::System::BindingInfo> peer;
      bool mismatchLine;
   };
   const Case cases[] = {
      {"unknown thumbprint", new FakeBindingInfo(Stranger), true},
      {"lower-case thumbprint", new FakeBindingInfo("01:ab:ff:10:20:30:40:50:60:70:80:90:a0:b0:c0:d0:e0:f0:0a:0b"), true},
      {"no certificate presented", new FakeBindingInfo(""), true},
      {"no peer information", nullptr, false},
      {"peer information of another kind", new OtherBindingInfo(), false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<FakeSslStream> stream = AcceptWith(c.peer);
      LogCapture log;
      // A refused login answers 1005 but keeps the connection open; the
      // next protected call is then refused and closes it.
      Exchange(stream.Get(), LoginCall, 0);
      EXPECT_FALSE(stream->Closed());
      Exchange(stream.Get(), PingCall("x"), 1);
      EXPECT_EQ(stream->Written(), Refused + "###" + Refused + "###");
      EXPECT_TRUE(stream->WaitForClose());
      EXPECT_TRUE(log.Has("error", "Client authentication error"));
      // The cast gives null for the null peer and for OtherBindingInfo. Those are exactly the
      // cases without a mismatch line.
      auto* fake = dynamic_cast<FakeBindingInfo*>(c.peer.Get());
      if (c.mismatchLine) {
         ASSERT_NE(fake, nullptr);
         EXPECT_TRUE(log.Has("error", "Client thumbprint mismatch: got " + fake->GetThumbprint())) << log.Text();
      } else {
         EXPECT_EQ(log.Text().find("Client thumbprint mismatch"), std::string::npos);
      }
      EXPECT_FALSE(log.Has("info", "Client thumbprint verified"));
   }
}

TEST_F(ClientConnectionTest, LoginOnAPlainStreamIsRefused)
{
   // A plain FakeStream has no binding information at all, so there is no certificate to check and
   // login fails.
   Ref<FakeStream> stream(new FakeStream());
   _streams.push_back(stream);
   ASSERT_TRUE(_socket->Complete(stream.Get()));
   Ref<Orx::ClientConnection> connection = Connection();
   ASSERT_TRUE(connection);
   LogCapture log;
   EXPECT_FALSE(connection->Login());
   EXPECT_FALSE(Orx::RequestProcessor::IsAuthorized(connection.Get(), "ping"));
   EXPECT_TRUE(log.Has("error", "Client authentication error"));
}

TEST_F(ClientConnectionTest, IdleRuleAppliesWhenTheNextReadWouldStart)
{
   struct Case {
      int32_t answerDelay;
      bool closed;
   };
   // The threshold sits at 600 s of idle time: 600 keeps the connection open and 601 closes it.
   // For example, start 1000000 plus 601 gives 1000601, which is past the limit since the request
   // arrived at start.
   const Case cases[] = {{0, false}, {599, false}, {600, false}, {601, true}, {100000, true}};
   for (const Case& c : cases) {
      SCOPED_TRACE(c.answerDelay);
      const int32_t start = fakeNow.load();
      Ref<FakeSslStream> stream = Accept();
      // The connection just accepted is the last one in the list. Only its id is kept, and the
      // reference is cleared so that a timed-out connection can really be released.
      Ref<Orx::ClientConnection> connection = Connection(_server->GetConnectionCount() - 1);
      ASSERT_TRUE(connection);
      const int id = connection->GetId();
      connection.Clear();
      // Time moves while the answer is written, after the request arrived.
      stream->onWrite = [&](const std::string& bytes) {
         if (bytes.ends_with("###")) {
            fakeNow = start + c.answerDelay;
         }
      };
      LogCapture log;
      ASSERT_TRUE(stream->Deliver("abc#"));
      ASSERT_TRUE(stream->WaitForAnswers(1));
      ASSERT_TRUE(stream->WaitForReadOrClose());
      const std::string timedOut = "Connection " + std::to_string(id) + " timed out; closing.";
      if (c.closed) {
         EXPECT_TRUE(stream->WaitForClose());
         EXPECT_FALSE(stream->ReadPending());
         EXPECT_TRUE(log.Has("info", timedOut)) << log.Text();
         for (auto& other : _server->GetConnections()) {
            EXPECT_NE(other->GetId(), id);
         }
      } else {
         EXPECT_TRUE(stream->ReadPending());
         EXPECT_FALSE(stream->Closed());
         EXPECT_FALSE(log.Has("info", timedOut));
      }
      stream->onWrite = nullptr;
      // This moves the clock past this case, so the next case starts at a later time.
      fakeNow = start + c.answerDelay + 1;
   }
}

TEST_F(ClientConnectionTest, ActivityTimeIsTheArrivalOfTheLastBytes)
{
   Ref<FakeSslStream> stream = Accept();
   // Exchange adds the terminator, so "abc" and "def" are both whole requests.
   Exchange(stream.Get(), "abc", 0);
   // A long silence, then a new request: the activity time is the arrival.
   fakeNow = fakeNow.load() + 100000;
   Exchange(stream.Get(), "def", 1);
   EXPECT_TRUE(stream->ReadPending());
   EXPECT_FALSE(stream->Closed());
}

TEST_F(ClientConnectionTest, IdsAreConsecutive)
{
   Accept();
   Accept();
   Accept();
   auto connections = _server->GetConnections();
   ASSERT_EQ(connections.size(), 3u);
   EXPECT_EQ(connections[1]->GetId(), connections[0]->GetId() + 1);
   EXPECT_EQ(connections[2]->GetId(), connections[1]->GetId() + 1);
}

TEST_F(ClientConnectionTest, CreationIsLoggedWithTheTime)
{
   fakeNow = 1234567;
   LogCapture log;
   Accept();
   // The time in the creation line comes from the fake clock.
   EXPECT_TRUE(log.Has("info", "Client connection created: time is 1234567")) << log.Text();
}

TEST_F(ClientConnectionTest, ReadErrorUnregistersAndReleasesWithTheLastReference)
{
   Ref<FakeSslStream> stream = Accept();
   Ref<Orx::ClientConnection> connection = Connection();
   ASSERT_TRUE(connection);
   const std::string closing = "Closing client connection " + std::to_string(connection->GetId());
   LogCapture log;
   // Fail runs the read completion on this thread, so the checks below see its effects at once.
   ASSERT_TRUE(stream->Fail("end of stream"));
   EXPECT_TRUE(log.Has("error", "Error while reading: end of stream"));
   EXPECT_EQ(_server->GetConnectionCount(), 0u);
   // The stream is given up with the object, not closed.
   EXPECT_FALSE(stream->Closed());
   EXPECT_FALSE(stream->ReadPending());
   EXPECT_FALSE(log.Has("info", closing));
   // The closing line and the stream's release both wait for the test's last reference. The
   // connection held exactly one reference to the stream.
   const int streamRefsBefore = stream->GetRefCount();
   connection.Clear();
   EXPECT_TRUE(log.Has("info", closing));
   EXPECT_EQ(stream->GetRefCount(), streamRefsBefore - 1);
}

TEST_F(ClientConnectionTest, FailedWritesCloseTheConnection)
{
   struct Case {
      const char* name;
      std::string request;
      int failingWrite; // which write of the exchange fails
      // attempts holds every write tried after the failing one was armed. One attempt means the
      // failed answer is not retried, and nothing else is written before the close.
      std::vector<std::string> attempts;
   };
   const Case cases[] = {
      {"the answer's only write fails", LoginCall, 1, {Succeeded + "###"}},
      {"the lone terminator of an empty answer fails", "abc", 1, {"###"}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<FakeSslStream> stream = Accept();
      const int id = Connection(_server->GetConnectionCount() - 1)->GetId();
      // 1 makes the very next write fail, here the exchange's first and only write.
      stream->FailWrite(c.failingWrite);
      LogCapture log;
      ASSERT_TRUE(stream->Deliver(c.request + "#"));
      ASSERT_TRUE(stream->WaitForClose());
      EXPECT_EQ(stream->WriteAttempts(), c.attempts);
      EXPECT_EQ(log.Count("error", "Exception while writing to stream: broken pipe"), 1u) << log.Text();
      EXPECT_EQ(stream->CloseCount(), 1);
      EXPECT_FALSE(stream->ReadPending());
      for (auto& other : _server->GetConnections()) {
         EXPECT_NE(other->GetId(), id);
      }
      EXPECT_TRUE(log.Has("info", "Closing client connection"));
   }
   EXPECT_EQ(_server->GetConnectionCount(), 0u);
}

TEST_F(ClientConnectionTest, RequestWithoutTerminatorIsBounded)
{
   Ref<FakeSslStream> stream = Accept();
   // Logging in first puts the connection under the larger bound; before login the tighter bound
   // applies.
   Exchange(stream.Get(), LoginCall, 0);
   const int id = Connection()->GetId();
   const std::string block(1024, 'a');
   // 16777216 / 1024 gives 16384 blocks, exactly the bound, so one more block goes past it.
   const size_t blocksAtBound = Orx::MaxRequestSize / block.size();
   LogCapture log;
   for (size_t i = 0; i < blocksAtBound; ++i) {
      ASSERT_TRUE(stream->Deliver(block)) << i;
   }
   // Exactly at the bound the connection still waits for more.
   ASSERT_TRUE(stream->ReadPending());
   EXPECT_FALSE(stream->Closed());

   ASSERT_TRUE(stream->Deliver(block));
   // Deliver runs the completion on this thread, so the close has already happened when it
   // returns. No waiting is needed.
   EXPECT_TRUE(stream->Closed());
   EXPECT_FALSE(stream->ReadPending());
   EXPECT_EQ(_server->GetConnectionCount(), 0u);
   EXPECT_TRUE(log.Has("error", "Request from connection " + std::to_string(id) +
                                   " exceeds 16777216 bytes without a terminator; closing."));
   EXPECT_EQ(stream->Writes(), std::vector<std::string>{Succeeded + "###"}); // the login's answer only
   EXPECT_EQ(log.Text().find("Received request"), std::string::npos);
}

TEST_F(ClientConnectionTest, RequestBeforeLoginIsBoundedMoreTightly)
{
   struct Case {
      const char* name;
      size_t bytes; // sent without a terminator
      bool closed;
   };
   // The bound is 65536 bytes, so the first case sends 64 full pieces, the second 64 pieces plus a
   // 1-byte piece.
   const size_t bound = Orx::MaxRequestSizeBeforeLogin;
   ASSERT_EQ(bound, 65536u);
   const Case cases[] = {
      {"at the bound", bound, false},
      {"one byte past it", bound + 1, true},
      {"far past it", 4 * bound, true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<FakeSslStream> stream = Accept(Stranger);
      const int id = Connection(_server->GetConnectionCount() - 1)->GetId();
      LogCapture log;
      size_t sent = 0;
      // The loop stops once the stream closes. The check further down that sent stays within
      // bound+1024 proves the close came within one read past the bound.
      while (sent < c.bytes && !stream->Closed()) {
         const size_t piece = std::min<size_t>(1024, c.bytes - sent);
         ASSERT_TRUE(stream->Deliver(std::string(piece, 'g')));
         sent += piece;
      }
      const std::string line =
         "Request from connection " + std::to_string(id) + " exceeds 65536 bytes without a terminator; closing.";
      EXPECT_EQ(stream->Closed(), c.closed);
      EXPECT_EQ(log.Has("error", line), c.closed) << log.Text();
      if (c.closed) {
         EXPECT_LE(sent, bound + 1024) << "read on past the bound";
         EXPECT_FALSE(stream->ReadPending());
      } else {
         // At the bound a terminator still makes it a request.
         ASSERT_TRUE(stream->Deliver("#"));
         ASSERT_TRUE(stream->WaitForAnswers(1));
         ASSERT_TRUE(stream->WaitForRead());
      }
   }
}

TEST_F(ClientConnectionTest, CleanEndOfStreamIsNotAnError)
{
   struct Case {
      const char* name;
      std::string leftBehind; // bytes of an unfinished request
      bool endOfStream;       // orderly end rather than a failure
      bool clean;
   };
   // Only an orderly end with no unfinished request counts as clean. Ending inside a request, or
   // failing, logs "Error while reading". Each case unregisters the connection either way.
   const Case cases[] = {
      {"end between requests", "", true, true},
      {"end inside a request", "<call function=", true, false},
      {"failure between requests", "", false, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<FakeSslStream> stream = Accept();
      const int id = Connection(_server->GetConnectionCount() - 1)->GetId();
      Exchange(stream.Get(), "abc", 0);
      if (!c.leftBehind.empty()) {
         ASSERT_TRUE(stream->Deliver(c.leftBehind));
      }
      LogCapture log;
      ASSERT_TRUE(c.endOfStream ? stream->End() : stream->Fail("Connection reset by peer"));
      const std::string cleanLine = "Connection " + std::to_string(id) + " closed by the client";
      EXPECT_EQ(log.Has("info", cleanLine), c.clean) << log.Text();
      EXPECT_EQ(log.Text().find(" Error while reading: ") == std::string::npos, c.clean) << log.Text();
      EXPECT_EQ(_server->GetConnectionCount(), 0u);
   }
}

TEST_F(ClientConnectionTest, CloseIfIdleLeavesARequestInFlightAlone)
{
   Ref<FakeSslStream> stream = Accept();
   Ref<Orx::ClientConnection> connection = Connection();
   std::mutex mutex;
   std::condition_variable changed;
   bool writing = false;
   bool release = false;
   // This blocks the agent's writing thread inside the answer's write until release is set. The
   // wait is bounded by WaitLimit so a failure cannot hang the test.
   stream->onWrite = [&](const std::string&) {
      std::unique_lock<std::mutex> lock(mutex);
      writing = true;
      changed.notify_all();
      changed.wait_for(lock, OrxTest::WaitLimit, [&] { return release; });
   };
   ASSERT_TRUE(stream->Deliver(LoginCall + "#"));
   {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, OrxTest::WaitLimit, [&] { return writing; }));
   }
   // The answer is being written: not idle, whatever the time.
   EXPECT_FALSE(connection->CloseIfIdle(true));
   {
      std::lock_guard<std::mutex> lock(mutex);
      release = true;
      changed.notify_all();
   }
   ASSERT_TRUE(stream->WaitForAnswers(1));
   ASSERT_TRUE(stream->WaitForRead());
   stream->onWrite = nullptr;
   EXPECT_FALSE(stream->Closed());
   // Waiting for the next request: idle.
   EXPECT_TRUE(connection->CloseIfIdle(true));
   EXPECT_TRUE(stream->Closed());
   // The connection is already closed, so a second CloseIfIdle reports nothing done.
   EXPECT_FALSE(connection->CloseIfIdle(true)) << "closed twice";
   _server->CloseClientConnection(connection);
   // FakeStream::Close leaves the pending read in place. Failing it runs its completion, which
   // holds the connection, so nothing stays alive after the test.
   ASSERT_TRUE(stream->Fail("Stream closed"));
}

TEST_F(ClientConnectionTest, LargeRequestIsProcessedOnce)
{
   Ref<FakeSslStream> stream = Accept();
   Exchange(stream.Get(), LoginCall, 0);
   // 2048 blocks less one byte, plus the terminator, make 2097151 bytes of request. That is well
   // under the bound after login, so they form one request.
   const size_t blocks = 2048;
   LogCapture log;
   for (size_t i = 0; i + 1 < blocks; ++i) {
      ASSERT_TRUE(stream->Deliver(std::string(1024, 'b'))) << i;
   }
   // "b" is not a known call, so the answer is a lone "###".
   ASSERT_TRUE(stream->Deliver(std::string(1023, 'b') + "#"));
   ASSERT_TRUE(stream->WaitForAnswers(2));
   ASSERT_TRUE(stream->WaitForRead());
   EXPECT_EQ(stream->Writes(), (std::vector<std::string>{Succeeded + "###", "###"}));
   // Logged once, and only its start: the log must not grow by the request's size.
   EXPECT_EQ(log.Count("info", "Received request: " + std::string(4096, 'b') + " ... (" +
                                   std::to_string(blocks * 1024 - 1) + " bytes in all)"),
             1u);
   EXPECT_FALSE(stream->Closed());
}

} // namespace
