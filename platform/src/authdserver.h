// Platform internals of the authd stand-in: the TLS listener.
#pragma once

#include "sslstream.h"

#include "brindle/authd.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <string>
#include <vector>

namespace Brindle::Detail {

// Accepts TCP connections continuously and handshakes each one on its own,
// so a slow or silent client never holds up the next. A connection takes a
// handshake slot only once its first byte has arrived, so silent sockets
// cannot starve real handshakes; when too many wait for their first byte the
// oldest is dropped, which keeps the kernel's queue of new connections
// moving. Only handshaken streams reach the agent's Accept. All state below
// the atomics is touched on _strand only.
class AuthdServerImpl : public Authd::Server, public ObjectImpl {
public:
   // Bounds on what the listener holds while the agent is not taking
   // connections; beyond them new clients wait in the kernel's backlog.
   static constexpr std::size_t kMaxHandshakes = 128;
   static constexpr std::size_t kMaxReady = 16;
   // Connections accepted and waiting for their first byte or for a
   // handshake slot.
   static constexpr std::size_t kMaxWaiting = 1024;
   // Dropped silent connections are reported at most this often.
   static constexpr std::chrono::seconds kDropReportInterval{60};
   static constexpr std::chrono::milliseconds kRetryDelay{100};
   static constexpr std::chrono::seconds kClosedAcceptDelay{1};

   explicit AuthdServerImpl(SSLContextImpl* context);
   ~AuthdServerImpl() override;

   void Bind(const std::string& name) override;
   int GetLocalPort() const override { return _port.load(); }
   void Accept(const AcceptFunctor& done) override;
   void Close() override;
   void SetContext(Ssl::SSLContext* context) override;
   void SetHandshakeFailureHandler(HandshakeFailureHandler handler) override;

   // Listens on address:port ("" = every address; 0 = any free port).
   void BindTo(const std::string& address, int port);
   // Let a test or the configuration change the time limits.
   void SetHandshakeTimeLimit(std::chrono::milliseconds limit) { _handshakeTimeLimit = limit.count(); }
   void SetFirstByteTimeLimit(std::chrono::milliseconds limit) { _firstByteTimeLimit = limit.count(); }
   // Applied to every stream handed out from now on.
   void SetWriteTimeLimit(std::chrono::milliseconds limit) { _writeTimeLimit = limit.count(); }

private:
   using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

   void AcceptOnStrand(const AcceptFunctor& done);
   void ArmAccept();
   void TcpAcceptDone(const boost::system::error_code& ec, const Ref<SSLStreamImpl>& stream);
   void FirstByteDone(const Ref<SSLStreamImpl>& stream, bool arrived);
   void StartHandshakeOf(const Ref<SSLStreamImpl>& stream);
   void StartQueuedHandshakes();
   void DropOldestWaiting();
   void ReportDrops();
   void HandshakeDone(const Ref<SSLStreamImpl>& stream, const std::string& error);
   void Deliver();
   void CompleteLater(const AcceptFunctor& done, const std::string& error, std::chrono::milliseconds delay);
   void CloseOnStrand();

   Ref<SSLContextImpl> _context;
   HandshakeFailureHandler _handshakeFailed; // on the strand
   Strand _strand;
   boost::asio::ip::tcp::acceptor _acceptor;
   boost::asio::steady_timer _retryTimer;
   std::atomic<int> _port{0};
   std::atomic<bool> _bound{false};
   std::atomic<bool> _closeRequested{false};
   std::atomic<std::chrono::milliseconds::rep> _handshakeTimeLimit{
      std::chrono::duration_cast<std::chrono::milliseconds>(SSLStreamImpl::kHandshakeTimeLimit).count()};
   std::atomic<std::chrono::milliseconds::rep> _firstByteTimeLimit{
      std::chrono::duration_cast<std::chrono::milliseconds>(SSLStreamImpl::kFirstByteTimeLimit).count()};
   std::atomic<std::chrono::milliseconds::rep> _writeTimeLimit{
      std::chrono::duration_cast<std::chrono::milliseconds>(SSLStreamImpl::kWriteTimeLimit).count()};

   bool _closed = false;
   bool _acceptArmed = false;
   bool _retryWaiting = false;
   bool _hasPending = false;
   AcceptFunctor _pending;
   std::vector<Ref<SSLStreamImpl>> _handshaking;
   // Oldest first: no byte yet, and first byte in but no slot free.
   std::list<Ref<SSLStreamImpl>> _waiting;
   std::deque<Ref<SSLStreamImpl>> _queued;
   std::size_t _dropsUnreported = 0;
   std::chrono::steady_clock::time_point _lastDropReport{};
   std::deque<Ref<SSLStreamImpl>> _ready;
   std::string _acceptError;
};

} // namespace Brindle::Detail
