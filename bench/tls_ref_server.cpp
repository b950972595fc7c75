// Reference for the TLS benchmarks: the least a server can do per request on
// the agent's framing (read up to '#', answer a fixed reply and "###"), so the
// load generator's own ceiling on this machine is known.
//
//   tls_ref_server CERT KEY PORT [REPLY]
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Holds the request's reply with "###" appended. main sets it before io runs, and after that the
// sessions only read it.
std::string gReply;

// Each pending operation's handler holds a shared_ptr to the Session, so it lives while one is
// queued; when a handler starts nothing new, the last reference drops and the connection closes.
class Session : public std::enable_shared_from_this<Session> {
public:
   Session(tcp::socket socket, ssl::context& ctx) : _stream(std::move(socket), ctx) {}

   void Start()
   {
      auto self = shared_from_this();
      _stream.async_handshake(ssl::stream_base::server, [self](auto ec) {
         if (!ec) {
            self->ReadMore();
         }
      });
   }

private:
   void ReadMore()
   {
      auto self = shared_from_this();
      _stream.async_read_some(asio::buffer(_buf), [self](auto ec, size_t n) {
         if (ec) {
            return;
         }
         self->_pending.append(self->_buf, n);
         // A request ends at the first '#'; until one arrives, bytes from successive reads pile up
         // in _pending.
         auto hash = self->_pending.find('#');
         if (hash == std::string::npos) {
            self->ReadMore();
            return;
         }
         self->_pending.clear();
         // The next read starts only when this write completes, so each session has one operation
         // in flight and needs no strand, even with several threads running io.
         asio::async_write(self->_stream, asio::buffer(gReply), [self](auto ec2, size_t) {
            if (!ec2) {
               self->ReadMore();
            }
         });
      });
   }

   ssl::stream<tcp::socket> _stream;
   char _buf[1024];
   std::string _pending;
};

void DoAccept(tcp::acceptor& acceptor, ssl::context& ctx)
{
   // The acceptor and context are captured by reference; both are main's locals and outlive
   // io.run. The accept is re-armed after every attempt, whether it failed or not.
   acceptor.async_accept([&](auto ec, tcp::socket socket) {
      if (!ec) {
         // Nagle's algorithm is turned off so the small replies are not delayed.
         socket.set_option(tcp::no_delay(true));
         std::make_shared<Session>(std::move(socket), ctx)->Start();
      }
      DoAccept(acceptor, ctx);
   });
}

} // namespace

int main(int argc, char** argv)
{
   if (argc < 4) {
      std::cerr << "usage: tls_ref_server CERT KEY PORT [REPLY]\n";
      return 2;
   }
   gReply = std::string(argc > 4 ? argv[4] : "<output><exitCode>0</exitCode><result>hello</result></output>") + "###";
   ssl::context ctx(ssl::context::tls_server);
   ctx.set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                   ssl::context::no_tlsv1_1);
   ctx.use_certificate_chain_file(argv[1]);
   ctx.use_private_key_file(argv[2], ssl::context::pem);
   // Ask for the client certificate like the agent does.
   ctx.set_verify_mode(ssl::verify_peer);
   // Accepts any client certificate, so the benchmark pays for asking for it without the client's
   // chain having to verify.
   ctx.set_verify_callback([](bool, ssl::verify_context&) { return true; });

   asio::io_context io;
   tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                            static_cast<unsigned short>(std::stoi(argv[3]))));
   DoAccept(acceptor, ctx);
   std::vector<std::thread> threads;
   // hardware_concurrency may return 0; the max makes at least two threads run io in total. On 8
   // cores, 7 extra threads join the main thread.
   for (unsigned i = 1; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
      threads.emplace_back([&] { io.run(); });
   }
   io.run();
   for (auto& t : threads) {
      t.join();
   }
}
