/*
 * Writes a whole buffer to a file descriptor, looping over short writes and retrying writes
 * interrupted by a signal.
 */
#include "ctlLogFile.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace OrxCtl {

void WriteAll(int fd, std::string_view data, const std::string& path)
{
   size_t done = 0;
   while (done < data.size()) {
      ssize_t n = write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      // A write that returns 0 for a non-empty rest is treated as a failure, so the loop either
      // advances or throws.
      if (n <= 0) {
         throw CtlError(StatusLocal, "cannot write " + path + ": " + std::strerror(errno));
      }
      done += static_cast<size_t>(n);
   }
}

} // namespace OrxCtl
