// orxctl --hosts: the inventory forms, and many in-test agents asked at once.
#include "ctlFleet.h"
#include "ctlInventory.h"
#include "ctlTestServers.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

using namespace CtlTest;
using OrxCtl::FleetHost;
using OrxCtl::ParseInventory;
namespace fs = std::filesystem;

namespace {

// Two pins in the canonical form: 20 upper-case hex bytes joined by colons. They are reused as
// expected values.
const std::string PinA = "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD";
const std::string PinB = "11:22:33:44:55:66:77:88:99:00:AA:BB:CC:DD:EE:FF:11:22:33:44";

TEST(Inventory, LinesGiveHostPortAndPins)
{
   // Comment lines, blank lines and anything after # are skipped, and a bare lower-case 40-digit
   // pin is normalized to PinA. The empty limit means no --limit, and "hosts.txt" is the name used
   // in error messages.
   auto hosts = ParseInventory("# rollout wave 1\n"
                               "\n"
                               "web1\n"
                               "  10.0.0.2:9902 " + PinA + "  # renewed: both pins\n"
                               "[fd00::5]:903 aabbccddeeff00112233445566778899aabbccdd " + PinB + "\n"
                               "fd00::6\n",
                               "", "hosts.txt");
   ASSERT_EQ(hosts.size(), 4u);
   EXPECT_EQ(hosts[0].name, "web1");
   EXPECT_EQ(hosts[0].address, "web1");
   // A line without a port leaves port empty and uses the name as the address.
   EXPECT_FALSE(hosts[0].port);
   EXPECT_TRUE(hosts[0].thumbprints.empty());
   EXPECT_EQ(hosts[1].address, "10.0.0.2");
   EXPECT_EQ(*hosts[1].port, 9902);
   EXPECT_EQ(hosts[1].thumbprints, std::vector<std::string>{PinA});
   // A bracketed IPv6 address loses its brackets, and a host may carry several pins.
   EXPECT_EQ(hosts[2].address, "fd00::5");
   EXPECT_EQ(*hosts[2].port, 903);
   EXPECT_EQ(hosts[2].thumbprints, (std::vector<std::string>{PinA, PinB}));
   // An unbracketed IPv6 address is taken whole as the address, with no port split off.
   EXPECT_EQ(hosts[3].address, "fd00::6");
   EXPECT_FALSE(hosts[3].port);
}

TEST(Inventory, RefusesWhatCannotNameAHostOrItsLog)
{
   // Each case gives the inventory text, the --limit value, and a fragment the UsageError message
   // must contain.
   struct Case {
      std::string text;
      std::string limit;
      std::string says;
   } cases[] = {
      {"a\nweb1:99999\n", "", "hosts.txt line 2"},
      {"web1 not-a-thumbprint\n", "", "invalid hosts.txt line 1: thumbprint"},
      {"web1\nweb1\n", "", "more than once"},
      {"# nothing\n", "", "lists no hosts"},
      {"web1\n", "fleet", "drop --limit"},
      {R"({"_meta":{"hostvars":{"../etc":{}}},"all":{"hosts":["../etc"]}})", "", "'/'"},
      {R"({"_meta":{"hostvars":{"..":{}}},"all":{"hosts":[".."]}})", "", "would name a directory"},
      {R"({"_meta":{"hostvars":{"a\nb":{}}},"all":{"hosts":["a\nb"]}})", "", "control character"},
      {R"({"_meta":{"hostvars":{"h":{"orx_port":"{{ p }}"}}},"all":{"hosts":["h"]}})", "",
       "template"},
      {R"({"_meta":{"hostvars":{"h":{"orx_transport":"ssh"}}},"all":{"hosts":["h"]}})", "",
       "tls or http"},
      {R"({"all":{"hosts":["h"]}})", "nosuch", "matches neither a group nor a host"},
      {R"({"all":{"hosts":["h"]})", "", "not valid JSON"},
   };
   // Every case must throw UsageError; acceptance is reported through ADD_FAILURE, and any other
   // exception type escapes and fails the test.
   for (const auto& c : cases) {
      try {
         ParseInventory(c.text, c.limit, "hosts.txt");
         ADD_FAILURE() << "accepted: " << c.text;
      } catch (const OrxCtl::UsageError& e) {
         EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos)
            << c.text << " -> " << e.what();
      }
   }
}

// The shape ansible-inventory --list prints: group variables already merged
// into each host's, children nested, hosts without variables only in groups.
const char* const AnsibleJson = R"({
 "_meta": {"hostvars": {
   "db1": {"ansible_host": "10.0.0.7", "orx_port": 9902, "orx_agent_thumbprint": "aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd"},
   "web1": {"ansible_host": "10.0.0.8", "orx_host": "10.9.9.8", "orx_transport": "http", "orx_port": "8080"},
   "web2": {"orx_agent_thumbprint": [")" "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD" R"(", ")"
   "11:22:33:44:55:66:77:88:99:00:AA:BB:CC:DD:EE:FF:11:22:33:44" R"("]}
 }},
 "all": {"children": ["ungrouped", "dbs", "web"]},
 "dbs": {"hosts": ["db1"]},
 "web": {"children": ["front"]},
 "front": {"hosts": ["web1", "web2"]},
 "ungrouped": {"hosts": ["lonely"]}
})";

TEST(Inventory, AnsibleJsonHonoursTheCollectionsVariables)
{
   // Hosts come in group traversal order: all's children ungrouped, dbs and web, with web reached
   // through front.
   auto hosts = ParseInventory(AnsibleJson, "", "inv.json");
   std::vector<std::string> names;
   for (const auto& h : hosts) {
      names.push_back(h.name);
   }
   EXPECT_EQ(names, (std::vector<std::string>{"lonely", "db1", "web1", "web2"}));
   EXPECT_EQ(hosts[0].address, "lonely");
   EXPECT_EQ(hosts[1].address, "10.0.0.7");
   EXPECT_EQ(*hosts[1].port, 9902);
   // A single lower-case pin in hostvars is normalized to PinA.
   EXPECT_EQ(hosts[1].thumbprints, std::vector<std::string>{PinA});
   EXPECT_FALSE(hosts[1].http);
   EXPECT_EQ(hosts[2].address, "10.9.9.8");   // orx_host wins over ansible_host
   // A port given as the string "8080" is accepted as a number.
   EXPECT_EQ(*hosts[2].port, 8080);
   // orx_transport http sets http, while db1, which has no such variable, leaves it unset.
   EXPECT_TRUE(*hosts[2].http);
   // A list-valued orx_agent_thumbprint yields both pins, in order.
   EXPECT_EQ(hosts[3].thumbprints, (std::vector<std::string>{PinA, PinB}));
}

TEST(Inventory, LimitSelectsGroupsAndHosts)
{
   // Returns the names of the hosts chosen by one --limit value.
   auto names = [](const std::string& limit) {
      std::vector<std::string> n;
      for (const auto& h : ParseInventory(AnsibleJson, limit, "inv.json")) {
         n.push_back(h.name);
      }
      return n;
   };
   // Comma and colon both separate patterns. The results keep inventory order and list each host
   // once; "web1,front" gives web1 and web2, not web1 twice.
   EXPECT_EQ(names("web"), (std::vector<std::string>{"web1", "web2"}));
   EXPECT_EQ(names("dbs,web2"), (std::vector<std::string>{"db1", "web2"}));
   EXPECT_EQ(names("lonely:db1"), (std::vector<std::string>{"lonely", "db1"}));
   EXPECT_EQ(names("web1,front"), (std::vector<std::string>{"web1", "web2"}));
}

TEST(Inventory, LimitTakesAnsiblesExclusionAndIntersection)
{
   // Plain patterns add, & keeps only the hosts also in it, ! takes away,
   // wherever they stand; exclusions alone start from all.
   const struct {
      const char* limit;
      std::vector<std::string> names;
   } table[] = {
      {"web:!web1", {"web2"}},
      {"!web1:web", {"web2"}},
      {"!web", {"lonely", "db1"}},
      {"!web,!dbs", {"lonely"}},
      {"all:&front", {"web1", "web2"}},
      {"&web", {"web1", "web2"}},
      {"dbs,web:&front:!web2", {"web1"}},
      {"web2,db1:!db1", {"web2"}},
   };
   // Worked example: "dbs,web:&front:!web2" adds db1, web1 and web2, keeps only those in front
   // (web1, web2), then removes web2, leaving web1.
   for (const auto& row : table) {
      std::vector<std::string> names;
      for (const auto& h : ParseInventory(AnsibleJson, row.limit, "inv.json")) {
         names.push_back(h.name);
      }
      EXPECT_EQ(names, row.names) << row.limit;
   }
   // Refused: an unknown name after ! or &, a result with no hosts, a bare operator, and pattern
   // forms that are not supported (wildcards, index ranges, ~regex and @file).
   const struct {
      const char* limit;
      const char* says;
   } refused[] = {
      {"web:!nosuch", "--limit !nosuch matches neither a group nor a host"},
      {"web:&nosuch", "--limit &nosuch matches neither a group nor a host"},
      {"dbs:&web", "lists no hosts matching --limit dbs:&web"},
      {"web:!web1:!web2", "lists no hosts matching"},
      {"web:!", "'!' must be followed by a group or host name"},
      {"&,web", "'&' must be followed by a group or host name"},
      {"web*", "'web*' is a wildcard, a regular expression or a @file"},
      {"web:!web[0]", "'web[0]' is a wildcard"},
      {"~web\\d", "regular expression"},
      {"@web.retry", "or give a host list to --hosts"},
   };
   for (const auto& row : refused) {
      try {
         ParseInventory(AnsibleJson, row.limit, "inv.json");
         ADD_FAILURE() << "accepted: " << row.limit;
      } catch (const OrxCtl::UsageError& e) {
         EXPECT_NE(std::string(e.what()).find(row.says), std::string::npos)
            << row.limit << " -> " << e.what();
      }
   }
}

// LogPath collapses any run of trailing slashes to one separator and keeps a lone root as "/"; the
// host name is used as given, colon included.
TEST(FleetText, LogPathsAndCounts)
{
   const struct {
      const char* dir;
      const char* name;
      const char* path;
   } paths[] = {
      {"logs", "web1", "logs/web1.log"},
      {"logs/", "web1", "logs/web1.log"},
      {"logs//", "10.0.0.2:9902", "logs/10.0.0.2:9902.log"},
      {"/var/tmp/run 1/", "h", "/var/tmp/run 1/h.log"},
      {"/", "h", "/h.log"},
      {"//", "h", "/h.log"},
      {"./", "h", "./h.log"},
   };
   for (const auto& row : paths) {
      EXPECT_EQ(OrxCtl::LogPath(row.dir, row.name), row.path) << row.dir;
   }
   const struct {
      uint64_t n;
      const char* noun;
      const char* text;
   } counts[] = {
      {0, "host", "0 hosts"}, {1, "host", "1 host"},  {2, "host", "2 hosts"},
      {1, "byte", "1 byte"},  {1000, "byte", "1000 bytes"}, {1, "connection", "1 connection"},
   };
   for (const auto& row : counts) {
      EXPECT_EQ(OrxCtl::Count(row.n, row.noun), row.text);
   }
}

// Each FleetMiss gives an index into hosts, the port that was asked, and the cause, as the
// expected lines show.
TEST(FleetText, FailedHostsAreAHostListThatAsksExactlyThemAgain)
{
   auto hosts = ParseInventory(AnsibleJson, "", "inv.json");   // lonely, db1, web1, web2
   FleetHost v6;
   v6.name = "[fd00::5]:903";
   v6.address = "fd00::5";
   v6.port = 903;
   v6.thumbprints = {PinB};
   hosts.push_back(v6);
   // twin has db1's address and port, so its line merges with db1's.
   FleetHost twin = hosts[1];   // another name for db1's agent
   twin.name = "db1-alias";
   twin.thumbprints = {PinB};
   hosts.push_back(twin);
   const std::vector<OrxCtl::FleetMiss> missed = {
      {0, 902, "unreachable"}, {1, 9902, "failed"}, {2, 8080, "exit code 3"},
      {4, 903, "unreachable"}, {5, 9902, "failed"}};
   // The summary passed in becomes the header line, prefixed with "# ".
   const std::string text = OrxCtl::FailedHostsText(hosts, missed, "5 hosts of 6 did not answer");
   const std::vector<std::string> lines = {
      "# 5 hosts of 6 did not answer",
      "lonely:902  # lonely: unreachable",
      "10.0.0.7:9902 " + PinA + " " + PinB + "  # db1: failed; db1-alias: failed",
      "10.9.9.8:8080  # web1: exit code 3 (orx_transport http)",
      "[fd00::5]:903 " + PinB + "  # unreachable",
   };
   std::string expected;
   for (const auto& l : lines) {
      expected += l + "\n";
   }
   EXPECT_EQ(text, expected);
   // Read back as --hosts reads it: the same agents, ports and pins.
   auto again = ParseInventory(text, "", "failed.txt");
   ASSERT_EQ(again.size(), 4u);
   EXPECT_EQ(again[0].address, "lonely");
   EXPECT_EQ(*again[0].port, 902);
   EXPECT_TRUE(again[0].thumbprints.empty());
   EXPECT_EQ(again[1].address, "10.0.0.7");
   EXPECT_EQ(*again[1].port, 9902);
   EXPECT_EQ(again[1].thumbprints, (std::vector<std::string>{PinA, PinB}));
   EXPECT_EQ(again[2].address, "10.9.9.8");
   EXPECT_EQ(*again[2].port, 8080);
   EXPECT_EQ(again[3].address, "fd00::5");
   EXPECT_EQ(*again[3].port, 903);
   EXPECT_EQ(again[3].thumbprints, std::vector<std::string>{PinB});
}

// ---- the runner against in-test agents ----

class Fleet : public IdentitySuite {
protected:
   // An agent that accepts the "client" identity; status has two lines.
   static TlsAnswer Agent(const std::string& request, const std::string& peer)
   {
      // Login answers 0 only when the peer's thumbprint equals the one under "client"; any other
      // client certificate gets 1005.
      if (request == "<call function=\"login\"/>") {
         return {Xml(peer == _tp["client"] ? 0 : 1005)};
      }
      if (request == "<call function=\"getstatus\"/>") {
         return {Xml(0, "state: done\nlast: step 9\n")};
      }
      // rfind with position 0 is a prefix test, because getlog carries arguments after the opening
      // tag.
      if (request.rfind("<call function=\"getlog\">", 0) == 0) {
         // The log is sent gzipped and then Base64-encoded in lines, the form the log command
         // decodes.
         return {Xml(0, Base64Lines(Gzip(LogText())))};
      }
      return {Xml(0, "pong")};
   }

   // 5000 lines, about 100 KB, so the encoded answer spans many reads.
   static std::string LogText()
   {
      std::string text;
      for (int i = 0; i < 5000; ++i) {
         text += "installer: step " + std::to_string(i) + "\n";
      }
      return text;
   }

   // Each call writes a new file: hosts-1, hosts-2 and so on. A test's first file is therefore
   // hosts-1, which the failed-list header names later.
   std::string HostsFile(const std::string& text)
   {
      std::string file = Path("hosts-" + std::to_string(++_files));
      std::ofstream(file) << text;
      return file;
   }

   std::vector<std::string> Identity()
   {
      return {"--cert", Path("client.crt"), "--key", Path("client.key")};
   }

   // One host-list line for a loopback agent with a single pin.
   static std::string Line(unsigned short port, const std::string& pin)
   {
      return "127.0.0.1:" + std::to_string(port) + " " + pin + "\n";
   }

   int _files = 0;
};

// Splits text into lines without their newlines; a trailing newline adds no empty element.
std::vector<std::string> Lines(const std::string& text)
{
   std::vector<std::string> lines;
   std::istringstream in(text);
   for (std::string l; std::getline(in, l);) {
      lines.push_back(l);
   }
   return lines;
}

// Binding port 0 picks a free port, and the acceptor closes on return, so nothing listens there
// and connections are refused.
unsigned short ClosedPort()
{
   asio::io_context io;
   tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
   return a.local_endpoint().port();
}

TEST_F(Fleet, EachHostGetsItsOwnResultAndTheStatusSaysWhatWentWrong)
{
   TlsServer good(Path("agent.key"), Path("agent.crt"), Agent);
   TlsServer good2(Path("agent.key"), Path("agent.crt"), Agent);
   // Answers only after the time limit of the run.
   TlsServer silent(Path("agent.key"), Path("agent.crt"), [](const std::string& r, const std::string& p) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      return Agent(r, p);
   });
   // Accepts (the kernel does) but never speaks: the handshake hangs.
   asio::io_context io;
   tcp::acceptor swallow(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
   const std::string w = "127.0.0.1:" + std::to_string(swallow.local_endpoint().port());
   unsigned short closed = ClosedPort();
   const std::string g = "127.0.0.1:" + std::to_string(good.Port());
   const std::string g2 = "127.0.0.1:" + std::to_string(good2.Port());
   const std::string s = "127.0.0.1:" + std::to_string(silent.Port());
   const std::string c = "127.0.0.1:" + std::to_string(closed);

   // All answer: status 0, one line each.
   auto args = Identity();
   // Both agents answer. Arrival order varies with timing, so the lines are compared as a set.
   args.insert(args.end(), {"--timeout", "1", "--hosts",
                            HostsFile(Line(good.Port(), _tp["agent"]) + Line(good2.Port(), _tp["agent"])),
                            "ping", "x"});
   Outcome o = Ctl(args);
   EXPECT_EQ(o.status, 0) << o.err;
   auto lines = Lines(o.out);
   EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
             (std::set<std::string>{g + ": pong", g2 + ": pong"}));
   // The per-run summary goes to stderr, not to stdout.
   EXPECT_NE(o.err.find("2 hosts: 2 answered, 0 failed, 0 unreachable"), std::string::npos) << o.err;

   // A wrong pin only: failed.
   args = Identity();
   // The second line pins the thumbprint under "other" while the server presents the agent
   // certificate, so that host fails, and the message names the thumbprint actually seen.
   args.insert(args.end(), {"--hosts", HostsFile(Line(good.Port(), _tp["agent"]) +
                                                 Line(good2.Port(), _tp["other"])),
                            "ping", "x"});
   o = Ctl(args);
   EXPECT_EQ(o.status, OrxCtl::StatusFleetFailed) << o.err;
   EXPECT_NE(o.out.find(g2 + ": failed: the agent at 127.0.0.1:" + std::to_string(good2.Port()) +
                        " has the certificate thumbprint " + _tp["agent"]),
             std::string::npos)
      << o.out;

   // Closed port and a host that accepts but never answers: unreachable,
   // the silent one after its time limit.
   args = Identity();
   // Five lines are expected: two from the good agent's status and one each for the closed port,
   // the silent server and the swallowing acceptor.
   args.insert(args.end(), {"--timeout", "1", "--connect-timeout", "1", "--hosts",
                            HostsFile(Line(good.Port(), _tp["agent"]) + Line(closed, _tp["agent"]) +
                                      Line(silent.Port(), _tp["agent"]) +
                                      Line(swallow.local_endpoint().port(), _tp["agent"])),
                            "status"});
   auto start = std::chrono::steady_clock::now();
   o = Ctl(args);
   double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
   EXPECT_EQ(o.status, OrxCtl::StatusFleetUnreachable) << o.err;
   // At least 0.9 s, because the silent host and the swallowing host only end at their 1 s limits.
   EXPECT_GE(took, 0.9);
   lines = Lines(o.out);
   ASSERT_EQ(lines.size(), 5u) << o.out;
   std::vector<std::string> fromGood;
   for (const auto& l : lines) {
      if (l.rfind(g + ": ", 0) == 0) {
         fromGood.push_back(l);
      }
   }
   EXPECT_EQ(fromGood, (std::vector<std::string>{g + ": state: done", g + ": last: step 9"}));
   EXPECT_NE(o.out.find(c + ": unreachable: "), std::string::npos) << o.out;
   EXPECT_NE(o.out.find(s + ": unreachable: no complete answer from 127.0.0.1:" +
                        std::to_string(silent.Port()) + ": waiting for the answer took longer than 1 s"),
             std::string::npos)
      << o.out;
   EXPECT_NE(o.out.find(w + ": unreachable: TLS handshake with " + w +
                        ": connecting took longer than 1 s"),
             std::string::npos)
      << o.out;
   EXPECT_LT(took, 2.4);   // both limits ran at the same time, not one after the other

   // Both kinds: 222; a refused login counts as failed.
   args = {"--cert", Path("other.crt"), "--key", Path("other.key"), "--timeout", "5", "--hosts",
           HostsFile(Line(good.Port(), _tp["agent"]) + Line(closed, _tp["agent"])), "ping", "x"};
   // The "other" identity is refused at login with 1005, which counts as failed, while the closed
   // port is unreachable; both kinds together give StatusFleetBoth.
   o = Ctl(args);
   EXPECT_EQ(o.status, OrxCtl::StatusFleetBoth) << o.err;
   EXPECT_NE(o.out.find(g + ": failed: login refused (exit code 1005)"), std::string::npos) << o.out;
}

TEST_F(Fleet, AnswersArePrintedAsTheyArriveWithinTheParallelLimit)
{
   // Sleeps 700 ms before each answer, login included, so this host finishes long after the
   // others.
   auto slowAgent = [](const std::string& request, const std::string& peer) {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      return Agent(request, peer);
   };
   TlsServer slow(Path("agent.key"), Path("agent.crt"), slowAgent);
   TlsServer fast(Path("agent.key"), Path("agent.crt"), Agent);
   TlsServer last(Path("agent.key"), Path("agent.crt"), Agent);
   auto args = Identity();
   // At most two hosts are in progress at once, and --json prints one object per line as each host
   // finishes.
   args.insert(args.end(), {"--parallel", "2", "--json", "--hosts",
                            HostsFile(Line(slow.Port(), _tp["agent"]) + Line(fast.Port(), _tp["agent"]) +
                                      Line(last.Port(), _tp["agent"])),
                            "ping", "x"});
   Outcome o = Ctl(args);
   EXPECT_EQ(o.status, 0) << o.err;
   auto lines = Lines(o.out);
   ASSERT_EQ(lines.size(), 3u) << o.out;
   std::vector<std::string> order;
   for (const auto& l : lines) {
      // Each line must parse on its own as a JSON object.
      auto v = boost::json::parse(l).as_object();
      order.push_back(std::string(v.at("host").as_string()));
      EXPECT_EQ(v.at("exitCode").as_int64(), 0);
      EXPECT_EQ(v.at("status").as_int64(), 0);
      EXPECT_EQ(v.at("result").as_string(), "pong");
      EXPECT_GE(v.at("elapsed").as_double(), 0.0);
   }
   // The slow host holds one of the two slots; the third host waits for the
   // fast one's slot, and both finish before the slow one.
   EXPECT_EQ(order, (std::vector<std::string>{"127.0.0.1:" + std::to_string(fast.Port()),
                                              "127.0.0.1:" + std::to_string(last.Port()),
                                              "127.0.0.1:" + std::to_string(slow.Port())}));
}

TEST_F(Fleet, HttpHostsAndJsonErrors)
{
   // getstatus answers exit code 3 with the result "half\n" and the error "disk full"; every other
   // call gets 0.
   HttpServer agent([](const std::string& body) {
      return HttpReply{200, body == "<call function=\"getstatus\"/>" ? Xml(3, "half\n", "disk full")
                                                                    : Xml(0)};
   });
   // Every request gets HTTP 500 with a body that is not an answer document.
   HttpServer broken([](const std::string&) { return HttpReply{500, "oops"}; });
   unsigned short closed = ClosedPort();
   Outcome o = Ctl({"--http", "--json", "--hosts",
                    HostsFile("127.0.0.1:" + std::to_string(agent.Port()) + "\n127.0.0.1:" +
                              std::to_string(broken.Port()) + "\n127.0.0.1:" +
                              std::to_string(closed) + "\n"),
                    "status"});
   EXPECT_EQ(o.status, OrxCtl::StatusFleetBoth) << o.err;
   // Keyed by host, since arrival order varies.
   std::map<std::string, boost::json::object> by;
   for (const auto& l : Lines(o.out)) {
      auto v = boost::json::parse(l).as_object();
      by[std::string(v.at("host").as_string())] = v;
   }
   ASSERT_EQ(by.size(), 3u) << o.out;
   auto& a = by["127.0.0.1:" + std::to_string(agent.Port())];
   EXPECT_EQ(a.at("exitCode").as_int64(), 3);
   EXPECT_EQ(a.at("status").as_int64(), 3);
   EXPECT_EQ(a.at("result").as_string(), "half\n");
   EXPECT_EQ(a.at("err").as_string(), "disk full");
   auto& b = by["127.0.0.1:" + std::to_string(broken.Port())];
   // An HTTP 500 gives no exit code, only the transport status and an error naming the HTTP code.
   EXPECT_TRUE(b.at("exitCode").is_null());
   EXPECT_EQ(b.at("status").as_int64(), OrxCtl::StatusTransport);
   EXPECT_NE(std::string(b.at("error").as_string()).find("answered HTTP 500"), std::string::npos);
   auto& c = by["127.0.0.1:" + std::to_string(closed)];
   EXPECT_EQ(c.at("status").as_int64(), OrxCtl::StatusTransport);

   // Text: each line of a failed status prefixed, then the cause.
   o = Ctl({"--http", "--hosts", HostsFile("127.0.0.1:" + std::to_string(agent.Port()) + "\n"),
            "status"});
   // Only a failed host is present, so the status is StatusFleetFailed, not StatusFleetBoth.
   EXPECT_EQ(o.status, OrxCtl::StatusFleetFailed);
   auto lines = Lines(o.out);
   ASSERT_EQ(lines.size(), 3u) << o.out;
   const std::string p = "127.0.0.1:" + std::to_string(agent.Port()) + ": ";
   // Each result line comes with the host prefix, then the error text, then a cause line starting
   // "exit code 3: ".
   EXPECT_EQ(lines[0], p + "half");
   EXPECT_EQ(lines[1], p + "disk full");
   EXPECT_EQ(lines[2].rfind(p + "exit code 3: ", 0), 0u) << lines[2];
}

TEST_F(Fleet, LogsGoToOneFileEachAndAFailureLeavesNone)
{
   // The last argument makes this server send the answer in small pieces, so decoding must work
   // across reads.
   TlsServer a(Path("agent.key"), Path("agent.crt"), Agent, 1000);   // the answer in small pieces
   TlsServer b(Path("agent.key"), Path("agent.crt"), Agent);
   // Every request, login included, gets 1004, so this host fails before any log is fetched.
   TlsServer refusing(Path("agent.key"), Path("agent.crt"),
                      [](const std::string&, const std::string&) { return TlsAnswer{Xml(1004)}; });
   std::string dir = Path("logs");
   fs::create_directory(dir);
   auto args = Identity();
   args.insert(args.end(), {"--hosts",
                            HostsFile(Line(a.Port(), _tp["agent"]) + Line(b.Port(), _tp["agent"]) +
                                      Line(refusing.Port(), _tp["agent"])),
                            "log", "installer", "-o", dir});
   Outcome o = Ctl(args);
   EXPECT_EQ(o.status, OrxCtl::StatusFleetFailed) << o.err;
   // Each file holds the decoded log text, not the Base64 or the gzip form.
   for (auto port : {a.Port(), b.Port()}) {
      std::ifstream in(dir + "/127.0.0.1:" + std::to_string(port) + ".log");
      std::stringstream got;
      got << in.rdbuf();
      EXPECT_EQ(got.str(), LogText()) << port;
   }
   // The failed host leaves no file, not even an empty or partial one.
   EXPECT_FALSE(fs::exists(dir + "/127.0.0.1:" + std::to_string(refusing.Port()) + ".log"));
   EXPECT_NE(o.out.find("exit code 1004"), std::string::npos) << o.out;

   // Over HTTP the body is decoded as it arrives too.
   HttpServer web([](const std::string&) { return HttpReply{200, Xml(0, Base64Lines(Gzip(LogText())))}; });
   o = Ctl({"--http", "--hosts", HostsFile("127.0.0.1:" + std::to_string(web.Port()) + "\n"), "log",
            "agent", "-o", dir});
   EXPECT_EQ(o.status, 0) << o.err;
   std::ifstream in(dir + "/127.0.0.1:" + std::to_string(web.Port()) + ".log");
   std::stringstream got;
   got << in.rdbuf();
   EXPECT_EQ(got.str(), LogText());
   // Over HTTP no login is sent; the only request is getlog with argument 0 for the "agent" log.
   EXPECT_EQ(web.Bodies(), std::vector<std::string>{"<call function=\"getlog\"><arg>0</arg></call>"});

   // Without -o there is nowhere to put several logs.
   o = Ctl({"--hosts", HostsFile(Line(a.Port(), _tp["agent"])), "log", "installer"});
   // Several hosts with no -o directory is a usage error (status 2).
   EXPECT_EQ(o.status, 2);
   EXPECT_NE(o.err.find("give -o DIR"), std::string::npos) << o.err;
}

TEST_F(Fleet, ChangingCommandsAreRefusedAndPointToTheCollection)
{
   const std::string hosts = HostsFile("127.0.0.1:1\n");
   // Every command that changes an agent is refused with status 2 when combined with --hosts, and
   // the message names the command.
   for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{
           {"prepare"}, {"set-option", "/tmp/x", "reboot", "true"}, {"run", "/tmp/x", "s.sh"},
           {"run-local", "/bin/true"}, {"raw", "<call function=\"ping\"/>"}, {"bench", "ping"}}) {
      std::vector<std::string> args = {"--insecure", "--hosts", hosts};
      args.insert(args.end(), cmd.begin(), cmd.end());
      Outcome o = Ctl(args);
      EXPECT_EQ(o.status, 2) << cmd[0];
      EXPECT_NE(o.err.find(cmd[0] + " cannot be given with --hosts"), std::string::npos) << o.err;
      EXPECT_NE(o.err.find("zentak.orx"), std::string::npos) << o.err;
   }
   // --parallel without --hosts is also a usage error.
   Outcome o = Ctl({"--parallel", "4", "--insecure", "status"});
   EXPECT_EQ(o.status, 2);
   EXPECT_NE(o.err.find("--parallel goes with --hosts FILE"), std::string::npos) << o.err;
}

std::string ReadAll(const std::string& file)
{
   std::ifstream in(file);
   std::stringstream text;
   text << in.rdbuf();
   return text.str();
}

// Counts overlapping matches too, because each search resumes one byte past the previous hit.
size_t Occurrences(const std::string& text, const std::string& what)
{
   size_t n = 0;
   for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++n;
   }
   return n;
}

TEST_F(Fleet, FailedHostsAreWrittenAndAskedAgainAlone)
{
   TlsServer good(Path("agent.key"), Path("agent.crt"), Agent);
   TlsServer wrongPin(Path("agent.key"), Path("agent.crt"), Agent);
   unsigned short closed = ClosedPort();
   unsigned short closed2 = ClosedPort();
   const std::string failed = Path("failed.txt");
   auto args = Identity();
   // good answers, the two closed ports are unreachable, and wrongPin fails because it is pinned
   // to the "other" thumbprint.
   args.insert(args.end(), {"--failed", failed, "--hosts",
                            HostsFile(Line(good.Port(), _tp["agent"]) + Line(closed, _tp["agent"]) +
                                      Line(wrongPin.Port(), _tp["other"]) +
                                      Line(closed2, _tp["client"])),
                            "ping", "x"});
   Outcome o = Ctl(args);
   EXPECT_EQ(o.status, OrxCtl::StatusFleetBoth) << o.err;
   const std::string c = "127.0.0.1:" + std::to_string(closed);
   const std::string c2 = "127.0.0.1:" + std::to_string(closed2);
   const std::string w = "127.0.0.1:" + std::to_string(wrongPin.Port());
   // In the order of the host list, with the port asked on and the pins given.
   EXPECT_EQ(ReadAll(failed), "# 3 hosts of 4 did not answer with exit code 0 to: orxctl --hosts " +
                                 Path("hosts-1") + " ping\n" + c + " " + _tp["agent"] +
                                 "  # unreachable\n" + w + " " + _tp["other"] + "  # failed\n" +
                                 c2 + " " + _tp["client"] + "  # unreachable\n");
   EXPECT_NE(o.err.find("orxctl: 4 hosts: 1 answered, 1 failed, 2 unreachable"), std::string::npos)
      << o.err;
   EXPECT_NE(o.err.find("orxctl: wrote 3 hosts to " + failed + "; ask them again with --hosts " +
                        failed + "\n"),
             std::string::npos)
      << o.err;
   // What to check when nothing answers is said once, not on each host's line.
   EXPECT_EQ(o.out.find("is zentak-orx running"), std::string::npos) << o.out;
   EXPECT_EQ(Occurrences(o.err, "is zentak-orx running"), 1u) << o.err;
   EXPECT_NE(o.err.find("orxctl: 2 hosts could not be connected to: is zentak-orx running, in "
                        "the mode you chose (TLS talks to an agent in its default mode"),
             std::string::npos)
      << o.err;

   // Asked again from that file: exactly those hosts, and the file narrows
   // down to the ones that still fail.
   const int goodConnections = good.Connections();
   const int wrongConnections = wrongPin.Connections();
   args = Identity();
   args.insert(args.end(), {"--hosts", failed, "--failed", failed, "ping", "x"});
   o = Ctl(args);
   EXPECT_EQ(o.status, OrxCtl::StatusFleetBoth) << o.err;
   std::set<std::string> asked;
   for (const auto& l : Lines(o.out)) {
      asked.insert(l.substr(0, l.find(": ")));
   }
   EXPECT_EQ(asked, (std::set<std::string>{c, w, c2})) << o.out;
   EXPECT_EQ(good.Connections(), goodConnections);
   EXPECT_EQ(wrongPin.Connections(), wrongConnections + 1);
   EXPECT_NE(o.err.find("orxctl: 3 hosts: 0 answered, 1 failed, 2 unreachable"), std::string::npos)
      << o.err;
   // One header line plus three hosts gives four lines.
   EXPECT_EQ(Lines(ReadAll(failed)).size(), 4u) << ReadAll(failed);

   // Every host answered: the file holds its header only, and one host is one.
   args = Identity();
   args.insert(args.end(), {"--failed", failed, "--hosts", HostsFile(Line(good.Port(), _tp["agent"])),
                            "ping", "x"});
   o = Ctl(args);
   EXPECT_EQ(o.status, 0) << o.err;
   // With no failures the file is rewritten with its header only.
   EXPECT_EQ(Lines(ReadAll(failed)).size(), 1u) << ReadAll(failed);
   EXPECT_NE(o.err.find("orxctl: 1 host: 1 answered"), std::string::npos) << o.err;
   EXPECT_NE(o.err.find("orxctl: wrote 0 hosts to " + failed + "\n"), std::string::npos) << o.err;
   EXPECT_EQ(o.err.find("is zentak-orx running"), std::string::npos) << o.err;

   // A place that cannot be written is found before any host is asked.
   const int before = good.Connections();
   args = Identity();
   args.insert(args.end(), {"--failed", Path("no/such/dir/failed.txt"), "--hosts",
                            HostsFile(Line(good.Port(), _tp["agent"])), "ping", "x"});
   o = Ctl(args);
   EXPECT_EQ(o.status, OrxCtl::StatusLocal) << o.err;
   EXPECT_NE(o.err.find("cannot write the list of failed hosts (--failed)"), std::string::npos)
      << o.err;
   EXPECT_EQ(good.Connections(), before);
   o = Ctl({"--failed", failed, "--insecure", "status"});   // one agent: no list to write
   EXPECT_EQ(o.status, 2);
   EXPECT_NE(o.err.find("--failed goes with --hosts FILE"), std::string::npos) << o.err;
}

TEST_F(Fleet, LogDirectoryIsMadeAndItsPathsHaveOneSlash)
{
   TlsServer a(Path("agent.key"), Path("agent.crt"), Agent);
   // The trailing slash checks that the written path does not get a doubled slash.
   const std::string dir = Path("made/on/demand") + "/";
   ASSERT_FALSE(fs::exists(dir));
   const std::string name = "127.0.0.1:" + std::to_string(a.Port());
   const std::string file = Path("made/on/demand") + "/" + name + ".log";
   // Runs once in text mode and once in JSON mode; the directory is created on the first run.
   for (bool json : {false, true}) {
      auto args = Identity();
      if (json) {
         args.push_back("--json");
      }
      args.insert(args.end(), {"--hosts", HostsFile(Line(a.Port(), _tp["agent"])), "log",
                               "installer", "-o", dir});
      Outcome o = Ctl(args);
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(ReadAll(file), LogText());
      EXPECT_EQ(o.out.find("//"), std::string::npos) << o.out;
      if (json) {
         auto v = boost::json::parse(o.out).as_object();
         EXPECT_EQ(v.at("file").as_string(), file);
      } else {
         // Text mode prints the host, the file path and the byte count.
         EXPECT_EQ(o.out, name + ": wrote " + file + " (" + std::to_string(LogText().size()) +
                             " bytes)\n");
      }
   }
   // A file where the directory should be is refused before any host is asked.
   std::ofstream(Path("plain")) << "x";
   auto args = Identity();
   args.insert(args.end(), {"--hosts", HostsFile(Line(a.Port(), _tp["agent"])), "log", "agent",
                            "-o", Path("plain")});
   const int before = a.Connections();
   Outcome o = Ctl(args);
   // A plain file given as -o is a usage error, found before any connection.
   EXPECT_EQ(o.status, 2);
   EXPECT_NE(o.err.find("-o " + Path("plain") + " is not a directory"), std::string::npos) << o.err;
   EXPECT_EQ(a.Connections(), before);
}

TEST_F(Fleet, AUsageErrorIsReportedOnceAndNamesNoHost)
{
   // Ports 1 and 2 are never contacted, because the usage errors are raised first.
   const std::string hosts = HostsFile("127.0.0.1:1\n127.0.0.1:2\n");
   // The errors are --limit on a plain host list, log without -o, and ping without its argument.
   for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--json", "--insecure", "--hosts", hosts, "--limit", "web", "status"},
           {"--json", "--insecure", "--hosts", hosts, "log", "installer"},
           {"--json", "--insecure", "--hosts", hosts, "ping"},
        }) {
      Outcome o = Ctl(args);
      EXPECT_EQ(o.status, 2) << o.err;
      auto lines = Lines(o.out);
      ASSERT_EQ(lines.size(), 1u) << o.out;
      auto v = boost::json::parse(lines[0]).as_object();
      EXPECT_TRUE(v.at("host").is_null()) << o.out;
      EXPECT_TRUE(v.at("exitCode").is_null()) << o.out;
      EXPECT_EQ(v.at("status").as_int64(), 2);
      // Neither host address appears in the output.
      EXPECT_EQ(o.out.find("127.0.0.1"), std::string::npos) << o.out;
      // The error is reported once on stderr, not once per host.
      EXPECT_EQ(Occurrences(o.err, "orxctl: "), 1u) << o.err;
   }
   // A usage error of one agent's command line names no host either.
   Outcome o = Ctl({"--json", "--host", "h1", "--insecure", "ping"});
   EXPECT_EQ(o.status, 2);
   EXPECT_TRUE(boost::json::parse(o.out).as_object().at("host").is_null()) << o.out;
}

TEST_F(Fleet, AcceptNewSaysWhichAgentsItRecordedAndWhere)
{
   TlsServer a(Path("agent.key"), Path("agent.crt"), Agent);
   TlsServer b(Path("agent.key"), Path("agent.crt"), Agent);
   const std::string known = Path("fleet_known_agents");
   // The host list has no pins, so only --accept-new lets these agents be asked.
   const std::string hosts = HostsFile("127.0.0.1:" + std::to_string(a.Port()) + "\n127.0.0.1:" +
                                       std::to_string(b.Port()) + "\n");
   auto args = Identity();
   args.insert(args.end(), {"--known-agents", known, "--accept-new", "--hosts", hosts, "ping", "x"});
   Outcome o = Ctl(args);
   EXPECT_EQ(o.status, 0) << o.err << o.out;
   for (auto port : {a.Port(), b.Port()}) {
      const std::string where = "127.0.0.1:" + std::to_string(port);
      // One stderr line per agent, naming the agent, the file and the recorded thumbprint.
      EXPECT_NE(o.err.find("orxctl: " + where + ": recorded the agent " + where + " in " + known +
                           " (first use, thumbprint " + _tp["agent"] + ")\n"),
                std::string::npos)
         << o.err;
      // The file entry takes the form "[host]:port thumbprint".
      EXPECT_NE(ReadAll(known).find("[127.0.0.1]:" + std::to_string(port) + " " + _tp["agent"]),
                std::string::npos)
         << ReadAll(known);
   }
   EXPECT_EQ(Occurrences(o.err, "recorded the agent"), 2u) << o.err;
   // Known now: pinned, and nothing more is recorded.
   args = Identity();
   args.insert(args.end(), {"--known-agents", known, "--accept-new", "--hosts", hosts, "ping", "x"});
   o = Ctl(args);
   EXPECT_EQ(o.status, 0) << o.err;
   // On the second run both agents are already in the file and pinned from it, so nothing new is
   // recorded.
   EXPECT_EQ(o.err.find("recorded"), std::string::npos) << o.err;
}

TEST_F(Fleet, AHostWithoutAWayToVerifyItIsNotAsked)
{
   TlsServer good(Path("agent.key"), Path("agent.crt"), Agent);
   auto args = Identity();
   args.insert(args.end(), {"--hosts", HostsFile("127.0.0.1:" + std::to_string(good.Port()) + "\n"),
                            "status"});
   // With no pin, no known-agents file and no --insecure, the host is reported as failed and is
   // never connected to.
   Outcome o = Ctl(args);
   EXPECT_EQ(o.status, OrxCtl::StatusFleetFailed) << o.err;
   EXPECT_NE(o.out.find("not verified, so not asked"), std::string::npos) << o.out;
   EXPECT_EQ(good.Connections(), 0);
}

} // namespace
