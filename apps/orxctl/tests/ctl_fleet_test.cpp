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

const std::string PinA = "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD";
const std::string PinB = "11:22:33:44:55:66:77:88:99:00:AA:BB:CC:DD:EE:FF:11:22:33:44";

TEST(Inventory, LinesGiveHostPortAndPins)
{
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
   EXPECT_FALSE(hosts[0].port);
   EXPECT_TRUE(hosts[0].thumbprints.empty());
   EXPECT_EQ(hosts[1].address, "10.0.0.2");
   EXPECT_EQ(*hosts[1].port, 9902);
   EXPECT_EQ(hosts[1].thumbprints, std::vector<std::string>{PinA});
   EXPECT_EQ(hosts[2].address, "fd00::5");
   EXPECT_EQ(*hosts[2].port, 903);
   EXPECT_EQ(hosts[2].thumbprints, (std::vector<std::string>{PinA, PinB}));
   EXPECT_EQ(hosts[3].address, "fd00::6");
   EXPECT_FALSE(hosts[3].port);
}

TEST(Inventory, RefusesWhatCannotNameAHostOrItsLog)
{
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
   auto hosts = ParseInventory(AnsibleJson, "", "inv.json");
   std::vector<std::string> names;
   for (const auto& h : hosts) {
      names.push_back(h.name);
   }
   EXPECT_EQ(names, (std::vector<std::string>{"lonely", "db1", "web1", "web2"}));
   EXPECT_EQ(hosts[0].address, "lonely");
   EXPECT_EQ(hosts[1].address, "10.0.0.7");
   EXPECT_EQ(*hosts[1].port, 9902);
   EXPECT_EQ(hosts[1].thumbprints, std::vector<std::string>{PinA});
   EXPECT_FALSE(hosts[1].http);
   EXPECT_EQ(hosts[2].address, "10.9.9.8");   // orx_host wins over ansible_host
   EXPECT_EQ(*hosts[2].port, 8080);
   EXPECT_TRUE(*hosts[2].http);
   EXPECT_EQ(hosts[3].thumbprints, (std::vector<std::string>{PinA, PinB}));
}

TEST(Inventory, LimitSelectsGroupsAndHosts)
{
   auto names = [](const std::string& limit) {
      std::vector<std::string> n;
      for (const auto& h : ParseInventory(AnsibleJson, limit, "inv.json")) {
         n.push_back(h.name);
      }
      return n;
   };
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
   for (const auto& row : table) {
      std::vector<std::string> names;
      for (const auto& h : ParseInventory(AnsibleJson, row.limit, "inv.json")) {
         names.push_back(h.name);
      }
      EXPECT_EQ(names, row.names) << row.limit;
   }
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

// ---- the runner against in-test agents ----

class Fleet : public IdentitySuite {
protected:
   // An agent that accepts the "client" identity; status has two lines.
   static TlsAnswer Agent(const std::string& request, const std::string& peer)
   {
      if (request == "<call function=\"login\"/>") {
         return {Xml(peer == _tp["client"] ? 0 : 1005)};
      }
      if (request == "<call function=\"getstatus\"/>") {
         return {Xml(0, "state: done\nlast: step 9\n")};
      }
      if (request.rfind("<call function=\"getlog\">", 0) == 0) {
         return {Xml(0, Base64Lines(Gzip(LogText())))};
      }
      return {Xml(0, "pong")};
   }

   static std::string LogText()
   {
      std::string text;
      for (int i = 0; i < 5000; ++i) {
         text += "installer: step " + std::to_string(i) + "\n";
      }
      return text;
   }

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

   static std::string Line(unsigned short port, const std::string& pin)
   {
      return "127.0.0.1:" + std::to_string(port) + " " + pin + "\n";
   }

   int _files = 0;
};

std::vector<std::string> Lines(const std::string& text)
{
   std::vector<std::string> lines;
   std::istringstream in(text);
   for (std::string l; std::getline(in, l);) {
      lines.push_back(l);
   }
   return lines;
}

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
   args.insert(args.end(), {"--timeout", "1", "--hosts",
                            HostsFile(Line(good.Port(), _tp["agent"]) + Line(good2.Port(), _tp["agent"])),
                            "ping", "x"});
   Outcome o = Ctl(args);
   EXPECT_EQ(o.status, 0) << o.err;
   auto lines = Lines(o.out);
   EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
             (std::set<std::string>{g + ": pong", g2 + ": pong"}));
   EXPECT_NE(o.err.find("2 hosts: 2 answered, 0 failed, 0 unreachable"), std::string::npos) << o.err;

   // A wrong pin only: failed.
   args = Identity();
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
   args.insert(args.end(), {"--timeout", "1", "--connect-timeout", "1", "--hosts",
                            HostsFile(Line(good.Port(), _tp["agent"]) + Line(closed, _tp["agent"]) +
                                      Line(silent.Port(), _tp["agent"]) +
                                      Line(swallow.local_endpoint().port(), _tp["agent"])),
                            "status"});
   auto start = std::chrono::steady_clock::now();
   o = Ctl(args);
   double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
   EXPECT_EQ(o.status, OrxCtl::StatusFleetUnreachable) << o.err;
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
   o = Ctl(args);
   EXPECT_EQ(o.status, OrxCtl::StatusFleetBoth) << o.err;
   EXPECT_NE(o.out.find(g + ": failed: login refused (exit code 1005)"), std::string::npos) << o.out;
}

TEST_F(Fleet, AnswersArePrintedAsTheyArriveWithinTheParallelLimit)
{
   auto slowAgent = [](const std::string& request, const std::string& peer) {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      return Agent(request, peer);
   };
   TlsServer slow(Path("agent.key"), Path("agent.crt"), slowAgent);
   TlsServer fast(Path("agent.key"), Path("agent.crt"), Agent);
   TlsServer last(Path("agent.key"), Path("agent.crt"), Agent);
   auto args = Identity();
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
   HttpServer agent([](const std::string& body) {
      return HttpReply{200, body == "<call function=\"getstatus\"/>" ? Xml(3, "half\n", "disk full")
                                                                    : Xml(0)};
   });
   HttpServer broken([](const std::string&) { return HttpReply{500, "oops"}; });
   unsigned short closed = ClosedPort();
   Outcome o = Ctl({"--http", "--json", "--hosts",
                    HostsFile("127.0.0.1:" + std::to_string(agent.Port()) + "\n127.0.0.1:" +
                              std::to_string(broken.Port()) + "\n127.0.0.1:" +
                              std::to_string(closed) + "\n"),
                    "status"});
   EXPECT_EQ(o.status, OrxCtl::StatusFleetBoth) << o.err;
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
   EXPECT_TRUE(b.at("exitCode").is_null());
   EXPECT_EQ(b.at("status").as_int64(), OrxCtl::StatusTransport);
   EXPECT_NE(std::string(b.at("error").as_string()).find("answered HTTP 500"), std::string::npos);
   auto& c = by["127.0.0.1:" + std::to_string(closed)];
   EXPECT_EQ(c.at("status").as_int64(), OrxCtl::StatusTransport);

   // Text: each line of a failed status prefixed, then the cause.
   o = Ctl({"--http", "--hosts", HostsFile("127.0.0.1:" + std::to_string(agent.Port()) + "\n"),
            "status"});
   EXPECT_EQ(o.status, OrxCtl::StatusFleetFailed);
   auto lines = Lines(o.out);
   ASSERT_EQ(lines.size(), 3u) << o.out;
   const std::string p = "127.0.0.1:" + std::to_string(agent.Port()) + ": ";
   EXPECT_EQ(lines[0], p + "half");
   EXPECT_EQ(lines[1], p + "disk full");
   EXPECT_EQ(lines[2].rfind(p + "exit code 3: ", 0), 0u) << lines[2];
}

TEST_F(Fleet, LogsGoToOneFileEachAndAFailureLeavesNone)
{
   TlsServer a(Path("agent.key"), Path("agent.crt"), Agent, 1000);   // the answer in small pieces
   TlsServer b(Path("agent.key"), Path("agent.crt"), Agent);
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
   for (auto port : {a.Port(), b.Port()}) {
      std::ifstream in(dir + "/127.0.0.1:" + std::to_string(port) + ".log");
      std::stringstream got;
      got << in.rdbuf();
      EXPECT_EQ(got.str(), LogText()) << port;
   }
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
   EXPECT_EQ(web.Bodies(), std::vector<std::string>{"<call function=\"getlog\"><arg>0</arg></call>"});

   // Without -o there is nowhere to put several logs.
   o = Ctl({"--hosts", HostsFile(Line(a.Port(), _tp["agent"])), "log", "installer"});
   EXPECT_EQ(o.status, 2);
   EXPECT_NE(o.err.find("give -o DIR"), std::string::npos) << o.err;
}

TEST_F(Fleet, ChangingCommandsAreRefusedAndPointToTheCollection)
{
   const std::string hosts = HostsFile("127.0.0.1:1\n");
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
   Outcome o = Ctl({"--parallel", "4", "--insecure", "status"});
   EXPECT_EQ(o.status, 2);
   EXPECT_NE(o.err.find("--parallel goes with --hosts FILE"), std::string::npos) << o.err;
}

TEST_F(Fleet, AHostWithoutAWayToVerifyItIsNotAsked)
{
   TlsServer good(Path("agent.key"), Path("agent.crt"), Agent);
   auto args = Identity();
   args.insert(args.end(), {"--hosts", HostsFile("127.0.0.1:" + std::to_string(good.Port()) + "\n"),
                            "status"});
   Outcome o = Ctl(args);
   EXPECT_EQ(o.status, OrxCtl::StatusFleetFailed) << o.err;
   EXPECT_NE(o.out.find("not verified, so not asked"), std::string::npos) << o.out;
   EXPECT_EQ(good.Connections(), 0);
}

} // namespace
