// The request and response objects a request handler sees.
#include "httpmessage.h"

#include "brindle/exception.h"
#include "brindle/system.h"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string_view>

namespace beast = boost::beast;

namespace Brindle::Http {

namespace {

// Accepts the token characters of HTTP field names: ASCII letters, digits and the punctuation
// listed. A name such as X-Trace_Id passes, while a space, a colon or any byte outside ASCII
// fails.
bool IsTokenChar(char c)
{
   if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      return true;
   }
   return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsValidHeaderName(const std::string& name)
{
   if (name.empty()) {
      return false;
   }
   for (char c : name) {
      if (!IsTokenChar(c)) {
         return false;
      }
   }
   return true;
}

// Only CR, LF and NUL are refused, because these bytes could end the header line early. An empty
// value passes.
bool IsValidHeaderValue(const std::string& value)
{
   for (char c : value) {
      if (c == '\r' || c == '\n' || c == '\0') {
         return false;
      }
   }
   return true;
}

} // namespace

void CheckHeader(const std::string& name, const std::string& value)
{
   if (!IsValidHeaderName(name)) {
      throw Exception("invalid HTTP header name \"" + name + "\": use letters, digits and -");
   }
   if (!IsValidHeaderValue(value)) {
      throw Exception("invalid value for HTTP header " + name + ": it must not contain line breaks or NUL");
   }
}

// MakeReply drops any of these three that a handler set, whatever their case. The reply's length
// and connection handling come from the body and keep-alive state instead.
bool IsFramingHeader(const std::string& name)
{
   return beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
          beast::iequals(name, "Connection");
}

bool RequestImpl::GetContentLength(int64_t& length) const
{
   // When the request carried no Content-Length, as with a chunked request, this returns false and
   // leaves length untouched.
   if (!_contentLength) {
      return false;
   }
   length = *_contentLength;
   return true;
}

int RequestImpl::ReadBody(char* buffer, int length)
{
   if (buffer == nullptr || length <= 0) {
      return 0;
   }
   // _offset never passes the body size, so the subtraction cannot wrap, and once all is read each
   // call returns 0. Example: a 10-byte body read with length 4 gives 4, 4, 2, then 0.
   size_t count = std::min(static_cast<size_t>(length), _body.size() - _offset);
   std::copy_n(_body.data() + _offset, count, buffer);
   _offset += count;
   return static_cast<int>(count);
}

void ResponseImpl::SetResponseCode(const ResponseCode& code)
{
   // Once the body is streamed, the code has already gone out through the outlet's Begin, so later
   // changes are silently ignored.
   if (IsStreamed()) {
      return;
   }
   _code = static_cast<int>(code);
   _touched = true;
}

void ResponseImpl::SetHeader(const std::string& name, const std::string& value)
{
   CheckHeader(name, value);
   if (IsStreamed()) {
      return;
   }
   // Names compare case-insensitively and a match is overwritten in place. Setting content-type
   // after Content-Type keeps one header, with the first spelling and the new value.
   for (auto& header : _headers) {
      if (beast::iequals(header.first, name)) {
         header.second = value;
         return;
      }
   }
   _headers.emplace_back(name, value);
}

void Response::WriteBody(std::string_view data)
{
   constexpr std::size_t MaxPiece = static_cast<std::size_t>(std::numeric_limits<int>::max());
   // An empty body is still one write, as a caller of the int form makes it.
   std::size_t at = 0;
   // Each int call takes at most INT_MAX bytes. A 5,000,000,000-byte view goes out as
   // 2,147,483,647, then 2,147,483,647, then 705,032,706 bytes.
   do {
      const std::string_view piece = data.substr(at, MaxPiece);
      WriteBody(piece.data(), static_cast<int>(piece.size()));
      at += piece.size();
   } while (at < data.size());
}

void ResponseImpl::WriteBody(const char* data, int length)
{
   // A null pointer with length 0 is accepted as an empty write.
   if (length < 0 || (data == nullptr && length > 0)) {
      throw Exception("WriteBody called with an invalid buffer or length");
   }
   if (IsStreamed()) {
      if (_ended) {
         throw Exception("WriteBody called after EndBody");
      }
      _outlet->Write(std::string_view(data, static_cast<size_t>(length)));
      return;
   }
   if (_body.empty()) {
      // The usual single write of a whole (possibly large) reply body.
      _body.reserve(static_cast<size_t>(length));
      System::AdviseLargeBuffer(_body.data(), _body.capacity());
   }
   _body.append(data, static_cast<size_t>(length));
   _touched = true;
}

void ResponseImpl::SendError(const ResponseCode& code, const std::string& message)
{
   if (IsStreamed()) {
      // Part of the body may be out: the reply is cut off instead.
      return;
   }
   // Clearing _begun and _ended lets a body gathered without an outlet be replaced by the error
   // text and begun again. All of the handler's headers are dropped.
   _begun = false;
   _ended = false;
   _code = static_cast<int>(code);
   _headers.clear();
   _headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
   _body = message;
   _touched = true;
}

void ResponseImpl::BeginBody()
{
   if (_begun) {
      throw Exception("BeginBody called twice for one reply");
   }
   if (_outlet) {
      // What was written before is the body's start.
      std::string written = std::move(_body);
      // The moved-from string is cleared so Begin sees an empty body. On failure, the earlier
      // writes are restored and _begun stays false, so BeginBody can be called again.
      _body.clear();
      try {
         _outlet->Begin(*this);
      } catch (...) {
         _body = std::move(written);
         throw;
      }
      _begun = true;
      _touched = true;
      // Whatever was written before BeginBody goes out as the first streamed piece, after the
      // headers.
      if (!written.empty()) {
         _outlet->Write(written);
      }
      return;
   }
   _begun = true;
   _touched = true;
}

void ResponseImpl::EndBody()
{
   if (!_begun) {
      throw Exception("EndBody called without BeginBody");
   }
   // A second EndBody does nothing. Without an outlet, the gathered body is later sent whole by
   // the connection's MakeReply.
   if (_ended) {
      return;
   }
   _ended = true;
   if (_outlet) {
      _outlet->End(true);
   }
}

void ResponseImpl::CutOff()
{
   // Only a streamed body that has not ended is cut off; in every other case nothing happens, so
   // repeated calls have no further effect.
   if (IsStreamed() && !_ended) {
      _ended = true;
      _outlet->End(false);
   }
}

} // namespace Brindle::Http
