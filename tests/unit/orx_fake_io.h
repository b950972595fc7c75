// Test doubles for the accepting socket and the TLS stream of the connection
// tests. Completions are always delivered by the test's own thread, never
// inside the Accept or Read call that started the operation.
#pragma once

#include "brindle/exception.h"
#include "brindle/net.h"
#include "brindle/object.h"
#include "brindle/ssl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace OrxTest {

using namespace std::chrono_literals;

// Upper bound of every wait for the agent's threads; only reached on failure.
constexpr auto WaitLimit = 20s;

class FakeBindingInfo : public Brindle::System::SSLBindingInfo, public Brindle::ObjectImpl {
public:
   explicit FakeBindingInfo(std::string thumbprint) : _thumbprint(std::move(thumbprint)) {}
   const std::string& GetThumbprint() const override { return _thumbprint; }

private:
   std::string _thumbprint;
};

// Binding information of another kind than TLS.
class OtherBindingInfo : public Brindle::System::BindingInfo, public Brindle::ObjectImpl {};

// A stream whose reads the test completes and whose writes it records.
class FakeStream : public virtual Brindle::System::Stream, public Brindle::ObjectImpl {
public:
   // Thrown by Read when set (a copy is thrown).
   std::function<void()> readThrows;
   // Called with each write before it is recorded; may throw to fail it.
   std::function<void(const std::string&)> onWrite;

   void Read(char* buffer, int size, const ReadFunctor& done) override
   {
      if (readThrows) {
         readThrows();
      }
      std::lock_guard<std::mutex> lock(_mutex);
      EXPECT_FALSE(_pending.has_value()) << "two reads pending on one stream";
      EXPECT_FALSE(_closed) << "read after Close";
      EXPECT_EQ(size, 1024);
      _pending = Pending{buffer, size, done};
      ++_readsStarted;
      _changed.notify_all();
   }

   void Write(const char* data, int length) override
   {
      std::string bytes(data, static_cast<size_t>(length));
      {
         std::lock_guard<std::mutex> lock(_mutex);
         EXPECT_FALSE(_pending.has_value()) << "write while a read is pending";
         _writeAttempts.push_back(bytes);
      }
      if (onWrite) {
         onWrite(bytes);
      }
      std::lock_guard<std::mutex> lock(_mutex);
      _writes.push_back(bytes);
      _changed.notify_all();
   }

   void Close() override
   {
      std::lock_guard<std::mutex> lock(_mutex);
      ++_closeCount;
      _closed = true;
      _changed.notify_all();
   }

   // Waits for a pending read and completes it with bytes (at most one
   // buffer). False when no read was started in time.
   bool Deliver(const std::string& bytes)
   {
      std::optional<Pending> pending = TakePending();
      if (!pending) {
         return false;
      }
      int count = static_cast<int>(std::min(bytes.size(), static_cast<size_t>(pending->size)));
      memcpy(pending->buffer, bytes.data(), static_cast<size_t>(count));
      pending->done(this, nullptr, count);
      return true;
   }

   // Completes the pending read with an error.
   bool Fail(const std::string& message)
   {
      std::optional<Pending> pending = TakePending();
      if (!pending) {
         return false;
      }
      Brindle::SystemException error(message);
      pending->done(this, &error, 0);
      return true;
   }

   // Completes the pending read with the peer's orderly end of stream.
   bool End()
   {
      std::optional<Pending> pending = TakePending();
      if (!pending) {
         return false;
      }
      Brindle::EndOfStreamException error("End of stream");
      pending->done(this, &error, 0);
      return true;
   }

   // True as soon as a read is pending; false after the wait limit.
   bool WaitForRead()
   {
      std::unique_lock<std::mutex> lock(_mutex);
      return _changed.wait_for(lock, WaitLimit, [this] { return _pending.has_value(); });
   }

   // Waits until the stream saw count writes of "###" or was closed.
   bool WaitForAnswers(size_t count)
   {
      std::unique_lock<std::mutex> lock(_mutex);
      return _changed.wait_for(lock, WaitLimit, [&] { return AnswersNoLock() >= count; });
   }

   bool WaitForClose()
   {
      std::unique_lock<std::mutex> lock(_mutex);
      return _changed.wait_for(lock, WaitLimit, [this] { return _closed; });
   }

   // Waits until the stream is either reading again or closed; false when
   // neither happens in time.
   bool WaitForReadOrClose()
   {
      std::unique_lock<std::mutex> lock(_mutex);
      return _changed.wait_for(lock, WaitLimit, [this] { return _closed || _pending.has_value(); });
   }

   std::string Written() const
   {
      std::lock_guard<std::mutex> lock(_mutex);
      std::string all;
      for (const auto& w : _writes) {
         all += w;
      }
      return all;
   }

   std::vector<std::string> Writes() const
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return _writes;
   }

   std::vector<std::string> WriteAttempts() const
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return _writeAttempts;
   }

   bool ReadPending() const
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return _pending.has_value();
   }

   bool Closed() const
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return _closed;
   }

   int CloseCount() const
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return _closeCount;
   }

   int ReadsStarted() const
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return _readsStarted;
   }

   // Drops a pending completion without running it: it holds the connection,
   // which holds this stream.
   void DropPending()
   {
      std::optional<Pending> dropped;
      {
         std::lock_guard<std::mutex> lock(_mutex);
         dropped.swap(_pending);
      }
   }

private:
   struct Pending {
      char* buffer;
      int size;
      ReadFunctor done;
   };

   std::optional<Pending> TakePending()
   {
      std::unique_lock<std::mutex> lock(_mutex);
      if (!_changed.wait_for(lock, WaitLimit, [this] { return _pending.has_value(); })) {
         ADD_FAILURE() << "no read was started";
         return std::nullopt;
      }
      std::optional<Pending> pending;
      pending.swap(_pending);
      return pending;
   }

   size_t AnswersNoLock() const
   {
      return static_cast<size_t>(std::count(_writes.begin(), _writes.end(), std::string("###")));
   }

   mutable std::mutex _mutex;
   std::condition_variable _changed;
   std::optional<Pending> _pending;
   std::vector<std::string> _writes;
   std::vector<std::string> _writeAttempts;
   bool _closed = false;
   int _closeCount = 0;
   int _readsStarted = 0;
};

// A TLS stream whose peer presents the given binding information.
class FakeSslStream : public FakeStream, public Brindle::Ssl::SSLStream {
public:
   explicit FakeSslStream(Brindle::Ref<Brindle::System::BindingInfo> peer) : _peer(std::move(peer)) {}

   void Read(char* buffer, int size, const ReadFunctor& done) override { FakeStream::Read(buffer, size, done); }
   void Write(const char* data, int length) override { FakeStream::Write(data, length); }
   void Close() override { FakeStream::Close(); }

   void GetBindingInfo(const std::type_info& type, Brindle::Ref<Brindle::System::BindingInfo>& local,
                       Brindle::Ref<Brindle::System::BindingInfo>& peer) override
   {
      EXPECT_TRUE(type == typeid(Brindle::System::SSLBindingInfo));
      local = new FakeBindingInfo("");
      peer = _peer;
   }

private:
   Brindle::Ref<Brindle::System::BindingInfo> _peer;
};

// A server socket whose accepts the test completes.
class FakeServerSocket : public Brindle::System::ServerSocket, public Brindle::ObjectImpl {
public:
   // Thrown by Accept when set.
   std::function<void()> acceptThrows;

   void Accept(const AcceptFunctor& done) override
   {
      if (acceptThrows) {
         acceptThrows();
      }
      std::lock_guard<std::mutex> lock(_mutex);
      EXPECT_FALSE(_pending.has_value()) << "two accepts pending";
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
      std::lock_guard<std::mutex> lock(_mutex);
      return _pending.has_value();
   }

   int AcceptsStarted() const
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return _acceptsStarted;
   }

   // The pending completion holds the server; drop it at the end of a test.
   void DropPending()
   {
      std::optional<AcceptFunctor> dropped;
      std::lock_guard<std::mutex> lock(_mutex);
      dropped.swap(_pending);
   }

private:
   std::optional<AcceptFunctor> TakePending()
   {
      std::lock_guard<std::mutex> lock(_mutex);
      if (!_pending) {
         ADD_FAILURE() << "no accept was started";
         return std::nullopt;
      }
      std::optional<AcceptFunctor> done;
      done.swap(_pending);
      return done;
   }

   mutable std::mutex _mutex;
   std::optional<AcceptFunctor> _pending;
   int _acceptsStarted = 0;
};

} // namespace OrxTest
