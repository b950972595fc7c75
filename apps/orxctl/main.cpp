#include "ctlMain.h"

#include <cerrno>
#include <csignal>
#include <iostream>
#include <streambuf>
#include <unistd.h>

namespace {

// Standard output written straight to descriptor 1. A reader that has gone
// (orxctl log installer | head) ends orxctl quietly, as it ends cat: by
// SIGPIPE. Only here: the agents' sockets keep SIGPIPE ignored, so a peer
// that drops its connection is reported as a failure, never a silent death.
class StdoutBuf : public std::streambuf {
public:
   StdoutBuf() { setp(_buf, _buf + sizeof _buf); }

protected:
   int_type overflow(int_type c) override
   {
      if (!Drain()) {
         return traits_type::eof();
      }
      if (!traits_type::eq_int_type(c, traits_type::eof())) {
         *pptr() = traits_type::to_char_type(c);
         pbump(1);
      }
      return traits_type::not_eof(c);
   }

   int sync() override { return Drain() ? 0 : -1; }

   std::streamsize xsputn(const char* s, std::streamsize n) override
   {
      if (n > epptr() - pptr()) {
         if (!Drain()) {
            return 0;
         }
         if (n > epptr() - pptr()) {
            return Write(s, n) ? n : 0;
         }
      }
      traits_type::copy(pptr(), s, static_cast<size_t>(n));
      pbump(static_cast<int>(n));
      return n;
   }

private:
   bool Drain()
   {
      const std::streamsize n = pptr() - pbase();
      setp(_buf, _buf + sizeof _buf);
      return Write(_buf, n);
   }

   static bool Write(const char* s, std::streamsize n)
   {
      while (n > 0) {
         ssize_t w = write(STDOUT_FILENO, s, static_cast<size_t>(n));
         if (w < 0 && errno == EINTR) {
            continue;
         }
         if (w < 0 && errno == EPIPE) {
            std::signal(SIGPIPE, SIG_DFL);
            raise(SIGPIPE);
         }
         if (w <= 0) {
            return false;
         }
         s += w;
         n -= w;
      }
      return true;
   }

   char _buf[64 * 1024];
};

} // namespace

int main(int argc, char** argv)
{
   // Sockets report a dropped peer as EPIPE; standard output is StdoutBuf's.
   std::signal(SIGPIPE, SIG_IGN);
   std::ios::sync_with_stdio(false);
   // Never destroyed: the standard streams are flushed once more after every
   // static object is gone, and std::cout must not point at a dead buffer.
   static StdoutBuf* const out = new StdoutBuf;
   std::cout.rdbuf(out);
   std::vector<std::string> args(argv + 1, argv + argc);
   int status = OrxCtl::Main(args, std::cout, std::cerr);
   std::cout.flush();
   return status;
}
