// Test doubles of the platform objects the agent works on: the accepting
// socket, the (TLS) stream of a connection, and the request and response of
// the HTTP mode. Unit tests and fuzz targets share them.
//
// Each fake checks the contract its caller must keep (one read at a time, of
// the receive buffer, no write while a read is pending, nothing after Close).
// A broken contract goes to the contract hook: the unit tests turn it into a
// test failure (orx_fake_io.h), the fuzz targets into a crash.
//
// Completions are always delivered by the driving thread, never inside the
// Accept or Read call that started the operation.
#pragma once

#include "brindle/exception.h"
#include "brindle/http.h"
#include "brindle/net.h"
#include "brindle/object.h"
#include "brindle/ssl.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace OrxTest {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Contract violations and waits

using ContractHook = void (*)(const std::string& what);

[[noreturn]] inline void AbortOnViolation(const std::string& what)
{
   std::fprintf(stderr, "test double contract violated: %s\n", what.c_str());
   std::abort();
}

inline std::atomic<ContractHook> contractHook{&AbortOnViolation};

// Where every fake reports a broken contract.
inline void ContractViolation(const std::string& what)
{
   contractHook.load()(what);
}

// Upper bound of every wait for the agent's threads; only reached on failure.
constexpr std::chrono::milliseconds DefaultWaitLimit = 20s;
inline std::atomic<std::chrono::milliseconds> waitLimit{DefaultWaitLimit};

// ---------------------------------------------------------------------------
// Write failures: a countdown. Armed with n, the n-th write from then on
// fails; the writes before and after it succeed. 0 disarms it.
class FailCount {
public:
   void Arm(int n) { _remaining = n; }
   // True when this write must fail.
   bool Fails() { return _remaining > 0 && --_remaining == 0; }

private:
   int _remaining = 0;
};

// ---------------------------------------------------------------------------
// The lock a fake shares between the driving thread and the agent's threads,
// with what every fake does under it.
class Guarded {
protected:
   // What read returns, taken under the lock.
   template <typename Read>
   auto Locked(Read read) const
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return read();
   }

   // Empties slot. What it held goes only after the lock is released: a
   // pending completion holds the agent's object, whose end may call back.
   template <typename T>
   void DropLocked(std::optional<T>& slot)
   {
      std::optional<T> dropped;
      std::lock_guard<std::mutex> lock(_mutex);
      dropped.swap(slot);
   }

   mutable std::mutex _mutex;
};

// ---------------------------------------------------------------------------
// Binding information

class FakeBindingInfo : public Brindle::System::SSLBindingInfo, public Brindle::ObjectImpl {
public:
   explicit FakeBindingInfo(std::string thumbprint) : _thumbprint(std::move(thumbprint)) {}
   const std::string& GetThumbprint() const override { return _thumbprint; }

private:
   std::string _thumbprint;
};

// Binding information of another kind than TLS.
class OtherBindingInfo : public Brindle::System::BindingInfo, public Brindle::ObjectImpl {};

// ---------------------------------------------------------------------------
// Streams

// One write the agent attempted, and whether the fake failed it.
struct WriteRecord {
   std::string bytes;
   bool failed = false;
};

// A stream whose reads the driver completes and whose writes it records.
class FakeStream : public virtual Brindle::System::Stream, public Brindle::ObjectImpl, protected Guarded {
public:
   // The size of the agent's receive buffer; every read must offer it.
   static constexpr int ReadSize = 1024;

   // Thrown by Read when set (a copy is thrown).
   std::function<void()> readThrows;
   // Called with each write before it is recorded (e.g. to move a clock).
   std::function<void(const std::string&)> onWrite;

   // The n-th write from now fails with a platform exception; 0 disarms.
   void FailWrite(int n)
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _failCount.Arm(n);
   }

   void Read(char* buffer, int size, const ReadFunctor& done) override
   {
      if (readThrows) {
         readThrows();
      }
      std::lock_guard<std::mutex> lock(_mutex);
      if (_pending) {
         ContractViolation("a second read started while one is pending");
      }
      if (_closed) {
         ContractViolation("read started after Close");
      }
      if (size != ReadSize || buffer == nullptr) {
         ContractViolation("read of " + std::to_string(size) + " bytes instead of the receive buffer");
      }
      _pending = Pending{buffer, size, done};
      ++_readsStarted;
      _changed.notify_all();
   }

   void Write(const char* data, std::size_t length) override
   {
      std::string bytes(data, static_cast<size_t>(length));
      bool fails = false;
      {
         std::lock_guard<std::mutex> lock(_mutex);
         if (_pending) {
            ContractViolation("write while a read is pending");
         }
         if (_closed) {
            ContractViolation("write after Close");
         }
         fails = _failCount.Fails();
         _attempts.push_back(bytes);
      }
      if (onWrite) {
         onWrite(bytes);
      }
      // Recorded as done only now: a driver waiting for an answer sees it
      // after onWrite has run.
      std::lock_guard<std::mutex> lock(_mutex);
      _writes.push_back(WriteRecord{std::move(bytes), fails});
      _changed.notify_all();
      if (fails) {
         throw Brindle::SystemException("broken pipe");
      }
   }

   void Close() override
   {
      std::lock_guard<std::mutex> lock(_mutex);
      if (_closed) {
         ContractViolation("stream closed twice");
      }
      ++_closeCount;
      _closed = true;
      _changed.notify_all();
   }

   // Waits for a pending read and completes it with bytes (at most one
   // buffer). False when no read was started in time.
   bool Deliver(const std::string& bytes)
   {
      return CompleteRead([&](Pending& pending) {
         const size_t count = std::min(bytes.size(), static_cast<size_t>(pending.size));
         std::memcpy(pending.buffer, bytes.data(), count);
         pending.done(this, nullptr, static_cast<int>(count));
      });
   }

   // Completes the pending read with the peer's orderly end of stream.
   bool End()
   {
      return CompleteRead([this](Pending& pending) {
         Brindle::EndOfStreamException error("End of stream");
         pending.done(this, &error, 0);
      });
   }

   // Completes the pending read with an error.
   bool Fail(const std::string& message)
   {
      return CompleteRead([&](Pending& pending) {
         Brindle::SystemException error(message);
         pending.done(this, &error, 0);
      });
   }

   // True as soon as a read is pending; false after the wait limit.
   bool WaitForRead()
   {
      return WaitUntil([this] { return _pending.has_value(); });
   }

   // Waits until the stream saw count successful writes ending an answer
   // ("###", alone or joined to the answer's last bytes).
   bool WaitForAnswers(size_t count)
   {
      return WaitUntil([&] { return AnswersNoLock() >= count; });
   }

   bool WaitForClose()
   {
      return WaitUntil([this] { return _closed; });
   }

   // Waits until the stream is either reading again or closed; false when
   // neither happens in time.
   bool WaitForReadOrClose()
   {
      return WaitUntil([this] { return _closed || _pending.has_value(); });
   }

   // Everything written successfully, joined.
   std::string Written() const
   {
      std::string all;
      for (const auto& w : Writes()) {
         all += w;
      }
      return all;
   }

   // The successful writes.
   std::vector<std::string> Writes() const
   {
      std::lock_guard<std::mutex> lock(_mutex);
      std::vector<std::string> writes;
      for (const auto& w : _writes) {
         if (!w.failed) {
            writes.push_back(w.bytes);
         }
      }
      return writes;
   }

   // Every write attempted, failed ones included.
   std::vector<std::string> WriteAttempts() const
   {
      return Locked([this] { return _attempts; });
   }

   // The writes attempted since the last call.
   std::vector<WriteRecord> TakeWrites()
   {
      std::lock_guard<std::mutex> lock(_mutex);
      std::vector<WriteRecord> taken(_writes.begin() + static_cast<std::ptrdiff_t>(_taken), _writes.end());
      _taken = _writes.size();
      return taken;
   }

   bool ReadPending() const
   {
      return Locked([this] { return _pending.has_value(); });
   }

   bool Closed() const
   {
      return Locked([this] { return _closed; });
   }

   int CloseCount() const
   {
      return Locked([this] { return _closeCount; });
   }

   int ReadsStarted() const
   {
      return Locked([this] { return _readsStarted; });
   }

   // Drops a pending completion without running it: it holds the connection,
   // which holds this stream.
   void DropPending()
   {
      DropLocked(_pending);
   }

private:
   struct Pending {
      char* buffer;
      int size;
      ReadFunctor done;
   };

   // Waits until pred holds (under the lock); false after the wait limit.
   template <typename Pred>
   bool WaitUntil(Pred pred)
   {
      std::unique_lock<std::mutex> lock(_mutex);
      return _changed.wait_for(lock, waitLimit.load(), pred);
   }

   // Waits for the pending read and completes it with complete; false when
   // no read was started in time.
   template <typename Complete>
   bool CompleteRead(Complete complete)
   {
      std::optional<Pending> pending = TakePending();
      if (!pending) {
         return false;
      }
      complete(*pending);
      return true;
   }

   std::optional<Pending> TakePending()
   {
      std::unique_lock<std::mutex> lock(_mutex);
      if (!_changed.wait_for(lock, waitLimit.load(), [this] { return _pending.has_value(); })) {
         lock.unlock();
         ContractViolation("no read was started");
         return std::nullopt;
      }
      std::optional<Pending> pending;
      pending.swap(_pending);
      return pending;
   }

   size_t AnswersNoLock() const
   {
      return static_cast<size_t>(std::count_if(_writes.begin(), _writes.end(), [](const WriteRecord& w) {
         return !w.failed && w.bytes.ends_with("###");
      }));
   }

   std::condition_variable _changed;
   std::optional<Pending> _pending;
   std::vector<std::string> _attempts;
   std::vector<WriteRecord> _writes;
   size_t _taken = 0;
   FailCount _failCount;
   bool _closed = false;
   int _closeCount = 0;
   int _readsStarted = 0;
};

// A TLS stream whose peer presents the given binding information.
class FakeSslStream : public FakeStream, public Brindle::Ssl::SSLStream {
public:
   explicit FakeSslStream(Brindle::Ref<Brindle::System::BindingInfo> peer) : _peer(std::move(peer)) {}

   void Read(char* buffer, int size, const ReadFunctor& done) override { FakeStream::Read(buffer, size, done); }
   void Write(const char* data, std::size_t length) override { FakeStream::Write(data, length); }
   void Close() override { FakeStream::Close(); }

   void GetBindingInfo(const std::type_info& type, Brindle::Ref<Brindle::System::BindingInfo>& local,
                       Brindle::Ref<Brindle::System::BindingInfo>& peer) override
   {
      if (type != typeid(Brindle::System::SSLBindingInfo)) {
         ContractViolation("binding information asked for with another type");
      }
      local = new FakeBindingInfo("");
      peer = _peer;
   }

private:
   Brindle::Ref<Brindle::System::BindingInfo> _peer;
};

// ---------------------------------------------------------------------------
// Accepting socket

// A server socket whose accepts the driver completes.
class FakeServerSocket : public Brindle::System::ServerSocket, public Brindle::ObjectImpl, protected Guarded {
public:
   // Thrown by Accept when set.
   std::function<void()> acceptThrows;

   void Accept(const AcceptFunctor& done) override
   {
      if (acceptThrows) {
         acceptThrows();
      }
      std::lock_guard<std::mutex> lock(_mutex);
      if (_pending) {
         ContractViolation("two accepts pending");
      }
      _pending = done;
      ++_acceptsStarted;
   }

   void Close() override {}

   // Completes the pending accept with a new stream.
   bool Complete(Brindle::System::Stream* stream)
   {
      std::optional<AcceptFunctor> done = TakePending();
      if (!done) {
         return false;
      }
      (*done)(this, nullptr, stream);
      return true;
   }

   bool CompleteWithError(const std::string& message)
   {
      std::optional<AcceptFunctor> done = TakePending();
      if (!done) {
         return false;
      }
      Brindle::SystemException error(message);
      (*done)(this, &error, nullptr);
      return true;
   }

   bool AcceptPending() const
   {
      return Locked([this] { return _pending.has_value(); });
   }

   int AcceptsStarted() const
   {
      return Locked([this] { return _acceptsStarted; });
   }

   // The pending completion holds the server; drop it at the end of a test.
   void DropPending()
   {
      DropLocked(_pending);
   }

private:
   std::optional<AcceptFunctor> TakePending()
   {
      std::optional<AcceptFunctor> done;
      {
         std::lock_guard<std::mutex> lock(_mutex);
         done.swap(_pending);
      }
      if (!done) {
         ContractViolation("no accept was started");
      }
      return done;
   }

   std::optional<AcceptFunctor> _pending;
   int _acceptsStarted = 0;
};

// ---------------------------------------------------------------------------
// HTTP request and response

class FakeRequest : public Brindle::Http::Request, public Brindle::ObjectImpl {
public:
   std::optional<int64_t> contentLength;
   std::string body;               // what the client actually sent
   std::function<void()> onRead;   // runs (and may throw) inside ReadBody
   bool shortRead = false;         // only half of the body arrived
   int readCalls = 0;
   int lastReadLength = -1;
   std::string peer = "192.0.2.7:40000";
   uint64_t connection = 1;

   const std::string& GetMethod() const override { return _method; }
   const std::string& GetPeerAddress() const override { return peer; }
   uint64_t GetConnectionNumber() const override { return connection; }
   const std::string& GetURI() const override { return _uri; }

   bool GetContentLength(int64_t& length) const override
   {
      if (!contentLength) {
         return false;
      }
      length = *contentLength;
      return true;
   }

   int ReadBody(char* buffer, int length) override
   {
      ++readCalls;
      lastReadLength = length;
      if (onRead) {
         onRead();
      }
      if (length <= 0) {
         return 0;
      }
      if (buffer == nullptr) {
         ContractViolation("body read into a null buffer");
         return 0;
      }
      // The whole buffer the handler promised must be writable.
      volatile char* last = buffer + (length - 1);
      *last = 0;
      const size_t available = shortRead ? body.size() / 2 : body.size();
      const size_t count = std::min(available, static_cast<size_t>(length));
      std::memcpy(buffer, body.data(), count);
      return static_cast<int>(count);
   }

private:
   std::string _method = "POST";
   std::string _uri = "/any/path";
};

class FakeResponse : public Brindle::Http::Response, public Brindle::ObjectImpl {
public:
   std::vector<std::string> calls; // in order
   std::optional<int> code;
   std::optional<int64_t> contentLength;
   std::string body;
   int bodyWrites = 0;
   std::optional<int> errorCode;
   std::string errorMessage;
   int errorCalls = 0;
   bool writeThrows = false;
   bool throwOnSendError = false;
   std::function<void()> onWrite; // called before each body write

   void SetResponseCode(const Brindle::Http::ResponseCode& c) override
   {
      calls.push_back("code");
      code = static_cast<int>(c);
   }
   void SetContentLength(int64_t length) override
   {
      calls.push_back("length");
      contentLength = length;
   }
   void SetHeader(const std::string& name, const std::string&) override { calls.push_back("header " + name); }
   void WriteBody(const char* data, int length) override
   {
      calls.push_back("body");
      ++bodyWrites;
      if (onWrite) {
         onWrite();
      }
      if (writeThrows) {
         throw Brindle::SystemException("connection reset while writing the reply");
      }
      body.append(data, static_cast<size_t>(length));
   }
   void SendError(const Brindle::Http::ResponseCode& c, const std::string& message) override
   {
      calls.push_back("error");
      ++errorCalls;
      errorCode = static_cast<int>(c);
      errorMessage = message;
      if (throwOnSendError) {
         throw Brindle::Exception("connection gone");
      }
   }
   void BeginBody() override { calls.push_back("begin"); }
   void EndBody() override { calls.push_back("end"); }
};

} // namespace OrxTest
