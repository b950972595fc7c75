/*
 * Runs the process's one I/O context on detached threads and builds socket and timer helpers on
 * it. OpenAcceptor makes a listening socket and turns each failure into a typed exception, and
 * QueuedSendBytes asks the kernel how much sent data is still queued. TimerImpl and RunLater run
 * work on the same context. TimerImpl keeps a generation counter under its mutex so that only the
 * wait from the latest Start runs its work. A wait that was replaced or cancelled does nothing
 * when it completes, and work that throws is swallowed so the I/O thread goes on.
 */
#include "io.h"

#include "factory.h"

#include "brindle/exception.h"
#include "brindle/system.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace asio = boost::asio;
using boost::asio::ip::tcp;

namespace Brindle::Detail {

asio::io_context& IoContext()
{
   // Never destroyed: I/O threads run until QuickExit ends the process.
   static asio::io_context* context = [] {
      auto* ctx = new asio::io_context();
      // Keeps run() from returning while no operation is pending.
      static asio::executor_work_guard<asio::io_context::executor_type> guard(ctx->get_executor());
      // At least two threads, even when hardware_concurrency reports 0 (unknown) or 1.
      unsigned n = std::max(2u, std::thread::hardware_concurrency());
      for (unsigned i = 0; i < n; ++i) {
         std::thread([ctx] {
            // The guard keeps run() busy, so it leaves only by an exception from a handler; the
            // loop then calls run() again on the same thread.
            for (;;) {
               try {
                  ctx->run();
                  return;
               } catch (const std::exception& e) {
                  // A completion handler threw; say so and keep serving the others.
                  LogPlatformMessage(Service::LogLevel::error,
                                     std::string("Unhandled exception in an I/O completion handler: ") + e.what());
               } catch (...) {
                  LogPlatformMessage(Service::LogLevel::error,
                                     "Unhandled exception in an I/O completion handler: unknown exception");
               }
            }
         }).detach();
      }
      return ctx;
   }();
   return *context;
}

void OpenAcceptor(tcp::acceptor& acceptor, const std::string& address, int port)
{
   // Always throws. An empty address shows as "*", giving for example "cannot bind *:8080: "
   // followed by the system's message.
   auto fail = [&](const boost::system::error_code& ec, const char* what) {
      std::string text = std::string(what) + " " + (address.empty() ? std::string("*") : address) + ":" +
                         std::to_string(port) + ": " + ec.message();
      if (ec == boost::system::errc::address_in_use) {
         throw ResourceInUseException(text);
      }
      throw SystemException(text);
   };
   // Checked before the casts to unsigned short; otherwise 70000 would wrap to port 4464.
   if (port < 0 || port > 65535) {
      throw SystemException("invalid port " + std::to_string(port));
   }
   boost::system::error_code ec;
   tcp::endpoint endpoint;
   if (address.empty()) {
      acceptor.open(tcp::v6(), ec);
      if (!ec) {
         // A failure here stays in ec and is reported below as a failure to open the socket.
         acceptor.set_option(asio::ip::v6_only(false), ec);
         endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
      } else {
         // The host has no IPv6: drop that error and listen on the IPv4 wildcard instead.
         ec.clear();
         acceptor.open(tcp::v4(), ec);
         endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
      }
   } else {
      auto ip = asio::ip::make_address(address, ec);
      if (ec) {
         fail(ec, "invalid address");
      }
      endpoint = tcp::endpoint(ip, static_cast<unsigned short>(port));
      acceptor.open(endpoint.protocol(), ec);
   }
   if (ec) {
      fail(ec, "cannot open socket for");
   }
   ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
   // Lets a restarted process bind the port while earlier connections on it still linger in
   // TIME_WAIT.
   acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
   acceptor.bind(endpoint, ec);
   if (ec) {
      // Closed before throwing, so the same acceptor can be opened again by a later call.
      acceptor.close();
      fail(ec, "cannot bind");
   }
   acceptor.listen(asio::socket_base::max_listen_connections, ec);
   if (ec) {
      acceptor.close();
      fail(ec, "cannot listen on");
   }
}

long QueuedSendBytes(tcp::socket& socket)
{
   int queued = 0;
   // SIOCOUTQ fills queued with the bytes in the socket's send queue. A closed socket or a failed
   // ioctl gives -1.
   if (socket.is_open() && ::ioctl(socket.native_handle(), SIOCOUTQ, &queued) == 0) {
      return queued;
   }
   return -1;
}

} // namespace Brindle::Detail

namespace Brindle::System {

namespace {

class TimerImpl : public ObjectImpl, public Timer {
public:
   TimerImpl() : _timer(Detail::IoContext()) {}

   void Start(int64_t delayUsec, const Functor<void>& work) override
   {
      Functor<void> replaced;
      std::lock_guard<std::mutex> lock(_mutex);
      // replaced is declared before the lock, so the old work is destroyed only after the mutex is
      // released.
      replaced = std::exchange(_work, work);
      const uint64_t generation = ++_generation;
      // Cancels a pending wait too; its handler then finds a newer generation.
      _timer.expires_after(std::chrono::microseconds(std::max<int64_t>(delayUsec, 0)));
      // The handler holds a reference, so the timer lives until its wait completes even if every
      // caller drops theirs.
      Ref<TimerImpl> self(this);
      _timer.async_wait([self, generation](const boost::system::error_code& ec) {
         if (!ec) {
            self->Fire(generation);
         }
      });
   }

   void Cancel() override
   {
      Functor<void> dropped;
      {
         std::lock_guard<std::mutex> lock(_mutex);
         dropped = std::exchange(_work, Functor<void>());
         ++_generation;
         _timer.cancel();
      }
      // dropped goes here, outside the lock: its references may run
      // destructors.
   }

private:
   void Fire(uint64_t generation)
   {
      Functor<void> work;
      {
         std::lock_guard<std::mutex> lock(_mutex);
         // A wait can expire without error just before Start or Cancel runs; its stale generation
         // stops it here.
         if (generation != _generation) {
            return; // replaced or cancelled after it expired
         }
         // Taken out so it runs only once, and runs outside the lock so the work may call Start or
         // Cancel on this timer.
         work = std::exchange(_work, Functor<void>());
      }
      try {
         if (work) {
            work();
         }
      } catch (...) {
         // The work reports its own failures; an I/O thread must go on.
      }
   }

   // Guards all three: steady_timer is not safe for concurrent calls.
   std::mutex _mutex;
   asio::steady_timer _timer;
   Functor<void> _work;
   uint64_t _generation = 0;
};

} // namespace

void CreateTimer(Ref<Timer>& out)
{
   out = new TimerImpl();
}

void RunLater(int64_t delayUsec, const Functor<void>& work)
{
   // The handler holds the only other owner of the timer, which keeps it alive until it fires;
   // there is no way to cancel it.
   auto timer = std::make_shared<asio::steady_timer>(Detail::IoContext(),
                                                     std::chrono::microseconds(std::max<int64_t>(delayUsec, 0)));
   timer->async_wait([timer, work](const boost::system::error_code&) {
      try {
         work();
      } catch (...) {
         // The work reports its own failures; an I/O thread must go on.
      }
   });
}

} // namespace Brindle::System
