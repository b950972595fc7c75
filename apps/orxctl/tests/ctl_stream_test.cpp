// The log transfer decoded as it arrives: answer splitting, Base64, gzip.
#include "ctlStream.h"
#include "ctlTestServers.h"

#include <gtest/gtest.h>

#include <random>

using namespace OrxCtl;
using namespace CtlTest;

namespace {

// Collects one Stream run: the Response from Finish, the text the sink received, the largest
// single piece the sink got, and whether Feed reported the answer complete while bytes were still
// left to feed.
struct Streamed {
   Response response;
   std::string result;
   size_t largestPiece = 0;
   bool completeEarly = false;   // Feed said so before the last byte
};

// Feeds `answer` in pieces of the given sizes (cycled).
Streamed Stream(const std::string& answer, bool framed, const std::vector<size_t>& sizes)
{
   Streamed s;
   // The sink captures s by reference and appends each piece as it arrives, so s.result holds
   // everything passed to the sink and nothing the stream kept.
   AnswerStream stream(
      [&](std::string_view piece) {
         s.result.append(piece);
         s.largestPiece = std::max(s.largestPiece, piece.size());
      },
      framed);
   size_t k = 0;
   for (size_t at = 0; at < answer.size();) {
      // Piece sizes repeat through the list, and the last piece is cut to what remains; with sizes
      // {16384, 1000, 5}, the feeds run 16384, 1000, 5, 16384, and so on.
      size_t n = std::min(sizes[k++ % sizes.size()], answer.size() - at);
      bool done = stream.Feed(std::string_view(answer).substr(at, n));
      at += n;
      // Once Feed returns true, no more bytes are fed, so the "###junk" tail of a framed answer
      // never reaches the stream; completeEarly records whether any bytes were left over.
      if (done) {
         s.completeEarly = at < answer.size();
         break;
      }
   }
   // Finish runs even after an early completion; the refusals in RefusesWhatIsNoAnswer surface as
   // a CtlError thrown out of Stream.
   s.response = stream.Finish();
   return s;
}

TEST(AnswerStream, SplitsEveryAnswerShapeAtEveryPieceSize)
{
   const struct {
      std::string answer;   // without the TLS terminator
      long long code;
      std::string result, err;
   } table[] = {
      {Xml(0, "QUJD\nREVG"), 0, "QUJD\nREVG", ""},
      {Xml(0, "QUJD", "warn ### #"), 0, "QUJD", "warn ### #"},
      {Xml(1004, "", "Invalid log type specified."), 1004, "", "Invalid log type specified."},
      {Xml(7), 7, "", ""},
      {"<output><exitCode>0</exitCode><result></result></output>", 0, "", ""},
   };
   for (const auto& row : table) {
      // Sizes 1 and 2 split every tag and the "###" terminator across Feeds, while 100000 is
      // larger than any answer, so that answer arrives in a single Feed.
      for (size_t piece : {1, 2, 3, 7, 64, 100000}) {
         for (bool framed : {true, false}) {
            // Bytes after a framed answer's terminator are not part of it.
            std::string wire = framed ? row.answer + "###junk" : row.answer;
            Streamed s = Stream(wire, framed, {piece});
            EXPECT_EQ(s.response.exitCode, row.code) << row.answer << " " << piece;
            // The result never stays in the Response, because every byte of it goes to the sink.
            EXPECT_EQ(s.response.result, "");   // handed to the sink instead
            EXPECT_EQ(s.result, row.result) << row.answer << " " << piece;
            EXPECT_EQ(s.response.err, row.err) << row.answer << " " << piece;
         }
      }
   }
}

TEST(AnswerStream, AResultIsHandedOnAsItArrivesNotHeld)
{
   std::string body;
   std::mt19937 rng(7);
   // The fixed seed makes the 200000-character body, drawn from the Base64 alphabet, the same on
   // every run.
   for (int i = 0; i < 200000; ++i) {
      body += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[rng() % 64];
   }
   Streamed s = Stream(Xml(0, body) + "###", true, {16384, 1000, 5});
   EXPECT_EQ(s.result, body);
   // If no piece is larger than the largest Feed, the stream passed text on per Feed instead of
   // holding the whole body.
   EXPECT_LE(s.largestPiece, 16384u);
   EXPECT_FALSE(s.completeEarly);
}

TEST(AnswerStream, RefusesWhatIsNoAnswer)
{
   const struct {
      std::string wire;
      bool framed;
      const char* says;
   } table[] = {
      {"###", true, "empty answer"},
      {"", false, "empty answer"},
      {"garbage###", true, "malformed"},
      {"<output><exitCode>0</exitCode><result>QU&amp;</result></output>###", true, "entity"},
      {"<output><exitCode>0</exitCode><result>QUJD", true, "incomplete"},
      {"<output><exitCode>0</exitCode><result>QUJD</result></output>", true, "incomplete"},
      {"<output><exitCode>x</exitCode><result>QUJD</result></output>", false, "malformed"},
   };
   // Each row must throw CtlError with StatusMalformed and a message containing `says`; returning
   // normally is a failure.
   for (const auto& row : table) {
      try {
         Stream(row.wire, row.framed, {3});
         ADD_FAILURE() << "accepted: " << row.wire;
      } catch (const CtlError& e) {
         EXPECT_EQ(e.Status(), StatusMalformed);
         EXPECT_NE(std::string(e.what()).find(row.says), std::string::npos) << e.what();
      }
   }
}

// Base64 of gzip members, decoded through both streams in pieces of any size.
TEST(LogDecode, PiecesOfAnySizeGiveTheSameLog)
{
   // The input holds a short text, 300000 repeated bytes that compress very well, and 20000
   // numbered lines.
   std::string a = "first line\n", b(300000, 'x'), c;
   for (int i = 0; i < 20000; ++i) {
      c += "line " + std::to_string(i) + "\n";
   }
   // Four gzip members are joined, one of them empty, so the decoder must continue across member
   // boundaries and emit nothing for the empty one.
   const std::string encoded = Base64Lines(Gzip(a) + Gzip(b) + Gzip("") + Gzip(c));
   // Sizes 1, 3 and 4 fall inside and on the 4-character Base64 groups; 1 << 20 is larger than the
   // whole text.
   for (size_t piece : {size_t(1), size_t(3), size_t(4), size_t(77), size_t(4096), size_t(1) << 20}) {
      std::string log;
      size_t largest = 0;
      GunzipStream gunzip([&](std::string_view t) {
         log.append(t);
         largest = std::max(largest, t.size());
      });
      Base64Stream base64([&](std::string_view d) { gunzip.Feed(d); });
      for (size_t at = 0; at < encoded.size(); at += piece) {
         base64.Feed(std::string_view(encoded).substr(at, piece));
      }
      // Base64 is finished first, so its last decoded bytes reach gunzip before gunzip's own
      // Finish checks for a complete member.
      base64.Finish();
      gunzip.Finish();
      EXPECT_EQ(log, a + b + c) << piece;
      // The 300000-byte member must still come out in pieces of at most 64 KiB.
      EXPECT_LE(largest, 64u * 1024) << piece;
      EXPECT_EQ(gunzip.Produced(), (a + b + c).size());
   }
}

TEST(LogDecode, BadDataIsRefusedWhereverItStands)
{
   std::string varied;
   for (int i = 0; i < 5000; ++i) {
      // The unsigned product wraps and gives varied digits, so the member is long enough that a
      // 2000-character cut lands inside it.
      varied += std::to_string(i * 2654435761u) + "\n";
   }
   const std::string member = Gzip(varied);   // some 20 KiB compressed
   const struct {
      std::string base64;
      const char* says;
   } table[] = {
      {Base64Lines(member).substr(0, 2000), "truncated"},       // cut inside a member
      {Base64Lines(member + "garbage!"), "corrupt"},           // junk after a member
      {Base64Lines(member).insert(100, "-"), "invalid Base64"},  // not the alphabet
      {"", "no compressed data"},
   };
   for (const auto& row : table) {
      GunzipStream gunzip([](std::string_view) {});
      Base64Stream base64([&](std::string_view d) { gunzip.Feed(d); });
      try {
         // The whole text goes in one Feed; the DecodeError may come from that Feed or from either
         // Finish.
         base64.Feed(row.base64);
         base64.Finish();
         gunzip.Finish();
         ADD_FAILURE() << "accepted: " << row.says;
      } catch (const DecodeError& e) {
         EXPECT_NE(std::string(e.what()).find(row.says), std::string::npos) << e.what();
      }
   }
}

} // namespace
