// Gzip compression of files and Base64 encoding of the result, as used to
// ship a log inside a response.

#include "brindle/base64.h"
#include "brindle/exception.h"
#include "brindle/system.h"

#include "compress_inputs.h"
#include "temp_files.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace Brindle;
using namespace OrxTest;

namespace {

bool Exists(const std::string& path)
{
   struct stat st {};
   return stat(path.c_str(), &st) == 0;
}


// Inflates every gzip member in turn; fails on anything that is not a clean
// sequence of members.
testing::AssertionResult Gunzip(const std::string& gz, std::string& out)
{
   out.clear();
   z_stream zs{};
   if (inflateInit2(&zs, 15 + 16) != Z_OK) {
      return testing::AssertionFailure() << "inflateInit2 failed";
   }
   zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
   zs.avail_in = static_cast<uInt>(gz.size());
   std::vector<char> buffer(256 * 1024);
   int members = 0;
   for (;;) {
      zs.next_out = reinterpret_cast<Bytef*>(buffer.data());
      zs.avail_out = static_cast<uInt>(buffer.size());
      const int rc = inflate(&zs, Z_NO_FLUSH);
      out.append(buffer.data(), buffer.size() - zs.avail_out);
      if (rc == Z_STREAM_END) {
         ++members;
         if (zs.avail_in == 0) {
            break;
         }
         inflateReset(&zs);
      } else if (rc != Z_OK) {
         inflateEnd(&zs);
         return testing::AssertionFailure() << "inflate error " << rc << " after member " << members;
      } else if (zs.avail_in == 0 && zs.avail_out != 0) {
         inflateEnd(&zs);
         return testing::AssertionFailure() << "truncated gzip data";
      }
   }
   inflateEnd(&zs);
   if (members == 0) {
      return testing::AssertionFailure() << "no gzip member";
   }
   return testing::AssertionSuccess();
}

// Output of the system's gunzip on the file; exit status must be 0.
testing::AssertionResult SystemGunzip(const std::string& path, std::string& out)
{
   out.clear();
   FILE* pipe = popen(("/bin/gunzip -c '" + path + "'").c_str(), "r");
   if (!pipe) {
      return testing::AssertionFailure() << "popen failed";
   }
   std::vector<char> buffer(256 * 1024);
   size_t n;
   while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
      out.append(buffer.data(), n);
   }
   const int status = pclose(pipe);
   if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return testing::AssertionFailure() << "gunzip exit status " << status;
   }
   return testing::AssertionSuccess();
}

class CompressRoundTripTest : public testing::TestWithParam<CompressCase> {};

TEST_P(CompressRoundTripTest, GunzipRestoresEveryByte)
{
   const CompressCase& c = GetParam();
   TempDir dir;
   const std::string src = dir.File("src");
   const std::string dst = dir.File("dst.gz");
   const std::string original = c.text ? MakeText(c.size, 7) : MakeRandom(c.size, 11);
   WriteFile(src, original);

   const std::string line = System::CompressFile(src, dst, c.level);

   const std::string gz = ReadFile(dst);
   EXPECT_EQ(line.rfind("Compressed " + src + " (" + std::to_string(c.size) + " bytes) to " + dst +
                          " (" + std::to_string(gz.size()) + " bytes) in ",
                       0),
             0u)
      << line;
   EXPECT_EQ(line.substr(line.size() - 3), " ms") << line;

   std::string inflated;
   ASSERT_TRUE(Gunzip(gz, inflated));
   EXPECT_EQ(inflated.size(), original.size());
   EXPECT_TRUE(inflated == original) << "zlib output differs";

   std::string viaTool;
   ASSERT_TRUE(SystemGunzip(dst, viaTool));
   EXPECT_TRUE(viaTool == original) << "gunzip output differs";

   struct stat st {};
   ASSERT_EQ(stat(dst.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0600u);
}

INSTANTIATE_TEST_SUITE_P(
   Files, CompressRoundTripTest,
   testing::Values(CompressCase{"Empty", 0, true, -1},
                   CompressCase{"OneByte", 1, true, -1},
                   CompressCase{"ExactlyOneChunk", 2 * MiB, true, -1},
                   CompressCase{"OneChunkAndOneByte", 2 * MiB + 1, true, -1},
                   CompressCase{"SeveralChunksAndTail", 7 * MiB + 12345, true, -1},
                   CompressCase{"RandomBinary", 5 * MiB + 3, false, -1},
                   CompressCase{"FiftyMiBText", 50 * MiB, true, -1},
                   CompressCase{"LevelZeroStores", 3 * MiB, true, 0},
                   CompressCase{"LevelOne", 3 * MiB, true, 1},
                   CompressCase{"LevelTwelve", 3 * MiB, true, 12},
                   CompressCase{"LevelAboveRangeClamped", 1 * MiB, true, 99},
                   CompressCase{"OtherNegativeLevelIsDefault", 1 * MiB, true, -5}),
   [](const testing::TestParamInfo<CompressCase>& info) { return std::string(info.param.name); });

TEST(CompressFileTest, CompressesTextAndHigherLevelIsNotLarger)
{
   TempDir dir;
   const std::string src = dir.File("src");
   const std::string dst = dir.File("dst.gz");
   WriteFile(src, MakeText(6 * MiB, 3));
   System::CompressFile(src, dst, 0);
   const size_t stored = ReadFile(dst).size();
   System::CompressFile(src, dst, 1);
   const size_t fast = ReadFile(dst).size();
   System::CompressFile(src, dst, -1);
   const size_t standard = ReadFile(dst).size();
   EXPECT_GE(stored, 6 * MiB);
   EXPECT_LT(fast, stored / 3);
   EXPECT_LE(standard, fast);
}

TEST(CompressFileTest, OverwritesLongerExistingDestination)
{
   TempDir dir;
   const std::string src = dir.File("src");
   const std::string dst = dir.File("dst.gz");
   WriteFile(dst, MakeRandom(3 * MiB, 5));
   WriteFile(src, "short");
   System::CompressFile(src, dst, -1);
   std::string inflated;
   ASSERT_TRUE(Gunzip(ReadFile(dst), inflated));
   EXPECT_EQ(inflated, "short");
}

struct FailureCase {
   const char* name;
   bool createSource;
   std::string dstName; // relative to the temporary directory
   std::string messagePart;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class CompressFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(CompressFailureTest, ThrowsAndLeavesNoDestination)
{
   const FailureCase& c = GetParam();
   TempDir dir;
   const std::string src = dir.File("src");
   const std::string dst = dir.File("") + c.dstName;
   if (c.createSource) {
      WriteFile(src, "data");
   }
   try {
      System::CompressFile(src, dst, -1);
      ADD_FAILURE() << "no exception";
   } catch (const SystemException& e) {
      EXPECT_NE(std::string(e.what()).find(c.messagePart), std::string::npos) << e.what();
   }
   EXPECT_FALSE(Exists(dst));
}

INSTANTIATE_TEST_SUITE_P(
   Paths, CompressFailureTest,
   testing::Values(FailureCase{"MissingSource", false, "dst.gz", "No such file or directory"},
                   FailureCase{"DestinationDirectoryMissing", true, "nodir/dst.gz",
                               "Cannot create compressed file"}),
   [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// What someone else may have put at the destination's name beforehand.
enum class Planted { Symlink, DanglingSymlink, HardLink };

class CompressPlantedDestinationTest : public testing::TestWithParam<Planted> {};

TEST_P(CompressPlantedDestinationTest, ReplacesTheNameAndLeavesTheOtherFileAlone)
{
   TempDir dir;
   const std::string src = dir.File("src");
   const std::string dst = dir.File("dst.gz");
   const std::string victim = dir.File("victim");
   WriteFile(src, "fresh content");
   switch (GetParam()) {
   case Planted::Symlink:
      WriteFile(victim, "precious");
      ASSERT_EQ(symlink(victim.c_str(), dst.c_str()), 0);
      break;
   case Planted::DanglingSymlink:
      ASSERT_EQ(symlink(victim.c_str(), dst.c_str()), 0);
      break;
   case Planted::HardLink:
      WriteFile(victim, "precious");
      ASSERT_EQ(link(victim.c_str(), dst.c_str()), 0);
      break;
   }
   System::CompressFile(src, dst, -1);

   struct stat st {};
   ASSERT_EQ(lstat(dst.c_str(), &st), 0);
   EXPECT_TRUE(S_ISREG(st.st_mode));
   EXPECT_EQ(st.st_nlink, 1u);
   EXPECT_EQ(st.st_mode & 0777, 0600u);
   std::string inflated;
   ASSERT_TRUE(Gunzip(ReadFile(dst), inflated));
   EXPECT_EQ(inflated, "fresh content");
   if (GetParam() == Planted::DanglingSymlink) {
      EXPECT_FALSE(Exists(victim)) << "written through a dangling link";
   } else {
      EXPECT_EQ(ReadFile(victim), "precious");
   }
}

std::string PlantedName(const testing::TestParamInfo<Planted>& info)
{
   static const char* const names[] = {"Symlink", "DanglingSymlink", "HardLink"};
   return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Kinds, CompressPlantedDestinationTest,
                         testing::Values(Planted::Symlink, Planted::DanglingSymlink, Planted::HardLink),
                         PlantedName);

TEST(CompressFileTest, SpecialFileAtDestinationIsRefusedAndKept)
{
   TempDir dir;
   const std::string src = dir.File("src");
   const std::string dst = dir.File("dst.gz");
   WriteFile(src, "data");
   ASSERT_EQ(mkfifo(dst.c_str(), 0600), 0);
   try {
      System::CompressFile(src, dst, -1);
      ADD_FAILURE() << "no exception";
   } catch (const SystemException& e) {
      EXPECT_NE(std::string(e.what()).find("something other than a file stands there"), std::string::npos)
         << e.what();
   }
   struct stat st {};
   ASSERT_EQ(lstat(dst.c_str(), &st), 0);
   EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(CompressFileTest, SourceIsDirectoryThrows)
{
   TempDir dir;
   const std::string dst = dir.File("dst.gz");
   EXPECT_THROW(System::CompressFile(dir.File(""), dst, -1), SystemException);
   EXPECT_FALSE(Exists(dst));
}

TEST(CompressFileTest, CompressingIntoTheSourceItselfIsRefused)
{
   TempDir dir;
   const std::string src = dir.File("src");
   WriteFile(src, "precious");
   EXPECT_THROW(System::CompressFile(src, src, -1), SystemException);
   EXPECT_EQ(ReadFile(src), "precious");
}

// Runs body in a child process and returns its exit status (or -1).
template <class Body>
int InChild(Body body)
{
   const pid_t pid = fork();
   if (pid == 0) {
      _exit(body());
   }
   int status = 0;
   if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
      return -1;
   }
   return WEXITSTATUS(status);
}

// A write that stops short (here a file size limit, as a full disk would)
// raises an exception and removes the partial file.
TEST(CompressFileTest, FailedWriteThrowsAndRemovesPartialFile)
{
   TempDir dir;
   const std::string src = dir.File("src");
   const std::string dst = dir.File("dst.gz");
   WriteFile(src, MakeRandom(8 * MiB, 9));
   const int status = InChild([&] {
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit{256 * 1024, 256 * 1024};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
         return 10;
      }
      try {
         System::CompressFile(src, dst, -1);
         return 11;
      } catch (const SystemException& e) {
         return std::string(e.what()).find("Cannot write compressed file") == std::string::npos ? 12
                                                                                                : 0;
      } catch (...) {
         return 13;
      }
   });
   EXPECT_EQ(status, 0);
   EXPECT_FALSE(Exists(dst));
}

// The file is streamed: memory use does not follow the file size.
TEST(CompressFileTest, MemoryStaysBoundedForLargeFile)
{
   TempDir dir;
   const std::string src = dir.File("src");
   const std::string dst = dir.File("dst.gz");
   {
      std::ofstream out(src, std::ios::binary);
      for (unsigned i = 0; i < 12; ++i) {
         const std::string piece = MakeText(8 * MiB, i);
         out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      }
      ASSERT_TRUE(out.good());
   }
   // The child reports its growth of peak resident memory in MiB.
   const int grownMiB = InChild([&] {
      rusage before{};
      getrusage(RUSAGE_SELF, &before);
      try {
         System::CompressFile(src, dst, -1);
      } catch (...) {
         return 255;
      }
      rusage after{};
      getrusage(RUSAGE_SELF, &after);
      const long grown = (after.ru_maxrss - before.ru_maxrss) / 1024;
      return static_cast<int>(grown > 254 ? 254 : grown);
   });
   EXPECT_GE(grownMiB, 0);
   EXPECT_LT(grownMiB, 64);
   std::string inflated;
   ASSERT_TRUE(Gunzip(ReadFile(dst), inflated));
   EXPECT_EQ(inflated.size(), 96 * MiB);
}

struct Base64Case {
   std::string input;
   std::string encoded;
};

void PrintTo(const Base64Case& c, std::ostream* os) { *os << '"' << c.encoded << '"'; }

class Base64VectorTest : public testing::TestWithParam<Base64Case> {};

TEST_P(Base64VectorTest, MatchesStandardEncoding)
{
   char* out = nullptr;
   ASSERT_TRUE(Base64_EasyEncode(reinterpret_cast<const uint8_t*>(GetParam().input.data()),
                                 GetParam().input.size(), &out));
   ASSERT_NE(out, nullptr);
   EXPECT_EQ(std::string(out), GetParam().encoded);
   free(out);
}

INSTANTIATE_TEST_SUITE_P(Rfc4648, Base64VectorTest,
                         testing::Values(Base64Case{"", ""}, Base64Case{"f", "Zg=="},
                                         Base64Case{"fo", "Zm8="}, Base64Case{"foo", "Zm9v"},
                                         Base64Case{"foob", "Zm9vYg=="},
                                         Base64Case{"fooba", "Zm9vYmE="},
                                         Base64Case{"foobar", "Zm9vYmFy"},
                                         Base64Case{std::string("\0\xFF\xFE", 3), "AP/+"}));

// Decodes standard Base64 with OpenSSL, undoing the padding it counts as
// zero bytes.
std::string DecodeBase64(const char* text, size_t length)
{
   std::string out;
   constexpr size_t Piece = 4 * 1024 * 1024; // multiple of 4
   std::vector<unsigned char> buffer(Piece / 4 * 3);
   for (size_t offset = 0; offset < length; offset += Piece) {
      const size_t n = std::min(Piece, length - offset);
      const int decoded = EVP_DecodeBlock(buffer.data(),
                                          reinterpret_cast<const unsigned char*>(text + offset),
                                          static_cast<int>(n));
      if (decoded < 0) {
         ADD_FAILURE() << "invalid Base64 at offset " << offset;
         return {};
      }
      out.append(reinterpret_cast<char*>(buffer.data()), static_cast<size_t>(decoded));
   }
   size_t padding = 0;
   while (padding < 2 && padding < length && text[length - 1 - padding] == '=') {
      ++padding;
   }
   out.resize(out.size() - padding);
   return out;
}

// Large enough to need more than one pass of the underlying encoder.
TEST(Base64Test, LargeBufferDecodesBackWithoutLineBreaks)
{
   const std::string input = MakeRandom(50 * MiB + 2, 21);
   char* out = nullptr;
   ASSERT_TRUE(
      Base64_EasyEncode(reinterpret_cast<const uint8_t*>(input.data()), input.size(), &out));
   ASSERT_NE(out, nullptr);
   const size_t length = strlen(out);
   EXPECT_EQ(length, (input.size() + 2) / 3 * 4);
   EXPECT_EQ(memchr(out, '\n', length), nullptr);
   const std::string decoded = DecodeBase64(out, length);
   free(out);
   EXPECT_EQ(decoded.size(), input.size());
   EXPECT_TRUE(decoded == input);
}

TEST(Base64Test, RefusesImpossibleLengthAndMissingData)
{
   const uint8_t byte = 0;
   char* out = reinterpret_cast<char*>(1);
   EXPECT_FALSE(Base64_EasyEncode(&byte, SIZE_MAX, &out));
   EXPECT_EQ(out, nullptr);
   out = reinterpret_cast<char*>(1);
   EXPECT_FALSE(Base64_EasyEncode(nullptr, 5, &out));
   EXPECT_EQ(out, nullptr);
   EXPECT_FALSE(Base64_EasyEncode(&byte, 1, nullptr));
}

} // namespace
