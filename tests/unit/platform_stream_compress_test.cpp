// Compression handed on member by member, and Base64 encoded piece by piece:
// the same bytes as the whole-file and whole-buffer forms.
#include "brindle/base64.h"
#include "brindle/exception.h"
#include "brindle/system.h"

#include "compress_inputs.h"
#include "temp_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Brindle;
using namespace OrxTest;

namespace {

// Run once per CompressCase below; the fields used are name, size, the text flag passed to
// MakeInput, and level.
class CompressToSinkTest : public testing::TestWithParam<CompressCase> {};

// The same source is compressed into a file with CompressFile and into a sink with
// CompressFileToSink. The sink's pieces, joined, must be byte for byte the file, with one sink
// call per member.
TEST_P(CompressToSinkTest, HandsOnTheBytesOfCompressFileInMembers)
{
   const CompressCase& c = GetParam();
   TempDir dir;
   // The size doubles as the seed, so each case always gets the same input.
   WriteFile(dir.File("src"), MakeInput(c.size, c.text, static_cast<unsigned>(c.size)));
   System::CompressFile(dir.File("src"), dir.File("whole.gz"), c.level);
   const std::string whole = ReadFile(dir.File("whole.gz"));

   std::string streamed;
   size_t pieces = 0;
   const std::string line = System::CompressFileToSink(dir.File("src"), c.level, [&](const uint8_t* data, size_t n) {
      streamed.append(reinterpret_cast<const char*>(data), n);
      ++pieces;
   });
   EXPECT_TRUE(streamed == whole) << "streamed " << streamed.size() << " bytes, whole file " << whole.size();
   // One member per started 2 MiB chunk (an empty file still gets one).
   EXPECT_EQ(pieces, c.size == 0 ? 1 : (c.size + 2 * MiB - 1) / (2 * MiB));
   // The returned line has to name the source size, for example "10000 bytes".
   EXPECT_NE(line.find(std::to_string(c.size) + " bytes"), std::string::npos) << line;
}

// Sizes cover empty, one byte, an exact chunk boundary and several chunks of text or random input;
// the generator names each run after its case.
INSTANTIATE_TEST_SUITE_P(Sizes, CompressToSinkTest,
                         testing::Values(CompressCase{"Empty", 0, true, -1}, CompressCase{"OneByte", 1, false, -1},
                                         CompressCase{"SmallText", 10000, true, 1},
                                         CompressCase{"ExactlyOneChunk", 2 * MiB, true, -1},
                                         CompressCase{"SeveralChunksText", 9 * MiB + 7, true, -1},
                                         CompressCase{"SeveralChunksRandom", 5 * MiB + 1, false, 9}),
                         [](const testing::TestParamInfo<CompressCase>& info) { return info.param.name; });

TEST(CompressToSinkTest, MissingSourceThrows)
{
   TempDir dir;
   EXPECT_THROW(System::CompressFileToSink(dir.File("src"), -1, [](const uint8_t*, size_t) {}), SystemException);
}

struct ChangeCase {
   const char* name;
   off_t newSize; // the source's size after the first member went out
};

// Lets gtest print a case by its name in test output.
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class CompressToSinkChangeTest : public testing::TestWithParam<ChangeCase> {};

// A source that shrinks or grows while it is read gave other data than the
// file it was when opened: that is a failure, never a quiet success.
TEST_P(CompressToSinkChangeTest, SourceChangingUnderTheReadThrows)
{
   TempDir dir;
   const size_t size = 24 * MiB;
   // At 24 MiB most of the file is still unread when the first member reaches the sink, and the
   // truncate happens then.
   WriteFile(dir.File("src"), MakeInput(size, true, 3));
   bool changed = false;
   try {
      System::CompressFileToSink(dir.File("src"), 1, [&](const uint8_t*, size_t) {
         if (!changed) {
            changed = true;
            // Only the first call changes the file; truncating to 40 MiB grows it, 1 MiB shrinks
            // it.
            ASSERT_EQ(truncate(dir.File("src").c_str(), GetParam().newSize), 0) << std::strerror(errno);
         }
      });
      ADD_FAILURE() << "no exception for a source that changed size";
   } catch (const SystemException& e) {
      EXPECT_NE(std::string(e.what()).find("changed while it was read"), std::string::npos) << e.what();
   }
   // The sink must have run, so the exception was raised after a member went out and the file
   // changed.
   EXPECT_TRUE(changed);
}

INSTANTIATE_TEST_SUITE_P(Changes, CompressToSinkChangeTest,
                         testing::Values(ChangeCase{"Shrank", 1 * MiB}, ChangeCase{"Grew", 40 * MiB}),
                         [](const testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

// An exception thrown in the sink reaches the caller with its own type, and the sink is not called
// again: calls stays 2.
TEST(CompressToSinkTest, ExceptionFromTheSinkPassesThrough)
{
   TempDir dir;
   WriteFile(dir.File("src"), MakeInput(12 * MiB, true, 4));
   int calls = 0;
   EXPECT_THROW(System::CompressFileToSink(dir.File("src"), -1,
                                           [&](const uint8_t*, size_t) {
                                              if (++calls == 2) {
                                                 throw std::runtime_error("peer gone");
                                              }
                                           }),
                std::runtime_error);
   EXPECT_EQ(calls, 2);
}

// Reference text from the whole-buffer encoder, whose output the caller releases with free.
std::string WholeBase64(const std::string& data)
{
   char* out = nullptr;
   EXPECT_TRUE(Base64_EasyEncode(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &out));
   std::string text = out ? out : "";
   std::free(out);
   return text;
}

// Pieces of every length class modulo 3, so carried bytes cross boundaries in
// every combination.
TEST(Base64StreamEncoderTest, PiecesGiveTheTextOfTheWhole)
{
   // Splits include no pieces at all, a zero-length piece, and pieces far larger than one group.
   const std::vector<std::vector<size_t>> splits = {
      {}, {1}, {2}, {3}, {1, 1, 1, 1}, {2, 2, 2}, {1, 2, 4, 5, 7}, {5, 0, 3, 1}, {100000, 1, 65537}, {3 * MiB + 2, 2}};
   for (const auto& split : splits) {
      size_t total = 0;
      for (size_t n : split) {
         total += n;
      }
      const std::string data = MakeInput(total, false, static_cast<unsigned>(total));
      Base64StreamEncoder encoder;
      std::string text;
      size_t offset = 0;
      for (size_t n : split) {
         // After pieces 1, 2 and 4, for example, offset is 7: two groups give 8 characters and one
         // byte is carried.
         encoder.Append(reinterpret_cast<const uint8_t*>(data.data()) + offset, n, text);
         offset += n;
         // Only whole groups are out: nothing waits that could be sent.
         EXPECT_EQ(text.size(), offset / 3 * 4);
      }
      // Finish writes the carried bytes with padding, appending to text.
      encoder.Finish(text);
      EXPECT_TRUE(text == WholeBase64(data)) << "total " << total << " in " << split.size() << " pieces";
   }
}

// Finish appends and leaves the encoder empty, so the second Append encodes "foobar" on its own,
// with no byte carried from "fo" and its padding kept in between.
TEST(Base64StreamEncoderTest, FinishStartsAfresh)
{
   Base64StreamEncoder encoder;
   std::string text;
   encoder.Append(reinterpret_cast<const uint8_t*>("fo"), 2, text);
   encoder.Finish(text);
   encoder.Append(reinterpret_cast<const uint8_t*>("foobar"), 6, text);
   encoder.Finish(text);
   EXPECT_EQ(text, "Zm8=Zm9vYmFy");
}

} // namespace
