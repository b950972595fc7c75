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
#include <cerrno>
#include <cstring>
#include <utility>

#include <sys/resource.h>
#include <memory>
#include <mutex>

namespace asio = boost::asio;
using boost::asio::ip::tcp;

namespace Brindle::Detail {

namespace {

// Each completion of an Accept goes through here, carrying either an error with no stream or a
// stream with no error, under the label "accept".
void CallAcceptDone(const System::ServerSocket::AcceptFunctor& done, System::ServerSocket* socket,
                    Exception* error, System::Stream* stream)
{
   CallCompletion("accept", [&] { done(socket, error, stream); });
}

// Whole number in text between min and max, blanks around it allowed; -1 if
// there is none.
long ParseNumber(const std::string& text, long min, long max)
{
   auto begin = text.data();
   auto end = text.data() + text.size();
   while (begin < end && std::isspace(static_cast<unsigned char>(*begin))) {
      ++begin;
   }
   while (end > begin && std::isspace(static_cast<unsigned char>(end[-1]))) {
      --end;
   }
   long value = -1;
   auto [rest, ec] = std::from_chars(begin, end, value);
   // Rejects empty or all-blank text, text with anything after the digits ("90 2", "902x"), a sign
   // other than '-', values out of range, and numbers too large for a long, which from_chars
   // reports as an error.
   if (ec != std::errc() || rest != end || begin == end || value < min || value > max) {
      return -1;
   }
   return value;
}

int ParsePort(const std::string& text)
{
   // The minimum of 1 keeps the configuration from asking for any free port, even though BindTo
   // accepts 0.
   long port = ParseNumber(text, 1, 65535);
   if (port < 0) {
      throw SystemException("invalid authd/port \"" + text +
                            "\" in the configuration: give a port number from 1 to 65535");
   }
   return static_cast<int>(port);
}

// A time limit from the configuration in whole seconds, or dflt when absent.
std::chrono::milliseconds ConfiguredSeconds(Service::App* app, const char* key, std::chrono::milliseconds dflt)
{
   std::string text = app->GetConfigValue(key, "");
   // Only an empty value counts as absent; a value of blanks alone reaches ParseNumber and throws.
   // "30" becomes 30000 ms through the seconds-to-milliseconds conversion on return.
   if (text.empty()) {
      return dflt;
   }
   long seconds = ParseNumber(text, 1, 86400);
   if (seconds < 0) {
      throw SystemException(std::string("invalid ") + key + " \"" + text +
                            "\" in the configuration: give a number of seconds from 1 to 86400");
   }
   return std::chrono::seconds(seconds);
}

// Every connection costs a descriptor, and a flood of clients must not stop
// the agent from accepting the management server: take all the descriptors
// the system allows this process (the usual soft limit is 1024).
void RaiseDescriptorLimit()
{
   struct rlimit limit;
   // The soft limit is raised only when it is below the hard limit; a failure is logged and
   // binding goes on.
   if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
         LogTlsError(std::string("cannot raise the limit of open files: ") + std::strerror(errno));
      }
   }
}

} // namespace

// The acceptor and the retry timer use the strand as their executor, so their handlers run on it;
// the acceptor is opened only in BindTo.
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
      using std::chrono::milliseconds;
      // Each limit's current value is the default, so a limit set earlier through a setter
      // survives a configuration without that key.
      SetFirstByteTimeLimit(ConfiguredSeconds(app, "authd/firstByteTimeout", milliseconds(_firstByteTimeLimit.load())));
      SetHandshakeTimeLimit(ConfiguredSeconds(app, "authd/handshakeTimeout", milliseconds(_handshakeTimeLimit.load())));
      SetWriteTimeLimit(ConfiguredSeconds(app, "authd/writeTimeout", milliseconds(_writeTimeLimit.load())));
   }
   RaiseDescriptorLimit();
   // The port text is checked before binding, so a bad port throws before anything listens.
   BindTo(address, ParsePort(port));
}

void AuthdServerImpl::BindTo(const std::string& address, int port)
{
   if (_closeRequested) {
      throw SystemException("cannot bind: the server is closed");
   }
   // The exchange claims the binding atomically, so two concurrent binds cannot both open the
   // acceptor; a failed open resets the flag so Bind may be tried again.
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
   // With port 0 the endpoint reports the port the system chose; if it cannot be read, the
   // requested port is kept.
   _port = ec ? port : local.port();
}

void AuthdServerImpl::Accept(const AcceptFunctor& done)
{
   // The reference keeps the server alive until the posted call runs, even if the caller drops its
   // own.
   Ref<AuthdServerImpl> self(this);
   asio::post(_strand, [self, done] { self->AcceptOnStrand(done); });
}

void AuthdServerImpl::AcceptOnStrand(const AcceptFunctor& done)
{
   // Closed is tested before bound because _bound stays true after Close.
   if (_closed) {
      // Slowed down: a caller that re-arms after every error must not spin.
      CompleteLater(done, "the TLS server is closed", kClosedAcceptDelay);
      return;
   }
   if (!_bound) {
      CompleteLater(done, "the TLS server is not listening: call Bind first", std::chrono::milliseconds(0));
      return;
   }
   // A second Accept fails on its own without disturbing the one already pending.
   if (_hasPending) {
      CompleteLater(done, "an accept is already pending on the TLS server", std::chrono::milliseconds(0));
      return;
   }
   _pending = done;
   _hasPending = true;
   // A stream or accept error held from earlier is handed out at once; otherwise the pending
   // functor waits for one.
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
   // A zero delay posts to the io_context rather than the strand, so the completion runs off the
   // strand.
   if (delay.count() == 0) {
      asio::post(IoContext(), [call] { call(); });
      return;
   }
   // The timer owns itself through the shared_ptr captured in its handler and is freed after it
   // fires.
   auto timer = std::make_shared<asio::steady_timer>(IoContext(), delay);
   timer->async_wait([timer, call](const boost::system::error_code&) { call(); });
}

void AuthdServerImpl::ArmAccept()
{
   // Accepting goes on while handshakes are busy: a new connection only
   // waits for its first byte, and the oldest waiting one makes room.
   if (_closed || _acceptArmed || _retryWaiting || _ready.size() >= kMaxReady) {
      return;
   }
   _acceptArmed = true;
   // Each accept gets a fresh stream with the context and write limit current at that moment.
   Ref<SSLStreamImpl> stream(new SSLStreamImpl(_context.Get()));
   stream->SetWriteTimeLimit(std::chrono::milliseconds(_writeTimeLimit.load()));
   Ref<AuthdServerImpl> self(this);
   _acceptor.async_accept(stream->GetSocket(),
                          asio::bind_executor(_strand, [self, stream](const boost::system::error_code& ec) {
                             self->TcpAcceptDone(ec, stream);
                          }));
}

void AuthdServerImpl::TcpAcceptDone(const boost::system::error_code& ec, const Ref<SSLStreamImpl>& stream)
{
   // Cleared first so the ArmAccept calls below and in the retry handler can arm again.
   _acceptArmed = false;
   if (_closed) {
      return;
   }
   if (ec) {
      // Handed to the agent, which logs it; retried after a pause so that a
      // lack of descriptors does not turn into a busy loop.
      _acceptError = "cannot accept a connection: " + ec.message();
      Deliver();
      // While the 100 ms pause runs, _retryWaiting keeps every other path from arming early; when
      // Close cancels the timer, the handler's ArmAccept returns because _closed is set.
      _retryWaiting = true;
      Ref<AuthdServerImpl> self(this);
      _retryTimer.expires_after(kRetryDelay);
      _retryTimer.async_wait(asio::bind_executor(_strand, [self](const boost::system::error_code&) {
         self->_retryWaiting = false;
         self->ArmAccept();
      }));
      return;
   }
   // At 1024 streams waiting or queued, one old stream is closed before this one is added.
   if (_waiting.size() + _queued.size() >= kMaxWaiting) {
      DropOldestWaiting();
   }
   _waiting.push_back(stream);
   Ref<AuthdServerImpl> self(this);
   // The first-byte callback is posted back to the strand, since the queues may be touched there
   // only.
   stream->WaitForFirstByte(std::chrono::milliseconds(_firstByteTimeLimit.load()), [self, stream](bool arrived) {
      asio::post(self->_strand, [self, stream, arrived] { self->FirstByteDone(stream, arrived); });
   });
   // The next connection is accepted at once instead of after this one's first byte.
   ArmAccept();
}

void AuthdServerImpl::FirstByteDone(const Ref<SSLStreamImpl>& stream, bool arrived)
{
   auto it = std::find(_waiting.begin(), _waiting.end(), stream);
   // CloseOnStrand also clears _waiting, so callbacks arriving after Close end here as well.
   if (it == _waiting.end()) {
      return; // dropped to make room, and counted then
   }
   _waiting.erase(it);
   if (!arrived) {
      // A stream that sent nothing in time counts toward the next drop report.
      ++_dropsUnreported;
      ReportDrops();
      return;
   }
   if (_closed) {
      stream->Close();
      return;
   }
   // Streams join the queue in the order their first bytes arrived, and handshakes start in that
   // order.
   _queued.push_back(stream);
   StartQueuedHandshakes();
}

void AuthdServerImpl::StartQueuedHandshakes()
{
   // At most 128 handshakes run at once; the rest wait in _queued until HandshakeDone frees a
   // slot.
   while (!_queued.empty() && _handshaking.size() < kMaxHandshakes) {
      Ref<SSLStreamImpl> stream = _queued.front();
      _queued.pop_front();
      StartHandshakeOf(stream);
   }
}

void AuthdServerImpl::StartHandshakeOf(const Ref<SSLStreamImpl>& stream)
{
   // The stream stays in _handshaking until HandshakeDone, which is how CloseOnStrand reaches
   // handshakes in flight.
   _handshaking.push_back(stream);
   Ref<AuthdServerImpl> self(this);
   stream->StartHandshake(std::chrono::milliseconds(_handshakeTimeLimit.load()), _context.Get(),
                          [self, stream](const std::string& error) {
                             asio::post(self->_strand, [self, stream, error] { self->HandshakeDone(stream, error); });
                          });
}

void AuthdServerImpl::DropOldestWaiting()
{
   // Silent ones first: a connection that has sent its first byte is more
   // likely a real client.
   Ref<SSLStreamImpl> oldest;
   // Only waiting and queued streams are dropped; those handshaking or ready are never touched
   // here.
   if (!_waiting.empty()) {
      oldest = _waiting.front();
      _waiting.pop_front();
   } else if (!_queued.empty()) {
      oldest = _queued.front();
      _queued.pop_front();
   }
   if (oldest) {
      oldest->Close();
      ++_dropsUnreported;
      ReportDrops();
   }
}

void AuthdServerImpl::ReportDrops()
{
   const auto now = std::chrono::steady_clock::now();
   // The zero time point means nothing was reported yet, so the first drop logs at once. Drops at
   // 0 s, 10 s, 30 s and 70 s log a count of 1 at 0 s and 3 at 70 s.
   if (_lastDropReport != std::chrono::steady_clock::time_point{} && now - _lastDropReport < kDropReportInterval) {
      return;
   }
   _lastDropReport = now;
   // The exchange reads the count and resets it to zero in one step.
   LogTlsError("closed " + std::to_string(std::exchange(_dropsUnreported, 0)) +
               " connection(s) that sent nothing within " + std::to_string(_firstByteTimeLimit.load()) +
               " ms or waited while too many others did (reported at most once a minute)");
}

void AuthdServerImpl::HandshakeDone(const Ref<SSLStreamImpl>& stream, const std::string& error)
{
   auto it = std::find(_handshaking.begin(), _handshaking.end(), stream);
   if (it != _handshaking.end()) {
      _handshaking.erase(it);
   }
   // The freed slot goes to the next queued stream before this result is handled.
   StartQueuedHandshakes();
   if (!error.empty()) {
      // A failed stream is reported and never reaches _ready, so the agent never sees it.
      if (_handshakeFailed) {
         _handshakeFailed(stream->GetPeerText(), error);
      } else {
         LogTlsError("TLS handshake with " + stream->GetPeerText() + " failed: " + error);
      }
   } else if (_closed) {
      stream->Close();
   } else {
      _ready.push_back(stream);
      Deliver();
   }
   // Re-checks whether accepting may resume now that the ready count may have changed.
   ArmAccept();
}

void AuthdServerImpl::Deliver()
{
   // Nothing happens unless an Accept is pending and there is a stream or an error to give it.
   if (!_hasPending || (_ready.empty() && _acceptError.empty())) {
      return;
   }
   AcceptFunctor done = std::move(_pending);
   _pending = AcceptFunctor();
   // The pending slot is cleared before completing, so a new Accept from the agent's completion is
   // not refused as already pending.
   _hasPending = false;
   Ref<AuthdServerImpl> self(this);
   // A held accept error goes out before any ready stream.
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
   // Handing out a stream frees a ready slot, so accepting may resume if it had stopped at the
   // limit.
   ArmAccept();
}

void AuthdServerImpl::Close()
{
   // The same _closeRequested flag makes BindTo refuse to bind after Close.
   PostOnce(_closeRequested, _strand, this, &AuthdServerImpl::CloseOnStrand);
}

void AuthdServerImpl::SetContext(Ssl::SSLContext* context)
{
   // A null pointer or another SSLContext implementation fails the cast and is refused.
   auto* contextImpl = dynamic_cast<SSLContextImpl*>(context);
   if (contextImpl == nullptr) {
      throw Exception("cannot replace the TLS context: no TLS context given");
   }
   Ref<AuthdServerImpl> self(this);
   Ref<SSLContextImpl> replacement(contextImpl);
   // Applied on the strand; streams accepted afterwards are built with it, and StartHandshakeOf
   // reads _context, so queued streams also handshake with the replacement.
   asio::post(_strand, [self, replacement] { self->_context = replacement; });
}

void AuthdServerImpl::SetHandshakeFailureHandler(HandshakeFailureHandler handler)
{
   Ref<AuthdServerImpl> self(this);
   // Assigned on the strand, where HandshakeDone reads it, so the two never race.
   asio::post(_strand, [self, handler = std::move(handler)]() mutable { self->_handshakeFailed = std::move(handler); });
}

void AuthdServerImpl::CloseOnStrand()
{
   // Set first so the aborted accept and cancelled retry handlers that run afterwards stop at
   // their _closed checks.
   _closed = true;
   boost::system::error_code ignored;
   _retryTimer.cancel();
   _acceptor.close(ignored);
   for (auto& stream : _ready) {
      stream->Close();
   }
   _ready.clear();
   // _handshaking is not cleared: each of those streams leaves through HandshakeDone.
   for (auto& stream : _handshaking) {
      stream->Close();
   }
   for (auto& stream : _waiting) {
      stream->Close();
   }
   _waiting.clear();
   for (auto& stream : _queued) {
      stream->Close();
   }
   _queued.clear();
   // A pending Accept fails at once; Accepts made after Close fail only after kClosedAcceptDelay.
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

// g_mutex guards the three values below it.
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
      // The newest server created is the one ExitServer closes.
      g_server = server;
   }
   out = server.Get();
}

void ExitServer()
{
   Ref<Detail::AuthdServerImpl> server;
   {
      std::lock_guard<std::mutex> lock(g_mutex);
      // The server is taken out under the lock and closed outside it; a second ExitServer finds
      // nothing and does nothing.
      server.Swap(g_server);
   }
   if (server) {
      server->Close();
   }
}

} // namespace Brindle::Authd
