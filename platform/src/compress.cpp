// Gzip compression of a file.
//
// The source is cut into fixed-size chunks that worker threads compress
// independently with libdeflate; each chunk becomes one complete gzip member
// and the members are written in order. A sequence of members is one valid
// gzip stream, so gunzip and zlib read the file back as a whole. Only a few
// chunks are in memory at once, whatever the size of the file.

#include "brindle/system.h"

#include <libdeflate.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace Brindle::System {

namespace {

constexpr size_t ChunkSize = size_t{2} << 20;
// libdeflate 5 packs log text at least as tightly as gzip -6 at about a
// quarter less CPU than its level 6.
constexpr int DefaultLevel = 5;
constexpr int MinLevel = 0;
constexpr int MaxLevel = 12;
constexpr unsigned MaxWorkers = 4;

std::string ErrnoText(int err)
{
   return std::strerror(err);
}

struct CompressorFree {
   void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using CompressorPtr = std::unique_ptr<libdeflate_compressor, CompressorFree>;

CompressorPtr NewCompressor(int level)
{
   CompressorPtr compressor(libdeflate_alloc_compressor(level));
   if (!compressor) {
      throw SystemException("Cannot compress: out of memory for a compressor at level " +
                            std::to_string(level));
   }
   return compressor;
}

class Fd {
public:
   Fd() = default;
   explicit Fd(int fd) : _fd(fd) {}
   Fd(const Fd&) = delete;
   Fd& operator=(const Fd&) = delete;
   ~Fd() { Close(); }
   int Get() const { return _fd; }
   // The result of close(), for files whose last write errors only show here.
   int Close() { return _fd >= 0 ? ::close(std::exchange(_fd, -1)) : 0; }

private:
   int _fd = -1;
};

// One chunk on its way from the source to the destination.
struct Slot {
   std::unique_ptr<uint8_t[]> in;
   size_t inLength = 0;
   std::unique_ptr<uint8_t[]> out;
   size_t outCapacity = 0;
   size_t outLength = 0;
   bool done = false;
};

// Compresses slots on worker threads. Without workers the caller's thread
// compresses each chunk as it is handed in.
class ChunkPipeline {
public:
   ChunkPipeline(int level, unsigned workers, size_t slots) : _slots(slots)
   {
      const size_t bound = libdeflate_gzip_compress_bound(nullptr, ChunkSize);
      for (Slot& slot : _slots) {
         slot.in.reset(new uint8_t[ChunkSize]);
         slot.out.reset(new uint8_t[bound]);
         slot.outCapacity = bound;
      }
      if (workers == 0) {
         _inline = NewCompressor(level);
         return;
      }
      // Compressors are made here so a failure surfaces on the caller's thread.
      std::vector<CompressorPtr> compressors;
      for (unsigned i = 0; i < workers; ++i) {
         compressors.push_back(NewCompressor(level));
      }
      try {
         for (auto& compressor : compressors) {
            _threads.emplace_back([this, c = std::move(compressor)]() mutable { Work(c.get()); });
         }
      } catch (...) {
         Stop();
         throw;
      }
   }

   ChunkPipeline(const ChunkPipeline&) = delete;
   ChunkPipeline& operator=(const ChunkPipeline&) = delete;
   ~ChunkPipeline() { Stop(); }

   size_t SlotCount() const { return _slots.size(); }
   Slot& SlotAt(size_t index) { return _slots[index]; }

   void Submit(size_t index)
   {
      Slot& slot = _slots[index];
      if (_inline) {
         Compress(_inline.get(), slot);
         slot.done = true;
         return;
      }
      {
         std::lock_guard<std::mutex> lock(_mutex);
         slot.done = false;
         _queue.push_back(index);
      }
      _work.notify_one();
   }

   void WaitDone(size_t index)
   {
      if (_inline) {
         return;
      }
      std::unique_lock<std::mutex> lock(_mutex);
      _finished.wait(lock, [&] { return _slots[index].done; });
   }

private:
   static void Compress(libdeflate_compressor* compressor, Slot& slot)
   {
      // The output buffer holds the bound for a full chunk, so this fits.
      slot.outLength = libdeflate_gzip_compress(compressor, slot.in.get(), slot.inLength,
                                                slot.out.get(), slot.outCapacity);
   }

   void Work(libdeflate_compressor* compressor)
   {
      std::unique_lock<std::mutex> lock(_mutex);
      for (;;) {
         _work.wait(lock, [&] { return _stopping || !_queue.empty(); });
         if (_stopping) {
            return;
         }
         const size_t index = _queue.front();
         _queue.pop_front();
         lock.unlock();
         Compress(compressor, _slots[index]);
         lock.lock();
         _slots[index].done = true;
         _finished.notify_all();
      }
   }

   void Stop()
   {
      {
         std::lock_guard<std::mutex> lock(_mutex);
         _stopping = true;
      }
      _work.notify_all();
      for (auto& thread : _threads) {
         if (thread.joinable()) {
            thread.join();
         }
      }
      _threads.clear();
   }

   std::vector<Slot> _slots;
   CompressorPtr _inline;
   std::vector<std::thread> _threads;
   std::mutex _mutex;
   std::condition_variable _work;
   std::condition_variable _finished;
   std::deque<size_t> _queue;
   bool _stopping = false;
};

// Fills buffer from fd up to capacity or end of file; returns the bytes read.
size_t ReadFull(int fd, uint8_t* buffer, size_t capacity, const std::string& path)
{
   size_t total = 0;
   while (total < capacity) {
      const ssize_t n = ::read(fd, buffer + total, capacity - total);
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         throw SystemException("Cannot read " + path + " for compression: " + ErrnoText(errno));
      }
      if (n == 0) {
         break;
      }
      total += static_cast<size_t>(n);
   }
   return total;
}

void WriteFull(int fd, const uint8_t* data, size_t length, const std::string& path)
{
   while (length > 0) {
      const ssize_t n = ::write(fd, data, length);
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         throw SystemException("Cannot write compressed file " + path + ": " + ErrnoText(errno) +
                               "; free space on its file system and retry");
      }
      if (n == 0) {
         throw SystemException("Cannot write compressed file " + path +
                               ": nothing was written; free space on its file system and retry");
      }
      data += n;
      length -= static_cast<size_t>(n);
   }
}

// Creates dst as a new file of its own. Whatever file or link stands at the
// name is removed first and the new file is created exclusively, never through
// a link: in a directory others can write to, a planted link or hard link must
// not turn root's write against another file. Directories and special files
// are left in place and refused.
int CreateFresh(const std::string& src, const struct stat& srcStat, const std::string& dst)
{
   struct stat dstStat {};
   if (::lstat(dst.c_str(), &dstStat) == 0) {
      if (dstStat.st_dev == srcStat.st_dev && dstStat.st_ino == srcStat.st_ino) {
         throw SystemException("Cannot compress " + src + " into itself; choose another destination");
      }
      if (!S_ISREG(dstStat.st_mode) && !S_ISLNK(dstStat.st_mode)) {
         throw SystemException("Cannot create compressed file " + dst +
                               ": something other than a file stands there; remove it and retry");
      }
      if (::unlink(dst.c_str()) != 0 && errno != ENOENT) {
         throw SystemException("Cannot replace compressed file " + dst + ": " + ErrnoText(errno));
      }
   }
   const int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
   if (fd < 0) {
      throw SystemException("Cannot create compressed file " + dst + ": " + ErrnoText(errno));
   }
   return fd;
}

int EffectiveLevel(int level)
{
   if (level < 0) {
      return DefaultLevel;
   }
   return std::clamp(level, MinLevel, MaxLevel);
}

// Runs the chunks of src through the pipeline and hands each member, in
// order, to sink; returns the bytes read and handed on.
std::pair<uint64_t, uint64_t> CompressStream(int in, const CompressedDataSink& sink, const std::string& src,
                                             int level, off_t sizeHint)
{
   unsigned workers = 0;
   size_t slots = 1;
   if (sizeHint > static_cast<off_t>(ChunkSize)) {
      workers = std::clamp(std::thread::hardware_concurrency(), 2u, MaxWorkers);
      slots = workers + 2;
   }
   ChunkPipeline pipeline(level, workers, slots);

   uint64_t bytesIn = 0;
   uint64_t bytesOut = 0;
   uint64_t nextRead = 0;  // sequence number of the next chunk to read
   uint64_t nextWrite = 0; // sequence number of the next chunk to write
   bool eof = false;
   const size_t count = pipeline.SlotCount();

   auto writeOldest = [&] {
      const size_t index = nextWrite % count;
      pipeline.WaitDone(index);
      Slot& slot = pipeline.SlotAt(index);
      if (slot.outLength == 0) {
         // Cannot happen with an output buffer of the library's own bound.
         throw SystemException("Cannot compress " + src + ": the compressor produced no output");
      }
      sink(slot.out.get(), slot.outLength);
      bytesOut += slot.outLength;
      ++nextWrite;
   };

   while (!eof || nextWrite < nextRead) {
      if (!eof && nextRead - nextWrite < count) {
         Slot& slot = pipeline.SlotAt(nextRead % count);
         slot.inLength = ReadFull(in, slot.in.get(), ChunkSize, src);
         bytesIn += slot.inLength;
         eof = slot.inLength < ChunkSize;
         // An empty chunk is only worth a member when the file is empty:
         // the output must still be one valid (empty) gzip stream.
         if (slot.inLength > 0 || nextRead == 0) {
            pipeline.Submit(nextRead % count);
            ++nextRead;
         }
      } else {
         writeOldest();
      }
   }
   return {bytesIn, bytesOut};
}

} // namespace

std::string CompressFile(const std::string& src, const std::string& dst, int level)
{
   const auto started = std::chrono::steady_clock::now();
   const int effectiveLevel = EffectiveLevel(level);

   Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
   if (in.Get() < 0) {
      throw SystemException("Cannot open " + src + " for compression: " + ErrnoText(errno));
   }
   struct stat srcStat {};
   if (::fstat(in.Get(), &srcStat) != 0) {
      throw SystemException("Cannot examine " + src + " for compression: " + ErrnoText(errno));
   }
   if (S_ISDIR(srcStat.st_mode)) {
      throw SystemException("Cannot compress " + src + ": it is a directory, not a file");
   }
   Fd out(CreateFresh(src, srcStat, dst));

   // From here on dst is the file just made: remove it again on failure.
   auto discard = [&] {
      out.Close();
      ::unlink(dst.c_str());
   };

   std::pair<uint64_t, uint64_t> sizes;
   try {
      const int outFd = out.Get();
      sizes = CompressStream(
         in.Get(), [&](const uint8_t* data, size_t length) { WriteFull(outFd, data, length, dst); }, src,
         effectiveLevel, srcStat.st_size);
      if (out.Close() != 0) {
         throw SystemException("Cannot write compressed file " + dst + ": " + ErrnoText(errno) +
                               "; free space on its file system and retry");
      }
   } catch (const std::bad_alloc&) {
      discard();
      throw SystemException("Cannot compress " + src + ": out of memory");
   } catch (const std::system_error& e) {
      discard();
      throw SystemException("Cannot compress " + src + ": " + e.what());
   } catch (...) {
      discard();
      throw;
   }

   const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
   return "Compressed " + src + " (" + std::to_string(sizes.first) + " bytes) to " + dst + " (" +
          std::to_string(sizes.second) + " bytes) in " + std::to_string(elapsed.count()) + " ms";
}

std::string CompressFileToSink(const std::string& src, int level, const CompressedDataSink& sink)
{
   const auto started = std::chrono::steady_clock::now();
   // The source is read as it stands: a link put in its place is refused.
   Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
   if (in.Get() < 0) {
      throw SystemException("Cannot open " + src + " for compression: " + ErrnoText(errno));
   }
   struct stat srcStat {};
   if (::fstat(in.Get(), &srcStat) != 0) {
      throw SystemException("Cannot examine " + src + " for compression: " + ErrnoText(errno));
   }
   if (!S_ISREG(srcStat.st_mode)) {
      throw SystemException("Cannot compress " + src + ": it is not a plain file");
   }
   std::pair<uint64_t, uint64_t> sizes;
   try {
      sizes = CompressStream(in.Get(), sink, src, EffectiveLevel(level), srcStat.st_size);
   } catch (const std::bad_alloc&) {
      throw SystemException("Cannot compress " + src + ": out of memory");
   } catch (const std::system_error& e) {
      throw SystemException("Cannot compress " + src + ": " + e.what());
   }
   // What was handed on is only the file if the file kept its size: one that
   // shrank or grew meanwhile (overwritten, truncated) gave another text.
   if (sizes.first != static_cast<uint64_t>(srcStat.st_size)) {
      throw SystemException("Cannot compress " + src + ": it changed while it was read (" +
                            std::to_string(sizes.first) + " bytes instead of " +
                            std::to_string(srcStat.st_size) + ")");
   }
   const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
   return "Compressed " + src + " (" + std::to_string(sizes.first) + " bytes, " + std::to_string(sizes.second) +
          " bytes compressed) in " + std::to_string(elapsed.count()) + " ms";
}

} // namespace Brindle::System
