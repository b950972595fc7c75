// Thumbprint of the accepted client certificate, checked against the
// fingerprint that the openssl command line tool computes.
#include "orxIdentity.h"
#include "orxTrust.h"
#include "orx_request_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <sys/wait.h>

namespace {

using OrxTest::LogCapture;
using OrxTest::ReadFile;
using OrxTest::TestDir;

::testing::Environment* const logEnvironment =
   ::testing::AddGlobalTestEnvironment(new OrxTest::AgentLogEnvironment());

std::string RunTool(const std::string& command)
{
   std::string output;
   FILE* pipe = popen(command.c_str(), "r");
   if (pipe == nullptr) {
      return output;
   }
   char buffer[256];
   size_t n;
   while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
      output.append(buffer, n);
   }
   int status = pclose(pipe);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << output;
   return output;
}

void WriteFile(const std::string& path, const std::string& text)
{
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out << text;
}

class ThumbprintTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      _dir = TestDir() + "/certs";
      std::filesystem::create_directories(_dir);
      for (const char* name : {"first", "second"}) {
         std::string base = _dir + "/" + name;
         RunTool("/usr/bin/openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
             " -keyout " + base + ".key -out " + base + ".pem -days 2 -subj /CN=" + name + " 2>&1");
         RunTool("/usr/bin/openssl x509 -in " + base + ".pem -outform DER -out " + base + ".der 2>&1");
      }
   }

   static std::string Pem(const std::string& name) { return ReadFile(_dir + "/" + name + ".pem"); }

   // "SHA1 Fingerprint=AB:..." as the openssl tool prints it.
   static std::string OpensslFingerprint(const std::string& name)
   {
      std::string out = RunTool("/usr/bin/openssl x509 -noout -fingerprint -sha1 -in " + _dir + "/" + name + ".pem");
      size_t eq = out.find('=');
      EXPECT_NE(eq, std::string::npos) << out;
      std::string fingerprint = out.substr(eq + 1);
      while (!fingerprint.empty() && (fingerprint.back() == '\n' || fingerprint.back() == '\r')) {
         fingerprint.pop_back();
      }
      return fingerprint;
   }

   static std::string File(const std::string& name, const std::string& content)
   {
      std::string path = _dir + "/" + name;
      WriteFile(path, content);
      return path;
   }

   static std::string _dir;
};

std::string ThumbprintTest::_dir;

TEST_F(ThumbprintTest, MatchesOpensslFingerprintOfFirstCertificate)
{
   const std::string first = OpensslFingerprint("first");
   const std::string second = OpensslFingerprint("second");
   ASSERT_NE(first, second);

   struct Case {
      const char* name;
      std::string content;
      std::string expected;
   };
   const Case cases[] = {
      {"single certificate", Pem("first"), first},
      {"two certificates, first wins", Pem("first") + Pem("second"), first},
      {"two certificates in the other order", Pem("second") + Pem("first"), second},
      {"text before the PEM header", "Subject: some client\nissued for testing\n" + Pem("second"), second},
      {"certificate followed by its key", Pem("first") + ReadFile(_dir + "/first.key"), first},
   };
   const std::regex shape("^([0-9A-F]{2}:){19}[0-9A-F]{2}$");
   int index = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Every case is read in many 32-byte pieces: a PEM file is far longer.
      ASSERT_GT(c.content.size(), 32u * 10);
      std::string path = File("case" + std::to_string(index++) + ".crt", c.content);
      LogCapture log;
      std::string thumbprint = Orx::GetCertThumbprint(path);
      EXPECT_EQ(thumbprint, c.expected);
      EXPECT_EQ(thumbprint.size(), 59u);
      EXPECT_TRUE(std::regex_match(thumbprint, shape)) << thumbprint;
      EXPECT_TRUE(log.Has("info", "Getting thumbprint for cert " + path));
      EXPECT_TRUE(log.Has("info", "Cert thumbprint is " + c.expected));
   }
}

TEST_F(ThumbprintTest, FailuresAreLoggedAndThrownWithTheSameText)
{
   struct Case {
      const char* name;
      std::string path;
      const char* expected;
   };
   const Case cases[] = {
      {"missing file", _dir + "/does-not-exist.crt", "Could not open client cert file"},
      {"empty file", File("empty.crt", ""), "Could not load client cert"},
      {"DER instead of PEM", _dir + "/first.der", "Could not load client cert"},
      {"text without a certificate", File("garbage.crt", std::string(500, 'x') + "\n"), "Could not load client cert"},
      {"truncated PEM", File("truncated.crt", Pem("first").substr(0, 200)), "Could not load client cert"},
      // A directory opens read-only, but reading it fails.
      {"directory", _dir, "Read failure: -1"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      LogCapture log;
      try {
         Orx::GetCertThumbprint(c.path);
         ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
         EXPECT_STREQ(e.what(), c.expected);
      }
      EXPECT_TRUE(log.Has("error", c.expected)) << log.Text();
      EXPECT_FALSE(log.Has("info", "Cert thumbprint is ")) << log.Text();
      // The file is named by the line before the error, never by the error.
      size_t named = log.First("info", "Getting thumbprint for cert " + c.path);
      ASSERT_NE(named, std::string::npos) << log.Text();
      EXPECT_LT(named, log.First("error", c.expected));
   }
}

TEST_F(ThumbprintTest, NoDescriptorIsLeftOpen)
{
   auto openDescriptors = [] {
      size_t count = 0;
      for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
         ++count;
      }
      return count;
   };
   std::string good = File("leak-good.crt", Pem("first"));
   std::string bad = File("leak-bad.crt", "no certificate here");
   size_t before = openDescriptors();
   for (int i = 0; i < 20; ++i) {
      EXPECT_NO_THROW(Orx::GetCertThumbprint(good));
      EXPECT_THROW(Orx::GetCertThumbprint(bad), std::runtime_error);
   }
   EXPECT_EQ(openDescriptors(), before);
}

// Every certificate of a drop-in file is allowed, each with the thumbprint
// the agent compares at login; the subject and end date serve the warnings.
TEST_F(ThumbprintTest, EveryCertificateOfAFileIsDescribed)
{
   const std::string both = File("both.crt", Pem("first") + "comment between\n" + Pem("second"));
   std::vector<Orx::CertInfo> all = Orx::ReadCertInfos(both, false);
   ASSERT_EQ(all.size(), 2u);
   const char* names[] = {"first", "second"};
   const int64_t now = static_cast<int64_t>(time(nullptr));
   for (size_t i = 0; i < all.size(); ++i) {
      SCOPED_TRACE(names[i]);
      EXPECT_EQ(all[i].thumbprint, OpensslFingerprint(names[i]));
      EXPECT_EQ(all[i].subject, std::string("/CN=") + names[i]);
      EXPECT_EQ(all[i].file, both);
      // made with -days 2 a moment ago
      EXPECT_GT(all[i].notAfter, now + 2 * 86400 - 3600);
      EXPECT_LE(all[i].notAfter, now + 2 * 86400 + 60);
   }
   EXPECT_EQ(Orx::ReadCertInfos(both, true).size(), 1u);

   const struct {
      const char* name;
      std::string path;
      std::string reason;
   } failures[] = {
      {"missing", _dir + "/missing.crt", _dir + "/missing.crt: No such file or directory"},
      {"no certificate", File("none.crt", "text\n"), _dir + "/none.crt: holds no PEM certificate"},
      {"key only", _dir + "/first.key", _dir + "/first.key: holds no PEM certificate"},
   };
   for (const auto& f : failures) {
      SCOPED_TRACE(f.name);
      try {
         Orx::ReadCertInfos(f.path, false);
         ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
         EXPECT_EQ(std::string(e.what()), f.reason);
      }
   }
}

TEST(ExpiryWarnings, WithinThirtyDaysOrEnded)
{
   const int64_t now = 1800000000;   // 2027-01-15T08:00:00Z
   const int64_t day = 86400;
   const struct {
      const char* name;
      int64_t notAfter;
      std::string line;   // empty: no warning
   } cases[] = {
      {"ended yesterday", now - day, "Certificate /c.crt (/CN=c) expired on 2027-01-14: replace it"},
      {"ends now", now, "Certificate /c.crt (/CN=c) expired on 2027-01-15: replace it"},
      {"in 5 days", now + 5 * day,
       "Certificate /c.crt (/CN=c) expires on 2027-01-20, in less than 30 days: replace it before then"},
      {"in exactly 30 days", now + 30 * day,
       "Certificate /c.crt (/CN=c) expires on 2027-02-14, in less than 30 days: replace it before then"},
      {"in 31 days", now + 31 * day, ""},
      {"date unknown", 0, ""},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      LogCapture log;
      Orx::WarnExpiringCerts({Orx::CertInfo{"/c.crt", "AA", "/CN=c", c.notAfter}}, now);
      if (c.line.empty()) {
         EXPECT_EQ(log.Text().find("Certificate /c.crt"), std::string::npos) << log.Text();
      } else {
         EXPECT_EQ(log.Find("error", c.line).size(), 1u) << log.Text();
      }
   }
}

} // namespace
