// The authd stand-in: registration and a TLS listener handing out
// handshaken streams.
#include "authdserver.h"

#include "io.h"

#include "brindle/exception.h"
#include "brindle/service.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>

namespace asio = boost::asio;
using boost::asio::ip::tcp;

namespace Brindle::Detail {

namespace {

void CallAcceptDone(const System::ServerSocket::AcceptFunctor& done, System::ServerSocket* socket,
                    Exception* error, System::Stream* stream)
{
   try {
      done(socket, error, stream);
   } catch (const std::exception& e) {
      LogTlsError(std::string("accept completion failed: ") + e.what());
   } catch (...) {
      LogTlsError("accept completion failed with an unknown exception");
   }
}

int ParsePort(const std::string& text)
{
   auto begin = text.data();
   auto end = text.data() + text.size();
   while (begin < end && std::isspace(static_cast<unsigned char>(*begin))) {
      ++begin;
   }
   while (end > begin && std::isspace(static_cast<unsigned char>(end[-1]))) {
      --end;
   }
   int port = -1;
   auto [rest, ec] = std::from_chars(begin, end, port);
   if (ec != std::errc() || rest != end || begin == end || port < 1 || port > 65535) {
      throw SystemException("invalid authd/port \"" + text +
                            "\" in the configuration: give a port number from 1 to 65535");
   }
   return port;
}

} // namespace

AuthdServerImpl::AuthdServerImpl(SSLContextImpl* context)
   : _context(context),
     _strand(asio::make_strand(IoContext())),
     _acceptor(_strand),
     _retryTimer(_strand)
{
}

AuthdServerImpl::~AuthdServerImpl() = default;

void AuthdServerImpl::Bind(const std::string& /*name*/)
{
   std::string address;
   std::string port = "902";
   if (auto* app = Service::GetApp()) {
      address = app->GetConfigValue("authd/address", "");
      port = app->GetConfigValue("authd/port", "902");
   }
   BindTo(address, ParsePort(port));
}

void AuthdServerImpl::BindTo(const std::string& address, int port)
{
   if (_closeRequested) {
      throw SystemException("cannot bind: the server is closed");
   }
   if (_bound.exchange(true)) {
      throw SystemException("cannot bind: the server is already listening");
   }
   // No asynchronous operation can run on the acceptor before Bind returns:
   // the accept loop starts with the first Accept.
   try {
      OpenAcceptor(_acceptor, address, port);
   } catch (...) {
      _bound = false;
      throw;
   }
   boost::system::error_code ec;
   auto local = _acceptor.local_endpoint(ec);
   _port = ec ? port : local.port();
}

void AuthdServerImpl::Accept(const AcceptFunctor& done)
{
   Ref<AuthdServerImpl> self(this);
   asio::post(_strand, [self, done] { self->AcceptOnStrand(done); });
}

void AuthdServerImpl::AcceptOnStrand(const AcceptFunctor& done)
{
   if (_closed) {
      // Slowed down: a caller that re-arms after every error must not spin.
      CompleteLater(done, "the TLS server is closed", kClosedAcceptDelay);
      return;
   }
   if (!_bound) {
      CompleteLater(done, "the TLS server is not listening: call Bind first", std::chrono::milliseconds(0));
      return;
   }
   if (_hasPending) {
      CompleteLater(done, "an accept is already pending on the TLS server", std::chrono::milliseconds(0));
      return;
   }
   _pending = done;
   _hasPending = true;
   Deliver();
   ArmAccept();
}

void AuthdServerImpl::CompleteLater(const AcceptFunctor& done, const std::string& error,
                                    std::chrono::milliseconds delay)
{
   Ref<AuthdServerImpl> self(this);
   auto call = [self, done, error](const boost::system::error_code& = {}) {
      SystemException exception(error);
      CallAcceptDone(done, self.Get(), &exception, nullptr);
   };
   if (delay.count() == 0) {
      asio::post(IoContext(), [call] { call(); });
      return;
   }
   auto timer = std::make_shared<asio::steady_timer>(IoContext(), delay);
   timer->async_wait([timer, call](const boost::system::error_code&) { call(); });
}

void AuthdServerImpl::ArmAccept()
{
   if (_closed || _acceptArmed || _retryWaiting || _handshaking.size() >= kMaxHandshakes ||
       _ready.size() >= kMaxReady) {
      return;
   }
   _acceptArmed = true;
   Ref<SSLStreamImpl> stream(new SSLStreamImpl(_context.Get()));
   Ref<AuthdServerImpl> self(this);
   _acceptor.async_accept(stream->GetSocket(),
                          asio::bind_executor(_strand, [self, stream](const boost::system::error_code& ec) {
                             self->TcpAcceptDone(ec, stream);
                          }));
}

void AuthdServerImpl::TcpAcceptDone(const boost::system::error_code& ec, const Ref<SSLStreamImpl>& stream)
{
   _acceptArmed = false;
   if (_closed) {
      return;
   }
   if (ec) {
      // Handed to the agent, which logs it; retried after a pause so that a
      // lack of descriptors does not turn into a busy loop.
      _acceptError = "cannot accept a connection: " + ec.message();
      Deliver();
      _retryWaiting = true;
      Ref<AuthdServerImpl> self(this);
      _retryTimer.expires_after(kRetryDelay);
      _retryTimer.async_wait(asio::bind_executor(_strand, [self](const boost::system::error_code&) {
         self->_retryWaiting = false;
         self->ArmAccept();
      }));
      return;
   }
   _handshaking.push_back(stream);
   Ref<AuthdServerImpl> self(this);
   stream->StartHandshake(std::chrono::milliseconds(_handshakeTimeLimit.load()),
                          [self, stream](const std::string& error) {
                             asio::post(self->_strand, [self, stream, error] { self->HandshakeDone(stream, error); });
                          });
   ArmAccept();
}

void AuthdServerImpl::HandshakeDone(const Ref<SSLStreamImpl>& stream, const std::string& error)
{
   auto it = std::find(_handshaking.begin(), _handshaking.end(), stream);
   if (it != _handshaking.end()) {
      _handshaking.erase(it);
   }
   if (!error.empty()) {
      LogTlsError("TLS handshake with " + stream->GetPeerText() + " failed: " + error);
   } else if (_closed) {
      stream->Close();
   } else {
      _ready.push_back(stream);
      Deliver();
   }
   ArmAccept();
}

void AuthdServerImpl::Deliver()
{
   if (!_hasPending || (_ready.empty() && _acceptError.empty())) {
      return;
   }
   AcceptFunctor done = std::move(_pending);
   _pending = AcceptFunctor();
   _hasPending = false;
   Ref<AuthdServerImpl> self(this);
   if (!_acceptError.empty()) {
      std::string error = std::move(_acceptError);
      _acceptError.clear();
      CompleteLater(done, error, std::chrono::milliseconds(0));
      return;
   }
   Ref<SSLStreamImpl> stream = _ready.front();
   _ready.pop_front();
   // Off the strand: the agent's completion may call Accept again.
   asio::post(IoContext(), [self, done, stream] { CallAcceptDone(done, self.Get(), nullptr, stream.Get()); });
   ArmAccept();
}

void AuthdServerImpl::Close()
{
   if (_closeRequested.exchange(true)) {
      return;
   }
   Ref<AuthdServerImpl> self(this);
   asio::post(_strand, [self] { self->CloseOnStrand(); });
}

void AuthdServerImpl::CloseOnStrand()
{
   _closed = true;
   boost::system::error_code ignored;
   _retryTimer.cancel();
   _acceptor.close(ignored);
   for (auto& stream : _ready) {
      stream->Close();
   }
   _ready.clear();
   for (auto& stream : _handshaking) {
      stream->Close();
   }
   if (_hasPending) {
      AcceptFunctor done = std::move(_pending);
      _pending = AcceptFunctor();
      _hasPending = false;
      CompleteLater(done, "the TLS server is closed", std::chrono::milliseconds(0));
   }
}

} // namespace Brindle::Detail

namespace Brindle::Authd {

namespace {

std::mutex g_mutex;
std::string g_serviceName;
std::string g_shortName;
Ref<Detail::AuthdServerImpl> g_server;

} // namespace

void InitServer(const std::string& serviceName, const std::string& shortName, bool /*flag*/)
{
   std::lock_guard<std::mutex> lock(g_mutex);
   g_serviceName = serviceName;
   g_shortName = shortName;
}

void CreateServer(Ssl::SSLContext* context, Ref<Server>& out)
{
   auto* contextImpl = dynamic_cast<Detail::SSLContextImpl*>(context);
   if (contextImpl == nullptr) {
      throw Exception("cannot create the TLS server: no TLS context given");
   }
   Ref<Detail::AuthdServerImpl> server(new Detail::AuthdServerImpl(contextImpl));
   {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_server = server;
   }
   out = server.Get();
}

void ExitServer()
{
   Ref<Detail::AuthdServerImpl> server;
   {
      std::lock_guard<std::mutex> lock(g_mutex);
      server.Swap(g_server);
   }
   if (server) {
      server->Close();
   }
}

} // namespace Brindle::Authd
