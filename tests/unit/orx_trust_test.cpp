// The trust's reload: all files read again and put in place at once, or
// nothing changed and the reason logged.
#include "orxTrust.h"
#include "orx_request_support.h"

#include "brindle/ssl.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using OrxTest::LogCapture;
using OrxTest::TestDir;

::testing::Environment* const logEnvironment =
   ::testing::AddGlobalTestEnvironment(new OrxTest::AgentLogEnvironment());

void MakeCertificate(const std::string& base, const std::string& name)
{
   const std::string command = "/usr/bin/openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                               " -keyout " + base + ".key -out " + base + ".crt -days 2 -subj /CN=" + name +
                               " >/dev/null 2>&1";
   const int status = std::system(command.c_str());
   ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
}

// Whether an error record's message starts with prefix.
bool HasErrorStartingWith(const LogCapture& log, const std::string& prefix)
{
   const std::string text = log.Text();
   for (size_t at = text.find("] ORX: " + prefix); at != std::string::npos;
        at = text.find("] ORX: " + prefix, at + 1)) {
      const size_t lineStart = text.rfind('\n', at);
      const size_t from = lineStart == std::string::npos ? 0 : lineStart + 1;
      if (text.substr(from, at - from).find(" error [") != std::string::npos) {
         return true;
      }
   }
   return false;
}

std::string Thumbprint(const std::string& file)
{
   return Orx::ReadCertInfos(file, true).front().thumbprint;
}

// A trust over its own files: an agent identity, a main client certificate
// and a drop-in directory, with the targets a reload writes to recorded.
class TrustReloadTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Brindle::Ssl::InitSSL(TestDir());
      _dir = TestDir() + "/trust-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
      std::filesystem::remove_all(_dir);
      std::filesystem::create_directories(_dir + "/client.d");
      MakeCertificate(_dir + "/agent", "agent");
      MakeCertificate(_dir + "/client", "client");
      MakeCertificate(_dir + "/spare", "spare");
      Orx::TrustFiles files;
      files.agentKey = _dir + "/agent.key";
      files.agentCert = _dir + "/agent.crt";
      files.clientCert = _dir + "/client.crt";
      files.clientCertDirectory = _dir + "/client.d";
      _trust = new Orx::Trust(files);
   }

   void TearDown() override
   {
      _trust->Stop();
      std::filesystem::remove_all(_dir);
   }

   Orx::TrustTargets Targets()
   {
      Orx::TrustTargets targets;
      targets.allow = [this](std::set<std::string> thumbprints) { _allowed = std::move(thumbprints); };
      targets.present = [this](Brindle::Ssl::SSLContext* context) { _presented.push_back(context != nullptr); };
      return targets;
   }

   std::string _dir;
   Brindle::Ref<Orx::Trust> _trust;
   std::optional<std::set<std::string>> _allowed;
   std::vector<bool> _presented;
};

TEST_F(TrustReloadTest, ReloadAllowsTheMainAndEveryDropInCertificate)
{
   _trust->Start(Targets(), {});
   std::filesystem::copy_file(_dir + "/spare.crt", _dir + "/client.d/spare.crt");
   LogCapture log;
   _trust->Reload();
   ASSERT_TRUE(_allowed.has_value()) << log.Text();
   EXPECT_EQ(*_allowed, (std::set<std::string>{Thumbprint(_dir + "/client.crt"), Thumbprint(_dir + "/spare.crt")}));
   EXPECT_EQ(_presented, std::vector<bool>{true});
   EXPECT_TRUE(log.Has("info", "Reloaded: allowed client certificate thumbprints now " +
                                  Thumbprint(_dir + "/client.crt") + ", " + Thumbprint(_dir + "/spare.crt") +
                                  "; agent certificate " + Thumbprint(_dir + "/agent.crt")))
      << log.Text();
}

// Each broken file leaves the trust as it was: a half-read set is never
// put in place.
TEST_F(TrustReloadTest, ABrokenFileChangesNothing)
{
   struct Case {
      const char* name;
      std::string file;
      std::string content;
   };
   const std::vector<Case> cases = {
      {"empty main certificate", "client.crt", ""},
      {"drop-in without a certificate", "client.d/broken.crt", "not a certificate\n"},
      {"agent key unreadable as a key", "agent.key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
   };
   _trust->Start(Targets(), {});
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string path = _dir + "/" + c.file;
      const std::string saved = std::filesystem::exists(path) ? OrxTest::ReadFile(path) : std::string();
      {
         std::ofstream out(path, std::ios::trunc);
         out << c.content;
      }
      LogCapture log;
      _trust->Reload();
      EXPECT_FALSE(_allowed.has_value());
      EXPECT_TRUE(_presented.empty());
      EXPECT_TRUE(HasErrorStartingWith(log, "Reload failed, nothing changed (mend or remove the file, then reload "
                                            "again): "))
         << log.Text();
      if (saved.empty()) {
         std::filesystem::remove(path);
      } else {
         std::ofstream out(path, std::ios::trunc);
         out << saved;
      }
   }
   // Mended, the next reload goes through.
   _trust->Reload();
   EXPECT_TRUE(_allowed.has_value());
}

TEST_F(TrustReloadTest, NothingIsReloadedBeforeStartAfterStopOrWithoutTargets)
{
   LogCapture log;
   _trust->Reload();
   EXPECT_TRUE(log.Has("info", "SIGHUP: nothing to reload yet (the agent is not serving)")) << log.Text();

   _trust->Start({}, {});
   LogCapture withoutTargets;
   _trust->Reload();
   EXPECT_TRUE(withoutTargets.Has("info", "SIGHUP: nothing to reload (plain HTTP mode, or started with -s)"))
      << withoutTargets.Text();

   _trust->Stop();
   _trust->Start(Targets(), {});
   _trust->Stop();
   LogCapture stopped;
   _trust->Reload();
   EXPECT_TRUE(stopped.Has("info", "SIGHUP: nothing to reload yet (the agent is not serving)")) << stopped.Text();
   EXPECT_FALSE(_allowed.has_value());
}

} // namespace
