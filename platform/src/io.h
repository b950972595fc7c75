// Platform internals shared by the socket, TLS and HTTP code.
#pragma once

#include "brindle/object.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <string>

namespace Brindle::Detail {

// The process's I/O context. Its threads start on first use (never before
// InitApp in the daemon) and run for the life of the process.
boost::asio::io_context& IoContext();

// Opens, binds and listens acceptor on address:port. An empty address means
// every local address: IPv6 with v6only off, so IPv4 clients arrive too
// (IPv4 only where the host has no IPv6). The socket is close-on-exec.
// Raises ResourceInUseException for a port in use, SystemException otherwise.
void OpenAcceptor(boost::asio::ip::tcp::acceptor& acceptor, const std::string& address, int port);

// Bytes written to socket that the peer has not taken yet (the kernel's send
// queue), or -1 when that cannot be told (the socket is closed). A write time
// limit on progress counts this queue shrinking as progress: the kernel wakes
// a blocked writer only once much of its buffer has drained.
long QueuedSendBytes(boost::asio::ip::tcp::socket& socket);

// Runs onStrand of object once on strand, however often and from whichever
// threads it is asked for (requested records the first request); the object
// stays alive until it has run.
template <typename Object, typename Strand>
void PostOnce(std::atomic<bool>& requested, const Strand& strand, Object* object, void (Object::*onStrand)())
{
   if (requested.exchange(true)) {
      return;
   }
   Ref<Object> self(object);
   boost::asio::post(strand, [self, onStrand] { (self.Get()->*onStrand)(); });
}

} // namespace Brindle::Detail
