// Answers sent while their result is produced: what goes on the wire, what
// is logged, and that a streamed getlog answer has exactly the bytes of the
// whole-buffer encoding.
#include "orx_request_support.h"

#include "orxFunc.h"
#include "requestProcessor.h"
#include "streamedAnswer.h"

#include "brindle/base64.h"
#include "brindle/exception.h"
#include "brindle/system.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Orx::IncompleteAnswer;
using Orx::OrxFunc;
using Orx::PieceWriter;
using Orx::RequestProcessor;
using Orx::ResultProducer;
using Orx::StreamedResponse;
using OrxTest::LogCapture;
using OrxTest::TestDir;

const ::testing::Environment* const agentLog =
   ::testing::AddGlobalTestEnvironment(new OrxTest::AgentLogEnvironment);

// Hands over the given pieces, then fails if told to.
class ListProducer : public ResultProducer {
public:
   // Writes each piece in order, then throws "log shrank" if failAtEnd is set. The failure test
   // expects that message in its log line.
   ListProducer(std::vector<std::string> pieces, bool failAtEnd) : _pieces(std::move(pieces)), _fail(failAtEnd) {}
   void Produce(const PieceWriter& write) override
   {
      for (const std::string& piece : _pieces) {
         write(piece);
      }
      if (_fail) {
         throw std::runtime_error("log shrank");
      }
   }

private:
   std::vector<std::string> _pieces;
   bool _fail;
};

// Records each write separately, so tests can count writes as well as join them into the bytes
// sent.
struct Wire {
   std::vector<std::string> writes;
   std::string All() const
   {
      std::string all;
      for (const std::string& w : writes) {
         all += w;
      }
      return all;
   }
};

// Wraps the producer's output between "<head>" (6 bytes) and "</tail>" (7 bytes).
StreamedResponse Make(std::vector<std::string> pieces, bool fail = false)
{
   StreamedResponse streamed;
   streamed.Set("<head>", std::make_unique<ListProducer>(std::move(pieces), fail), "</tail>");
   return streamed;
}

struct SendCase {
   const char* name;
   std::vector<size_t> pieceSizes;
   size_t maxWrites; // small pieces are gathered into fewer writes
};

// Lets gtest print the case by its name in failure output.
void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

class StreamedSendTest : public ::testing::TestWithParam<SendCase> {};

TEST_P(StreamedSendTest, WritesTheDocumentAndTrailerInOrderAndLogsItBounded)
{
   std::vector<std::string> pieces;
   std::string body;
   char fill = 'a';
   // Each piece is filled with its own letter, so a reordering would change the bytes sent.
   for (size_t n : GetParam().pieceSizes) {
      pieces.emplace_back(n, fill++);
      body += pieces.back();
   }
   const std::string document = "<head>" + body + "</tail>";
   LogCapture log;
   StreamedResponse streamed = Make(pieces);
   Wire wire;
   // "###" is the trailer written after the document. SentBytes leaves it out, as the check
   // against document.size() shows.
   streamed.Send([&](std::string_view piece) { wire.writes.emplace_back(piece); }, "###");

   EXPECT_TRUE(wire.All() == document + "###");
   EXPECT_LE(wire.writes.size(), GetParam().maxWrites);
   EXPECT_EQ(streamed.SentBytes(), document.size());
   // Documents up to 4096 bytes are logged whole, longer ones as their first 4096 bytes plus the
   // total. For JustOverTheLogExcerpt, 6 + 4090 + 7 = 4103 bytes, so that line is cut.
   const std::string logged =
      document.size() <= 4096 ? document
                              : document.substr(0, 4096) + " ... (" + std::to_string(document.size()) + " bytes in all)";
   EXPECT_TRUE(log.Has("info", "Response: " + logged));
   // The response line is logged before the "Function call finished" line.
   EXPECT_LT(log.First("info", "Response: " + logged), log.First("info", "Function call finished"));
}

INSTANTIATE_TEST_SUITE_P(Table, StreamedSendTest,
                         ::testing::Values(SendCase{"NoPieces", {}, 1}, SendCase{"SmallPieces", {10, 20, 30}, 1},
                                           SendCase{"JustOverTheLogExcerpt", {4090}, 1},
                                           SendCase{"LargePieces", {300000, 5, 700000}, 5}),
                         [](const ::testing::TestParamInfo<SendCase>& info) { return info.param.name; });

TEST(StreamedSendTest, ProducerFailureIsIncompleteAndNeverLooksWhole)
{
   LogCapture log;
   StreamedResponse streamed = Make({std::string(300000, 'x')}, true);
   Wire wire;
   EXPECT_THROW(streamed.Send([&](std::string_view piece) { wire.writes.emplace_back(piece); }, "###"),
                IncompleteAnswer);
   const std::string sent = wire.All();
   EXPECT_EQ(sent.find("</tail>"), std::string::npos);
   EXPECT_EQ(sent.find("###"), std::string::npos);
   // 6 + 300000 counts the head and the one piece written before the producer threw.
   EXPECT_TRUE(log.Has("error", "Answer cut short after " + std::to_string(6 + 300000) +
                                   " bytes: log shrank; closing the connection"));
   // A cut-short answer logs no "Response:" line.
   EXPECT_EQ(log.Text().find("Response: "), std::string::npos);
}

TEST(StreamedSendTest, WriteFailurePassesThroughUnchanged)
{
   LogCapture log;
   StreamedResponse streamed = Make({std::string(300000, 'x'), "y"});
   int writes = 0;
   // The second write throws. The Brindle::Exception passes out as it is, not as IncompleteAnswer,
   // and Send stops there, so writes ends at 2.
   EXPECT_THROW(streamed.Send([&](std::string_view) {
      if (++writes == 2) {
         throw Brindle::Exception("write failed: broken pipe");
      }
   }),
                Brindle::Exception);
   EXPECT_EQ(writes, 2);
   EXPECT_EQ(log.Text().find("Answer cut short"), std::string::npos);
}

// ---------------------------------------------------------------------------
// getlog

std::string RandomLog(size_t size, unsigned seed)
{
   // A fixed seed makes each size produce the same text every run. resize cuts it to the exact
   // size, possibly in the middle of a line.
   std::mt19937 rng(seed);
   std::string text;
   while (text.size() < size) {
      text += std::to_string(rng()) + " INFO step " + std::to_string(rng() % 1000) + " done\n";
   }
   text.resize(size);
   return text;
}

class StreamedGetLogTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // A serial number gives each test its own file, and SetInstallerLogPath points getlog at it.
      _log = TestDir() + "/streamed-" + std::to_string(_serial++) + ".log";
      OrxFunc::SetInstallerLogPath(_log);
   }
   void TearDown() override
   {
      // Removes the log and the files derived from it: ".cpy" is the copy getlog reads, and
      // ".ref.gz" is the reference written below.
      for (const char* suffix : {"", ".cpy", ".gz", ".ref.gz"}) {
         unlink((_log + suffix).c_str());
      }
   }
   void WriteLog(const std::string& text)
   {
      std::ofstream out(_log, std::ios::binary | std::ios::trunc);
      out << text;
      ASSERT_TRUE(out.good());
   }
   // The answer as it was built before streaming: the whole compressed file
   // encoded at once, inside the response document.
   std::string WholeBufferAnswer()
   {
      Brindle::System::CompressFile(_log, _log + ".ref.gz", -1);
      const std::string gz = OrxTest::ReadFile(_log + ".ref.gz");
      char* text = nullptr;
      // Base64_EasyEncode allocates the text, which is freed right after it is copied.
      EXPECT_TRUE(Base64_EasyEncode(reinterpret_cast<const uint8_t*>(gz.data()), gz.size(), &text));
      std::string b64 = text ? text : "";
      std::free(text);
      // Serialized as a successful answer, with empty error text and exit code 0.
      return RequestProcessor::SerializeResponse(b64, "", 0);
   }

   std::string _log;
   static int _serial;
};

int StreamedGetLogTest::_serial = 0;

TEST_F(StreamedGetLogTest, StreamedAnswerHasTheBytesOfTheWholeBufferEncoding)
{
   // Sizes around the 2 MiB compression chunk, so several members are sent.
   for (size_t size : {size_t{0}, size_t{1}, size_t{5000}, size_t{2} << 20, (size_t{5} << 20) + 3}) {
      SCOPED_TRACE("log of " + std::to_string(size) + " bytes");
      WriteLog(RandomLog(size, static_cast<unsigned>(size)));
      const std::string expected = WholeBufferAnswer();

      std::string response;
      StreamedResponse streamed;
      // No connection is passed. When the answer is streamed, the producer goes into streamed and
      // response stays empty.
      EXPECT_TRUE(RequestProcessor::ProcessRequest(nullptr, "<call function=\"getlog\"><arg>1</arg></call>",
                                                   response, streamed));
      ASSERT_TRUE(streamed.IsSet());
      EXPECT_EQ(response, "");
      Wire wire;
      streamed.Send([&](std::string_view piece) { wire.writes.emplace_back(piece); });
      // Comparing with == inside EXPECT_TRUE prints only the two sizes on a mismatch, not
      // megabytes of text.
      EXPECT_TRUE(wire.All() == expected) << wire.All().size() << " bytes vs " << expected.size();

      // The collected form answers the same.
      std::string whole;
      EXPECT_TRUE(OrxTest::ProcessToText(nullptr, "<call function=\"getlog\"><arg>1</arg></call>", whole));
      EXPECT_TRUE(whole == expected);
   }
}

TEST_F(StreamedGetLogTest, FailuresBeforeTheFirstByteAreOrdinaryAnswers)
{
   // No log: the copy fails and the answer is built whole, as before.
   std::string response;
   StreamedResponse streamed;
   EXPECT_TRUE(RequestProcessor::ProcessRequest(nullptr, "<call function=\"getlog\"><arg>1</arg></call>", response,
                                                streamed));
   EXPECT_FALSE(streamed.IsSet());
   EXPECT_NE(response.find("Could not create log backup, error: "), std::string::npos) << response;
   response.clear();
   EXPECT_TRUE(RequestProcessor::ProcessRequest(nullptr, "<call function=\"getlog\"><arg>7</arg></call>", response,
                                                streamed));
   EXPECT_FALSE(streamed.IsSet());
   // Log type 7 is rejected before anything is read, so the answer is whole, with exit code 1004.
   EXPECT_EQ(response, "<output><exitCode>1004</exitCode><err>Invalid log type specified.</err></output>");
}

TEST_F(StreamedGetLogTest, CopyThatChangesUnderTheAnswerCutsItShort)
{
   // A 24 MiB log makes the answer take many writes. After the first write the copy is cut to 1000
   // bytes, and the rest cannot match what was started, so the answer is cut short.
   WriteLog(RandomLog(24 << 20, 5));
   std::string response;
   StreamedResponse streamed;
   RequestProcessor::ProcessRequest(nullptr, "<call function=\"getlog\"><arg>1</arg></call>", response, streamed);
   ASSERT_TRUE(streamed.IsSet());
   LogCapture log;
   bool truncated = false;
   Wire wire;
   EXPECT_THROW(streamed.Send([&](std::string_view piece) {
      wire.writes.emplace_back(piece);
      if (!truncated) {
         truncated = true;
         ASSERT_EQ(truncate((_log + ".cpy").c_str(), 1000), 0);
      }
   }),
                IncompleteAnswer);
   // No closing "</output>" went out, so the cut answer never looks complete.
   EXPECT_EQ(wire.All().find("</output>"), std::string::npos);
   EXPECT_NE(log.Text().find("changed while it was read"), std::string::npos) << log.Text();
}

// The copy is read while the answer goes out: a second request for the same
// log waits for the first answer instead of overwriting the copy under it.
TEST_F(StreamedGetLogTest, SecondRequestWaitsUntilTheFirstAnswerIsDone)
{
   WriteLog(RandomLog(100000, 9));
   std::string response;
   StreamedResponse first;
   RequestProcessor::ProcessRequest(nullptr, "<call function=\"getlog\"><arg>1</arg></call>", response, first);
   ASSERT_TRUE(first.IsSet());

   std::atomic<bool> secondDone{false};
   std::string second;
   // The second request runs on its own thread, so the test can see whether it finishes before the
   // first answer is sent.
   std::thread other([&] {
      std::string err;
      OrxTest::GetLogText({"1"}, second, err);
      secondDone = true;
   });
   std::this_thread::sleep_for(std::chrono::milliseconds(300));
   // After 300 ms the second request is still waiting.
   EXPECT_FALSE(secondDone.load());
   Wire wire;
   first.Send([&](std::string_view piece) { wire.writes.emplace_back(piece); });
   other.join();
   EXPECT_TRUE(secondDone.load());
   // The first answer equals the second's text serialized whole, so the copy it was read from was
   // not overwritten while it went out.
   EXPECT_TRUE(wire.All() == RequestProcessor::SerializeResponse(second, "", 0));
}

} // namespace
