/*
 * Unit tests for the control protocol's pure functions. They cover parsing an agent's XML answer
 * into a Response, building and escaping requests, mapping agent exit codes to orxctl statuses,
 * the time-limit and output-cut notices, pre-login authorization, argument and JSON encoding, and
 * finding where an answer ends on the wire. Most cases are tables run in a loop or as
 * value-parameterized suites, so a new case is one more row. The framing suite is also replayed
 * through AnswerEndFinder in many split patterns, and it must agree with the one-shot
 * FindAnswerEnd.
 */
#include "ctlCommands.h"
#include "ctlProtocol.h"
#include "ctlTransport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

using namespace OrxCtl;

namespace {

// One well-formed answer with the fields ParseResponse must yield. A text or error element left
// out of the answer is expected as an empty string.
struct GoodAnswer {
   const char* text;
   long long exitCode;
   const char* result;
   const char* err;
};

class ParseGood : public ::testing::TestWithParam<GoodAnswer> {};

// ParseResponse reports failure through an empty optional and fills why, so why is printed when
// the assertion fails.
TEST_P(ParseGood, YieldsFields)
{
   const auto& c = GetParam();
   std::string why;
   auto r = ParseResponse(c.text, why);
   ASSERT_TRUE(r.has_value()) << why;
   EXPECT_EQ(r->exitCode, c.exitCode);
   EXPECT_EQ(r->result, c.result);
   EXPECT_EQ(r->err, c.err);
}

// These rows show that entity references are decoded in every text, decimal and hex included. They
// also show that result and err may each be left out, that leading CRLF and a trailing newline
// around the element are accepted, and that an exit code may be negative.
INSTANTIATE_TEST_SUITE_P(
   Answers, ParseGood,
   ::testing::Values(
      GoodAnswer{"<output><exitCode>0</exitCode><result>hello &amp; bye</result></output>", 0,
                 "hello & bye", ""},
      GoodAnswer{"<output><exitCode>1005</exitCode></output>", 1005, "", ""},
      GoodAnswer{"<output><exitCode>-1</exitCode><result>a&lt;b</result><err>x&amp;y</err></output>",
                 -1, "a<b", "x&y"},
      GoodAnswer{"<output><exitCode>2</exitCode><err>oops</err></output>", 2, "", "oops"},
      GoodAnswer{"<output><exitCode>0</exitCode><result> </result></output>", 0, " ", ""},
      GoodAnswer{"<output><exitCode>0</exitCode><result>&quot;q&apos; &gt;&#65;&#x42;</result></output>",
                 0, "\"q' >AB", ""},
      GoodAnswer{"<output><exitCode>0</exitCode><result>line1\nline2\n### #</result></output>", 0,
                 "line1\nline2\n### #", ""},
      // The agent copies control and non-UTF-8 bytes unchanged.
      GoodAnswer{"<output><exitCode>7</exitCode><result>\x01\xff\xfe</result></output>", 7,
                 "\x01\xff\xfe", ""},
      GoodAnswer{"\r\n<output><exitCode>3</exitCode></output>\n", 3, "", ""}));

// A case here fails only if parsing succeeds or the reason comes back empty.
class ParseBad : public ::testing::TestWithParam<const char*> {};

TEST_P(ParseBad, IsRefusedWithReason)
{
   std::string why;
   EXPECT_FALSE(ParseResponse(GetParam(), why).has_value());
   EXPECT_FALSE(why.empty());
}

// The refused inputs include an exit code that is empty, non-numeric, signed with '+' or too large
// for long long, and an unclosed result. They also include a raw '<' or bare '&' in text, an
// unknown entity, err before result, a missing closing tag, trailing bytes, and a tag with
// different capitals.
INSTANTIATE_TEST_SUITE_P(
   Garbage, ParseBad,
   ::testing::Values("", "   ", "garbage", "<output></output>",
                     "<output><exitCode></exitCode></output>",
                     "<output><exitCode>12x</exitCode></output>",
                     "<output><exitCode>+1</exitCode></output>",
                     "<output><exitCode>99999999999999999999999</exitCode></output>",
                     "<output><exitCode>0</exitCode><result>abc</output>",
                     "<output><exitCode>0</exitCode><result>a<b</result></output>",
                     "<output><exitCode>0</exitCode><result>&bogus;</result></output>",
                     "<output><exitCode>0</exitCode><result>a & b</result></output>",
                     "<output><exitCode>0</exitCode><err>e</err><result>r</result></output>",
                     "<output><exitCode>0</exitCode>",
                     "<output><exitCode>0</exitCode></output>trailing",
                     "<Output><exitCode>0</exitCode></Output>"));

// With no arguments the call is self-closing. The function name goes through the same escaping as
// the arguments, so a quote in it becomes &quot;, and an empty argument still yields an empty arg
// element.
TEST(Request, EscapesEveryArgumentAndTheName)
{
   EXPECT_EQ(BuildRequest("getstatus", {}), "<call function=\"getstatus\"/>");
   EXPECT_EQ(BuildRequest("ping", {"hello & bye"}),
             "<call function=\"ping\"><arg>hello &amp; bye</arg></call>");
   EXPECT_EQ(BuildRequest("runcustomscript", {"/tmp/orxScript-a", "s.sh", "<x>", "'\""}),
             "<call function=\"runcustomscript\"><arg>/tmp/orxScript-a</arg><arg>s.sh</arg>"
             "<arg>&lt;x&gt;</arg><arg>&apos;&quot;</arg></call>");
   EXPECT_EQ(BuildRequest("a\"b", {""}), "<call function=\"a&quot;b\"><arg></arg></call>");
}

TEST(Request, EscapeRoundTripsThroughUnescape)
{
   // The samples include text that already looks like an entity, all five special characters, tab
   // and newline, and a multi-byte UTF-8 sequence. Each must come back byte for byte.
   const std::string samples[] = {"plain", "&lt;", "<>&'\"", "lf\nand\ttab", "\xc3\xa9t\xc3\xa9"};
   for (const auto& s : samples) {
      std::string back;
      ASSERT_TRUE(XmlUnescape(XmlEscape(s), back)) << s;
      EXPECT_EQ(back, s);
   }
   // Entities already in the input are escaped once more.
   EXPECT_EQ(XmlEscape("&lt;"), "&amp;lt;");
}

TEST(ExitCode, MappingTable)
{
   // Read from the rows, codes 0 to 200 pass through unchanged, -1 becomes 201 and 1002..1009
   // become 202..209. 1010 jumps to 215, and any other value becomes 200, including 255, -2, 1001,
   // 1011 and both 32-bit extremes.
   const std::pair<long long, int> table[] = {
      {0, 0},     {1, 1},     {2, 2},       {199, 199},   {200, 200},  {255, 200},
      {-1, 201},  {1002, 202}, {1003, 203}, {1004, 204},  {1005, 205}, {1006, 206}, {1001, 200},
      {-2, 200},  {1007, 207}, {1008, 208}, {1009, 209},  {1010, 215}, {1011, 200},
      {2147483647LL, 200},     {-2147483648LL, 200},
   };
   for (auto [agent, status] : table) {
      EXPECT_EQ(MapExitCode(agent), status) << "agent code " << agent;
   }
}

TEST(ExitCode, TheAgentsTimeLimitLineIsTakenIntoOrxctls)
{
   // The notice has to match the agent's wording exactly. TakeTimeLimitNotice returns its seconds
   // and removes it from err.
   const std::string notice = "The command timed out after 42 s and was stopped with the "
                              "processes it started; the output so far is kept. Raise the time "
                              "limit or make it end sooner.";
   // Each row gives err before the call, the seconds expected back (nullopt when the notice is not
   // taken), and err as it must be left afterwards. Text before the notice stays, and trailing
   // blank lines go with it.
   const struct {
      std::string err;
      std::optional<long long> seconds;
      std::string left;
   } table[] = {
      {notice + "\n", 42, ""},
      {"warning: slow disk\n" + notice + "\n", 42, "warning: slow disk\n"},
      {"no line end" + std::string("\n") + notice, 42, "no line end\n"},
      {notice + "\n\n", 42, ""},
      // Only the agent's own line, and only as the last one.
      {notice + "\nthe script's last word\n", std::nullopt, notice + "\nthe script's last word\n"},
      {"echo: The command timed out after 42 s\n", std::nullopt,
       "echo: The command timed out after 42 s\n"},
      {"The command timed out after s\n", std::nullopt, "The command timed out after s\n"},
      {"", std::nullopt, ""},
   };
   for (const auto& row : table) {
      std::string err = row.err;
      EXPECT_EQ(TakeTimeLimitNotice(err), row.seconds) << row.err;
      EXPECT_EQ(err, row.left) << row.err;
   }
   // The explanation names the setting that applies to the function.
   const std::string run = ExplainExitCode(1006, "runcustomscript", 42);
   EXPECT_NE(run.find("stopped at its time limit after 42 s"), std::string::npos) << run;
   EXPECT_NE(run.find("run or run-local --timeout SECONDS"), std::string::npos) << run;
   EXPECT_NE(run.find("commands/customScriptTimeout in /usr/share/orx/conf.xml"), std::string::npos)
      << run;
   // Without seconds, the explanation for getstatus names its own setting and gives no duration.
   const std::string status = ExplainExitCode(1006, "getstatus");
   EXPECT_NE(status.find("commands/statusTimeout"), std::string::npos) << status;
   EXPECT_EQ(status.find(" after "), std::string::npos) << status;
}

TEST(RunWait, ARunsOwnTimeLimitOutlastsAShorterGlobalTimeout)
{
   using std::chrono::milliseconds;
   // Reading across the rows, the wait has no limit unless --timeout was given. When it was, the
   // wait is the larger of the timeout and the run's time limit plus 60 s, so 30000 ms against
   // "120" gives 180000 ms. A given timeout of 0 still means no limit.
   const struct {
      bool given;
      long long timeoutMs;
      const char* timeLimit;
      long long waitMs;   // 0: without limit
   } table[] = {
      {false, 60000, "", 0},            // the default limits no run
      {false, 60000, "600", 0},
      {true, 30000, "", 30000},         // a given --timeout limits the wait
      {true, 30000, "120", 180000},     // the run's own limit, and a minute to stop it
      {true, 900000, "120", 900000},    // a longer --timeout stays
      {true, 0, "120", 0},              // --timeout 0: none
   };
   // Only timeoutGiven and timeout are set on TransportOptions. Every other field keeps its
   // default.
   for (const auto& row : table) {
      TransportOptions t;
      t.timeoutGiven = row.given;
      t.timeout = milliseconds(row.timeoutMs);
      EXPECT_EQ(RunAnswerLimit(t, row.timeLimit), milliseconds(row.waitMs))
         << row.given << " " << row.timeoutMs << " " << row.timeLimit;
   }
}

TEST(Authorization, OnlyTheStatusAndTheInstallersLogBeforeLogin)
{
   // A call is allowed only when the function name matches exactly and, for getlog, there is
   // exactly the single argument "1". A missing, extra, zero or zero-padded argument is refused,
   // as are a different capitalisation and a leading space.
   struct Case {
      const char* function;
      std::vector<std::string> args;
      bool allowed;
   };
   for (const Case& c : {Case{"login", {}, true}, Case{"getstatus", {}, true}, Case{"getlog", {"1"}, true},
                         Case{"getlog", {"0"}, false}, Case{"getlog", {"00"}, false}, Case{"getlog", {}, false},
                         Case{"getlog", {"1", "x"}, false}, Case{"ping", {}, false}, Case{"PING", {}, false},
                         Case{"preparetoruncustomscript", {}, false}, Case{"runcustomscript", {"1"}, false},
                         Case{" getlog", {"1"}, false}, Case{"", {}, false}}) {
      EXPECT_EQ(AllowedBeforeLogin(c.function, c.args), c.allowed)
         << c.function << " " << (c.args.empty() ? "" : c.args[0]);
   }
}

TEST(OutputCut, TheAgentsNoticeIsWarnedOfAndALookAlikeIsNot)
{
   // The notice's numbers add up, 10 + 20 + 70 = 100. The warnings expected below repeat them.
   const std::string notice = "[output cut: 100 bytes in all; the first 10 and the last 20 kept, the 70 between "
                              "dropped here; commands/maxOutput sets the bound]\n";
   struct Case {
      std::string result;
      std::string err;
      std::vector<std::string> warned;
   };
   // A loose "[output cut: ...]" line does not count, and neither does the real notice with text
   // before it on the same line. A real notice in result is reported as standard output, one in
   // err as standard error, and each warning must name commands/maxOutput.
   for (const Case& c : {Case{"whole\n", "", {}}, Case{"[output cut: a lot]\n", "", {}},
                         Case{"x" + notice, "", {}},   // not on a line of its own
                         Case{std::string(10, 's') + "\n" + notice + std::string(20, 's'), "",
                              {"first 10 and the last 20 of the 100 bytes of the script's standard output; 70 "}},
                         Case{"out\n", notice + "fail\n",
                              {"first 10 and the last 20 of the 100 bytes of the script's standard error; 70 "}}}) {
      const std::vector<std::string> warnings = OutputCutWarnings(Response{0, c.result, c.err});
      ASSERT_EQ(warnings.size(), c.warned.size()) << c.result;
      for (size_t i = 0; i < warnings.size(); ++i) {
         EXPECT_NE(warnings[i].find(c.warned[i]), std::string::npos) << warnings[i];
         EXPECT_NE(warnings[i].find("commands/maxOutput"), std::string::npos) << warnings[i];
      }
   }
}

TEST(Arguments, RefusesWhatXmlCannotCarry)
{
   // CR and LF pass through XmlEscape unchanged rather than as character references, which is why
   // CheckArgument must refuse CR on its own.
   EXPECT_EQ(XmlEscape("a\r\nb"), "a\r\nb");   // no '#' from character references
   // Tab, newline, multi-byte UTF-8 and the XML special characters are accepted, since escaping
   // can carry them.
   for (const char* ok : {"", "a b", "tab\there", "nl\n", "\xc3\xa9", "\xf0\x9f\x98\x80", "<&>"}) {
      EXPECT_EQ(CheckArgument(ok), "") << ok;
   }
   // The refused inputs are another control byte, an embedded NUL (built with an explicit length
   // so it is kept), several malformed UTF-8 byte sequences, and a CR.
   for (std::string bad : {std::string("a\x01"), std::string("nul\0x", 5), std::string("\xff"),
                           std::string("\xc3"), std::string("\xed\xa0\x80"),
                           std::string("\xc0\xaf"), std::string("cr\r\n")}) {
      EXPECT_NE(CheckArgument(bad), "") << bad;
   }
}

TEST(Json, EscapesAndKeepsUtf8)
{
   // Quote, backslash, newline and tab get their short JSON escapes.
   EXPECT_EQ(JsonString("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
   EXPECT_EQ(JsonString(std::string("\x01\x7f", 2)), "\"\\u0001\\u007F\"");
   EXPECT_EQ(JsonString("\xc3\xa9"), "\"\xc3\xa9\"");
   EXPECT_EQ(JsonString("\xe9"), "\"\\u00E9\"");   // not UTF-8: Latin-1 code point
   // ResponseToJson writes its keys in the order exitCode, result, err, with no spaces, and
   // escapes each string as JsonString does.
   EXPECT_EQ(ResponseToJson(Response{-1, "r", "e\""}),
             "{\"exitCode\":-1,\"result\":\"r\",\"err\":\"e\\\"\"}");
}

// end is the offset where the "###" terminator starts, which is also the answer's length. For
// example, the 39-byte "<output>...</output>" followed by "###" gives 39.
struct FrameCase {
   const char* data;
   size_t end;   // npos: incomplete
};

class Framing : public ::testing::TestWithParam<FrameCase> {};

TEST_P(Framing, FindsTheAnswerEnd)
{
   EXPECT_EQ(FindAnswerEnd(GetParam().data), GetParam().end) << GetParam().data;
}

// When the data starts with "<output>", "###" inside an element's text is skipped and only the one
// after the closing tag counts. Otherwise the first "###" ends the answer, as in "junk###more"
// giving 4. Two '#' are not enough.
INSTANTIATE_TEST_SUITE_P(
   Answers, Framing,
   ::testing::Values(FrameCase{"", std::string::npos}, FrameCase{"###", 0},
                     FrameCase{"<out", std::string::npos},
                     FrameCase{"<output><exitCode>0</exitCode></output>##", std::string::npos},
                     FrameCase{"<output><exitCode>0</exitCode></output>###", 39},
                     // '#' inside the texts does not end the answer.
                     FrameCase{"<output><exitCode>0</exitCode><result>a###b</result>",
                               std::string::npos},
                     FrameCase{"<output><exitCode>0</exitCode><result>###</result></output>###", 59},
                     FrameCase{"junk###more", 4}));

// Reading an answer piece by piece finds its end where a look at everything
// received so far would, whatever the pieces: also when the terminator, or
// the "<output>" that decides which terminator counts, is split across them.
TEST_P(Framing, IncrementalSearchAgreesWithWholeSearchForEverySplit)
{
   // The first piece ranges over every length up to 13, which covers a split inside the 8-byte
   // "<output>" and just past it. Later pieces of 1 to 13 bytes then split the terminator at every
   // offset.
   const std::string data = GetParam().data;
   for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{11}, size_t{12}, size_t{13}}) {
      for (size_t first = 0; first <= std::min(data.size(), size_t{13}); ++first) {
         // A new finder is used for each split, because it keeps state between calls. Each call
         // passes the whole prefix received so far, not only the new bytes.
         AnswerEndFinder finder;
         size_t got = finder.Find(std::string_view(data).substr(0, first));
         size_t received = first;
         while (got == std::string::npos && received < data.size()) {
            received = std::min(data.size(), received + piece);
            got = finder.Find(std::string_view(data).substr(0, received));
         }
         EXPECT_EQ(got, GetParam().end) << data << " (first " << first << ", then pieces of " << piece << ")";
         // When an end is found, it must equal a whole search over exactly the bytes received at
         // that moment.
         if (got != std::string::npos) {
            EXPECT_EQ(got, FindAnswerEnd(std::string_view(data).substr(0, received)));
         }
      }
   }
}

TEST(LargeAnswer, HashesInsideDoNotEndItButItsTerminatorDoes)
{
   std::string payload;
   // The 140,000-byte payload repeats one- and two-'#' runs and never holds three in a row. Only
   // the real terminator can end the answer.
   for (int i = 0; i < 20000; ++i) {
      payload += "ab#c##d";
   }
   const std::string answer = "<output><exitCode>0</exitCode><result>" + payload + "</result></output>";
   // A following "<output>" sits right after the terminator, so the reported end must not run on
   // into the next answer.
   const std::string wire = answer + "###" + "<output>next";
   AnswerEndFinder finder;
   size_t got = std::string::npos;
   size_t received = 0;
   while (got == std::string::npos && received < wire.size()) {
      // It reads in chunks of 16,384 bytes, so the answer spans many calls to Find.
      received = std::min(wire.size(), received + 16384);
      got = finder.Find(std::string_view(wire).substr(0, received));
   }
   EXPECT_EQ(got, answer.size());
}

} // namespace
