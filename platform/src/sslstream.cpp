// TLS streams over Boost.Asio: one accepted connection after its handshake.
#include "sslstream.h"

#include "io.h"

#include "brindle/exception.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace asio = boost::asio;
using boost::asio::ip::tcp;

namespace Brindle::Detail {

namespace {

// "60 seconds", or "500 ms" for a time limit shortened below whole seconds.
std::string DurationText(std::chrono::milliseconds d)
{
   return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " seconds" : std::to_string(d.count()) + " ms";
}

} // namespace

struct SSLStreamImpl::WriteState {
   std::string data;
   std::size_t written = 0; // touched on the strand only
   std::mutex mutex;
   std::condition_variable done;
   bool finished = false;
   std::string error; // empty: every byte was written
   // When bytes last went out or the client last took some (or the piece
   // was posted), and how many bytes the kernel still held for the client
   // then (-1: unknown); guarded by mutex.
   std::chrono::steady_clock::time_point progress = std::chrono::steady_clock::now();
   long queued = -1;

   void Progress(long queuedNow)
   {
      std::lock_guard<std::mutex> lock(mutex);
      progress = std::chrono::steady_clock::now();
      queued = queuedNow;
   }

   void Finish(std::string text)
   {
      {
         std::lock_guard<std::mutex> lock(mutex);
         finished = true;
         error = std::move(text);
      }
      // Outside the lock, so the woken writer does not wait for it again.
      done.notify_all();
   }
};

SSLStreamImpl::SSLStreamImpl(SSLContextImpl* context)
   : _context(context),
     _strand(asio::make_strand(IoContext())),
     _stream(Socket(_strand), context->Get()),
     _timer(_strand)
{
}

SSLStreamImpl::~SSLStreamImpl() = default;

void SSLStreamImpl::PrepareSocketOnStrand()
{
   if (_prepared) {
      return;
   }
   _prepared = true;
   auto& socket = GetSocket();
   boost::system::error_code ec;
   // Children started by the agent must not inherit client connections.
   ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
   socket.set_option(tcp::no_delay(true), ec);
   // A write on the caller's thread must never wait for the client: the
   // socket's own (synchronous) operations fail rather than block.
   socket.non_blocking(true, ec);
   asio::socket_base::send_buffer_size sendBuffer;
   socket.get_option(sendBuffer, ec);
   _sendBuffer = ec ? 0 : sendBuffer.value();
   auto peer = socket.remote_endpoint(ec);
   if (!ec) {
      auto address = peer.address();
      if (address.is_v6() && address.to_v6().is_v4_mapped()) {
         address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
      }
      _peerText = address.is_v6() ? "[" + address.to_string() + "]:" + std::to_string(peer.port())
                                  : address.to_string() + ":" + std::to_string(peer.port());
   } else {
      _peerText = "unknown peer";
   }
}

void SSLStreamImpl::WaitForFirstByte(std::chrono::milliseconds timeLimit, std::function<void(bool arrived)> callback)
{
   Ref<SSLStreamImpl> self(this);
   asio::post(_strand, [self, timeLimit, callback = std::move(callback)]() mutable {
      self->PrepareSocketOnStrand();
      if (self->_closed) {
         callback(false);
         return;
      }
      self->_timer.expires_after(timeLimit);
      self->_timer.async_wait(asio::bind_executor(self->_strand, [self](const boost::system::error_code& ec) {
         if (!ec && !self->_firstByteSeen && !self->_closed) {
            self->CloseSocketOnStrand();
         }
      }));
      self->GetSocket().async_wait(
         tcp::socket::wait_read,
         asio::bind_executor(self->_strand, [self, callback = std::move(callback)](const boost::system::error_code& ec) {
            const bool arrived = !ec && !self->_closed;
            self->_firstByteSeen = arrived;
            self->_timer.cancel();
            if (!arrived) {
               self->CloseSocketOnStrand();
            }
            callback(arrived);
         }));
   });
}

void SSLStreamImpl::StartHandshake(std::chrono::milliseconds timeLimit, SSLContextImpl* context,
                                   HandshakeCallback callback)
{
   Ref<SSLStreamImpl> self(this);
   Ref<SSLContextImpl> handshakeContext(context);
   asio::post(_strand, [self, timeLimit, handshakeContext, callback = std::move(callback)]() mutable {
      self->PrepareSocketOnStrand();
      if (handshakeContext && handshakeContext != self->_context) {
         // Takes the new context's key and certificate; the old context stays
         // referenced, as the session was made from it.
         self->_handshakeContext = handshakeContext;
         SSL_set_SSL_CTX(self->_stream.native_handle(), handshakeContext->Get().native_handle());
      }
      self->_timer.expires_after(timeLimit);
      self->_timer.async_wait(asio::bind_executor(self->_strand, [self](const boost::system::error_code& ec) {
         if (!ec && !self->_handshakeFinished && !self->_closed) {
            self->_handshakeTimedOut = true;
            self->CloseSocketOnStrand();
         }
      }));
      self->_stream.async_handshake(
         asio::ssl::stream_base::server,
         asio::bind_executor(self->_strand, [self, timeLimit, callback = std::move(callback)](
                                               const boost::system::error_code& ec) {
            {
               std::lock_guard<std::mutex> lock(self->_sessionMutex);
               self->_handshakeFinished = true;
            }
            self->_timer.cancel();
            std::string error;
            if (self->_handshakeTimedOut) {
               error = "the client did not complete the handshake within " +
                       std::to_string(timeLimit.count()) + " ms; connection closed";
            } else if (self->_closed) {
               error = "connection closed";
            } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
               error = "the client closed the connection";
            } else if (ec) {
               error = ec.message();
            } else {
               // The client's last handshake flight is acknowledged now, not
               // after the delayed-ACK timer: a client that leaves Nagle on
               // holds its first request back until that acknowledgement
               // arrives, and no server data would carry it sooner.
               int quickAck = 1;
               ::setsockopt(self->GetSocket().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &quickAck,
                            sizeof quickAck);
               SSL* ssl = self->_stream.native_handle();
               self->_localInfo = new SSLBindingInfoImpl(SSL_get_certificate(ssl));
               self->_peerInfo = new SSLBindingInfoImpl(SSL_get0_peer_certificate(ssl));
            }
            if (!error.empty()) {
               self->CloseSocketOnStrand();
            }
            callback(error);
         }));
   });
}

void SSLStreamImpl::Read(char* buffer, int size, const ReadFunctor& done)
{
   if (TryReadInline(buffer, size, done)) {
      return;
   }
   Ref<SSLStreamImpl> self(this);
   // Through the strand, which reports a refusal: the completion must never
   // run inside Read.
   asio::post(_strand, [self, buffer, size, done] { self->ReadOnStrand(buffer, size, done); });
}

bool SSLStreamImpl::TryReadInline(char* buffer, int size, const ReadFunctor& done)
{
   if (buffer == nullptr || size <= 0) {
      return false;
   }
   std::lock_guard<std::mutex> lock(_sessionMutex);
   if (_closed || !_handshakeFinished || _readPending || _writePending) {
      return false;
   }
   // Starting an operation never runs its completion, which the strand runs.
   StartReadNoLock(buffer, size, done);
   return true;
}

void SSLStreamImpl::StartReadNoLock(char* buffer, int size, const ReadFunctor& done)
{
   _readPending = true;
   Ref<SSLStreamImpl> self(this);
   _stream.async_read_some(asio::buffer(buffer, static_cast<std::size_t>(size)),
                           asio::bind_executor(_strand, [self, done](const boost::system::error_code& ec,
                                                                     std::size_t count) {
                              self->ReadDone(ec, count, done);
                           }));
}

void SSLStreamImpl::ReadOnStrand(char* buffer, int size, const ReadFunctor& done)
{
   auto fail = [&](const std::string& text) {
      SystemException error(text);
      CallReadDone(done, &error, 0);
   };
   if (buffer == nullptr || size <= 0) {
      fail("invalid read buffer");
      return;
   }
   std::unique_lock<std::mutex> lock(_sessionMutex);
   const char* refusal = _closed                        ? "Stream closed"
                         : _readPending || _writePending ? "another operation is pending on the stream"
                                                         : nullptr;
   if (refusal == nullptr) {
      StartReadNoLock(buffer, size, done);
      return;
   }
   lock.unlock();
   fail(refusal);
}

void SSLStreamImpl::ReadDone(const boost::system::error_code& ec, std::size_t count, const ReadFunctor& done)
{
   {
      std::lock_guard<std::mutex> lock(_sessionMutex);
      _readPending = false;
   }
   if (!ec && count > 0) {
      CallReadDone(done, nullptr, static_cast<int>(count));
      return;
   }
   // A client that hangs up between requests, with or without saying
   // goodbye at the TLS level, ends the stream normally.
   const bool endOfStream = !ec || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
   if (ec && !_closed) {
      // A broken TLS session cannot be read or written any more.
      CloseSocketOnStrand();
   }
   if (endOfStream) {
      EndOfStreamException error("End of stream");
      CallReadDone(done, &error, 0);
      return;
   }
   SystemException error(DescribeError(ec));
   CallReadDone(done, &error, 0);
}

void SSLStreamImpl::CallReadDone(const ReadFunctor& done, Exception* error, int count)
{
   CallCompletion("read", [&] { done(this, error, count); });
}

std::string SSLStreamImpl::DescribeError(const boost::system::error_code& ec) const
{
   if (_closed && ec == asio::error::operation_aborted) {
      return "Stream closed";
   }
   if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      return "End of stream";
   }
   if (ec == asio::error::connection_reset) {
      return "Connection reset by peer";
   }
   return ec.message();
}

void SSLStreamImpl::Write(const char* data, std::size_t length)
{
   if (data == nullptr && length > 0) {
      throw Exception("invalid write buffer");
   }
   if (length == 0) {
      return;
   }
   if (_strand.running_in_this_thread()) {
      // Waiting here would wait for this very thread.
      throw Exception("Write called from the stream's own completion");
   }
   if (TryWriteInline(data, length)) {
      return;
   }
   // Each piece is copied, so that a write given up after the time limit
   // never touches the caller's buffer again; pieces keep that copy small
   // when the data is large (a whole log).
   // The time limit is on progress, not on the whole write: a client that
   // reads a large answer slowly but steadily gets all of it.
   constexpr std::size_t piece = std::size_t{1} << 20;
   const std::size_t total = length;
   const auto limit = std::chrono::milliseconds(_writeTimeLimit.load());
   for (std::size_t offset = 0; offset < total; offset += piece) {
      auto state = std::make_shared<WriteState>();
      state->data.assign(data + offset, std::min(piece, total - offset));
      Ref<SSLStreamImpl> self(this);
      asio::post(_strand, [self, state] { self->WriteOnStrand(state); });

      std::unique_lock<std::mutex> lock(state->mutex);
      while (!state->finished) {
         const auto deadline = state->progress + limit;
         if (std::chrono::steady_clock::now() >= deadline) {
            // The kernel wakes a writer only once much of its buffer has
            // drained: a client that took bytes since is still reading.
            const long before = state->queued;
            lock.unlock();
            const long now = QueuedBytes();
            lock.lock();
            if (state->finished) {
               break;
            }
            if (before >= 0 && now >= 0 && now < before) {
               state->progress = std::chrono::steady_clock::now();
               state->queued = now;
               continue;
            }
            lock.unlock();
            Close();
            throw Exception("write timed out: the client has read nothing for " + DurationText(limit) +
                            "; connection closed");
         }
         state->done.wait_until(lock, deadline);
      }
      if (!state->error.empty()) {
         throw Exception("write failed: " + state->error);
      }
   }
}

bool SSLStreamImpl::TryWriteInline(const char* data, std::size_t length)
{
   if (length > kInlineWriteLimit) {
      return false;
   }
   std::lock_guard<std::mutex> lock(_sessionMutex);
   if (_closed || !_handshakeFinished || _readPending || _writePending) {
      return false;
   }
   // Only into a send queue with room to spare, so that the socket, which
   // fails rather than blocks, takes the whole record at once; anything else
   // goes through the strand and its time limit.
   const long queued = QueuedSendBytes(GetSocket());
   if (queued < 0 || static_cast<std::size_t>(queued) + length > static_cast<std::size_t>(_sendBuffer) / 4) {
      return false;
   }
   boost::system::error_code ec;
   asio::write(_stream, asio::buffer(data, length), ec);
   if (!ec) {
      return true;
   }
   // Part of a record may have gone out: the session cannot go on.
   std::string error = DescribeError(ec);
   CloseSocketNoLock();
   throw Exception("write failed: " + error);
}

void SSLStreamImpl::WriteOnStrand(const std::shared_ptr<WriteState>& state)
{
   {
      std::lock_guard<std::mutex> lock(_sessionMutex);
      if (_closed) {
         state->Finish("Stream closed");
         return;
      }
      if (_readPending || _writePending) {
         state->Finish("another operation is pending on the stream");
         return;
      }
      _writePending = true;
   }
   state->Progress(QueuedBytesOnStrand());
   WriteSomeOnStrand(state);
}

long SSLStreamImpl::QueuedBytesOnStrand()
{
   return _closed ? -1 : QueuedSendBytes(GetSocket());
}

long SSLStreamImpl::QueuedBytes()
{
   struct Query {
      std::mutex mutex;
      std::condition_variable done;
      bool finished = false;
      long queued = -1;
   };
   auto query = std::make_shared<Query>();
   Ref<SSLStreamImpl> self(this);
   asio::post(_strand, [self, query] {
      long queued = self->QueuedBytesOnStrand();
      std::lock_guard<std::mutex> lock(query->mutex);
      query->queued = queued;
      query->finished = true;
      query->done.notify_all();
   });
   std::unique_lock<std::mutex> lock(query->mutex);
   query->done.wait_for(lock, std::chrono::seconds(1), [&] { return query->finished; });
   return query->finished ? query->queued : -1;
}

void SSLStreamImpl::WriteSomeOnStrand(const std::shared_ptr<WriteState>& state)
{
   Ref<SSLStreamImpl> self(this);
   _stream.async_write_some(
      asio::buffer(state->data.data() + state->written, state->data.size() - state->written),
      asio::bind_executor(_strand, [self, state](const boost::system::error_code& ec, std::size_t count) {
         state->written += count;
         if (!ec && state->written < state->data.size()) {
            state->Progress(self->QueuedBytesOnStrand());
            self->WriteSomeOnStrand(state);
            return;
         }
         {
            std::lock_guard<std::mutex> lock(self->_sessionMutex);
            self->_writePending = false;
         }
         std::string error = ec ? self->DescribeError(ec) : std::string();
         if (ec && !self->_closed) {
            self->CloseSocketOnStrand();
         }
         state->Finish(std::move(error));
      }));
}

void SSLStreamImpl::Close()
{
   PostOnce(_closeRequested, _strand, this, &SSLStreamImpl::CloseOnStrand);
}

void SSLStreamImpl::CloseOnStrand()
{
   // Held throughout: a read or write may be starting on another thread.
   std::lock_guard<std::mutex> lock(_sessionMutex);
   if (_closed) {
      return;
   }
   if (_readPending || _writePending || !_peerInfo) {
      // Something is in flight (or the session never started): just drop the
      // connection; the pending operation completes with an error.
      CloseSocketNoLock();
      return;
   }
   // Idle: say goodbye properly, but never wait long for the peer's answer.
   _closed = true;
   Ref<SSLStreamImpl> self(this);
   _timer.expires_after(std::chrono::seconds(1));
   _timer.async_wait(asio::bind_executor(_strand, [self](const boost::system::error_code&) {
      self->CloseSocketOnStrand();
   }));
   _stream.async_shutdown(asio::bind_executor(_strand, [self](const boost::system::error_code&) {
      self->_timer.cancel();
      self->CloseSocketOnStrand();
   }));
}

void SSLStreamImpl::CloseSocketOnStrand()
{
   std::lock_guard<std::mutex> lock(_sessionMutex);
   CloseSocketNoLock();
}

void SSLStreamImpl::CloseSocketNoLock()
{
   _closed = true;
   boost::system::error_code ignored;
   auto& socket = GetSocket();
   if (socket.is_open()) {
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
   }
}

void SSLStreamImpl::GetBindingInfo(const std::type_info& type, Ref<System::BindingInfo>& local,
                                   Ref<System::BindingInfo>& peer)
{
   local = nullptr;
   peer = nullptr;
   if (type != typeid(System::SSLBindingInfo)) {
      return;
   }
   // Set once by the handshake, before the stream is handed out.
   local = _localInfo.Get();
   peer = _peerInfo.Get();
}

} // namespace Brindle::Detail
