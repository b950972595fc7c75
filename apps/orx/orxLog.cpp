// The agent's log.
#include "orxLog.h"

#include "orxProtocol.h"

#include <exception>

namespace Orx {

Brindle::Ref<Brindle::Service::Logger>& orxLogger = *new Brindle::Ref<Brindle::Service::Logger>();

void LogText(Brindle::Service::LogLevel level, const std::string& text)
{
   if (orxLogger && orxLogger->IsEnabled(level)) {
      orxLogger->LogMessage(level, text);
   }
}

namespace {

// Inside a catch block: true with the what() of a std::exception being
// handled; false for any other exception. The one place that rethrows to
// classify.
bool CurrentExceptionWhat(std::string& what)
{
   try {
      throw;
   } catch (const std::exception& e) {
      what = e.what();
      return true;
   } catch (...) {
      return false;
   }
}

} // namespace

std::string CurrentExceptionText(const char* fallback)
{
   std::string what;
   return CurrentExceptionWhat(what) ? what : std::string(fallback);
}

std::string LogCurrentException(const char* format, const char* unknown)
{
   std::string what;
   if (!CurrentExceptionWhat(what)) {
      LogLine(Brindle::Service::LogLevel::error, unknown);
      return unknown;
   }
   LogLine(Brindle::Service::LogLevel::error, format, what);
   return what;
}

void RejectArguments(const std::string& text)
{
   LogText(Brindle::Service::LogLevel::error, LogExcerpt(text));
   throw BadArguments(text);
}

namespace {

// Where an excerpt of text ends: all of it up to the limit, else the limit
// less a UTF-8 sequence cut in half.
size_t ExcerptEnd(std::string_view text)
{
   if (text.size() <= LogExcerptLimit) {
      return text.size();
   }
   size_t cut = LogExcerptLimit;
   // Back up over continuation bytes to the start of the cut sequence.
   for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) {
      --cut;
   }
   if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
      cut = LogExcerptLimit; // not UTF-8 anyway
   }
   return cut;
}

std::string CutNote(std::string_view text)
{
   return " ... (" + std::to_string(text.size()) + " bytes in all)";
}

} // namespace

std::string LogExcerpt(std::string_view text)
{
   const size_t end = ExcerptEnd(text);
   if (end == text.size()) {
      return std::string(text);
   }
   return std::string(text.substr(0, end)) + CutNote(text);
}

std::string LogQuoted(std::string_view text)
{
   static constexpr char Hex[] = "0123456789abcdef";
   const size_t end = ExcerptEnd(text);
   std::string quoted;
   quoted.reserve(end + end / 8 + 32);
   quoted += '"';
   for (size_t i = 0; i < end; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      switch (c) {
      case '\\': quoted += "\\\\"; break;
      case '"': quoted += "\\\""; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      default:
         if (c < 0x20 || c == 0x7f) {
            quoted += "\\x";
            quoted += Hex[c >> 4];
            quoted += Hex[c & 0xf];
         } else {
            quoted += static_cast<char>(c);
         }
      }
   }
   quoted += '"';
   if (end < text.size()) {
      quoted += CutNote(text);
   }
   return quoted;
}

} // namespace Orx
