/*
 * Unit tests for the control tool's decoders and client identity: Base64 and gzip decoding of
 * agent log data, thumbprint formatting and normalization, and key and certificate generation.
 * Encoded inputs are built here with OpenSSL's EVP_EncodeBlock and zlib's deflate, so the decoders
 * are checked against encoders other than their own. The Keygen tests each work in a fresh
 * temporary directory. They check the written files with the openssl command-line tool through
 * popen, so that tool must be on the PATH. One test drives the whole command entry point Main,
 * with string streams standing in for stdout and stderr.
 */
#include "ctlDecode.h"
#include "ctlIdentity.h"
#include "ctlMain.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/stat.h>

using namespace OrxCtl;
namespace fs = std::filesystem;

namespace {

// One gzip member of `text`, made with zlib's deflate.
std::string GzipMember(const std::string& text)
{
   // Zero-initialized, so zalloc, zfree and opaque are null and zlib uses its default allocator.
   z_stream zs{};
   // Window bits 15 + 16 asks deflate for a gzip header and trailer instead of a zlib wrapper;
   // Z_BEST_SPEED keeps the large inputs quick.
   EXPECT_EQ(deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
   // deflateBound gives the worst-case compressed size for this input and these settings; the
   // extra 32 bytes are slack, so one Z_FINISH call can write the whole member, header and trailer
   // included.
   std::string out(deflateBound(&zs, text.size()) + 32, '\0');
   zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
   zs.avail_in = static_cast<uInt>(text.size());
   zs.next_out = reinterpret_cast<Bytef*>(out.data());
   zs.avail_out = static_cast<uInt>(out.size());
   // Z_STREAM_END means the whole member fit in one call; any other result would leave a truncated
   // member, and the test fails.
   EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
   // total_out is the member's real length, and trimming the unused tail lets members be
   // concatenated byte for byte.
   out.resize(zs.total_out);
   deflateEnd(&zs);
   return out;
}

std::string Base64(const std::string& data)
{
   // Every 3 input bytes become 4 characters, rounded up, plus one byte for the NUL that
   // EVP_EncodeBlock writes; for "hello" (5 bytes) that is 4 * ((5 + 2) / 3) + 1 = 9.
   std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
   int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                           reinterpret_cast<const unsigned char*>(data.data()),
                           static_cast<int>(data.size()));
   // The returned count excludes the NUL, and EVP_EncodeBlock inserts no line breaks, so the
   // result is one unbroken line.
   out.resize(static_cast<size_t>(n));
   return out;
}

// One table row: the input, whether decoding must succeed, and the bytes expected when it does.
struct B64Case {
   std::string text;
   bool ok;
   std::string decoded;
};

TEST(Base64, DecodesTableOfCases)
{
   // Line breaks between quanta, both \n and \r\n, are accepted, and a zero byte survives
   // decoding; a missing pad, a character outside the alphabet, and data after the padding must
   // each be refused.
   const B64Case cases[] = {
      {"", true, ""},
      {"aGVsbG8=", true, "hello"},
      {"aGVs\nbG8h\r\n", true, "hell" "o!"},
      {"aGVsbG8gd29ybGQ=", true, "hello world"},
      {"AA==", true, std::string(1, '\0')},
      {"aGVsbG8", false, ""},         // truncated quantum
      {"aGVs*G8=", false, ""},        // not in the alphabet
      {"aGVs-bG8=", false, ""},       // OpenSSL would stop silently at '-'
      {"aGVsbG8=aGVs", false, ""},    // data after the padding
   };
   for (const auto& c : cases) {
      std::string out, why;
      bool ok = Base64Decode(c.text, out, why);
      EXPECT_EQ(ok, c.ok) << c.text;
      // Output is compared only when both the expected and the actual result are success, since
      // its contents after a refusal are not part of the contract.
      if (c.ok && ok) {
         EXPECT_EQ(out, c.decoded) << c.text;
      }
      // Every refusal must fill `why`, because the caller shows it as the reason.
      if (!c.ok) {
         EXPECT_FALSE(why.empty()) << c.text;
      }
   }
}

TEST(Base64, RoundTripsBinaryOfManySizes)
{
   // A fixed seed gives the same random bytes on every run, so a failing size can be reproduced.
   std::mt19937 rng(7);
   // The sizes cover each remainder modulo 3 (1 and 2 give padding, 3 and 48 give none), include
   // sizes just around a multiple of 3, and end with a large buffer.
   for (size_t size : {1u, 2u, 3u, 47u, 48u, 49u, 4096u, 100000u}) {
      std::string data(size, '\0');
      for (auto& c : data) {
         c = static_cast<char>(rng());
      }
      std::string out, why;
      ASSERT_TRUE(Base64Decode(Base64(data), out, why)) << why;
      EXPECT_EQ(out, data) << size;
   }
}

// A single member, three members concatenated, and an empty member must all decode, because gzip
// allows several members back to back.
TEST(Gunzip, SingleAndMultiMember)
{
   std::string a = "first member\n";
   std::string b(200000, 'x');
   std::string c = "third\n";
   std::string out, why;
   ASSERT_TRUE(Gunzip(GzipMember(a), out, why)) << why;
   EXPECT_EQ(out, a);
   // The 200000-byte middle member checks that output keeps accumulating across member boundaries,
   // not only within one.
   ASSERT_TRUE(Gunzip(GzipMember(a) + GzipMember(b) + GzipMember(c), out, why)) << why;
   EXPECT_EQ(out, a + b + c);
   // An empty log still compresses to a valid member.
   ASSERT_TRUE(Gunzip(GzipMember(""), out, why)) << why;
   EXPECT_EQ(out, "");
}

TEST(Gunzip, RefusesBrokenData)
{
   std::string member = GzipMember("some log text that is long enough to matter\n");
   std::string out, why;
   // The cases are empty input, non-gzip text, a member missing 5 of its 8 trailer bytes, a member
   // cut at 12 bytes, which is just past the 10-byte header, and valid data followed by junk.
   const std::string bad[] = {
      "",
      "not gzip at all",
      member.substr(0, member.size() - 5),   // truncated trailer
      member.substr(0, 12),                  // truncated in the data
      member + "garbage after the member",
   };
   for (const auto& b : bad) {
      // Cleared each time, so every case must supply its own reason.
      why.clear();
      EXPECT_FALSE(Gunzip(b, out, why)) << b.size();
      EXPECT_FALSE(why.empty());
   }
}

TEST(Gunzip, StopsAtTheOutputLimit)
{
   // One MiB of a single byte compresses to a small member, so only the 1000-byte output limit can
   // stop the decoding.
   std::string member = GzipMember(std::string(1 << 20, 'z'));
   std::string out, why;
   EXPECT_FALSE(Gunzip(member, out, why, 1000));
   EXPECT_NE(why.find("exceeds"), std::string::npos);
   // The output may hold part of the data, up to the limit, but never more than the limit.
   EXPECT_LE(out.size(), 1000u);
}

TEST(Thumbprint, Formatting)
{
   const unsigned char three[] = {0x01, 0xAB, 0xFF};
   // Each byte becomes two upper-case hex digits, and the bytes are joined by colons.
   EXPECT_EQ(FormatThumbprint(three, 3), "01:AB:FF");
   std::array<unsigned char, 20> twenty{};
   for (size_t i = 0; i < twenty.size(); ++i) {
      // i * 13 gives 0x00, 0x0D, 0x1A, and so on up to 19 * 13 = 247, so nothing wraps.
      twenty[i] = static_cast<unsigned char>(i * 13);
   }
   std::string tp = FormatThumbprint(twenty.data(), twenty.size());
   // 20 bytes give 40 hex digits plus 19 colons, which is 59 characters.
   ASSERT_EQ(tp.size(), 59u);
   EXPECT_EQ(tp.substr(0, 9), "00:0D:1A:");
}

TEST(Thumbprint, NormalizesUserInput)
{
   // The canonical form of the twenty bytes built in the previous test.
   const std::string canon = "00:0D:1A:27:34:41:4E:5B:68:75:82:8F:9C:A9:B6:C3:D0:DD:EA:F7";
   // Canonical, lower-case and bare 40-digit inputs are accepted; too few bytes, 21 bytes, colons
   // in the wrong places, a non-hex digit and empty input all yield the empty string.
   const std::pair<std::string, std::string> cases[] = {
      {canon, canon},
      {"00:0d:1a:27:34:41:4e:5b:68:75:82:8f:9c:a9:b6:c3:d0:dd:ea:f7", canon},
      {"000D1A2734414E5B6875828F9CA9B6C3D0DDEAF7", canon},
      {"00:0D:1A", ""},
      {canon + ":00", ""},
      {"000:D1:A2:73:44:14:E5:B6:87:58:28:F9:CA:9B:6C:3D:0D:DE:AF:7", ""},
      {"G0:0D:1A:27:34:41:4E:5B:68:75:82:8F:9C:A9:B6:C3:D0:DD:EA:F7", ""},
      {"", ""},
   };
   for (const auto& [in, want] : cases) {
      EXPECT_EQ(NormalizeThumbprint(in), want) << in;
   }
}

class KeygenTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // mkdtemp replaces the XXXXXX in place and creates the directory, so tmpl holds the real
      // path afterwards.
      char tmpl[] = "/tmp/orxctl-test-XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      _dir = tmpl;
   }
   // remove_all also deletes whatever the test wrote, so no test sees another test's files.
   void TearDown() override { fs::remove_all(_dir); }

   // Runs cmd through the shell and returns its stdout only; callers append 2>&1 when they need
   // stderr. pclose's status goes to _lastStatus. If popen fails, the result is empty and
   // _lastStatus keeps its earlier value.
   std::string Run(const std::string& cmd)
   {
      std::string out;
      FILE* p = popen(cmd.c_str(), "r");
      if (!p) {
         return out;
      }
      char buf[512];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
         out.append(buf, n);
      }
      _lastStatus = pclose(p);
      return out;
   }

   std::string _dir;
   // Stays -1 until a command has completed.
   int _lastStatus = -1;
};

TEST_F(KeygenTest, WritesKeyOwnerOnlyAndCertReadableByOpenssl)
{
   KeygenOptions o;
   o.outDir = _dir;
   o.name = "client";
   o.commonName = "mgmt.example";
   o.days = 30;
   // The files are named <outDir>/<name>.key and <outDir>/<name>.crt.
   KeygenResult r = Keygen(o);
   EXPECT_EQ(r.keyPath, _dir + "/client.key");
   EXPECT_EQ(r.certPath, _dir + "/client.crt");
   struct stat st;
   ASSERT_EQ(stat(r.keyPath.c_str(), &st), 0);
   // The private key is readable and writable by its owner only.
   EXPECT_EQ(st.st_mode & 0777, 0600u);
   ASSERT_EQ(r.thumbprint.size(), 59u);

   // openssl prints the SHA-1 fingerprint as upper-case hex joined by colons, the same form as the
   // thumbprint, so a substring match suffices.
   std::string fp = Run("openssl x509 -in " + r.certPath + " -noout -fingerprint -sha1 2>&1");
   ASSERT_EQ(_lastStatus, 0) << fp;
   EXPECT_NE(fp.find(r.thumbprint), std::string::npos) << fp;
   std::string text = Run("openssl x509 -in " + r.certPath + " -noout -subject -enddate 2>&1");
   EXPECT_NE(text.find("CN = mgmt.example"), std::string::npos) << text;
   std::string key = Run("openssl pkey -in " + r.keyPath + " -noout -text 2>&1");
   // The curve name shows that the key is an EC key on P-256.
   EXPECT_NE(key.find("prime256v1"), std::string::npos) << key;
   // The key belongs to the certificate.
   std::string a = Run("openssl x509 -in " + r.certPath + " -noout -pubkey");
   std::string b = Run("openssl pkey -in " + r.keyPath + " -pubout");
   EXPECT_FALSE(a.empty());
   EXPECT_EQ(a, b);
   // Self-signed and valid on its own as a trust anchor.
   std::string v = Run("openssl verify -partial_chain -CAfile " + r.certPath + " " + r.certPath +
                       " 2>&1");
   // The certificate is checked with itself as the only trusted certificate, which succeeds only
   // if its own key signed it and it is within its validity period.
   EXPECT_NE(v.find(": OK"), std::string::npos) << v;
   // Reading the thumbprint back from the file must give exactly what Keygen reported.
   EXPECT_EQ(FileThumbprint(r.certPath), r.thumbprint);
}

TEST_F(KeygenTest, RefusesToOverwriteUnlessForced)
{
   KeygenOptions o;
   o.outDir = _dir;
   KeygenResult r = Keygen(o);
   // The default names are the management identity's, never the agent's files.
   EXPECT_EQ(r.keyPath, _dir + "/mgmt.key");
   EXPECT_EQ(r.certPath, _dir + "/mgmt.crt");
   std::string first = r.thumbprint;
   // Without force the second run throws, and the certificate on disk still has the first
   // thumbprint.
   EXPECT_THROW(Keygen(o), std::runtime_error);
   EXPECT_EQ(FileThumbprint(_dir + "/mgmt.crt"), first);
   o.force = true;
   std::string second = Keygen(o).thumbprint;
   // With force a new key is generated, so the thumbprint changes.
   EXPECT_NE(second, first);
   EXPECT_EQ(FileThumbprint(_dir + "/mgmt.crt"), second);
}

TEST_F(KeygenTest, CommandLabelsTheThumbprintItPrints)
{
   std::ostringstream out, err;
   // Main takes the arguments without the program name, writes to the given streams, and returns
   // the exit status.
   ASSERT_EQ(OrxCtl::Main({"keygen", "--out", _dir}, out, err), 0) << err.str();
   const std::string tp = FileThumbprint(_dir + "/mgmt.crt");
   // stdout carries only the labelled thumbprint, and the file paths go to stderr.
   EXPECT_EQ(out.str(), "client certificate thumbprint (SHA-1): " + tp + "\n");
   EXPECT_EQ(err.str(), "wrote " + _dir + "/mgmt.key (mode 0600) and " + _dir + "/mgmt.crt\n");
   // --json keeps the bare value under its name.
   std::ostringstream jout, jerr;
   // --json is a global option placed before the command; a different name avoids the refusal to
   // overwrite mgmt.*.
   ASSERT_EQ(OrxCtl::Main({"--json", "keygen", "--out", _dir, "--name", "second"}, jout, jerr), 0);
   EXPECT_NE(jout.str().find("\"thumbprint\":\"" + FileThumbprint(_dir + "/second.crt") + "\""),
             std::string::npos)
      << jout.str();
}

TEST_F(KeygenTest, RefusesBadOptions)
{
   KeygenOptions o;
   o.outDir = _dir + "/missing";
   EXPECT_THROW(Keygen(o), std::runtime_error);
   o.outDir = _dir;
   // The rejected names are an empty name, a name with a slash, and a name starting with a dot.
   for (const char* name : {"", "a/b", ".hidden"}) {
      o.name = name;
      EXPECT_THROW(Keygen(o), std::runtime_error) << name;
   }
   o.name = "orx";
   // A validity of zero days is refused.
   o.days = 0;
   EXPECT_THROW(Keygen(o), std::runtime_error);
   // None of the refused calls left a file behind in the directory.
   EXPECT_TRUE(fs::is_empty(_dir));
}

TEST_F(KeygenTest, FileThumbprintTakesTheFirstCertificateAndSkipsLeadingText)
{
   KeygenOptions o;
   o.outDir = _dir;
   o.name = "one";
   std::string tp1 = Keygen(o).thumbprint;
   o.name = "two";
   std::string tp2 = Keygen(o).thumbprint;
   std::ifstream c1(_dir + "/one.crt"), c2(_dir + "/two.crt");
   std::string s1((std::istreambuf_iterator<char>(c1)), {}), s2((std::istreambuf_iterator<char>(c2)), {});
   // Non-PEM text comes first, then two certificates, so the result must come from the first
   // certificate block.
   std::ofstream(_dir + "/both.crt") << "Subject: some text\n" << s1 << s2;
   EXPECT_EQ(FileThumbprint(_dir + "/both.crt"), tp1);
   EXPECT_NE(tp1, tp2);
   std::ofstream(_dir + "/empty.crt").close();
   // An empty file contains no certificate, and a missing file cannot be read; both throw.
   EXPECT_THROW(FileThumbprint(_dir + "/empty.crt"), std::runtime_error);
   EXPECT_THROW(FileThumbprint(_dir + "/absent.crt"), std::runtime_error);
}

} // namespace
