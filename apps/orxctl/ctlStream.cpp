/*
 * Decodes an agent answer as it arrives, so a large log never has to sit whole in memory.
 * AnswerStream splits the bytes into a head kept in memory, the Base64 text of a response's result
 * passed piece by piece to a sink, and a tail kept after it. Finish parses head and tail together
 * as one answer. The result sink can be a Base64Stream whose decoded bytes go on to a GunzipStream
 * with an output bound. Each stream takes Feed calls in byte order and then one Finish, which
 * reports data that ended early.
 */
#include "ctlStream.h"


#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>

namespace OrxCtl {

namespace {

constexpr size_t Piece = 64 * 1024;
// The parts of an answer other than a streamed result (exit code, error text).
constexpr size_t MaxSmallPart = size_t(16) << 20;
constexpr std::string_view ResultOpen = "<result>";
constexpr std::string_view AnswerClose = "</output>###";

bool IsBase64Char(unsigned char c)
{
   return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
          c == '+' || c == '/' || c == '=';
}

bool IsBlank(unsigned char c)
{
   return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

// Owns the OpenSSL context so it is freed with the stream; it is null if allocation failed, which
// the constructor checks.
struct Base64Stream::Ctx {
   EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
   ~Ctx() { EVP_ENCODE_CTX_free(ctx); }
};

Base64Stream::Base64Stream(Sink out) : _ctx(std::make_unique<Ctx>()), _out(std::move(out))
{
   if (!_ctx->ctx) {
      throw DecodeError("out of memory");
   }
   EVP_DecodeInit(_ctx->ctx);
}

Base64Stream::~Base64Stream() = default;

void Base64Stream::Feed(std::string_view text)
{
   // OpenSSL's decoder treats '-' as the end of the data (PEM armour); only
   // the plain alphabet is accepted here so nothing is dropped silently.
   for (size_t i = 0; i < text.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (!IsBase64Char(c) && !IsBlank(c)) {
         // The whole text is checked before any of it is decoded, and the offset counts from the
         // first byte ever fed: after 100 characters, a bad one at index 3 of the next text is
         // reported at 103.
         throw DecodeError("invalid Base64 character at offset " + std::to_string(_offset + i));
      }
   }
   _offset += text.size();
   while (!text.empty()) {
      // Pieces of at most 64 KiB keep the int length handed to OpenSSL small.
      size_t n = std::min(Piece, text.size());
      // Room for the piece's decoded bytes plus slack for characters the context held back from
      // earlier calls.
      _buf.resize(n / 4 * 3 + 80);
      int produced = 0;
      if (EVP_DecodeUpdate(_ctx->ctx, reinterpret_cast<unsigned char*>(_buf.data()), &produced,
                           reinterpret_cast<const unsigned char*>(text.data()),
                           static_cast<int>(n)) < 0) {
         throw DecodeError("malformed Base64 data");
      }
      _out(std::string_view(_buf.data(), static_cast<size_t>(produced)));
      text.remove_prefix(n);
   }
}

void Base64Stream::Finish()
{
   // Only characters held back by earlier calls are left to decode here.
   _buf.resize(80);
   int produced = 0;
   if (EVP_DecodeFinal(_ctx->ctx, reinterpret_cast<unsigned char*>(_buf.data()), &produced) < 0) {
      throw DecodeError("truncated Base64 data");
   }
   _out(std::string_view(_buf.data(), static_cast<size_t>(produced)));
}

struct GunzipStream::Zs {
   z_stream zs{};
   bool ready = false;
   ~Zs()
   {
      if (ready) {
         inflateEnd(&zs);
      }
   }
};

GunzipStream::GunzipStream(Sink out, uint64_t maxOutput)
   : _zs(std::make_unique<Zs>()), _out(std::move(out)), _maxOutput(maxOutput), _buf(Piece, '\0')
{
   if (inflateInit2(&_zs->zs, 15 + 16) != Z_OK) {   // gzip wrapper only
      throw DecodeError("cannot initialise zlib");
   }
   _zs->ready = true;
}

GunzipStream::~GunzipStream() = default;

void GunzipStream::Feed(std::string_view data)
{
   z_stream& zs = _zs->zs;
   while (!data.empty()) {
      // Once a member has ended, more input is a new gzip member; the reset lets concatenated
      // members decode as one stream.
      if (_any && !_inMember && inflateReset(&zs) != Z_OK) {   // another member follows
         throw DecodeError("cannot reset zlib");
      }
      _any = _inMember = true;
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      // avail_in is a uInt, so input goes in at most 64 KiB at a time; the outer loop takes the
      // rest.
      zs.avail_in = static_cast<uInt>(std::min<size_t>(data.size(), Piece));
      const uInt given = zs.avail_in;
      int rc = Z_OK;
      // Runs until the piece is used up, and keeps going while the output buffer came back full,
      // since zlib may still hold output.
      while (rc == Z_OK && (zs.avail_in > 0 || zs.avail_out == 0)) {
         zs.next_out = reinterpret_cast<Bytef*>(_buf.data());
         zs.avail_out = static_cast<uInt>(_buf.size());
         rc = inflate(&zs, Z_NO_FLUSH);
         size_t produced = _buf.size() - zs.avail_out;
         // The bound is checked before the sink sees the bytes, so the sink never gets more than
         // maxOutput bytes in all.
         if (_produced + produced > _maxOutput) {
            throw DecodeError("the decompressed log exceeds " + std::to_string(_maxOutput) +
                              " bytes");
         }
         _produced += produced;
         _out(std::string_view(_buf.data(), produced));
      }
      // Without this, input that zlib never consumes would make the outer loop spin forever.
      if (given == zs.avail_in && rc != Z_STREAM_END) {
         throw DecodeError("corrupt gzip data: no progress");
      }
      if (rc == Z_STREAM_END) {
         _inMember = false;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
         throw DecodeError(std::string("corrupt gzip data: ") + (zs.msg ? zs.msg : "zlib error"));
      }
      // After a member's end, the unused bytes stay in data for the next member.
      data.remove_prefix(given - zs.avail_in);
   }
}

void GunzipStream::Finish()
{
   if (!_any) {
      throw DecodeError("no compressed data");
   }
   if (_inMember) {
      throw DecodeError("truncated gzip data");
   }
}

AnswerStream::AnswerStream(Sink result, bool framed) : _result(std::move(result)), _framed(framed)
{
}

bool AnswerStream::Feed(std::string_view data)
{
   if (_state == State::Done) {
      return true;
   }
   if (_state == State::Head) {
      const size_t before = _head.size();
      _head.append(data);
      // A framed answer that ends while still in the head came whole; it is kept for Finish.
      if (size_t end = _framed ? _headEnd.Find(_head) : std::string::npos;
          end != std::string::npos) {
         _head.resize(end);
         _state = State::Done;
         return true;
      }
      // Only a response document streams its result.
      size_t open = _head.rfind("<output>", 0) == 0 ? _head.find(ResultOpen) : std::string::npos;
      if (open == std::string::npos) {
         if (_head.size() > MaxSmallPart) {
            throw CtlError(StatusMalformed, "the agent's answer has no result within " +
                                                std::to_string(MaxSmallPart) + " bytes");
         }
         return false;
      }
      const size_t bodyFrom = open + ResultOpen.size();
      // Keeps only the part of this piece after "<result>": bodyFrom is an offset in _head, and
      // before is where this piece began in it.
      data = data.substr(bodyFrom > before ? bodyFrom - before : 0);
      // The head ends with "<result>", so head plus tail reads as a document with an empty result.
      _head.resize(bodyFrom);
      _state = State::Result;
   }
   if (_state == State::Result) {
      size_t lt = data.find('<');
      std::string_view text = data.substr(0, lt);
      // The sink gets the text raw, so an entity in it could not be decoded.
      if (text.find('&') != std::string_view::npos) {
         throw CtlError(StatusMalformed, "malformed answer from the agent: an entity in a log's "
                                         "Base64 text");
      }
      _result(text);
      if (lt == std::string_view::npos) {
         return false;
      }
      _state = State::Tail;
      data.remove_prefix(lt);
   }
   FeedTail(data);
   return _state == State::Done;
}

void AnswerStream::FeedTail(std::string_view data)
{
   _tail.append(data);
   if (_tail.size() > MaxSmallPart) {
      throw CtlError(StatusMalformed, "the end of the agent's answer exceeds " +
                                          std::to_string(MaxSmallPart) + " bytes");
   }
   if (!_framed) {
      return;
   }
   // The texts after the result may hold '#', never a raw '<'.
   size_t end = _tail.find(AnswerClose, _tailFrom);
   if (end == std::string::npos) {
      // The next search starts 11 bytes before the end, so a terminator split across pieces is
      // still found without rescanning: for a 100-byte tail it starts at 89.
      _tailFrom = _tail.size() >= AnswerClose.size() ? _tail.size() - AnswerClose.size() + 1 : 0;
      return;
   }
   // Keeps "</output>" and drops the three '#'.
   _tail.resize(end + AnswerClose.size() - 3);
   _state = State::Done;
}

Response AnswerStream::Finish()
{
   // An unframed answer ends with its connection, so only a framed one must have reached Done.
   if (_framed && _state != State::Done) {
      throw CtlError(StatusMalformed, "the agent's answer is incomplete");
   }
   Response response = ParseAnswer(_head + _tail);
   // Its result was never streamed, so the sink gets it here, the same way a streamed one arrives.
   if (!response.result.empty()) {   // a small answer that came whole
      _result(response.result);
      response.result.clear();
   }
   return response;
}

} // namespace OrxCtl
