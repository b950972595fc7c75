// Locks, the system factory, the thread pool, commands, time and process exit.
#pragma once

#include "brindle/exception.h"
#include "brindle/functor.h"
#include "brindle/object.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Brindle::System {

class TCPServerSocket;

// Plain (non-recursive) lock.
class Mutex : public virtual Object {
public:
   virtual void Lock() = 0;
   virtual void Unlock() = 0;
   // True while some thread holds the lock.
   virtual bool IsLocked() const = 0;
};

// Anything that carries its own lock.
class Lockable : public virtual Object {
public:
   virtual void Lock() = 0;
   virtual void Unlock() = 0;
   virtual bool IsLocked() const = 0;
};

// A counted object with its own mutex, made through the system factory when
// the object is constructed. Safe to construct during static initialisation.
class LockableObjectImpl : public ObjectImpl, public virtual Lockable {
public:
   LockableObjectImpl();
   void Lock() override;
   void Unlock() override;
   bool IsLocked() const override;

private:
   Ref<Mutex> _mutex;
};

// Scoped lock guard.
class Synchronized {
public:
   explicit Synchronized(Lockable* lockable);
   explicit Synchronized(Lockable& lockable) : Synchronized(&lockable) {}
   explicit Synchronized(Mutex* mutex);
   Synchronized(const Synchronized&) = delete;
   Synchronized& operator=(const Synchronized&) = delete;
   ~Synchronized();

private:
   Lockable* _lockable = nullptr;
   Mutex* _mutex = nullptr;
};

// Which standard stream of a child process.
enum CommandStream : int { StdIn = 0, StdOut = 1, StdErr = 2 };

// One child process. The command line is split at blanks, the program path
// first, and run with posix_spawn (never through a shell). Environment entries
// are applied on top of the agent's own environment; "$NAME" inside a value
// expands from the agent's environment. The child inherits no descriptor of
// the agent besides its three standard streams. It leads a process group of
// its own, so StopProcessGroup also reaches what it starts (except a process
// that leaves the group on purpose, as setsid does).
class SysCommand : public virtual Object {
public:
   virtual void SetCommandLine(const std::string& commandLine) = 0;
   virtual void SetEnvironment(const std::vector<std::string>& entries) = 0;
   // Ties the command line's first word to the file name in the directory
   // open at directoryFd, which the caller has checked: Invoke starts the
   // program by that path (so it sees its own path as usual) only while the
   // path still leads to that very directory and a regular file of that
   // name, and otherwise fails with a log line. The caller keeps the
   // descriptor open until Invoke has returned.
   virtual void SetProgramAt(int directoryFd, const std::string& name) = 0;
   // Starts the child. False (and a reason in the log of the caller's
   // choice) when it could not be started.
   virtual bool Invoke(int flags) = 0;
   // Closes the agent's end of one child stream (StdIn: the child reads EOF).
   virtual void CloseStream(CommandStream stream) = 0;
   // Waits for the child's end while draining its output into the attached
   // sinks (standard output and standard error together, so a child never
   // blocks on a full pipe). timeoutUsec -1 waits without limit. False if the
   // wait failed or timed out.
   virtual bool WaitForExit(int64_t timeoutUsec) = 0;
   // Exit status; 128 + signal number for a child killed by a signal.
   virtual void GetExitCode(int& exitCode) = 0;
   virtual int GetPid() const = 0;
   // Keeps at most maxBytes of standard output and standard error together in
   // the sinks; whatever comes beyond is still read, so the child never
   // blocks, and dropped. Set before the first WaitForExit. Without it every byte
   // is kept.
   virtual void SetOutputLimit(std::size_t maxBytes) = 0;
   // Sends SIGTERM to the child's process group, then SIGKILL to the group
   // once graceUsec have passed with any member left, draining output the
   // while. True once the child has ended and been waited for.
   virtual bool StopProcessGroup(int64_t graceUsec) = 0;
};

// Collects every byte of one output stream of a command, without a size limit
// of its own (the command's SetOutputLimit bounds what is kept).
class SysCommandInfiniteSink : public ObjectImpl {
public:
   SysCommandInfiniteSink(SysCommand* command, CommandStream stream);
   ~SysCommandInfiniteSink() override;
   void Start();
   // The complete text of the stream; valid once the command's
   // WaitForExit has returned true.
   std::string WaitResults();
   // The same text handed over without a copy; the sink is empty afterwards.
   // A large output is then held once, not twice.
   std::string TakeResults();
   // Bytes the stream carried, kept or dropped; more than the text's size
   // when the command's output limit cut it.
   uint64_t TotalBytes() const { return _total; }
   // Bytes of the stream kept at its head (in the text, or written to
   // WriteTo's file).
   uint64_t KeptBytes() const { return _kept; }
   // Past the bound's first half (both streams together), a stream keeps its
   // latest bytes here, so the end of a long output, where a failing program
   // says why, is not lost; the bound's second half is shared by the streams
   // that went past the first. Valid once WaitForExit has returned true.
   const std::string& Tail() const { return _tail; }
   // Bytes carried between the head and the tail and dropped.
   uint64_t DroppedBytes() const { return _total - _kept - _tail.size(); }

   // Sends the kept bytes to the file open at fd, as they arrive, instead of
   // holding them: the text then stays empty. Set before Start. The caller
   // keeps fd open while the command runs.
   void WriteTo(int fd) { _fd = fd; }
   // The first write error (an errno) of WriteTo's file, 0 if none; bytes
   // that failed are counted as carried but not kept.
   int WriteError() const { return _writeError; }

   // Platform internals: the command hands each kept piece of this stream
   // here, and counts every byte carried.
   void Keep(const char* data, std::size_t length);
   // Adds to the tail, which keeps at most its last capacity bytes.
   void KeepTail(const char* data, std::size_t length, std::size_t capacity);
   void TrimTail(std::size_t capacity);
   void CountBytes(std::size_t bytes) { _total += bytes; }
   CommandStream GetStream() const { return _stream; }

private:
   Ref<SysCommand> _command;
   CommandStream _stream;
   std::string _buffer;
   std::string _tail;
   uint64_t _total = 0;
   uint64_t _kept = 0;
   int _fd = -1;
   int _writeError = 0;
   bool _started = false;
};

// Process-wide factory. Usable during static initialisation.
class SystemFactory {
public:
   virtual ~SystemFactory() = default;
   virtual void CreateMutex(Ref<Mutex>& mutex) = 0;
   virtual void CreateSysCommand(Ref<SysCommand>& command) = 0;
   virtual void CreateTCPServerSocket(Ref<TCPServerSocket>& socket) = 0;
};

SystemFactory* GetSystemFactory();

// Runs queued work on worker threads. QueueWork returns at once; a queued item
// starts promptly even while other items block for minutes: the pool grows on
// demand up to a generous bound and shrinks when idle.
class ThreadPool : public virtual Object {
public:
   virtual void QueueWork(const Functor<void>& work) = 0;
   // Stops taking work and waits for running items up to timeLimitUsec;
   // returns within about that time even while an item never ends.
   virtual void Shutdown(int64_t timeLimitUsec) = 0;
   // For a work item that waits between rounds: returns once Shutdown has
   // begun (true) or after timeLimitUsec (false), so the item can end instead
   // of holding the shutdown up for its whole wait.
   virtual bool WaitForShutdown(int64_t timeLimitUsec) = 0;
};

// The application's thread pool (the same one App::GetThreadPool returns).
Ref<ThreadPool> GetThreadPool();

// Runs work once on a platform I/O thread after delayUsec microseconds, and
// destroys it afterwards. The work must be short and must not block: it
// shares the threads that complete I/O.
void RunLater(int64_t delayUsec, const Functor<void>& work);

// A one-shot timer on the platform's I/O threads, for a deadline that moves:
// Start runs work once after delayUsec unless Cancel comes first (a second
// Start replaces a pending one). The work must be short and must not block.
// Cancel lets go of pending work (and the references it holds) before it
// returns, so an object may hold a timer whose work refers back to it.
class Timer : public virtual Object {
public:
   virtual void Start(int64_t delayUsec, const Functor<void>& work) = 0;
   virtual void Cancel() = 0;
};

void CreateTimer(Ref<Timer>& out);

// Wall-clock time.
class DateTime {
public:
   explicit DateTime(int64_t utcMillis) : _utcMillis(utcMillis) {}
   int64_t GetUtcTime() const { return _utcMillis / 1000; } // seconds
   int64_t GetUtcMillis() const { return _utcMillis; }
   // "2026-12-12T23:34:41.123Z"
   std::string ToIso8601() const;

private:
   int64_t _utcMillis;
};

DateTime GetUtcDateTime();

// Ends the process at once with status; runs no destructors.
[[noreturn]] void QuickExit(int status);

// Gzip-compresses src into dst. A file or link standing at dst is removed
// and dst is created anew, exclusively and without following links; a
// directory or special file there is refused. level -1 means the default
// level. Streams in bounded memory. Returns a line for the log; throws
// SystemException when a file cannot be read or written.
std::string CompressFile(const std::string& src, const std::string& dst, int level);

// Compresses src exactly as CompressFile does (the same bytes) without a
// destination file: the gzip data goes to sink in order, member by member,
// as each is ready, while the next members are compressed. Memory stays
// bounded whatever the size of src. Throws SystemException when src cannot
// be read or does not keep the size it had when opened (the data handed on
// so far is then not that file's); an exception from sink passes through.
// Returns a line for the log.
using CompressedDataSink = std::function<void(const uint8_t* data, std::size_t length)>;
std::string CompressFileToSink(const std::string& src, int level, const CompressedDataSink& sink);

// Hints that a large buffer, allocated but not yet filled, be backed by huge
// pages: filling it then takes a few hundred times fewer page faults. Only a
// hint, harmless for small buffers and where the system does not support it.
void AdviseLargeBuffer(void* data, std::size_t size);

} // namespace Brindle::System
