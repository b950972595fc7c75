// The request handler of the HTTP serving mode, driven with fake request and
// response objects.
#include "orx_fake_io.h"
#include "orx_request_support.h"

#include "orxFunc.h"
#include "orxHttpSvc.h"
#include "orxProtocol.h"
#include "requestProcessor.h"

#include "brindle/exception.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <optional>

// Largest single allocation while tracking is on: shows that a request's
// declared length never sizes a buffer before it has been checked.
namespace {
// Set only around a single Post in the length test, so allocations made by the fixture, the logger
// and gtest outside that call are not recorded.
std::atomic<bool> trackAllocations{false};
// Holds the largest size requested while tracking is on; it is reset to zero before each tracked
// Post.
std::atomic<size_t> largestAllocation{0};
} // namespace

// Replaces the global allocator so that sizes can be recorded. It updates the maximum and then
// allocates with malloc, asking for one byte when the size is zero so that a non-null pointer
// still comes back. It throws bad_alloc when malloc fails, as a throwing new must.
[[gnu::noinline]] void* operator new(size_t size)
{
   if (trackAllocations.load(std::memory_order_relaxed)) {
      size_t seen = largestAllocation.load(std::memory_order_relaxed);
      // On failure, compare_exchange_weak reloads seen with the stored value. The loop therefore
      // ends once the stored maximum is at least size, whether this thread wrote it or another
      // thread stored something larger; spurious failures only cause another pass.
      while (size > seen && !largestAllocation.compare_exchange_weak(seen, size)) {
      }
   }
   if (void* p = std::malloc(size == 0 ? 1 : size)) {
      return p;
   }
   throw std::bad_alloc();
}

// Memory now comes from malloc, so both the unsized and the sized delete must hand it back with
// free.
[[gnu::noinline]] void operator delete(void* p) noexcept
{
   std::free(p);
}

[[gnu::noinline]] void operator delete(void* p, size_t) noexcept
{
   std::free(p);
}

namespace {

using Brindle::Http::ResponseCode;
using OrxTest::LogCapture;

// Registered during static initialisation, so the environment is in place before any test runs.
const ::testing::Environment* const agentLog =
   ::testing::AddGlobalTestEnvironment(new OrxTest::AgentLogEnvironment);

using OrxTest::FakeRequest;
using OrxTest::FakeResponse;

class HttpHandlerTest : public ::testing::Test {
protected:
   // Each test gets a fresh handler built over the shared test agent's functions, plus its own
   // fake request and response.
   Brindle::Ref<Orx::OrxHttpSvc> _handler{new Orx::OrxHttpSvc(OrxTest::TestAgent().Functions())};
   Brindle::Ref<FakeRequest> _request{new FakeRequest()};
   Brindle::Ref<FakeResponse> _response{new FakeResponse()};

   void Post() { _handler->HandlePost(_request.Get(), _response.Get()); }

   // A successful answer must go out as exactly three calls in order: status code, then length,
   // then body. The declared length must equal the byte count of the body.
   void ExpectOkBody(const std::string& body)
   {
      EXPECT_EQ(_response->calls, (std::vector<std::string>{"code", "length", "body"}));
      EXPECT_EQ(_response->code, 200);
      EXPECT_EQ(_response->contentLength, static_cast<int64_t>(body.size()));
      EXPECT_EQ(_response->body, body);
   }

   // Every error path makes one error call with the same generic message, whatever status it
   // carries.
   void ExpectError(int code)
   {
      EXPECT_EQ(_response->calls, (std::vector<std::string>{"error"}));
      EXPECT_EQ(_response->errorCode, code);
      EXPECT_EQ(_response->errorMessage, "Exception while handling request");
   }
};

TEST_F(HttpHandlerTest, PingAnswersWithTheResponseDocument)
{
   // The escaped ampersand in the argument comes back still escaped inside the result element.
   const std::string request = R"(<call function="ping"><arg>a &amp; b</arg></call>)";
   const std::string answer = "<output><exitCode>0</exitCode><result>a &amp; b</result></output>";
   _request->contentLength = static_cast<int64_t>(request.size());
   _request->body = request;
   LogCapture log;
   Post();
   ExpectOkBody(answer);
   // The body is read once, for exactly the declared length.
   EXPECT_EQ(_request->readCalls, 1);
   EXPECT_EQ(_request->lastReadLength, static_cast<int>(request.size()));
   // By the dispatcher alone, as in the TLS mode.
   EXPECT_EQ(log.Count("info", "Received request: " + request), 1u);
   // Only the first 32 characters of the answer are logged, followed by " ...".
   EXPECT_TRUE(log.Has("info", "Sending response: " + answer.substr(0, 32) + " ...")) << log.Text();
}

class HttpHandlerEmptyAnswerTest : public HttpHandlerTest, public ::testing::WithParamInterface<std::string> {};

// Requests the dispatcher does not answer still get 200 with an empty body.
TEST_P(HttpHandlerEmptyAnswerTest, AnswersOkWithEmptyBody)
{
   // The declared length matches each body, so none of these cases is refused for its length.
   _request->contentLength = static_cast<int64_t>(GetParam().size());
   _request->body = GetParam();
   LogCapture log;
   Post();
   ExpectOkBody("");
   // With an empty answer nothing stands between "response: " and " ...", which is why the text
   // holds two spaces.
   EXPECT_TRUE(log.Has("info", "Sending response:  ...")) << log.Text();
}

// The cases are an empty body, text that is not XML, and a root element whose name differs only in
// case from the expected one.
INSTANTIATE_TEST_SUITE_P(Table, HttpHandlerEmptyAnswerTest,
                         ::testing::Values("", "not xml", R"(<Call function="ping"/>)"));

// No content length is set here, so the handler must refuse before reading anything. The specific
// log line must come before the general one.
TEST_F(HttpHandlerTest, MissingContentLengthIsBadRequest)
{
   _request->body = R"(<call function="ping"/>)";
   LogCapture log;
   Post();
   ExpectError(400);
   EXPECT_EQ(_request->readCalls, 0);
   const size_t first = log.First("error", "Content length missing from request");
   const size_t second = log.First("error", "Exception while handling post request: content length missing");
   ASSERT_NE(first, std::string::npos) << log.Text();
   ASSERT_NE(second, std::string::npos) << log.Text();
   EXPECT_LT(first, second);
}

struct LengthCase {
   // Length the request claims, which may be negative or far above the limit.
   int64_t declared;
   // Bytes the fake actually delivers.
   std::string sent;
   bool read; // whether the body may be read at all
   // Expected specific log line, giving the bytes received followed by the length declared.
   std::string line;
};

class HttpHandlerLengthTest : public HttpHandlerTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(HttpHandlerLengthTest, UntrustworthyLengthIsBadRequest)
{
   const LengthCase& c = GetParam();
   _request->contentLength = c.declared;
   _request->body = c.sent;
   LogCapture log;
   largestAllocation = 0;
   trackAllocations = true;
   // Tracking covers only the handler call, so the recorded maximum is the handler's own largest
   // allocation.
   Post();
   trackAllocations = false;
   ExpectError(400);
   EXPECT_EQ(_request->readCalls, c.read ? 1 : 0);
   if (!c.read) {
      // For lengths refused before reading, no allocation reaches 1 MiB. A declared INT64_MAX or
      // 2^32 therefore never sized a buffer.
      EXPECT_LT(largestAllocation.load(), size_t{1} << 20);
   }
   const size_t first = log.First("error", c.line);
   const size_t second = log.First("error", "Exception while handling post request: bad content length");
   ASSERT_NE(first, std::string::npos) << log.Text();
   ASSERT_NE(second, std::string::npos) << log.Text();
   EXPECT_LT(first, second);
   // A refused request never reaches function dispatch.
   EXPECT_FALSE(log.Has("info", "Function call finished"));
}

INSTANTIATE_TEST_SUITE_P(
   Table, HttpHandlerLengthTest,
   ::testing::Values(LengthCase{100, std::string(60, 'x'), true, "Bad content-length in request: 60, 100"},
                     LengthCase{10, "", true, "Bad content-length in request: 0, 10"},
                     LengthCase{Orx::MaxContentLength, "short", true,
                                "Bad content-length in request: 5, 16777216"},
                     LengthCase{-1, "", false, "Bad content-length in request: 0, -1"},
                     LengthCase{INT64_MIN, "", false, "Bad content-length in request: 0, -9223372036854775808"},
                     LengthCase{Orx::MaxContentLength + 1, "", false,
                                "Bad content-length in request: 0, 16777217"},
                     LengthCase{int64_t{1} << 32, "", false, "Bad content-length in request: 0, 4294967296"},
                     LengthCase{INT64_MAX, "", false, "Bad content-length in request: 0, 9223372036854775807"}));

struct FailureCase {
   // Suffix of the generated test name.
   const char* name;
   // Installed as the request's read hook, so the failure happens mid-request after a valid
   // length.
   std::function<void()> thrower;
   std::string line;
};

class HttpHandlerFailureTest : public HttpHandlerTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HttpHandlerFailureTest, OtherFailuresAreServerErrors)
{
   // The declared length matches "hello", so only the injected throw can make this request fail.
   _request->contentLength = 5;
   _request->body = "hello";
   _request->onRead = GetParam().thrower;
   LogCapture log;
   // The handler swallows every exception kind and turns it into a 500 reply.
   EXPECT_NO_THROW(Post());
   ExpectError(500);
   EXPECT_TRUE(log.Has("error", GetParam().line)) << log.Text();
}

INSTANTIATE_TEST_SUITE_P(
   Table, HttpHandlerFailureTest,
   ::testing::Values(
      FailureCase{"platform", [] { throw Brindle::SystemException("read failed"); },
                  "Exception while handling post request: read failed"},
      FailureCase{"standard", [] { throw std::bad_alloc(); }, "Exception while handling post request: std::bad_alloc"},
      FailureCase{"foreign", [] { throw 42; }, "Exception while handling post request"}),
   [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// With no content length the handler sends a 400 error, and the fake then throws from that send.
// The exception must not leave HandlePost, and the 400 has already been recorded before the throw.
TEST_F(HttpHandlerTest, FailingErrorReplyStaysInside)
{
   _response->throwOnSendError = true;
   EXPECT_NO_THROW(Post());
   EXPECT_EQ(_response->errorCode, 400);
}

TEST_F(HttpHandlerTest, OtherMethodsLeaveTheResponseAlone)
{
   _request->contentLength = 4;
   _request->body = "body";
   // Only POST is served. The other methods neither read the body nor touch the response.
   _handler->HandleGet(_request.Get(), _response.Get());
   _handler->HandleHead(_request.Get(), _response.Get());
   _handler->HandlePut(_request.Get(), _response.Get());
   _handler->HandleDelete(_request.Get(), _response.Get());
   EXPECT_TRUE(_response->calls.empty());
   EXPECT_EQ(_request->readCalls, 0);
}

// Registration is accepted, but GetURIHandler reports no handler for any URI and leaves its output
// argument as it was.
TEST_F(HttpHandlerTest, NoUriHasAHandlerOfItsOwn)
{
   bool called = false;
   Brindle::Http::URIHandler registered(
      std::function<void(Brindle::Http::Request*, Brindle::Http::Response*)>(
         [&called](Brindle::Http::Request*, Brindle::Http::Response*) { called = true; }));
   _handler->RegisterURIHandler("/", registered);

   Brindle::Http::URIHandler found;
   EXPECT_FALSE(_handler->GetURIHandler("/", found));
   EXPECT_FALSE(static_cast<bool>(found));

   // A handler the caller already holds is left as it was.
   Brindle::Http::URIHandler kept = registered;
   EXPECT_FALSE(_handler->GetURIHandler("/other", kept));
   ASSERT_TRUE(static_cast<bool>(kept));
   kept(nullptr, nullptr);
   EXPECT_TRUE(called);
   // Removes the registration so that later tests see no handler for "/".
   _handler->UnregisterURIHandler("/");
}

// getlog answers over HTTP go out while the log is compressed: begun, sent
// in pieces, ended; their bytes are those of the answer built whole.
class HttpHandlerGetLogTest : public HttpHandlerTest {
protected:
   // Points getlog at a log inside the test directory and prepares a getlog request for the
   // fixture's POST.
   void SetUp() override
   {
      _log = OrxTest::TestDir() + "/http-getlog.log";
      Orx::OrxFunc::SetInstallerLogPath(_log);
      const std::string request = R"(<call function="getlog"><arg>1</arg></call>)";
      _request->contentLength = static_cast<int64_t>(request.size());
      _request->body = request;
   }
   void TearDown() override
   {
      // Removes the log together with the copy and the compressed file that answering getlog may
      // leave beside it.
      for (const char* suffix : {"", ".cpy", ".gz"}) {
         unlink((_log + suffix).c_str());
      }
   }

   // Text of size bytes; larger than a compression member, it makes several.
   void WriteLog(std::streamoff size)
   {
      std::ofstream out(_log, std::ios::binary | std::ios::trunc);
      // Writes lines until the file position reaches size. The numbers vary from line to line, so
      // a 5 MiB log still compresses to an answer over 1 MiB.
      for (unsigned i = 0; out.tellp() < size; ++i) {
         out << (i * 2654435761u) << " INFO step " << i % 977 << " done\n";
      }
      ASSERT_TRUE(out.good());
   }

   std::string _log;
};

TEST_F(HttpHandlerGetLogTest, AnswerIsStreamedWithTheBytesOfTheWholeAnswer)
{
   WriteLog(5 << 20);
   std::string whole;
   // Builds the reference answer in one piece through the dispatcher, to compare byte for byte
   // with the streamed answer.
   OrxTest::ProcessToText(nullptr, _request->body, whole);
   ASSERT_GT(whole.size(), size_t{1} << 20);

   LogCapture log;
   Post();
   ASSERT_GE(_response->calls.size(), 4u);
   EXPECT_EQ(_response->calls[0], "code");
   EXPECT_EQ(_response->calls[1], "begin");
   EXPECT_EQ(_response->calls.back(), "end");
   // A streamed answer needs more than two body writes, proving it was not sent whole.
   EXPECT_GT(_response->bodyWrites, 2) << "sent in one piece";
   EXPECT_EQ(_response->code, 200);
   // A streamed answer declares no content length.
   EXPECT_FALSE(_response->contentLength);
   EXPECT_TRUE(_response->body == whole) << _response->body.size() << " bytes vs " << whole.size();
   EXPECT_TRUE(log.Has("info", "Sending response: " + whole.substr(0, 32) + " ...")) << log.Text();
   EXPECT_EQ(_response->errorCalls, 0);
}

// The copy being compressed is cut to 1000 bytes at the first write, so compression sees the file
// change while reading it. The answer then stops without an end call or closing tag, and the
// function never reports finishing.
TEST_F(HttpHandlerGetLogTest, LogChangingUnderTheAnswerLeavesItUnended)
{
   // Large enough that compression is still reading the copy at the first write.
   WriteLog(24 << 20);
   LogCapture log;
   // Runs at every write; truncating again to the same size changes nothing more.
   _response->onWrite = [this] { ASSERT_EQ(truncate((_log + ".cpy").c_str(), 1000), 0); };
   Post();
   ASSERT_GE(_response->calls.size(), 3u);
   EXPECT_EQ(_response->calls[1], "begin");
   EXPECT_EQ(std::count(_response->calls.begin(), _response->calls.end(), "end"), 0);
   EXPECT_EQ(_response->body.find("</output>"), std::string::npos);
   const std::string text = log.Text();
   EXPECT_NE(text.find("Answer cut short after "), std::string::npos) << text;
   EXPECT_NE(text.find("changed while it was read"), std::string::npos) << text;
   EXPECT_FALSE(log.Has("info", "Function call finished")) << log.Text();
}

} // namespace
