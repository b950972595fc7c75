// The state directory's files.
#include "orxStateFile.h"

#include "orxFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Orx {

namespace {

std::string Reason(int error)
{
   // Text for an errno value, used as the error string of every failing call below.
   return std::strerror(error);
}

bool WriteAll(int fd, const std::string& content)
{
   const char* data = content.data();
   size_t left = content.size();
   while (left > 0) {
      // write may take fewer bytes than asked, so the loop advances by what it took; EINTR retries
      // without moving.
      const ssize_t n = write(fd, data, left);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         // A zero return sets no errno, so ENOSPC is put there for the caller's Reason(errno).
         if (n == 0) {
            errno = ENOSPC;
         }
         return false;
      }
      data += n;
      left -= static_cast<size_t>(n);
   }
   return true;
}

bool SyncDirectory(const std::string& dir)
{
   // Syncing the directory makes a rename or link in it durable, beyond the file's own data.
   const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   FileDescriptor guard(fd);
   return fsync(fd) == 0;
}

// A synced temporary file beside the name; its path goes into tempPath.
bool WriteTemporary(const std::string& dir, const std::string& name, const std::string& content,
                    std::string& tempPath, std::string& error, bool durable = true, unsigned mode = 0600)
{
   // Hidden and suffixed with the pid, e.g. dir/.run.tmp.1234 for name "run", so two processes
   // writing the same name do not share a temporary.
   tempPath = dir + "/." + name + ".tmp." + std::to_string(getpid());
   // Clears a leftover from a killed earlier process that had the same pid, so O_EXCL below does
   // not fail on it.
   unlink(tempPath.c_str());
   // O_EXCL with O_NOFOLLOW refuses any file or symlink that appeared at the path after the
   // unlink.
   const int fd = open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
   if (fd < 0) {
      error = Reason(errno);
      return false;
   }
   FileDescriptor guard(fd);
   // The umask does not decide who may read it.
   if ((mode != 0600 && fchmod(fd, static_cast<mode_t>(mode)) != 0) || !WriteAll(fd, content) ||
       (durable && fsync(fd) != 0)) {
      error = Reason(errno);
      // The partial temporary is removed, so a failed write leaves nothing behind.
      unlink(tempPath.c_str());
      return false;
   }
   return true;
}

// Only lowercase hex is read, matching the %02x that EncodeStateRecord writes; -1 marks anything
// else.
int HexDigit(char c)
{
   if (c >= '0' && c <= '9') {
      return c - '0';
   }
   if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
   }
   return -1;
}

} // namespace

std::string EncodeStateRecord(const StateRecord& record)
{
   std::string text;
   for (const auto& [name, value] : record) {
      text += name;
      text += '=';
      for (const char c : value) {
         const auto byte = static_cast<unsigned char>(c);
         if (c == '\\') {
            text += "\\\\";
         } else if (c == '\n') {
            text += "\\n";
         } else if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
         } else {
            text += c;
         }
      }
      text += '\n';
   }
   return text;
}

StateRecord DecodeStateRecord(const std::string& text)
{
   StateRecord record;
   size_t start = 0;
   while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) {
         break; // a line without its end is not a whole field
      }
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      const size_t equals = line.find('=');
      // Lines without '=' or with an empty name are skipped rather than failing the record.
      if (equals == std::string::npos || equals == 0) {
         continue;
      }
      std::string value;
      for (size_t i = equals + 1; i < line.size(); ++i) {
         // A backslash at the very end of a line is kept as a plain backslash.
         if (line[i] != '\\' || i + 1 >= line.size()) {
            value += line[i];
            continue;
         }
         const char next = line[++i];
         if (next == 'n') {
            value += '\n';
         } else if (next == 'x' && i + 2 < line.size() && HexDigit(line[i + 1]) >= 0 && HexDigit(line[i + 2]) >= 0) {
            value += static_cast<char>(HexDigit(line[i + 1]) * 16 + HexDigit(line[i + 2]));
            i += 2;
         } else {
            value += next;
         }
      }
      // emplace keeps the first value when a name repeats.
      record.emplace(line.substr(0, equals), std::move(value));
   }
   return record;
}

bool WriteStateFile(const std::string& dir, const std::string& name, const std::string& content,
                    std::string& error, unsigned mode)
{
   std::string tempPath;
   if (!WriteTemporary(dir, name, content, tempPath, error, true, mode)) {
      return false;
   }
   // rename replaces the name in one step, so a reader sees the old file or the new one.
   if (rename(tempPath.c_str(), (dir + "/" + name).c_str()) != 0) {
      error = Reason(errno);
      unlink(tempPath.c_str());
      return false;
   }
   // A false return here comes after the rename, so the new content already stands under the name.
   if (!SyncDirectory(dir)) {
      error = Reason(errno);
      return false;
   }
   return true;
}

bool CreateStateFile(const std::string& dir, const std::string& name, const std::string& content,
                     std::string& error, bool durable)
{
   std::string tempPath;
   if (!WriteTemporary(dir, name, content, tempPath, error, durable)) {
      return false;
   }
   // link, unlike rename, never replaces: of two writers exactly one wins.
   const int linked = link(tempPath.c_str(), (dir + "/" + name).c_str());
   // errno is saved before unlink can overwrite it.
   const int linkError = errno;
   // The temporary goes either way; after a successful link the data lives on under the final
   // name.
   unlink(tempPath.c_str());
   if (linked != 0) {
      error = linkError == EEXIST ? std::string("exists") : Reason(linkError);
      return false;
   }
   if (durable && !SyncDirectory(dir)) {
      error = Reason(errno);
      return false;
   }
   return true;
}

bool ReadStateFile(const std::string& path, std::string& text, size_t limit)
{
   const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   FileDescriptor guard(fd);
   struct stat st {};
   // Non-regular files such as FIFOs or devices, and files above limit, are refused before any
   // read.
   if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit) {
      return false;
   }
   text.clear();
   text.reserve(static_cast<size_t>(st.st_size));
   char buffer[65536];
   for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         return false;
      }
      if (n == 0) {
         return true;
      }
      // Checked again while reading, since the file can grow after fstat.
      if (text.size() + static_cast<size_t>(n) > limit) {
         return false;
      }
      text.append(buffer, static_cast<size_t>(n));
   }
}

StateRecord ReadStateRecord(const std::string& path)
{
   std::string text;
   // A missing, unreadable or oversized file and an empty one all give an empty record.
   if (!ReadStateFile(path, text)) {
      return {};
   }
   return DecodeStateRecord(text);
}

bool StateFileExists(const std::string& path)
{
   struct stat st {};
   // lstat, so a symlink counts as present even when its target is missing.
   return lstat(path.c_str(), &st) == 0;
}

bool MakeStateDirectory(const std::string& dir, std::string& error)
{
   if (mkdir(dir.c_str(), 0700) == 0) {
      return true;
   }
   const int made = errno;
   struct stat st {};
   // lstat does not follow a symlink, so a link to a directory gets the "exists and is not a
   // directory" reason; an existing directory keeps its mode.
   if (made == EEXIST && lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return true;
   }
   error = made == EEXIST ? std::string("it exists and is not a directory") : Reason(made);
   return false;
}

bool RemoveStateDirectory(const std::string& dir, std::string& error)
{
   DIR* listing = opendir(dir.c_str());
   if (listing == nullptr) {
      if (errno == ENOENT) {
         return true;
      }
      error = Reason(errno);
      return false;
   }
   const int dirFd = dirfd(listing);
   while (const dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") {
         continue;
      }
      // Failures are ignored here; anything left, such as a subdirectory, makes rmdir fail below
      // and gives the reason.
      unlinkat(dirFd, name.c_str(), 0);
   }
   closedir(listing);
   // ENOENT counts as done: the directory is already gone.
   if (rmdir(dir.c_str()) != 0 && errno != ENOENT) {
      error = Reason(errno);
      return false;
   }
   return true;
}

} // namespace Orx
