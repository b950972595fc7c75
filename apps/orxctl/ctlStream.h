// Decoding of the log transfer as it arrives: the answer split into its
// small parts and its result text, Base64, and gzip of one or more members.
// Nothing here holds more than a read's worth of the data.
#pragma once

#include "ctlProtocol.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace OrxCtl {

using Sink = std::function<void(std::string_view)>;

// A fault in the data being decoded.
class DecodeError : public std::runtime_error {
public:
   using std::runtime_error::runtime_error;
};

// Standard Base64; line breaks and blanks are skipped. Throws DecodeError on
// any other character, bad padding or a truncated quantum.
class Base64Stream {
public:
   explicit Base64Stream(Sink out);
   ~Base64Stream();
   void Feed(std::string_view text);
   void Finish();

private:
   struct Ctx;
   std::unique_ptr<Ctx> _ctx;
   Sink _out;
   uint64_t _offset = 0;
   std::string _buf;
};

// gzip data of one or more members back to back. Throws DecodeError on
// corrupt or truncated data, or when the output would pass maxOutput.
class GunzipStream {
public:
   explicit GunzipStream(Sink out, uint64_t maxOutput = uint64_t(1) << 42);
   ~GunzipStream();
   void Feed(std::string_view data);
   void Finish();
   uint64_t Produced() const { return _produced; }

private:
   struct Zs;
   std::unique_ptr<Zs> _zs;
   Sink _out;
   uint64_t _maxOutput;
   uint64_t _produced = 0;
   bool _any = false;
   bool _inMember = false;
   std::string _buf;
};

// An answer read piece by piece. The result text goes to `result` as it
// arrives; it must be plain (Base64 needs no escaping). The other parts are
// small and kept. framed: the answer ends at "</output>###" (TLS), else at
// the last byte (HTTP).
class AnswerStream {
public:
   AnswerStream(Sink result, bool framed);
   // Returns true once the whole answer has arrived (framed); later bytes
   // are not part of it.
   bool Feed(std::string_view data);
   // The answer with an empty result. Throws CtlError (StatusMalformed) for
   // an answer that is not complete or not a response document.
   Response Finish();

private:
   enum class State { Head, Result, Tail, Done };
   void FeedTail(std::string_view data);

   Sink _result;
   bool _framed;
   State _state = State::Head;
   std::string _head;   // up to and with "<result>"
   std::string _tail;   // from "</result>" on
   size_t _tailFrom = 0;
   AnswerEndFinder _headEnd;
};

} // namespace OrxCtl
