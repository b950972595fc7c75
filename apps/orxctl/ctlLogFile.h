// Writing a log fetched from the agent: the file of -o, created when its
// first bytes are there, and removed again when the fetch fails.
#pragma once

#include "ctlBase.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace OrxCtl {

// Writes all of data to fd; throws CtlError (StatusLocal) naming path.
void WriteAll(int fd, std::string_view data, const std::string& path);

// Where the decoded log goes: the file of -o (created mode 0600 when the
// first bytes are there, so a refused request leaves no file), or standard
// output.
class LogWriter {
public:
   LogWriter(const std::string* file, std::ostream& out) : _file(file ? *file : ""), _out(out) {}
   LogWriter(const LogWriter&) = delete;
   LogWriter& operator=(const LogWriter&) = delete;
   ~LogWriter()
   {
      if (_fd >= 0) {
         close(_fd);
      }
   }
   void Write(std::string_view data)
   {
      if (_file.empty()) {
         if (!_out.write(data.data(), static_cast<std::streamsize>(data.size()))) {
            throw CtlError(StatusLocal, "cannot write the log to standard output");
         }
         return;
      }
      Open();
      WriteAll(_fd, data, _file);
   }
   void Close()
   {
      if (_file.empty()) {
         _out.flush();
         return;
      }
      Open();
      int fd = _fd;
      _fd = -1;
      if (close(fd) != 0) {
         throw CtlError(StatusLocal, "cannot write " + _file + ": " + std::strerror(errno));
      }
   }
   // A log cut short is not left behind as if it were whole.
   void Abandon()
   {
      if (_fd < 0) {
         return;
      }
      struct stat st;
      if (fstat(_fd, &st) == 0 && S_ISREG(st.st_mode)) {
         unlink(_file.c_str());
      }
      close(_fd);
      _fd = -1;
   }

private:
   void Open()
   {
      if (_fd >= 0) {
         return;
      }
      _fd = open(_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (_fd < 0) {
         throw CtlError(StatusLocal, "cannot create " + _file + ": " + std::strerror(errno));
      }
   }

   std::string _file;
   std::ostream& _out;
   int _fd = -1;
};

} // namespace OrxCtl
