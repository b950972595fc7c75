// Answers sent while their result text is still being produced.
#include "streamedAnswer.h"

#include "orxLog.h"

#include "brindle/service.h"

#include <utility>

namespace Orx {

using Brindle::Service::LogLevel;

namespace {

// Pieces are gathered up to this size before a write: fewer writes (and TLS
// records) for small ones, no copy for large ones.
constexpr size_t GatherLimit = 256 * 1024;
// The logged response shows this much of the document, as LogExcerpt would
// (the document is ASCII: no UTF-8 sequence to keep whole).
constexpr size_t LoggedResponseLimit = LogExcerptLimit;

} // namespace

void StreamedResponse::Set(std::string head, std::unique_ptr<ResultProducer> producer, std::string tail)
{
   _head = std::move(head);
   _producer = std::move(producer);
   _tail = std::move(tail);
}

void StreamedResponse::Send(const PieceWriter& write, std::string_view trailer)
{
   _sent = 0;
   std::string logged;
   std::string gathered;
   bool writeFailed = false;
   auto writeOut = [&](std::string_view bytes) {
      try {
         write(bytes);
      } catch (...) {
         writeFailed = true;
         throw;
      }
   };
   auto flush = [&] {
      if (!gathered.empty()) {
         writeOut(gathered);
         gathered.clear();
      }
   };
   auto add = [&](std::string_view piece) {
      if (logged.size() < LoggedResponseLimit) {
         logged.append(piece.substr(0, LoggedResponseLimit - logged.size()));
      }
      _sent += piece.size();
      if (gathered.size() + piece.size() <= GatherLimit) {
         gathered.append(piece);
         return;
      }
      flush();
      writeOut(piece);
   };

   add(_head);
   std::unique_ptr<ResultProducer> producer = std::move(_producer);
   try {
      if (producer) {
         producer->Produce(add);
      }
   } catch (const std::exception& e) {
      if (writeFailed) {
         throw;
      }
      LogLine(LogLevel::error, "Answer cut short after %1 bytes: %2; closing the connection", _sent, e.what());
      throw IncompleteAnswer(e.what());
   } catch (...) {
      if (writeFailed) {
         throw;
      }
      LogLine(LogLevel::error, "Answer cut short after %1 bytes: %2; closing the connection", _sent,
              "unknown failure");
      throw IncompleteAnswer("unknown failure");
   }
   add(_tail);
   gathered.append(trailer);
   flush();

   if (_sent > LoggedResponseLimit) {
      logged += " ... (" + std::to_string(_sent) + " bytes in all)";
   }
   LogLine(LogLevel::info, "Response: %1", logged);
   LogLine(LogLevel::info, "Function call finished");
}

} // namespace Orx
