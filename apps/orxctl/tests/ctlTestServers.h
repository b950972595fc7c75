// Small agents for orxctl's tests: an HTTP one (Beast) and a TLS one with
// the '#' / "###" framing, both on 127.0.0.1 with a kernel-chosen port.
#pragma once

#include "ctlCodec.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace CtlTest {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct HttpReply {
   int status = 200;
   std::string body;
   bool close = false;
};

class HttpServer {
public:
   using Handler = std::function<HttpReply(const std::string& body)>;

   explicit HttpServer(Handler handler) : _handler(std::move(handler)), _acceptor(_io)
   {
      tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
      _acceptor.open(ep.protocol());
      _acceptor.set_option(tcp::acceptor::reuse_address(true));
      _acceptor.bind(ep);
      _acceptor.listen();
      Accept();
      _thread = std::thread([this] { _io.run(); });
   }
   ~HttpServer()
   {
      _io.stop();
      _thread.join();
   }
   unsigned short Port() const { return _acceptor.local_endpoint().port(); }
   int Connections() const { return _connections; }
   std::vector<std::string> Bodies()
   {
      std::lock_guard<std::mutex> g(_mutex);
      return _bodies;
   }

private:
   struct Conn : std::enable_shared_from_this<Conn> {
      Conn(HttpServer& s, tcp::socket sock) : server(s), socket(std::move(sock)) {}
      void Read()
      {
         req = {};
         http::async_read(socket, buf, req, [self = shared_from_this()](error_code ec, size_t) {
            if (!ec) {
               self->Answer();
            }
         });
      }
      void Answer()
      {
         {
            std::lock_guard<std::mutex> g(server._mutex);
            server._bodies.push_back(req.body());
         }
         HttpReply r = server._handler(req.body());
         res = {};
         res.result(static_cast<http::status>(r.status));
         res.version(11);
         res.body() = r.body;
         res.keep_alive(!r.close && req.keep_alive());
         res.prepare_payload();
         http::async_write(socket, res, [self = shared_from_this()](error_code ec, size_t) {
            if (!ec && self->res.keep_alive()) {
               self->Read();
            } else {
               error_code ignored;
               self->socket.shutdown(tcp::socket::shutdown_both, ignored);
            }
         });
      }
      HttpServer& server;
      tcp::socket socket;
      boost::beast::flat_buffer buf;
      http::request<http::string_body> req;
      http::response<http::string_body> res;
   };

   void Accept()
   {
      _acceptor.async_accept([this](error_code ec, tcp::socket s) {
         if (ec) {
            return;
         }
         ++_connections;
         std::make_shared<Conn>(*this, std::move(s))->Read();
         Accept();
      });
   }

   Handler _handler;
   asio::io_context _io;
   tcp::acceptor _acceptor;
   std::thread _thread;
   std::atomic<int> _connections{0};
   std::mutex _mutex;
   std::vector<std::string> _bodies;
};

// What the TLS agent does with one request.
struct TlsAnswer {
   std::string text;        // sent before "###"
   bool close = false;      // close after answering
   bool silent = false;     // send nothing, keep the connection
   bool dropNow = false;    // close without answering
};

class TlsServer {
public:
   // request text (before '#'), the peer certificate's thumbprint (empty if none)
   using Handler = std::function<TlsAnswer(const std::string& request, const std::string& peer)>;

   TlsServer(const std::string& keyFile, const std::string& certFile, Handler handler,
             size_t chunk = 0)
      : _handler(std::move(handler)), _chunk(chunk), _ctx(ssl::context::tls_server),
        _acceptor(_io)
   {
      _ctx.use_certificate_chain_file(certFile);
      _ctx.use_private_key_file(keyFile, ssl::context::pem);
      // Ask for a client certificate but accept any: the thumbprint decides.
      _ctx.set_verify_mode(ssl::verify_peer);
      _ctx.set_verify_callback([](bool, ssl::verify_context&) { return true; });
      tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
      _acceptor.open(ep.protocol());
      _acceptor.set_option(tcp::acceptor::reuse_address(true));
      _acceptor.bind(ep);
      _acceptor.listen();
      Accept();
      _thread = std::thread([this] { _io.run(); });
   }
   ~TlsServer()
   {
      _io.stop();
      _thread.join();
   }
   unsigned short Port() const { return _acceptor.local_endpoint().port(); }
   int Connections() const { return _connections; }
   std::vector<std::string> Requests()
   {
      std::lock_guard<std::mutex> g(_mutex);
      return _requests;
   }

private:
   struct Conn : std::enable_shared_from_this<Conn> {
      Conn(TlsServer& s, tcp::socket sock) : server(s), stream(std::move(sock), s._ctx) {}
      void Start()
      {
         stream.async_handshake(ssl::stream_base::server, [self = shared_from_this()](error_code ec) {
            if (ec) {
               return;
            }
            if (X509* peer = SSL_get1_peer_certificate(self->stream.native_handle())) {
               self->peer = OrxCtl::CertThumbprint(peer);
               X509_free(peer);
            }
            self->Read();
         });
      }
      void Read()
      {
         stream.async_read_some(asio::buffer(rd), [self = shared_from_this()](error_code ec, size_t n) {
            if (ec) {
               return;
            }
            self->pending.append(self->rd, n);
            size_t hash = self->pending.find('#');
            if (hash == std::string::npos) {
               self->Read();
               return;
            }
            std::string request = self->pending.substr(0, hash);
            self->pending.clear();
            {
               std::lock_guard<std::mutex> g(self->server._mutex);
               self->server._requests.push_back(request);
            }
            self->answer = self->server._handler(request, self->peer);
            if (self->answer.dropNow) {
               error_code ignored;
               self->stream.lowest_layer().close(ignored);
               return;
            }
            if (self->answer.silent) {
               return;
            }
            self->out = self->answer.text + "###";
            self->sent = 0;
            self->Write();
         });
      }
      void Write()
      {
         size_t n = out.size() - sent;
         if (server._chunk != 0) {
            n = std::min(n, server._chunk);
         }
         asio::async_write(stream, asio::buffer(out.data() + sent, n),
                           [self = shared_from_this(), n](error_code ec, size_t) {
                              if (ec) {
                                 return;
                              }
                              self->sent += n;
                              if (self->sent < self->out.size()) {
                                 self->Write();
                              } else if (self->answer.close) {
                                 error_code ignored;
                                 self->stream.lowest_layer().close(ignored);
                              } else {
                                 self->Read();
                              }
                           });
      }
      TlsServer& server;
      ssl::stream<tcp::socket> stream;
      char rd[1024];
      std::string pending;
      std::string peer;
      TlsAnswer answer;
      std::string out;
      size_t sent = 0;
   };

   void Accept()
   {
      _acceptor.async_accept([this](error_code ec, tcp::socket s) {
         if (ec) {
            return;
         }
         ++_connections;
         std::make_shared<Conn>(*this, std::move(s))->Start();
         Accept();
      });
   }

   Handler _handler;
   size_t _chunk;
   ssl::context _ctx;
   asio::io_context _io;
   tcp::acceptor _acceptor;
   std::thread _thread;
   std::atomic<int> _connections{0};
   std::mutex _mutex;
   std::vector<std::string> _requests;
};

} // namespace CtlTest
