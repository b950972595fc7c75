// Audit records in the log and the journal, with the bound on failure floods.
#include "orxAudit.h"

#include "orxLog.h"
#include "orxPaths.h"
#include "orxReboots.h"

#include "brindle/service.h"

#include <algorithm>
#include <array>
#include <optional>

using Brindle::Service::LogLevel;

namespace Orx {

namespace {

// One row per AuditEvent; RowOf reads the row at the enumerator's value, so the rows must follow
// the enum's declaration order.
struct EventRow {
   const char* name;
   const char* messageId;
};

// The MESSAGE_IDs are the catalogue's: never change one, add a new event.
constexpr std::array<EventRow, 13> EventTable = {{
   {"connection.accepted", "fa384dca03384be89ce920825c98dc4d"},
   {"handshake.failed", "08bb0db97d1e4bf4be1428c7623f9c2b"},
   {"login.accepted", "2928083b11694ab0968438be0b486ed2"},
   {"login.refused", "582c6a56913240d7a5473cb069f57fe4"},
   {"call", "4d8ef4f5059b4d05950624934c3ad4e9"},
   {"call.refused", "5a8fad129e2845f2812a1a8c4b891efa"},
   {"script.started", "9afa1809fa664b0e84926e70e2ae4b43"},
   {"script.ended", "954690cc1a224f6aac6de152009498be"},
   {"trust.reloaded", "5f9759df1ac44cbbb73c0691924c2e65"},
   {"reboot", "f8271a266faa41f884d557577c26d671"},
   {"agent.started", "04c8d8464caa4e8ebb12c07b4edb5857"},
   {"agent.stopped", "337e6732e9f943c5a0fa0167489c428f"},
   {"audit.suppressed", "86c1f475e01f43acbe7445e023cad729"},
}};

// Indexes by the enum's underlying value, for example LoginRefused, the fourth enumerator, reads
// row 3, "login.refused".
const EventRow& RowOf(AuditEvent event)
{
   return EventTable[static_cast<size_t>(event)];
}

// The failures anyone who reaches the port can cause, each kind bounded on
// its own.
AuditFloodGate* GateOf(AuditEvent event)
{
   // Function-local statics: one gate per kind, shared by every thread and record for the life of
   // the process.
   static AuditFloodGate handshakes;
   static AuditFloodGate logins;
   static AuditFloodGate calls;
   switch (event) {
   case AuditEvent::HandshakeFailed: return &handshakes;
   case AuditEvent::LoginRefused: return &logins;
   case AuditEvent::CallRefused: return &calls;
   // Every other event gets no gate, so Write never holds it back.
   default: return nullptr;
   }
}

// A value stays unquoted only when it is non-empty printable ASCII with no space, quote or
// backslash; "refused" stays bare, while "" or "a b" goes through LogQuoted.
bool IsBare(std::string_view value)
{
   return !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
      return c > ' ' && c < 0x7F && c != '"' && c != '\\';
   });
}

// Upper-cases only ASCII lower-case letters and keeps every other character, so "cert_sha1"
// becomes "ORX_CERT_SHA1".
std::string JournalName(std::string_view field)
{
   std::string name = "ORX_";
   for (char c : field) {
      name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
   }
   return name;
}

// Read once on first use and cached; an empty id leaves ORX_BOOT_ID out of every journal entry.
const std::string& BootId()
{
   static const std::string id = ReadBootId(Paths::BootIdFile);
   return id;
}

// Suppressed has no gate, so this record is always written and cannot feed another suppression
// count.
void ReportSuppressed(AuditEvent kind, uint64_t count)
{
   if (count > 0) {
      AuditRecord(AuditEvent::Suppressed)
         .Field("kind", AuditEventName(kind))
         .Field("count", static_cast<int64_t>(count))
         .Field("window_s", std::chrono::duration_cast<std::chrono::seconds>(AuditFloodGate::Window).count())
         .Write();
   }
}

} // namespace

const char* AuditEventName(AuditEvent event)
{
   return RowOf(event).name;
}

const char* AuditMessageId(AuditEvent event)
{
   return RowOf(event).messageId;
}

std::string ConnectionTag(uint64_t number)
{
   return "conn=" + std::to_string(number);
}

// Fields keep the order they were added, and a repeated name is written twice.
AuditRecord& AuditRecord::Field(std::string_view name, std::string_view value)
{
   _fields.emplace_back(name, value);
   return *this;
}

AuditRecord& AuditRecord::Field(std::string_view name, int64_t value)
{
   return Field(name, std::to_string(value));
}

AuditRecord& AuditRecord::Connection(uint64_t number)
{
   _connection = ConnectionTag(number);
   return *this;
}

// The gated kinds and Suppressed always count as failures; any other event does only when its
// first "result" field is "failed" or "refused".
bool AuditRecord::IsFailure() const
{
   switch (_event) {
   case AuditEvent::HandshakeFailed:
   case AuditEvent::LoginRefused:
   case AuditEvent::CallRefused:
   case AuditEvent::Suppressed: return true;
   default: break;
   }
   const auto result = std::find_if(_fields.begin(), _fields.end(), [](const auto& f) { return f.first == "result"; });
   return result != _fields.end() && (result->second == "failed" || result->second == "refused");
}

std::string AuditRecord::Text() const
{
   std::string text = "event=";
   text += AuditEventName(_event);
   for (const auto& [name, value] : _fields) {
      text += ' ';
      text += name;
      text += '=';
      text += IsBare(value) ? value : LogQuoted(value);
   }
   return text;
}

void AuditRecord::Write()
{
   // The ended window's count is reported before this record is either written or held, so the
   // summary comes first in the log.
   if (AuditFloodGate* gate = GateOf(_event)) {
      uint64_t suppressed = 0;
      const bool admitted = gate->Admit(AuditFloodGate::Clock::now(), suppressed);
      ReportSuppressed(_event, suppressed);
      if (!admitted) {
         return;
      }
   }
   const LogLevel level = IsFailure() ? LogLevel::error : LogLevel::info;
   const std::string text = Text();
   {
      // A context is pushed only when the record's tag differs from the thread's own, so a line is
      // never tagged twice; the tag ends with this block.
      const bool ownTag = !_connection.empty() && _connection != Brindle::Service::LogContext::Current();
      std::optional<Brindle::Service::LogContext> tag;
      if (ownTag) {
         tag.emplace(_connection);
      }
      LogText(level, text);
   }

   if (!Brindle::Service::JournalAvailable()) {
      return;
   }
   // Without a tag of its own, the record takes the thread's current context.
   const std::string& connection =
      _connection.empty() ? Brindle::Service::LogContext::Current() : _connection;
   std::vector<std::pair<std::string, std::string>> fields;
   // The fixed fields number at most seven, so eight leaves room beside the record's own.
   fields.reserve(_fields.size() + 8);
   fields.emplace_back("MESSAGE", connection.empty() ? text : connection + " " + text);
   fields.emplace_back("PRIORITY", level == LogLevel::error ? "3" : "6");
   fields.emplace_back("MESSAGE_ID", AuditMessageId(_event));
   fields.emplace_back("SYSLOG_IDENTIFIER", "zentak-orx");
   fields.emplace_back("ORX_EVENT", AuditEventName(_event));
   constexpr std::string_view ConnPrefix = "conn=";
   // "conn=7" yields ORX_CONN=7; a context of any other form gets no ORX_CONN.
   if (connection.compare(0, ConnPrefix.size(), ConnPrefix) == 0) {
      fields.emplace_back("ORX_CONN", connection.substr(ConnPrefix.size()));
   }
   if (!BootId().empty()) {
      fields.emplace_back("ORX_BOOT_ID", BootId());
   }
   for (const auto& [name, value] : _fields) {
      fields.emplace_back(JournalName(name), value);
   }
   Brindle::Service::SendToJournal(std::move(fields));
}

// A window opens at the first record after a reset, not on clock minutes. With Limit 60, records 1
// to 60 are admitted and the 61st onward are held. The first call 60 s or more after the start
// returns the held count and opens a new window with itself as the first record written.
bool AuditFloodGate::Admit(Clock::time_point now, uint64_t& suppressed)
{
   std::scoped_lock lock(_lock);
   suppressed = TakeEndedNoLock(now);
   if (!_open) {
      _open = true;
      _windowStart = now;
   }
   if (_written < Limit) {
      ++_written;
      return true;
   }
   ++_held;
   return false;
}

uint64_t AuditFloodGate::TakeEnded(Clock::time_point now)
{
   std::scoped_lock lock(_lock);
   return TakeEndedNoLock(now);
}

uint64_t AuditFloodGate::TakeEndedNoLock(Clock::time_point now)
{
   // The window closes only once a full Window has passed since it opened.
   if (!_open || now - _windowStart < Window) {
      return 0;
   }
   _open = false;
   _written = 0;
   return std::exchange(_held, 0);
}

// Takes one time for all three gates, so each is judged against the same moment.
void FlushAuditFloods()
{
   const auto now = AuditFloodGate::Clock::now();
   for (AuditEvent kind : {AuditEvent::HandshakeFailed, AuditEvent::LoginRefused, AuditEvent::CallRefused}) {
      ReportSuppressed(kind, GateOf(kind)->TakeEnded(now));
   }
}

} // namespace Orx
