// Descriptors the agent opens itself.
#pragma once

#include <unistd.h>

#include <utility>

namespace Orx {

// Closes a descriptor on every path out of the scope that opened it.
class FileDescriptor {
public:
   explicit FileDescriptor(int fd) : _fd(fd) {}
   FileDescriptor(const FileDescriptor&) = delete;
   FileDescriptor& operator=(const FileDescriptor&) = delete;
   ~FileDescriptor()
   {
      if (_fd >= 0) {
         close(_fd);
      }
   }
   int Get() const { return _fd; }
   // Hands the descriptor on; it is no longer closed here.
   int Release() { return std::exchange(_fd, -1); }

private:
   int _fd;
};

} // namespace Orx
