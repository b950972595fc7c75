// Answers whose result text is produced while it is sent (a large log), so
// the agent never holds the whole text and the client starts receiving it
// at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Orx {

using PieceWriter = std::function<void(std::string_view piece)>;

// Produces one result text in order, piece by piece.
class ResultProducer {
public:
   virtual ~ResultProducer() = default;
   // Hands every piece of the text to write, in order. Throws when the text
   // cannot be completed; what was written so far is then not a result.
   virtual void Produce(const PieceWriter& write) = 0;
};

// Thrown by StreamedResponse::Send when the result failed after part of the
// answer had gone out (already logged): the peer must not take what it got
// for a whole answer, so the caller ends the connection instead of the
// answer.
class IncompleteAnswer : public std::runtime_error {
public:
   using std::runtime_error::runtime_error;
};

// A response document whose result element is produced while it is sent:
// head, the produced text (which needs no escaping), tail.
class StreamedResponse {
public:
   bool IsSet() const { return _producer != nullptr; }
   void Set(std::string head, std::unique_ptr<ResultProducer> producer, std::string tail);

   // Writes the whole document through write, followed by trailer (the
   // connection's terminator, which then leaves with the document's last
   // bytes), then logs the response (bounded like every logged response) and
   // "Function call finished". Small pieces are gathered into fewer writes.
   // An exception from write passes through unchanged; a failure of the
   // producer is logged and thrown as IncompleteAnswer. Sends once.
   void Send(const PieceWriter& write, std::string_view trailer = {});

   // Bytes of the document that went out in the last Send.
   uint64_t SentBytes() const { return _sent; }

private:
   std::string _head;
   std::unique_ptr<ResultProducer> _producer;
   std::string _tail;
   uint64_t _sent = 0;
};

} // namespace Orx
