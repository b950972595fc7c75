// Streams and server sockets with asynchronous completions.
#pragma once

#include "brindle/exception.h"
#include "brindle/functor.h"
#include "brindle/object.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace Brindle::System {

// A connected byte stream. Completions run exactly once, on a platform I/O
// thread, never inside the call that started the operation.
class Stream : public virtual Object {
public:
   using ReadFunctor = Functor<void, Stream*, Exception*, int>;

   // Starts one read of at most size bytes into buffer (which must stay valid
   // until the completion). The completion gets (this, null, count > 0), or
   // (this, error, 0); the peer's end of stream is an error completion whose
   // IsEndOfStream() is true.
   virtual void Read(char* buffer, int size, const ReadFunctor& done) = 0;
   // Writes every byte before it returns, or throws Exception; any length,
   // however large. Must not be called while a read on the same stream is
   // pending.
   virtual void Write(const char* data, std::size_t length) = 0;
   void Write(std::string_view text) { Write(text.data(), text.size()); }
   // Closes the stream; a pending read completes with an error.
   virtual void Close() = 0;
   // The peer's address and port ("192.0.2.7:4711", "[2001:db8::1]:4711"),
   // or empty where the stream does not know it.
   virtual std::string GetPeerAddress() const { return {}; }
};

// Information about one end of a stream.
class BindingInfo : public virtual Object {};

class SSLBindingInfo : public BindingInfo {
public:
   // SHA-1 thumbprint of the certificate of this end, as upper-case hex bytes
   // joined by ':' (59 characters), or empty when it presented none.
   virtual const std::string& GetThumbprint() const = 0;
   // SHA-256 fingerprint of the same certificate, in the same form (95
   // characters), and its subject ("/CN=mgmt/O=Example"); empty without one.
   virtual const std::string& GetSha256Fingerprint() const { return Empty(); }
   virtual const std::string& GetSubject() const { return Empty(); }

private:
   static const std::string& Empty()
   {
      static const std::string empty;
      return empty;
   }
};

class ServerSocket : public virtual Object {
public:
   using AcceptFunctor = Functor<void, ServerSocket*, Exception*, Stream*>;

   // Starts one accept. The completion gets (this, null, stream) or
   // (this, error, null).
   virtual void Accept(const AcceptFunctor& done) = 0;
   virtual void Close() = 0;
};

class TCPServerSocket : public ServerSocket {
public:
   // Binds and listens. An empty address means every local address, IPv6 and
   // IPv4 alike. A port in use raises ResourceInUseException; other failures
   // raise SystemException.
   virtual void Bind(const std::string& address, int port) = 0;
   // The bound port (useful after binding port 0).
   virtual int GetLocalPort() const = 0;
};

} // namespace Brindle::System
