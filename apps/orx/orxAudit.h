// Audit records: who did what on this host. One line per event in the
// agent's log ("event=login.accepted cert_sha1=… peer=…", behind the
// connection's "conn=N" tag), and, under systemd, the same event in the
// journal with structured ORX_* fields and a fixed MESSAGE_ID per event.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Orx {

enum class AuditEvent {
   ConnectionAccepted,
   HandshakeFailed,
   LoginAccepted,
   LoginRefused,
   Call,
   CallRefused,
   ScriptStarted,
   ScriptEnded,
   TrustReloaded,
   Reboot,
   AgentStarted,
   AgentStopped,
   Suppressed,
};

// "login.accepted": the event's name in the log and in ORX_EVENT.
const char* AuditEventName(AuditEvent event);
// Its journal MESSAGE_ID (32 hex digits), as the shipped catalogue has it.
const char* AuditMessageId(AuditEvent event);

// The tag every log line of connection number carries: "conn=7".
std::string ConnectionTag(uint64_t number);

// One record, written by Write. Field names are lower case with
// underscores; in the journal each becomes ORX_ and its upper-case name.
// Values from outside are escaped in the log, so no value can split or
// forge a record; the journal gets them as they are.
class AuditRecord {
public:
   explicit AuditRecord(AuditEvent event) : _event(event) {}

   AuditRecord& Field(std::string_view name, std::string_view value);
   AuditRecord& Field(std::string_view name, int64_t value);
   // The connection the record belongs to, when the calling thread does not
   // already log for it.
   AuditRecord& Connection(uint64_t number);

   // Logs (info, or error for a refusal or failure) and journals the record.
   // Failures that come in floods are bounded: see AuditFloodGate.
   void Write();

   // The log line's text, less the connection tag.
   std::string Text() const;

private:
   bool IsFailure() const;

   AuditEvent _event;
   std::string _connection; // the tag, when set by Connection
   std::vector<std::pair<std::string, std::string>> _fields;
};

// Bounds the records of one kind of failure: at most Limit a minute; the
// rest are counted, and the count is reported once the minute is over.
// Accepted logins and calls never pass through a gate.
class AuditFloodGate {
public:
   using Clock = std::chrono::steady_clock;
   static constexpr uint64_t Limit = 60;
   static constexpr Clock::duration Window = std::chrono::seconds(60);

   // Whether a record at now may be written. suppressed gets the count held
   // back in a window that has ended (0: nothing to report).
   bool Admit(Clock::time_point now, uint64_t& suppressed);
   // At now: the count held back in a window that has ended, which it resets.
   uint64_t TakeEnded(Clock::time_point now);

private:
   uint64_t TakeEndedNoLock(Clock::time_point now);

   std::mutex _lock;
   bool _open = false; // a window has started
   Clock::time_point _windowStart{};
   uint64_t _written = 0;
   uint64_t _held = 0;
};

// Reports the floods whose minute is over, even when no further failure
// comes to report them; called once a minute.
void FlushAuditFloods();

} // namespace Orx
