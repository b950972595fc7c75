// Plain TCP server socket and stream, shared with the HTTP service.
#pragma once

#include "brindle/net.h"
#include "brindle/object.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace Brindle::Detail {

class TcpServerSocketImpl : public System::TCPServerSocket, public ObjectImpl {
public:
   using SocketAcceptedFn = std::function<void(const boost::system::error_code&, boost::asio::ip::tcp::socket)>;

   TcpServerSocketImpl() = default;
   ~TcpServerSocketImpl() override;

   void Bind(const std::string& address, int port) override;
   int GetLocalPort() const override;
   void Accept(const AcceptFunctor& done) override;
   void Close() override;

   // Starts one accept that yields the raw socket, bound to a strand of its
   // own so that everything done on the connection is serialised. The
   // completion runs on an I/O thread, never inside this call.
   void AcceptSocket(SocketAcceptedFn done);

private:
   mutable std::mutex _mutex;
   // Made in Bind, so creating a socket starts no I/O thread.
   std::optional<boost::asio::ip::tcp::acceptor> _acceptor;
   int _port = -1;
};

// The TCP server socket behind socket, or null when it is of another kind.
TcpServerSocketImpl* AsTcpServerSocket(System::ServerSocket* socket);

} // namespace Brindle::Detail
