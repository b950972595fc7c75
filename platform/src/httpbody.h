// The pieces of a reply body sent while it is produced: the handler's thread
// hands them over, the connection takes and sends them in order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace Brindle::Http {

class BodyQueue {
public:
   enum class Next { Piece, Nothing, Complete, CutOff };

   // The handler waits while limit bytes or more are handed over and not
   // yet sent, so a slow client holds the producer back instead of memory
   // growing.
   explicit BodyQueue(size_t limit) : _limit(limit) {}

   // Handler side. Copies piece in; throws Exception once Fail was called.
   void Push(std::string_view piece);
   // No more pieces: the body is complete, or cut off.
   void Close(bool complete);

   // Connection side. Moves the next piece into piece (Next::Piece), or
   // tells that none is there yet or how the body ended once all were taken.
   Next Take(std::string& piece);
   // A piece taken earlier has left: its room is free again.
   void Sent(size_t bytes);
   // Nothing more can be sent: the handler's next Push throws.
   void Fail();

   size_t Unsent() const;

private:
   const size_t _limit;
   mutable std::mutex _mutex;
   std::condition_variable _room;
   std::deque<std::string> _pieces;
   size_t _unsent = 0;
   bool _closed = false;
   bool _complete = false;
   bool _failed = false;
};

} // namespace Brindle::Http
