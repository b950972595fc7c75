// Request documents, response documents and the dispatch of one request.
#include "orx_fake_io.h"
#include "orx_request_support.h"

#include "clientConnection.h"
#include "orxLog.h"
#include "orxServer.h"
#include "requestProcessor.h"

#include "brindle/exception.h"
#include "brindle/ssl.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace {

using OrxTest::LogCapture;
using Orx::RequestProcessor;

// Registering at static initialisation makes gtest run the environment's SetUp before any test in
// this executable, so every LogCapture reads the agent log in a fresh temporary directory; the
// pointer itself is not read again.
const ::testing::Environment* const agentLog =
   ::testing::AddGlobalTestEnvironment(new OrxTest::AgentLogEnvironment);

// ---------------------------------------------------------------------------
// Escaping

struct EscapeCase {
   // Raw bytes given to XmlEscape; they may hold NUL and bytes that are not UTF-8.
   std::string input;
   // The exact bytes XmlEscape must return, compared byte for byte.
   std::string expected;
};

class XmlEscapeTest : public ::testing::TestWithParam<EscapeCase> {};

// Each row checks one mapping: the five markup characters become entities, a carriage return
// becomes a character reference, and control bytes or broken UTF-8 become the replacement
// character, while tab, line feed and valid sequences pass through.
TEST_P(XmlEscapeTest, EscapesMarkupAndReplacesWhatXmlCannotCarry)
{
   EXPECT_EQ(Orx::XmlEscape(GetParam().input), GetParam().expected);
}

// The UTF-8 bytes of the replacement character that the rows expect, joined into the neighbouring
// literals by adjacent-literal concatenation.
#define FFFD "\xEF\xBF\xBD"

// A broken sequence gives one replacement; a sequence with no valid beginning of two or more
// bytes, such as the overlong "\xc0\xaf", gives one replacement for each byte, so that row expects
// two.
INSTANTIATE_TEST_SUITE_P(
   Table, XmlEscapeTest,
   ::testing::Values(EscapeCase{"", ""}, EscapeCase{"plain text 123", "plain text 123"},
                     EscapeCase{"<", "&lt;"}, EscapeCase{">", "&gt;"}, EscapeCase{"'", "&apos;"},
                     EscapeCase{"\"", "&quot;"}, EscapeCase{"&", "&amp;"},
                     EscapeCase{"a<b>'c'\"d\"&e", "a&lt;b&gt;&apos;c&apos;&quot;d&quot;&amp;e"},
                     // An entity already in the text is escaped once more.
                     EscapeCase{"&lt;", "&amp;lt;"},
                     // A carriage return survives the reader's line-end handling.
                     EscapeCase{"a\r\nb\r", "a&#13;\nb&#13;"},
                     // Control characters other than tab and line feed.
                     EscapeCase{std::string("a\0b", 3), "a" FFFD "b"},
                     EscapeCase{"\x1b[31mred\x1b[0m\a", FFFD "[31mred" FFFD "[0m" FFFD},
                     EscapeCase{"\x01\t\n\r\x1f\x7f\x80\xc3\xa9\xff", FFFD "\t\n&#13;" FFFD "\x7f" FFFD "\xc3\xa9" FFFD},
                     // Well-formed UTF-8 of every length passes unchanged.
                     EscapeCase{"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd"},
                     // Each broken sequence is one replacement character: its
                     // longest valid beginning, or the single byte.
                     EscapeCase{"\xe2\x82" "A", FFFD "A"}, EscapeCase{"x\xe2\x82", "x" FFFD},
                     EscapeCase{"\xf0\x9f\x98", FFFD},
                     EscapeCase{"\xc0\xaf", FFFD FFFD},         // overlong form
                     EscapeCase{"\xe0\x80\xaf", FFFD FFFD FFFD}, // overlong form
                     EscapeCase{"\xed\xa0\x80", FFFD FFFD FFFD}, // a surrogate
                     EscapeCase{"\xf4\x90\x80\x80", FFFD FFFD FFFD FFFD}, // past U+10FFFF
                     EscapeCase{"\xf5\xbf", FFFD FFFD},
                     // U+FFFE and U+FFFF are no XML characters; U+FFFD is.
                     EscapeCase{"\xef\xbf\xbe|\xef\xbf\xbf", FFFD "|" FFFD}));

// Whatever bytes a script prints, the response is a document a strict parser
// reads, and gives back the text where the text was XML-clean.
TEST(XmlEscapeRoundTripTest, AnyBytesGiveAWellFormedDocument)
{
   // The fixed seed makes the 200 random texts the same on every run, so a failure repeats
   // exactly.
   std::mt19937 gen(12);
   for (int round = 0; round < 200; ++round) {
      std::string text;
      // Lengths run from 0 to 63, so the empty text is tried as well.
      const size_t length = gen() % 64;
      for (size_t i = 0; i < length; ++i) {
         // Biased towards the interesting bytes.
         const unsigned r = gen() % 8;
         // r = 0 gives a control byte below 0x20, r = 1 a byte from 0x80 to 0xFF, r = 2 a carriage
         // return, and r = 3 to 7 any byte, so about three eighths of the bytes are ones the
         // escape must rewrite.
         text += static_cast<char>(r == 0 ? gen() % 0x20 : r == 1 ? 0x80 + gen() % 0x80 : r == 2 ? '\r' : gen() % 256);
      }
      // The escaped text is the only content of one argument element, so a well-formed escape must
      // parse to exactly one argument.
      const std::string request = "<call function=\"f\"><a>" + Orx::XmlEscape(text) + "</a></call>";
      std::string function;
      std::vector<std::string> args;
      // The raw text is printed on failure so the failing input can be replayed.
      ASSERT_NO_THROW(RequestProcessor::ParseXmlRequest(request, function, args)) << ::testing::PrintToString(text);
      ASSERT_EQ(args.size(), 1u);
      // Where bytes were replaced the parsed argument differs from the input, so the check is that
      // escaping the parsed text yields the same bytes as escaping the input.
      EXPECT_EQ(Orx::XmlEscape(args[0]), Orx::XmlEscape(text)) << "not stable";
   }
   // Only characters XML can carry, including a carriage return that must come back through its
   // character reference and multibyte UTF-8 of several lengths.
   const std::string clean = "tab\tline\ncarriage\r\n<&>'\" \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 end\r";
   std::string function;
   std::vector<std::string> args;
   RequestProcessor::ParseXmlRequest("<call function=\"f\"><a>" + Orx::XmlEscape(clean) + "</a></call>", function, args);
   ASSERT_EQ(args.size(), 1u);
   // For clean text the round trip is exact, not just stable.
   EXPECT_EQ(args[0], clean);
}

// ---------------------------------------------------------------------------
// Response documents

struct ResponseCase {
   std::string result;
   std::string err;
   int exitCode;
   std::string expected;
};

class SerializeResponseTest : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(SerializeResponseTest, WritesTheDocument)
{
   const ResponseCase& c = GetParam();
   // The document depends only on the three values passed, so each row is checked in isolation.
   EXPECT_EQ(RequestProcessor::SerializeResponse(c.result, c.err, c.exitCode), c.expected);
}

// The rows fix the order exitCode, result, err; an empty result or err drops its element while a
// single space keeps it, line feeds are not escaped, and both int extremes print in full.
// -2147483647 - 1 spells the lowest int without a literal that is out of range.
INSTANTIATE_TEST_SUITE_P(
   Table, SerializeResponseTest,
   ::testing::Values(
      ResponseCase{"", "", 1005, "<output><exitCode>1005</exitCode></output>"},
      ResponseCase{"", "", 0, "<output><exitCode>0</exitCode></output>"},
      ResponseCase{"a<b", "x&y", -1, "<output><exitCode>-1</exitCode><result>a&lt;b</result><err>x&amp;y</err></output>"},
      ResponseCase{"", "oops", 2, "<output><exitCode>2</exitCode><err>oops</err></output>"},
      ResponseCase{"ok", "", 0, "<output><exitCode>0</exitCode><result>ok</result></output>"},
      ResponseCase{" ", "", 0, "<output><exitCode>0</exitCode><result> </result></output>"},
      ResponseCase{"line1\nline2\n", "", 0, "<output><exitCode>0</exitCode><result>line1\nline2\n</result></output>"},
      ResponseCase{"", "", -2147483647 - 1, "<output><exitCode>-2147483648</exitCode></output>"},
      ResponseCase{"", "", 2147483647, "<output><exitCode>2147483647</exitCode></output>"}));

// Long texts: a special character only far in, only at the very end, or in
// both texts at different depths must be escaped exactly once and nothing
// around it lost or doubled.
TEST(SerializeResponseLongTextTest, EscapesWhereverTheSpecialCharacterStands)
{
   // 256 * 1024 + 1 = 262145 bytes, so a special character placed after it stands far from the
   // start of the text.
   const std::string run(256 * 1024 + 1, 'Q');
   struct Case {
      std::string result;
      std::string err;
      std::string escapedResult;
      std::string escapedErr;
   } cases[] = {
      {run, "", run, ""},
      {run + "&", "", run + "&amp;", ""},
      {run + "<" + run, "", run + "&lt;" + run, ""},
      {"\"" + run, run + "'", "&quot;" + run, run + "&apos;"},
      {run + ">>", "x" + run + "&", run + "&gt;&gt;", "x" + run + "&amp;"},
   };
   for (const Case& c : cases) {
      std::string expected = "<output><exitCode>0</exitCode>";
      expected += "<result>" + c.escapedResult + "</result>";
      // Mirrors SerializeResponse leaving out an empty err; every result here is non-empty, so the
      // result element is always expected.
      if (!c.err.empty()) {
         expected += "<err>" + c.escapedErr + "</err>";
      }
      expected += "</output>";
      const std::string got = RequestProcessor::SerializeResponse(c.result, c.err, 0);
      // EXPECT_TRUE on == instead of EXPECT_EQ keeps the half-megabyte texts out of the failure
      // message; only the two sizes are printed.
      EXPECT_TRUE(got == expected) << "sizes " << got.size() << " vs " << expected.size();
      // XmlEscape is checked on its own too, so a failure tells escaping apart from assembling the
      // document.
      EXPECT_TRUE(Orx::XmlEscape(c.result) == c.escapedResult);
   }
}

// ---------------------------------------------------------------------------
// Bounded log texts

struct ExcerptCase {
   const char* name;
   std::string text;
   std::string expected;
};

// gtest finds this PrintTo by argument-dependent lookup and prints only the row's name instead of
// texts of 4 KiB and more.
void PrintTo(const ExcerptCase& c, std::ostream* os) { *os << c.name; }

class LogExcerptTest : public ::testing::TestWithParam<ExcerptCase> {};

TEST_P(LogExcerptTest, WholeUpToTheLimitThenTheStartAndTheSize)
{
   // EXPECT_TRUE with the size as message keeps the long texts out of the failure output.
   EXPECT_TRUE(Orx::LogExcerpt(GetParam().text) == GetParam().expected) << Orx::LogExcerpt(GetParam().text).size();
}

// 4096 bytes, the excerpt limit the rows probe from both sides.
const std::string k4(4096, 'k');

// OneMore totals 4097; Large 4096 + 1048576 = 1052672. Utf8Straddles: 4094 bytes plus a three-byte
// character reach 4097, so the character is dropped and the total is 4094 + 3 + 4 = 4101.
// Utf8EndsAtLimit: 4093 + 3 = 4096 fits exactly, total 4100. Binary: 4092 + 8 bytes cut at 4096
// keep four.
INSTANTIATE_TEST_SUITE_P(
   Table, LogExcerptTest,
   ::testing::Values(ExcerptCase{"Empty", "", ""}, ExcerptCase{"AtTheLimit", k4, k4},
                     ExcerptCase{"OneMore", k4 + "z", k4 + " ... (4097 bytes in all)"},
                     ExcerptCase{"Large", k4 + std::string(1 << 20, 'z'), k4 + " ... (1052672 bytes in all)"},
                     // A character that straddles the limit is left out whole.
                     ExcerptCase{"Utf8Straddles", k4.substr(2) + "\xe2\x82\xac" + "tail",
                                 k4.substr(2) + " ... (4101 bytes in all)"},
                     ExcerptCase{"Utf8EndsAtLimit", k4.substr(3) + "\xe2\x82\xac" + "tail",
                                 k4.substr(3) + "\xe2\x82\xac ... (4100 bytes in all)"},
                     // Not UTF-8: cut at the limit.
                     ExcerptCase{"Binary", k4.substr(4) + std::string(8, '\x80'),
                                 k4.substr(4) + std::string(4, '\x80') + " ... (4100 bytes in all)"}),
   [](const ::testing::TestParamInfo<ExcerptCase>& info) { return std::string(info.param.name); });

// A large request and its large answer add a bounded amount to the log.
TEST(DispatchLogTest, LargeRequestAndResponseAreLoggedAsExcerpts)
{
   // The request is 27 + 200000 + 13 = 200040 bytes and the echoed response 38 + 200000 + 18 =
   // 200056, both far above 4096, so both records must be excerpts.
   const std::string text(200000, 'p');
   const std::string request = "<call function=\"ping\"><arg>" + text + "</arg></call>";
   LogCapture log;
   std::string response;
   EXPECT_TRUE(OrxTest::ProcessToText(nullptr, request, response));
   EXPECT_EQ(response, "<output><exitCode>0</exitCode><result>" + text + "</result></output>");
   // The expected record is LogExcerpt's form: the first 4096 bytes, " ... (", the full size and "
   // bytes in all)".
   EXPECT_TRUE(log.Has("info", "Received request: " + request.substr(0, 4096) + " ... (" +
                                  std::to_string(request.size()) + " bytes in all)"));
   EXPECT_TRUE(log.Has("info", "Response: " + response.substr(0, 4096) + " ... (" +
                                  std::to_string(response.size()) + " bytes in all)"));
   EXPECT_TRUE(log.Has("info", "Function call finished"));
   // Two 4096-byte excerpts plus 2000 bytes for prefixes and the other records; logging either
   // text whole would add some 200000 bytes.
   EXPECT_LT(log.Text().size(), 2 * 4096 + 2000u);
}

// ---------------------------------------------------------------------------
// Request documents

struct ParseCase {
   // Serves as the generated test name, so each row must differ.
   const char* name;
   std::string request;
   std::string function;
   std::vector<std::string> args;
};

class ParseXmlRequestTest : public ::testing::TestWithParam<ParseCase> {};

// Both outputs are compared exactly, so neither trimming nor case folding is allowed anywhere.
TEST_P(ParseXmlRequestTest, YieldsFunctionAndArguments)
{
   const ParseCase& c = GetParam();
   std::string function;
   std::vector<std::string> args;
   ASSERT_NO_THROW(RequestProcessor::ParseXmlRequest(c.request, function, args));
   EXPECT_EQ(function, c.function);
   EXPECT_EQ(args, c.args);
}

// Only the first text child of an argument counts, non-whitespace text between arguments ends the
// list while whitespace between them does not, whitespace inside an argument is kept, and element
// and attribute names other than call and function are not checked.
INSTANTIATE_TEST_SUITE_P(
   Table, ParseXmlRequestTest,
   ::testing::Values(
      ParseCase{"WorkedExample", R"(<call function="ping"><arg>hello &amp; bye</arg></call>)", "ping",
                {"hello & bye"}},
      ParseCase{"NoArguments", R"(<call function="getstatus"/>)", "getstatus", {}},
      ParseCase{"ArgumentNamesAndAttributesAreFree",
                R"(<call other="1" function="getlog"><x a="b">1</x><y>two</y></call>)", "getlog", {"1", "two"}},
      ParseCase{"TextBetweenArgumentsEndsTheList", R"(<call function="ping"><arg>x</arg>text<arg>y</arg></call>)",
                "ping", {"x"}},
      ParseCase{"CommentFirstMeansNoArguments", R"(<call function="ping"><!-- c --><arg>x</arg></call>)", "ping",
                {}},
      ParseCase{"OnlyTheFirstTextOfAnArgumentCounts", R"(<call function="ping"><arg>x<b>y</b>z</arg></call>)",
                "ping", {"x"}},
      ParseCase{"FunctionNameIsNotTrimmed", R"(<call function=" ping"><arg>x</arg></call>)", " ping", {"x"}},
      ParseCase{"FunctionNameKeepsCase", R"(<call function="PING"/>)", "PING", {}},
      ParseCase{"IndentedRequestKeepsArguments",
                "<call function=\"ping\">\n   <arg>a</arg>\n   <arg>b</arg>\n</call>\n", "ping", {"a", "b"}},
      ParseCase{"BlankArgumentIsKept", R"(<call function="ping"><arg> </arg></call>)", "ping", {" "}},
      ParseCase{"EmptyElementIsAnEmptyArgument", R"(<call function="ping"><arg/><arg>z</arg></call>)", "ping",
                {"", "z"}},
      ParseCase{"ArgumentStartingWithAnElementIsEmpty", R"(<call function="ping"><arg><b>y</b></arg><arg>z</arg></call>)",
                "ping", {"", "z"}},
      ParseCase{"ReferencesAreResolved", R"(<call function="ping"><arg>&lt;&#65;&gt;&quot;</arg></call>)", "ping",
                {"<A>\""}},
      ParseCase{"DeclarationIsAccepted", R"(<?xml version="1.0"?><call function="ping"><arg>v</arg></call>)", "ping",
                {"v"}}),
   [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(ParseXmlRequestTest, AppendsToTheCallersVector)
{
   std::string function;
   std::vector<std::string> args{"before"};
   // The vector is not cleared: earlier contents stay ahead of the parsed arguments, so callers
   // wanting only the request's arguments must pass an empty vector.
   RequestProcessor::ParseXmlRequest(R"(<call function="ping"><a>1</a></call>)", function, args);
   EXPECT_EQ(args, (std::vector<std::string>{"before", "1"}));
}

class ParseXmlRequestMalformedTest : public ::testing::TestWithParam<std::string> {};

// Every row is well-formed XML rejected for its shape: call and function are matched
// case-sensitively and must both be present; logging is left to the dispatcher, as
// DispatchRefusedTest shows.
TEST_P(ParseXmlRequestMalformedTest, ThrowsParsingExceptionWithoutLogLine)
{
   LogCapture log;
   std::string function;
   std::vector<std::string> args;
   EXPECT_THROW(RequestProcessor::ParseXmlRequest(GetParam(), function, args), Orx::RequestParsingException);
   // The capture starts at this test, so an empty text means ParseXmlRequest wrote no record at
   // all.
   EXPECT_EQ(log.Text(), "");
}

INSTANTIATE_TEST_SUITE_P(Table, ParseXmlRequestMalformedTest,
                         ::testing::Values(R"(<Call function="ping"/>)", R"(<call name="ping"/>)",
                                           R"(<calls function="ping"/>)", R"(<call Function="ping"><a>1</a></call>)"));

class ParseXmlRequestSyntaxTest : public ::testing::TestWithParam<std::string> {};

// The XML facility's own failure passes through unchanged.
TEST_P(ParseXmlRequestSyntaxTest, ParserExceptionPassesThrough)
{
   std::string function;
   std::vector<std::string> args;
   // The XML facility's Brindle::Exception is expected here, not RequestParsingException, so
   // callers can tell the two failures apart.
   EXPECT_THROW(RequestProcessor::ParseXmlRequest(GetParam(), function, args), Brindle::Exception);
}

// Rows: empty input, plain text, an unclosed element, a DOCTYPE declaring an internal entity, and
// two root elements.
INSTANTIATE_TEST_SUITE_P(Table, ParseXmlRequestSyntaxTest,
                         ::testing::Values("", "not xml at all", R"(<call function="ping"><arg>x</call>)",
                                           R"(<!DOCTYPE call [<!ENTITY e "boom">]><call function="ping"><a>&e;</a></call>)",
                                           R"(<call function="ping"/><call function="ping"/>)"));

// ---------------------------------------------------------------------------
// Dispatch without a connection (HTTP mode)

struct DispatchCase {
   // The function name expected after "Received call for function"; rows repeat names, so test
   // names come from the row index instead.
   const char* name;
   std::string request;
   std::string response;
   // A record of the dispatch besides the common ones, and its level.
   std::string level;
   // Empty when the row has no extra record to look for.
   std::string line;
};

class DispatchTest : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(DispatchTest, AnswersAndLogs)
{
   const DispatchCase& c = GetParam();
   LogCapture log;
   std::string response;
   EXPECT_TRUE(OrxTest::ProcessToText(nullptr, c.request, response));
   EXPECT_EQ(response, c.response);

   // LogCapture reads only what was written since this test began, so records of earlier rows
   // cannot match; npos from First means the record is missing.
   const size_t received = log.First("info", "Received request: " + c.request);
   const size_t call = log.First("info", "Received call for function " + std::string(c.name));
   const size_t answer = log.First("info", "Response: " + c.response);
   const size_t finished = log.First("info", "Function call finished");
   ASSERT_NE(received, std::string::npos);
   ASSERT_NE(call, std::string::npos);
   ASSERT_NE(answer, std::string::npos);
   ASSERT_NE(finished, std::string::npos);
   // The four common records must come in the order received, call, response, finished.
   EXPECT_LT(received, call);
   EXPECT_LT(call, answer);
   EXPECT_LT(answer, finished);
   if (!c.line.empty()) {
      EXPECT_TRUE(log.Has(c.level, c.line)) << log.Text();
   }
}

// The second argument of ping is ignored; names differing in case or by a leading space are logged
// as errors yet answered with exit code 0; getlog with type 2 is answered 1004.
INSTANTIATE_TEST_SUITE_P(
   Table, DispatchTest,
   ::testing::Values(
      DispatchCase{"ping", R"(<call function="ping"><arg>a&lt;b</arg><arg>second</arg></call>)",
                   "<output><exitCode>0</exitCode><result>a&lt;b</result></output>", "", ""},
      DispatchCase{"ping", R"(<call function="ping"/>)", "<output><exitCode>0</exitCode></output>", "", ""},
      DispatchCase{"PING", R"(<call function="PING"><arg>x</arg></call>)", "<output><exitCode>0</exitCode></output>",
                   "error", "Unrecognized call PING : ignoring it"},
      DispatchCase{" ping", R"(<call function=" ping"><arg>x</arg></call>)",
                   "<output><exitCode>0</exitCode></output>", "error", "Unrecognized call  ping : ignoring it"},
      DispatchCase{"login", R"(<call function="login"/>)", "<output><exitCode>0</exitCode></output>", "", ""},
      DispatchCase{"getlog", R"(<call function="getlog"><arg>2</arg></call>)",
                   "<output><exitCode>1004</exitCode><err>Invalid log type specified.</err></output>", "", ""}),
   [](const ::testing::TestParamInfo<DispatchCase>& info) { return "Row" + std::to_string(info.index); });

TEST(DispatchFailureTest, FunctionExceptionLeavesResponseUntouched)
{
   LogCapture log;
   std::string response = "untouched";
   // Without arguments the function fails inside and logs "Incorrect parameters"; the dispatcher
   // catches it, writes no response and still returns true.
   EXPECT_TRUE(OrxTest::ProcessToText(nullptr, R"(<call function="setcustomscriptoption"/>)", response));
   EXPECT_EQ(response, "untouched");
   EXPECT_TRUE(log.Has("error", "Incorrect parameters"));
   EXPECT_TRUE(log.Has("error", "Unknown exception while processing request"));
   // The missing finished record shows the dispatch stopped before its normal end.
   EXPECT_FALSE(log.Has("info", "Function call finished"));
}

struct RefusedCase {
   std::string request;
   std::string line;
};

class DispatchRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(DispatchRefusedTest, LogsExcerptAndLeavesResponseUntouched)
{
   const RefusedCase& c = GetParam();
   LogCapture log;
   // The sentinel proves that a refused request writes no response at all.
   std::string response = "untouched";
   EXPECT_TRUE(OrxTest::ProcessToText(nullptr, c.request, response));
   EXPECT_EQ(response, "untouched");
   EXPECT_TRUE(log.Has("error", c.line)) << log.Text();
   EXPECT_FALSE(log.Has("info", "Function call finished"));
}

// 22 + 5 + 100 + 13 = 140 bytes, so the logged text must be cut to 64 characters.
const std::string longMalformed = R"(<Call function="ping"><arg>)" + std::string(100, 'z') + "</arg></Call>";

// A RequestParsingException is logged as "parse error" and a failure of the XML facility as
// "unknown error"; requests shorter than 64 characters appear whole, and every excerpt ends with
// "...".
INSTANTIATE_TEST_SUITE_P(
   Table, DispatchRefusedTest,
   ::testing::Values(
      // Exactly the first 64 characters, then the three dots.
      RefusedCase{longMalformed, "Ignoring request, parse error: " + longMalformed.substr(0, 64) + "..."},
      RefusedCase{R"(<call name="ping"/>)", R"(Ignoring request, parse error: <call name="ping"/>...)"},
      RefusedCase{"not xml at all", "Ignoring request, unknown error: not xml at all..."},
      RefusedCase{"", "Ignoring request, unknown error: ..."},
      RefusedCase{R"(<!DOCTYPE call [<!ENTITY e "b">]><call function="ping"/>)",
                  R"(Ignoring request, unknown error: <!DOCTYPE call [<!ENTITY e "b">]><call function="ping"/>...)"}));

TEST(DispatchConcurrencyTest, ParallelRequestsGetTheirOwnAnswers)
{
   constexpr int threadCount = 4;
   constexpr int perThread = 50;
   // Each thread counts in its own element, so no lock is needed and the final comparison shows
   // which thread saw a wrong answer.
   std::vector<int> mismatches(threadCount, 0);
   std::vector<std::thread> threads;
   for (int t = 0; t < threadCount; ++t) {
      threads.emplace_back([t, &mismatches] {
         for (int i = 0; i < perThread; ++i) {
            const std::string value = "t" + std::to_string(t) + "-" + std::to_string(i);
            std::string response;
            // The value is unique to thread and iteration, so an answer meant for another request
            // shows up as a mismatch.
            OrxTest::ProcessToText(nullptr, "<call function=\"ping\"><a>" + value + "</a></call>", response);
            if (response != "<output><exitCode>0</exitCode><result>" + value + "</result></output>") {
               ++mismatches[t];
            }
         }
      });
   }
   for (std::thread& thread : threads) {
      thread.join();
   }
   // 4 threads of 50 requests each: 200 dispatches, all expected to match.
   EXPECT_EQ(mismatches, std::vector<int>(threadCount, 0));
}

// ---------------------------------------------------------------------------
// Dispatch on a client connection

const std::string acceptedThumbprint =
   "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67";

using OrxTest::FakeBindingInfo;
using OrxTest::FakeSslStream;

// Connections over handshaken TLS streams whose peers show a given
// certificate thumbprint; the dispatcher never reads or writes them.
class ConnectionDispatchTest : public ::testing::Test {
protected:
   // The dispatcher must answer only through the response string; any read or write on a
   // connection's stream fails here.
   void TearDown() override
   {
      for (auto& stream : _streams) {
         EXPECT_EQ(stream->ReadsStarted(), 0) << "unexpected read";
         EXPECT_TRUE(stream->WriteAttempts().empty()) << "unexpected write";
      }
   }

   // Each call makes a new server accepting only acceptedThumbprint and a connection whose fake
   // TLS peer shows thumbprint; the stream is kept so TearDown can inspect it.
   Brindle::Ref<Orx::ClientConnection> Connect(const std::string& thumbprint)
   {
      Brindle::Ref<Orx::OrxServer> server = OrxTest::NewServer();
      server->AddClientCertThumbprint(acceptedThumbprint);
      Brindle::Ref<FakeSslStream> stream(new FakeSslStream(new FakeBindingInfo(thumbprint)));
      _streams.push_back(stream);
      return Brindle::Ref<Orx::ClientConnection>(new Orx::ClientConnection(server->NewConnectionSetup(), nullptr, stream.Get()));
   }

   static bool Dispatch(Orx::ClientConnection* connection, const std::string& request, std::string& response)
   {
      return OrxTest::ProcessToText(connection, request, response);
   }

   std::vector<Brindle::Ref<FakeSslStream>> _streams;
};

// Before login each refused request returns false, answers 1005 and logs "not authorized"; getlog
// is let through and reaches the function, which rejects type 7 with 1004.
TEST_F(ConnectionDispatchTest, BeforeLoginOnlyLoginStatusAndLogAreAllowed)
{
   auto connection = Connect("FF:FF");
   struct Row {
      std::string request;
      bool allowed;
   };
   const Row rows[] = {
      {R"(<call function="ping"><a>x</a></call>)", false},
      {R"(<call function="PING"><a>x</a></call>)", false},
      {R"(<call function="preparetoruncustomscript"/>)", false},
      {R"(<call function="setcustomscriptoption"/>)", false},
      {R"(<call function="runcustomscript"/>)", false},
      {R"(<call function="getlog"><a>7</a></call>)", true},
   };
   for (const Row& row : rows) {
      SCOPED_TRACE(row.request);
      LogCapture log;
      std::string response;
      // The return value tells whether the connection stays open: false for refused requests, true
      // for allowed ones.
      const bool keepOpen = Dispatch(connection.Get(), row.request, response);
      EXPECT_EQ(keepOpen, row.allowed);
      if (row.allowed) {
         EXPECT_EQ(response, "<output><exitCode>1004</exitCode><err>Invalid log type specified.</err></output>");
      } else {
         EXPECT_EQ(response, "<output><exitCode>1005</exitCode></output>");
         EXPECT_TRUE(log.Has("error", "Ignoring request, not authorized"));
         EXPECT_FALSE(log.Has("info", "Function call finished"));
      }
   }
}

// A login with an unaccepted thumbprint is answered 1005 but returns true; the connection stays
// unauthorized, so the following ping is refused and returns false.
TEST_F(ConnectionDispatchTest, RefusedLoginKeepsConnectionButNotAuthorization)
{
   auto connection = Connect("AA:BB");
   std::string response;
   EXPECT_TRUE(Dispatch(connection.Get(), R"(<call function="login"/>)", response));
   EXPECT_EQ(response, "<output><exitCode>1005</exitCode></output>");

   // Cleared so the second answer is checked on its own.
   response.clear();
   EXPECT_FALSE(Dispatch(connection.Get(), R"(<call function="ping"><a>x</a></call>)", response));
   EXPECT_EQ(response, "<output><exitCode>1005</exitCode></output>");
}

// After an accepted login every function is dispatched, and an unknown name is answered 0 with an
// error record as in HTTP mode.
TEST_F(ConnectionDispatchTest, AcceptedLoginAllowsEveryFunction)
{
   auto connection = Connect(acceptedThumbprint);
   std::string response;
   EXPECT_TRUE(Dispatch(connection.Get(), R"(<call function="login"/>)", response));
   EXPECT_EQ(response, "<output><exitCode>0</exitCode></output>");

   response.clear();
   EXPECT_TRUE(Dispatch(connection.Get(), R"(<call function="ping"><a>x</a></call>)", response));
   EXPECT_EQ(response, "<output><exitCode>0</exitCode><result>x</result></output>");

   // Started here so only the records of the PING request are searched.
   LogCapture log;
   response.clear();
   EXPECT_TRUE(Dispatch(connection.Get(), R"(<call function="PING"><a>x</a></call>)", response));
   EXPECT_EQ(response, "<output><exitCode>0</exitCode></output>");
   EXPECT_TRUE(log.Has("error", "Unrecognized call PING : ignoring it"));
}

} // namespace
