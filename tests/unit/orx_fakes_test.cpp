// The shared test doubles: a broken stream contract reaches the test as a
// failure, and the write-failure countdown fails exactly the write it names.
#include "orx_fake_io.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using Brindle::Ref;
using OrxTest::FakeServerSocket;
using OrxTest::FakeStream;

// Does nothing: the contract cases only need a read to be pending, and none of them is ever
// completed.
void NoCompletion(Brindle::System::Stream*, Brindle::Exception*, int) {}

// Each case misuses a fresh stream in one way. EXPECT_NONFATAL_FAILURE passes only when that
// misuse raises exactly one nonfatal failure whose message contains the case's reported text,
// which is the path through contractHook and FailTest.
TEST(FakeStreamContract, BrokenContractsFailTheTest)
{
   struct Case {
      const char* name;
      std::function<void(FakeStream&, char*)> misuse;
      const char* reported;
   };
   // One completion shared by all cases; the lambdas capture it by reference, so it must outlive
   // the loop below.
   const FakeStream::ReadFunctor done = Brindle::MakeFunctor(&NoCompletion);
   const Case cases[] = {
      {"second read while one is pending",
       [&](FakeStream& s, char* b) {
          s.Read(b, FakeStream::ReadSize, done);
          s.Read(b, FakeStream::ReadSize, done);
       },
       "a second read started while one is pending"},
      {"read of another size", [&](FakeStream& s, char* b) { s.Read(b, 16, done); },
       "read of 16 bytes instead of the receive buffer"},
      {"read after close",
       [&](FakeStream& s, char* b) {
          s.Close();
          s.Read(b, FakeStream::ReadSize, done);
       },
       "read started after Close"},
      {"write while a read is pending",
       [&](FakeStream& s, char* b) {
          s.Read(b, FakeStream::ReadSize, done);
          s.Write("x", 1);
       },
       "write while a read is pending"},
      {"write after close",
       [&](FakeStream& s, char*) {
          s.Close();
          s.Write("x", 1);
       },
       "write after Close"},
      {"closed twice",
       [&](FakeStream& s, char*) {
          s.Close();
          s.Close();
       },
       "stream closed twice"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<FakeStream> stream(new FakeStream());
      char buffer[FakeStream::ReadSize];
      // The buffer is exactly ReadSize bytes, matching what the well-behaved reads ask for; the
      // read-of-16-bytes case is the only one that differs from it.
      EXPECT_NONFATAL_FAILURE(c.misuse(*stream, buffer), c.reported);
      // Releases a read that the misuse left pending, so that no completion outlives the stream.
      stream->DropPending();
   }
}

// The permitted order is one read, a delivery that completes it, then a write and one close.
// Deliver("abc") hands 3 bytes to the pending read, with no error.
TEST(FakeStreamContract, KeptContractReportsNothing)
{
   Ref<FakeStream> stream(new FakeStream());
   char buffer[FakeStream::ReadSize];
   int delivered = -1;
   stream->Read(buffer, FakeStream::ReadSize,
                FakeStream::ReadFunctor([&](Brindle::System::Stream*, Brindle::Exception* error, int count) {
                   EXPECT_EQ(error, nullptr);
                   delivered = count;
                }));
   ASSERT_TRUE(stream->Deliver("abc"));
   EXPECT_EQ(delivered, 3);
   EXPECT_EQ(std::string(buffer, 3), "abc");
   stream->Write("answer", 6);
   stream->Close();
   EXPECT_EQ(stream->Writes(), std::vector<std::string>{"answer"});
   EXPECT_EQ(stream->CloseCount(), 1);
}

// FailWrite(n) makes the nth write after arming throw SystemException, and only that one. With n =
// 3, writes 1, 2 and 4 succeed; 0, or a number beyond the writes made (5 of 4), fails none.
TEST(FakeStreamFailCount, FailsExactlyTheNamedWrite)
{
   struct Case {
      int armed;
      std::vector<bool> failed; // for writes 1 to 4
   };
   const Case cases[] = {
      {0, {false, false, false, false}},
      {1, {true, false, false, false}},
      {3, {false, false, true, false}},
      {5, {false, false, false, false}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.armed);
      Ref<FakeStream> stream(new FakeStream());
      stream->FailWrite(c.armed);
      std::vector<bool> failed;
      for (int i = 0; i < 4; ++i) {
         try {
            stream->Write("w", 1);
            failed.push_back(false);
         } catch (const Brindle::SystemException&) {
            failed.push_back(true);
         }
      }
      EXPECT_EQ(failed, c.failed);
      // TakeWrites records every attempt, with failed ones marked, so there are always four
      // records whatever was armed.
      const auto records = stream->TakeWrites();
      ASSERT_EQ(records.size(), 4u);
      for (size_t i = 0; i < records.size(); ++i) {
         EXPECT_EQ(records[i].failed, c.failed[i]);
      }
      // Failed writes were attempted but not written.
      const size_t failures = static_cast<size_t>(std::count(c.failed.begin(), c.failed.end(), true));
      EXPECT_EQ(stream->WriteAttempts().size(), 4u);
      // Writes keeps only the successful writes: with 3 armed that is 4 - 1 = 3.
      EXPECT_EQ(stream->Writes().size(), 4u - failures);
   }
}

// A second Accept while one is pending breaks the contract. An empty functor is enough because no
// accept is ever completed here.
TEST(FakeServerSocketContract, SecondPendingAcceptFailsTheTest)
{
   Ref<FakeServerSocket> socket(new FakeServerSocket());
   const FakeServerSocket::AcceptFunctor done;
   socket->Accept(done);
   EXPECT_NONFATAL_FAILURE(socket->Accept(done), "two accepts pending");
   // Releases the first accept, which is still pending, before the socket is dropped.
   socket->DropPending();
}

} // namespace
