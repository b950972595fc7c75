// Small agents for orxctl's tests: an HTTP one (Beast) and a TLS one with
// the '#' / "###" framing, both on 127.0.0.1 with a kernel-chosen port.
#pragma once

#include "ctlIdentity.h"
#include "ctlConfig.h"
#include "ctlMain.h"
#include "ctlProtocol.h"
#include "ctlNet.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <zlib.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace CtlTest {

using namespace OrxCtl::Net;

// What both test agents share: a listener on 127.0.0.1 (kernel-chosen port)
// served by its own thread, and the request texts received, in order.
class Listener {
public:
   unsigned short Port() const { return _acceptor.local_endpoint().port(); }
   int Connections() const { return _connections; }
   // Returns a copy taken under the mutex, a snapshot that Record on the serving thread cannot
   // change under the caller.
   std::vector<std::string> Received()
   {
      std::lock_guard<std::mutex> g(_mutex);
      return _received;
   }

protected:
   // _acceptor is built from _io, which works only because _io is declared before _acceptor:
   // members are initialized in declaration order whatever their access section, so moving _io
   // below it would hand the acceptor an unconstructed io_context.
   Listener() : _acceptor(_io)
   {
      // Port 0 lets the kernel pick any free port, which Port then reports.
      tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
      _acceptor.open(ep.protocol());
      _acceptor.set_option(tcp::acceptor::reuse_address(true));
      _acceptor.bind(ep);
      // Listening starts here, so a client that connects before the first accept waits in the
      // backlog.
      _acceptor.listen();
   }
   // The derived server calls Stop first in its destructor: the thread uses its members.
   ~Listener() { Stop(); }

   // The first accept is queued before the thread starts: io_context::run returns at once when it
   // has no work, so in the other order the thread would end and nothing would be served. serve
   // runs on that thread and should only start asynchronous work, since blocking there stalls
   // every other connection.
   void Start(std::function<void(tcp::socket)> serve)
   {
      _serve = std::move(serve);
      Accept();
      _thread = std::thread([this] { _io.run(); });
   }
   // Both the derived destructor and this one call it. After the first join the thread is not
   // joinable, and stopping a stopped io_context does nothing, so the second call is harmless.
   // Handlers still queued are not run.
   void Stop()
   {
      _io.stop();
      if (_thread.joinable()) {
         _thread.join();
      }
   }
   void Record(const std::string& text)
   {
      std::lock_guard<std::mutex> g(_mutex);
      _received.push_back(text);
   }

   asio::io_context _io;

private:
   // Each accepted socket goes to _serve and the accept is re-armed, so clients are served one
   // after another on the same thread. On any error the chain ends and nothing more is accepted.
   void Accept()
   {
      _acceptor.async_accept([this](error_code ec, tcp::socket s) {
         if (ec) {
            return;
         }
         ++_connections;
         _serve(std::move(s));
         Accept();
      });
   }

   tcp::acceptor _acceptor;
   std::function<void(tcp::socket)> _serve;
   std::thread _thread;
   std::atomic<int> _connections{0};
   std::mutex _mutex;
   std::vector<std::string> _received;
};

// status is sent as the HTTP status code unchanged; close turns keep-alive off for this answer,
// after which the connection is shut down.
struct HttpReply {
   int status = 200;
   std::string body;
   bool close = false;
};

class HttpServer : public Listener {
public:
   using Handler = std::function<HttpReply(const std::string& body)>;

   explicit HttpServer(Handler handler) : _handler(std::move(handler))
   {
      Start([this](tcp::socket s) { std::make_shared<Conn>(*this, std::move(s))->Read(); });
   }
   // Must run before _handler is destroyed: derived members go before the base destructor runs,
   // and the serving thread may still be inside _handler.
   ~HttpServer() { Stop(); }
   std::vector<std::string> Bodies() { return Received(); }

private:
   // Each pending callback holds a shared_ptr to the Conn. When a callback ends without starting
   // another operation, the Conn and its socket are destroyed.
   struct Conn : std::enable_shared_from_this<Conn> {
      Conn(HttpServer& s, tcp::socket sock) : server(s), socket(std::move(sock)) {}
      void Read()
      {
         // Clears the previous request so its fields and body are not carried into the next parse.
         // buf is kept, so bytes read past one request's end serve the next one.
         req = {};
         http::async_read(socket, buf, req, [self = shared_from_this()](error_code ec, size_t) {
            if (!ec) {
               self->Answer();
            }
         });
      }
      void Answer()
      {
         server.Record(req.body());
         HttpReply r = server._handler(req.body());
         res = {};
         res.result(static_cast<http::status>(r.status));
         res.version(11);
         res.body() = r.body;
         // For example, close true, or a client request that sets Connection: close, ends the
         // connection after this answer.
         res.keep_alive(!r.close && req.keep_alive());
         res.prepare_payload();
         http::async_write(socket, res, [self = shared_from_this()](error_code ec, size_t) {
            // The next request is read only after the whole answer is written. On a write error or
            // a closing answer, both directions are shut down and nothing keeps the Conn alive.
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

   Handler _handler;
};

// What the TLS agent does with one request.
struct TlsAnswer {
   std::string text;        // sent before "###"
   bool close = false;      // close after answering
   bool silent = false;     // send nothing, keep the connection
   bool dropNow = false;    // close without answering
};

// A request is the text before the first '#' the client sends. Unless the answer is silent or
// dropNow, the handler's text is sent back followed by "###".
class TlsServer : public Listener {
public:
   // request text (before '#'), the peer certificate's thumbprint (empty if none)
   using Handler = std::function<TlsAnswer(const std::string& request, const std::string& peer)>;

   TlsServer(const std::string& keyFile, const std::string& certFile, Handler handler,
             size_t chunk = 0)
      : _handler(std::move(handler)), _chunk(chunk), _ctx(ssl::context::tls_server)
   {
      _ctx.use_certificate_chain_file(certFile);
      _ctx.use_private_key_file(keyFile, ssl::context::pem);
      // Ask for a client certificate but accept any: the thumbprint decides.
      _ctx.set_verify_mode(ssl::verify_peer);
      // The callback ignores the chain check and returns true, so a self-signed client certificate
      // completes the handshake. Accepting or refusing it is left to the handler, which gets its
      // thumbprint.
      _ctx.set_verify_callback([](bool, ssl::verify_context&) { return true; });
      Start([this](tcp::socket s) { std::make_shared<Conn>(*this, std::move(s))->Start(); });
   }
   ~TlsServer() { Stop(); }
   std::vector<std::string> Requests() { return Received(); }

private:
   struct Conn : std::enable_shared_from_this<Conn> {
      Conn(TlsServer& s, tcp::socket sock) : server(s), stream(std::move(sock), s._ctx) {}
      void Start()
      {
         stream.async_handshake(ssl::stream_base::server, [self = shared_from_this()](error_code ec) {
            if (ec) {
               return;
            }
            // The get1 call hands the caller a reference, hence X509_free. With no client
            // certificate, peer stays empty.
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
            // Bytes accumulate across reads until a '#' arrives. For example, "<call
            // function=\"getstatus\"/>" received in two pieces and then "#" gives one request,
            // without the '#'.
            self->pending.append(self->rd, n);
            size_t hash = self->pending.find('#');
            if (hash == std::string::npos) {
               self->Read();
               return;
            }
            std::string request = self->pending.substr(0, hash);
            self->pending.clear();
            self->server.Record(request);
            self->answer = self->server._handler(request, self->peer);
            // dropNow is checked first, then silent, then the normal answer, so when several flags
            // are set the earliest of these wins.
            if (self->answer.dropNow) {
               error_code ignored;
               self->stream.lowest_layer().close(ignored);
               return;
            }
            if (self->answer.silent) {
               self->Read();   // a pending read keeps the connection open
               return;
            }
            // out and sent are members because the buffer given to async_write must outlive the
            // callback that starts it.
            self->out = self->answer.text + "###";
            self->sent = 0;
            self->Write();
         });
      }
      void Write()
      {
         // Sends what is left, capped at _chunk. For example, a 10-byte out with chunk 4 goes out
         // as writes of 4, 4 and 2 bytes.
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

   Handler _handler;
   size_t _chunk;
   ssl::context _ctx;
};

// ---- what the tests build their cases from ----

inline std::string Xml(long long code, const std::string& result = "", const std::string& err = "")
{
   // An empty result or err leaves its element out. For example, Xml(3) is
   // "<output><exitCode>3</exitCode></output>". Non-empty values are escaped with XmlEscape.
   std::string s = "<output><exitCode>" + std::to_string(code) + "</exitCode>";
   if (!result.empty()) {
      s += "<result>" + OrxCtl::XmlEscape(result) + "</result>";
   }
   if (!err.empty()) {
      s += "<err>" + OrxCtl::XmlEscape(err) + "</err>";
   }
   return s + "</output>";
}

inline std::string Gzip(const std::string& text)
{
   z_stream zs{};
   // windowBits 31, that is 15 plus 16, makes zlib write a gzip header and trailer rather than a
   // zlib wrapper.
   deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
   // Sized from deflateBound with spare room so one Z_FINISH call writes the whole stream, then
   // cut to total_out. Two outputs joined form a multi-member gzip stream.
   std::string out(deflateBound(&zs, text.size()) + 32, '\0');
   zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
   zs.avail_in = static_cast<uInt>(text.size());
   zs.next_out = reinterpret_cast<Bytef*>(out.data());
   zs.avail_out = static_cast<uInt>(out.size());
   deflate(&zs, Z_FINISH);
   out.resize(zs.total_out);
   deflateEnd(&zs);
   return out;
}

// Base64 with a line break every 64 characters, as PEM-style encoders write.
inline std::string Base64Lines(const std::string& data)
{
   // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
   // writes. For example, 5 bytes need 8 characters in a 9-byte buffer; resizing to the returned
   // length drops the NUL.
   std::string flat(4 * ((data.size() + 2) / 3) + 1, '\0');
   flat.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(flat.data()),
                                                   reinterpret_cast<const unsigned char*>(data.data()),
                                                   static_cast<int>(data.size()))));
   std::string out;
   for (size_t i = 0; i < flat.size(); i += 64) {
      out += flat.substr(i, 64) + "\n";
   }
   return out;
}

// Keys and self-signed certificates NAME.key/NAME.crt in dir (common name
// NAME.test); their thumbprints by name.
inline std::map<std::string, std::string> MakeIdentities(const std::string& dir,
                                                         std::initializer_list<const char*> names)
{
   std::map<std::string, std::string> thumbprints;
   for (const char* name : names) {
      OrxCtl::KeygenOptions o;
      o.outDir = dir;
      o.name = name;
      o.commonName = std::string(name) + ".test";
      thumbprints[name] = OrxCtl::Keygen(o).thumbprint;
   }
   return thumbprints;
}

// A fresh directory /tmp/PREFIX-XXXXXX for one test suite's files.
inline std::string MakeTempDir(const std::string& prefix)
{
   std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
   if (!mkdtemp(tmpl.data())) {
      throw std::runtime_error("cannot create " + tmpl);
   }
   return tmpl;
}

// orxctl run in this process: its status and both output streams.
struct Outcome {
   int status;
   std::string out;
   std::string err;
};

inline Outcome Ctl(const std::vector<std::string>& args)
{
   std::ostringstream out, err;
   int status = OrxCtl::Main(args, out, err);
   return {status, out.str(), err.str()};
}

// orxctl's settings and known agents come only from dir: no file of this
// machine or of the user running the tests is read or written.
inline void PrivateSettings(const std::string& dir)
{
   // ConfigKeys ends with a null pointer. Each key is upper-cased with '-' turned into '_' (a key
   // written foo-bar gives ORXCTL_FOO_BAR), and that variable is removed so the caller's shell
   // settings do not reach orxctl.
   for (const char* const* k = OrxCtl::ConfigKeys; *k; ++k) {
      std::string name = "ORXCTL_";
      for (const char* c = *k; *c; ++c) {
         name += *c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
      }
      unsetenv(name.c_str());
   }
   setenv("ORXCTL_CONFIG", (dir + "/orxctl.conf").c_str(), 1);
   setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
   setenv("HOME", dir.c_str(), 1);
}

// A test suite with its own directory holding the identities "agent",
// "client" and "other"; orxctl's settings come only from that directory.
class IdentitySuite : public ::testing::Test {
protected:
   // Runs once per suite: the three identities are generated once and shared by every test. _tp
   // maps each name to its thumbprint.
   static void SetUpTestSuite()
   {
      _dir = MakeTempDir("orxctl-test");
      _tp = MakeIdentities(_dir, {"agent", "client", "other"});
   }
   static void TearDownTestSuite() { std::filesystem::remove_all(_dir); }
   // Reapplied before each test, because the environment is process-wide and a test may change it.
   void SetUp() override { PrivateSettings(_dir); }
   static std::string Path(const std::string& f) { return _dir + "/" + f; }

   static inline std::string _dir;
   static inline std::map<std::string, std::string> _tp;
};

} // namespace CtlTest
