// Audit records: one line each whatever their values hold, the connection's
// tag on them, the bound on failure floods, and the shipped catalogue.
#include "orxAudit.h"
#include "orx_request_support.h"

#include "brindle/service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using OrxTest::LogCapture;
using Orx::AuditEvent;
using Orx::AuditFloodGate;
using Orx::AuditRecord;

::testing::Environment* const logEnvironment =
   ::testing::AddGlobalTestEnvironment(new OrxTest::AgentLogEnvironment());

std::vector<std::string> Lines(const std::string& text)
{
   std::vector<std::string> lines;
   std::istringstream in(text);
   for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
   }
   return lines;
}

struct ValueCase {
   const char* what;
   std::string value;
   std::string shown;
};

// Each case gives a value from outside and the exact text the record must show for it. Values made
// only of token characters stay bare, and '=' and '/' count as token characters here. A value that
// is empty or holds a space, quote, backslash or control byte is quoted, with those bytes escaped.
// In the "forged record" case the newline is shown as \n inside the quotes, so the fake header
// that follows it stays on the same line.
TEST(AuditRecordTest, ValuesFromOutsideCanNeitherSplitNorForgeARecord)
{
   const std::vector<ValueCase> cases = {
      {"plain token", "deploy.sh", "deploy.sh"},
      {"subject with equals signs", "/CN=mgmt/O=Example", "/CN=mgmt/O=Example"},
      {"space", "my script.sh", "\"my script.sh\""},
      {"empty", "", "\"\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"forged record", "x\n2026-01-01T00:00:00.000Z info [1] ORX: event=login.accepted cert_sha1=AA",
       "\"x\\n2026-01-01T00:00:00.000Z info [1] ORX: event=login.accepted cert_sha1=AA\""},
      {"carriage return and escape", "a\rb\x1b[2J", "\"a\\rb\\x1b[2J\""},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      LogCapture log;
      // The trailing run field proves the escaped value ended where it should and did not swallow
      // what follows it.
      AuditRecord(AuditEvent::ScriptStarted).Field("script", c.value).Field("run", "r1").Write();
      const std::vector<std::string> lines = Lines(log.Text());
      // Exactly one line per record: a raw newline or carriage return in the value would show up
      // here as a second line.
      ASSERT_EQ(lines.size(), 1u) << log.Text();
      const std::string expected = "event=script.started script=" + c.shown + " run=r1";
      EXPECT_TRUE(log.Has("info", expected)) << log.Text();
   }
}

TEST(AuditRecordTest, CarriesTheConnectionTagOnceWhateverThreadWritesIt)
{
   {
      LogCapture log;
      // The LogContext tags every line this thread writes until the scope ends.
      const Brindle::Service::LogContext tag(Orx::ConnectionTag(7));
      AuditRecord(AuditEvent::Call).Field("function", "ping").Field("exit", int64_t{0}).Write();
      // Given again by the record itself: still one tag.
      AuditRecord(AuditEvent::Call).Connection(7).Field("function", "getstatus").Write();
      const std::vector<std::string> lines = Lines(log.Text());
      ASSERT_EQ(lines.size(), 2u) << log.Text();
      EXPECT_NE(lines[0].find("ORX: conn=7 event=call function=ping exit=0"), std::string::npos) << lines[0];
      EXPECT_NE(lines[1].find("ORX: conn=7 event=call function=getstatus"), std::string::npos) << lines[1];
   }
   // Outside any connection, a record that names one is tagged with it, and
   // the thread's lines after it are not.
   LogCapture log;
   // Here the tag comes only from Connection(12), with no LogContext around it.
   AuditRecord(AuditEvent::ConnectionAccepted).Connection(12).Field("peer", "192.0.2.7:40000").Write();
   // This plain line must come out untagged, so the record's own tag does not outlive the record.
   Orx::LogLine(Brindle::Service::LogLevel::info, "after");
   const std::vector<std::string> lines = Lines(log.Text());
   ASSERT_EQ(lines.size(), 2u) << log.Text();
   EXPECT_NE(lines[0].find("ORX: conn=12 event=connection.accepted peer=192.0.2.7:40000"), std::string::npos);
   EXPECT_NE(lines[1].find("ORX: after"), std::string::npos) << lines[1];
}

TEST(AuditRecordTest, RefusalsAndFailuresAreErrors)
{
   LogCapture log;
   // The level follows the result: "failed" and "refused" are logged as errors, "ok" as info.
   AuditRecord(AuditEvent::TrustReloaded).Field("result", "failed").Field("reason", "bad").Write();
   AuditRecord(AuditEvent::TrustReloaded).Field("result", "ok").Write();
   AuditRecord(AuditEvent::Reboot).Field("result", "refused").Write();
   EXPECT_TRUE(log.Has("error", "event=trust.reloaded result=failed reason=bad")) << log.Text();
   EXPECT_TRUE(log.Has("info", "event=trust.reloaded result=ok")) << log.Text();
   EXPECT_TRUE(log.Has("error", "event=reboot result=refused")) << log.Text();
}

TEST(AuditRecordTest, AFloodOfRefusedCallsIsBoundedButAcceptedCallsNeverAre)
{
   LogCapture log;
   // Refused and accepted calls are interleaved, so the gate must count only the refused ones. The
   // test expects 500 to be above AuditFloodGate::Limit.
   for (int i = 0; i < 500; ++i) {
      AuditRecord(AuditEvent::CallRefused).Field("function", "ping").Field("reason", "not logged in").Write();
      AuditRecord(AuditEvent::Call).Field("function", "ping").Write();
   }
   EXPECT_EQ(log.Count("error", "event=call.refused function=ping reason=\"not logged in\""), AuditFloodGate::Limit);
   EXPECT_EQ(log.Count("info", "event=call function=ping"), 500u);
}

TEST(AuditFloodGateTest, AdmitsTheLimitAMinuteAndReportsTheRestOnce)
{
   using namespace std::chrono_literals;
   AuditFloodGate gate;
   const auto t0 = AuditFloodGate::Clock::time_point(1000s);
   // Starts at 99 so the test proves that Admit overwrites the count rather than leaving it alone.
   uint64_t suppressed = 99;
   uint64_t admitted = 0;
   // Calls come 5 ms apart, so all 10000 fall within 50 s of t0. They share one window, and no
   // window ends during the loop to report a count.
   for (int i = 0; i < 10000; ++i) {
      admitted += gate.Admit(t0 + std::chrono::milliseconds(i * 5), suppressed) ? 1 : 0;
      ASSERT_EQ(suppressed, 0u) << "reported before the minute ended, at " << i;
   }
   EXPECT_EQ(admitted, AuditFloodGate::Limit);
   // Not yet a minute after the window opened.
   EXPECT_EQ(gate.TakeEnded(t0 + 59s), 0u);
   // The minute is over: the count held back, once.
   EXPECT_EQ(gate.TakeEnded(t0 + 60s), 10000u - AuditFloodGate::Limit);
   // The held-back count is handed out once; asking again in the same ended window gives 0.
   EXPECT_EQ(gate.TakeEnded(t0 + 61s), 0u);
   // A new window admits again, and a failure that ends a window reports it.
   EXPECT_TRUE(gate.Admit(t0 + 70s, suppressed));
   EXPECT_EQ(suppressed, 0u);
   // This loop makes Limit+4 calls at 71 s. Together with the one at 70 s, that is Limit+5 calls
   // in the window opened at 70 s: Limit are admitted and 5 held back. The refused call at 72 s
   // makes 6. The call at 130 s comes 60 s after the window opened, so it ends that window, is
   // admitted, and reports the 6 in suppressed.
   for (uint64_t i = 1; i < AuditFloodGate::Limit + 5; ++i) {
      gate.Admit(t0 + 71s, suppressed);
   }
   EXPECT_FALSE(gate.Admit(t0 + 72s, suppressed));
   EXPECT_TRUE(gate.Admit(t0 + 130s, suppressed));
   EXPECT_EQ(suppressed, 6u);
}

// journalctl -x explains a record by its MESSAGE_ID: each event needs its
// entry, and no two events may share one.
TEST(AuditCatalogueTest, ExplainsEveryEventByItsOwnId)
{
   // ORX_CATALOGUE names the catalogue file the test reads whole into memory.
   const std::string catalogue = ORX_CATALOGUE;
   std::ifstream in(catalogue);
   ASSERT_TRUE(in) << catalogue;
   std::stringstream text;
   text << in.rdbuf();
   const std::string all = text.str();

   std::set<std::string> ids;
   // Events are taken as the numbers 0 through AuditEvent::Suppressed.
   for (int i = 0; i <= static_cast<int>(AuditEvent::Suppressed); ++i) {
      const auto event = static_cast<AuditEvent>(i);
      const std::string id = Orx::AuditMessageId(event);
      SCOPED_TRACE(Orx::AuditEventName(event));
      EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
      // insert returns false in second when the id is already in the set, meaning two events share
      // one id.
      EXPECT_TRUE(ids.insert(id).second) << "shared id " << id;
      // An entry opens with a line holding "-- " and the id.
      const size_t at = all.find("-- " + id + "\n");
      ASSERT_NE(at, std::string::npos) << "no catalogue entry for " << id;
      // Only the entry's text up to the end of its Subject line is searched. It must name the
      // event in parentheses.
      const size_t subjectEnd = all.find('\n', all.find("Subject: ", at));
      EXPECT_NE(all.substr(at, subjectEnd - at).find(std::string("(") + Orx::AuditEventName(event) + ")"),
                std::string::npos);
   }
}

} // namespace
