/*
 * Provides TCP streams and a listening socket that run on the shared IoContext. A bound acceptor
 * hands each accepted connection, with FD_CLOEXEC and no-delay already set, either wrapped in a
 * TcpStream (Accept) or as a bare socket on a strand of its own (AcceptSocket). A TcpStream reads
 * asynchronously into the caller's buffer, one read at a time, and reports through the caller's
 * functor. Write blocks its caller while a chain of asynchronous write steps runs, and closes the
 * stream if none of them finishes within WriteTimeLimit. Refused reads and accepts are posted to
 * the context, so their functor never runs inside the call that was refused.
 */
#include "tcp.h"

#include "factory.h"
#include "io.h"

#include "brindle/exception.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>

#include <chrono>
#include <condition_variable>
#include <memory>

namespace asio = boost::asio;
using boost::asio::ip::tcp;

namespace Brindle::Detail {

namespace {

// A writer gives a peer that has read nothing for this long before it closes
// the stream, so a stuck client cannot hold a worker thread forever, while a
// slow but steady one gets all of a large answer.
constexpr auto WriteTimeLimit = std::chrono::seconds(60);

// Gives fixed wording for end of stream, reset and a closed stream, and the code's own message for
// everything else.
std::string ErrorText(const boost::system::error_code& ec)
{
   if (ec == asio::error::eof) {
      return "End of stream";
   }
   if (ec == asio::error::connection_reset) {
      return "Connection reset by peer";
   }
   if (ec == asio::error::operation_aborted) {
      return "Stream closed";
   }
   return ec.message();
}

// Children started by the agent must not inherit connections; Nagle would
// only delay the small answers.
void PrepareAcceptedSocket(tcp::socket& socket)
{
   ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
   // A socket whose no-delay option cannot be set still works, so that error is dropped.
   boost::system::error_code ignored;
   socket.set_option(tcp::no_delay(true), ignored);
}

class TcpStream : public System::Stream, public ObjectImpl {
public:
   explicit TcpStream(tcp::socket socket) : _socket(std::move(socket)) {}

   void Read(char* buffer, int size, const ReadFunctor& done) override
   {
      // Held in the completion and the posted refusal, so the stream outlives its pending read.
      Ref<TcpStream> self(this);
      std::lock_guard<std::mutex> lock(_mutex);
      const char* refusal = nullptr;
      if (_closed) {
         refusal = "Read on a closed stream";
      } else if (buffer == nullptr || size <= 0) {
         refusal = "Read needs a buffer of at least one byte";
      } else if (_reading) {
         refusal = "Read while another read is pending on the stream";
      }
      if (refusal != nullptr) {
         std::string text(refusal);
         asio::post(IoContext(), [self, done, text] {
            SystemException error(text);
            done(self.Get(), &error, 0);
         });
         return;
      }
      // Cleared in ReadDone before done runs, so done may start the next read at once.
      _reading = true;
      _socket.async_read_some(asio::buffer(buffer, static_cast<size_t>(size)),
                              [self, done](const boost::system::error_code& ec, size_t count) {
                                 self->ReadDone(done, ec, count);
                              });
   }

   void Write(const char* data, std::size_t length) override
   {
      if (data == nullptr && length > 0) {
         throw Exception("Write called with an invalid buffer or length");
      }
      if (length == 0) {
         return;
      }
      // Shared with every completion of this write; the stream reference those completions hold
      // keeps the socket alive as well.
      auto state = std::make_shared<WriteState>();
      state->data = data;
      state->length = length;
      {
         std::lock_guard<std::mutex> lock(_mutex);
         if (_closed) {
            throw SystemException("Write on a closed stream");
         }
         WriteSomeNoLock(state);
      }
      bool timedOut = false;
      {
         std::unique_lock<std::mutex> l(state->mutex);
         while (!state->done) {
            // The deadline is taken again from the last progress on each pass. With progress at 0
            // s and a step finishing at 40 s, the deadline moves from 60 s to 100 s. Spurious
            // wake-ups simply loop.
            const auto deadline = state->progress + WriteTimeLimit;
            if (std::chrono::steady_clock::now() >= deadline) {
               timedOut = true;
               break;
            }
            state->cv.wait_until(l, deadline);
         }
      }
      if (timedOut) {
         // Closing cancels the pending write step; its completion then sets done with an error.
         Close();
      }
      // The caller's bytes must stay valid until the write has let go of them;
      // after Close that happens promptly.
      std::unique_lock<std::mutex> l(state->mutex);
      // Even after a time-out, Write returns only once done is set, because the completions read
      // data.
      state->cv.wait(l, [&] { return state->done; });
      if (timedOut) {
         throw SystemException("Write timed out: the peer has not read for 60 seconds; stream closed");
      }
      if (state->ec) {
         throw SystemException("Write failed: " + ErrorText(state->ec));
      }
   }

   void Close() override
   {
      std::lock_guard<std::mutex> lock(_mutex);
      if (_closed) {
         return;
      }
      _closed = true;
      boost::system::error_code ignored;
      _socket.shutdown(tcp::socket::shutdown_both, ignored);
      _socket.close(ignored);
   }

private:
   // Holds the progress of one Write call; the caller's thread waits on cv and the io completions
   // update it.
   struct WriteState {
      const char* data = nullptr;
      size_t length = 0;
      // Needs no lock because only one step is in flight at a time, and each step starts from the
      // completion of the one before it.
      size_t written = 0; // touched by the write's completions only
      std::mutex mutex;
      std::condition_variable cv;
      bool done = false;
      boost::system::error_code ec;
      // When bytes last went out; guarded by mutex.
      std::chrono::steady_clock::time_point progress = std::chrono::steady_clock::now();
   };

   // One step of a write; the next starts from its completion, so the
   // writer sees each bit of progress. Caller holds _mutex.
   void WriteSomeNoLock(const std::shared_ptr<WriteState>& state)
   {
      Ref<TcpStream> self(this);
      _socket.async_write_some(
         asio::buffer(state->data + state->written, state->length - state->written),
         [state, self](const boost::system::error_code& ec, size_t count) {
            state->written += count;
            // A partial write moves progress forward and starts the next step, unless Close came
            // first.
            if (!ec && state->written < state->length) {
               {
                  std::lock_guard<std::mutex> l(state->mutex);
                  state->progress = std::chrono::steady_clock::now();
               }
               std::lock_guard<std::mutex> lock(self->_mutex);
               if (!self->_closed) {
                  self->WriteSomeNoLock(state);
                  return;
               }
            }
            std::lock_guard<std::mutex> l(state->mutex);
            state->done = true;
            // A write that ends early without an error code, which happens when the stream was
            // closed between steps, is reported as operation_aborted. Example: 10 of 100 bytes
            // were written before Close. A full write keeps its success code.
            state->ec = ec ? ec : (state->written < state->length ? asio::error::operation_aborted : ec);
            state->cv.notify_all();
         });
   }

   void ReadDone(const ReadFunctor& done, const boost::system::error_code& ec, size_t count)
   {
      {
         std::lock_guard<std::mutex> lock(_mutex);
         _reading = false;
      }
      // A completion that brings zero bytes without an error counts as end of stream, just like
      // eof.
      if ((!ec && count == 0) || ec == asio::error::eof) {
         EndOfStreamException error("End of stream");
         done(this, &error, 0);
         return;
      }
      if (ec) {
         SystemException error(ErrorText(ec));
         done(this, &error, 0);
         return;
      }
      done(this, nullptr, static_cast<int>(count));
   }

   // Guards the socket object: reads start, writes start and Close may come
   // from different threads. The NoLock members expect their caller to hold
   // it.
   std::mutex _mutex;
   tcp::socket _socket;
   bool _closed = false;
   bool _reading = false;
};

} // namespace

void NewTCPServerSocket(Ref<System::TCPServerSocket>& out)
{
   out = new TcpServerSocketImpl();
}

TcpServerSocketImpl* AsTcpServerSocket(System::ServerSocket* socket)
{
   // Returns null for any server socket that is not of this implementation.
   return dynamic_cast<TcpServerSocketImpl*>(socket);
}

TcpServerSocketImpl::~TcpServerSocketImpl()
{
   // Closing here fails any accept still pending; its handler keeps its own reference to the
   // object.
   if (_acceptor) {
      boost::system::error_code ignored;
      _acceptor->close(ignored);
   }
}

void TcpServerSocketImpl::Bind(const std::string& address, int port)
{
   std::lock_guard<std::mutex> lock(_mutex);
   // A socket binds once only; a second Bind throws whether or not the first acceptor is still
   // open.
   if (_acceptor) {
      throw SystemException("Bind: the socket is already bound; create a new socket to bind again");
   }
   tcp::acceptor acceptor(IoContext());
   OpenAcceptor(acceptor, address, port);
   boost::system::error_code ec;
   auto endpoint = acceptor.local_endpoint(ec);
   if (ec) {
      throw SystemException("Bind: cannot read the bound address: " + ec.message());
   }
   // The port is read back from the bound endpoint, so asking for port 0 stores the port the
   // system chose.
   _port = endpoint.port();
   // Stored only after every step has succeeded, so a Bind that throws leaves the object unbound
   // and ready for another try.
   _acceptor.emplace(std::move(acceptor));
}

int TcpServerSocketImpl::GetLocalPort() const
{
   std::lock_guard<std::mutex> lock(_mutex);
   return _port;
}

void TcpServerSocketImpl::Accept(const AcceptFunctor& done)
{
   Ref<TcpServerSocketImpl> self(this);
   std::lock_guard<std::mutex> lock(_mutex);
   // Reports an unbound socket and a closed one with different texts, both posted rather than
   // called inline.
   if (!_acceptor || !_acceptor->is_open()) {
      std::string text = _acceptor ? "Accept on a closed socket" : "Accept on a socket that is not bound; call Bind first";
      asio::post(IoContext(), [self, done, text] {
         SystemException error(text);
         done(self.Get(), &error, nullptr);
      });
      return;
   }
   _acceptor->async_accept([self, done](const boost::system::error_code& ec, tcp::socket socket) {
      if (ec) {
         // After Close this reads "Accept failed: Stream closed", because ErrorText maps
         // operation_aborted.
         SystemException error("Accept failed: " + ErrorText(ec));
         done(self.Get(), &error, nullptr);
         return;
      }
      PrepareAcceptedSocket(socket);
      Ref<TcpStream> stream(new TcpStream(std::move(socket)));
      done(self.Get(), nullptr, stream.Get());
   });
}

void TcpServerSocketImpl::AcceptSocket(SocketAcceptedFn done)
{
   Ref<TcpServerSocketImpl> self(this);
   std::lock_guard<std::mutex> lock(_mutex);
   if (!_acceptor || !_acceptor->is_open()) {
      // Reports bad_descriptor with a socket that has never been opened.
      asio::post(IoContext(), [self, done = std::move(done)] {
         done(asio::error::bad_descriptor, tcp::socket(IoContext()));
      });
      return;
   }
   // Each accepted socket gets a new strand, so its handlers never run at the same time as each
   // other.
   _acceptor->async_accept(asio::make_strand(IoContext()),
                           [self, done = std::move(done)](const boost::system::error_code& ec, auto socket) {
                              tcp::socket accepted(std::move(socket));
                              // A failed accept still passes its socket on, but it is not
                              // prepared.
                              if (!ec) {
                                 PrepareAcceptedSocket(accepted);
                              }
                              done(ec, std::move(accepted));
                           });
}

void TcpServerSocketImpl::Close()
{
   std::lock_guard<std::mutex> lock(_mutex);
   if (_acceptor) {
      boost::system::error_code ignored;
      // Later Accept and AcceptSocket calls find the acceptor closed and report that. Binding
      // again is still refused.
      _acceptor->close(ignored);
   }
}

} // namespace Brindle::Detail
