/*
 * Implements the agent's XML wire format. Requests are built as <call function=...> with escaped
 * <arg> elements, and answers are parsed from <output><exitCode>…</exitCode> with an optional
 * <result> and <err> into a Response. The end of a streamed answer is found with FindAnswerEnd, or
 * piece by piece with AnswerEndFinder. The remaining functions shape agent results for the user:
 * they map exit codes to statuses and explain them in words, turn output-cut and time-limit
 * notices into warnings, encode JSON strings while keeping valid UTF-8, and check which arguments
 * an XML request can carry.
 */
#include "ctlProtocol.h"

#include "ctlDecode.h"

#include <charconv>
#include <cstdio>
#include <regex>

namespace OrxCtl {

namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 if there is none.
size_t Utf8SequenceLength(std::string_view text, size_t i)
{
   // Bytes are read as unsigned so comparisons with 0x80 and above work whatever the sign of char.
   const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
   unsigned char c = byte(i);
   if (c < 0x80) {
      return 1;
   }
   size_t len;
   unsigned int cp;
   // 0xC0 and 0xC1 are not accepted as lead bytes, since any two-byte sequence they start encodes
   // a value below 0x80. Lead bytes above 0xF4 could only encode values beyond U+10FFFF.
   if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
   } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
   } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
   } else {
      return 0;
   }
   // A sequence cut off by the end of the text counts as invalid.
   if (i + len > text.size()) {
      return 0;
   }
   for (size_t k = 1; k < len; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) {
         return 0;
      }
      cp = (cp << 6) | (byte(i + k) & 0x3F);
   }
   // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
   if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
       (cp >= 0xD800 && cp <= 0xDFFF)) {
      return 0;
   }
   return len;
}

// Encodes cp by range into one to four bytes; for example, 0xE9 becomes C3 A9.
void AppendUtf8(std::string& out, unsigned long cp)
{
   if (cp < 0x80) {
      out += static_cast<char>(cp);
   } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
   } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
   } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
   }
}

// Removes the literal only when the text starts with it; otherwise the text is left untouched.
bool ConsumeLiteral(std::string_view& text, std::string_view literal)
{
   if (text.substr(0, literal.size()) != literal) {
      return false;
   }
   text.remove_prefix(literal.size());
   return true;
}

// Reads "<tag>TEXT</tag>" if the text starts with "<tag>"; the content holds
// no raw '<' because the agent escapes it.
bool ReadOptionalElement(std::string_view& text, std::string_view tag, std::string& value,
                         std::string& why)
{
   std::string open = "<" + std::string(tag) + ">";
   std::string close = "</" + std::string(tag) + ">";
   // An absent element is not an error: the function returns true and leaves value unchanged.
   if (!ConsumeLiteral(text, open)) {
      return true;
   }
   // The first '<' in the content must begin the closing tag. The content before it is unescaped
   // into value.
   size_t end = text.find('<');
   if (end == std::string_view::npos || text.substr(end, close.size()) != close) {
      why = "element <" + std::string(tag) + "> is not closed by " + close;
      return false;
   }
   if (!XmlUnescape(text.substr(0, end), value)) {
      why = "unknown character entity in <" + std::string(tag) + ">";
      return false;
   }
   text.remove_prefix(end + close.size());
   return true;
}

bool IsXmlBlank(char c)
{
   return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

// Agent codes from 0 to 199 pass through as process statuses. The agent's special codes map to
// named statuses, and every other code maps to StatusOtherAgentCode.
int MapExitCode(long long agentCode)
{
   if (agentCode >= 0 && agentCode <= 199) {
      return static_cast<int>(agentCode);
   }
   switch (agentCode) {
   case -1: return StatusModeChangeFailed;
   case 1002: return StatusCommandFailed;
   case 1003: return StatusNoWorkspace;
   case 1004: return StatusNoLog;
   case 1005: return StatusNotAuthorized;
   case 1006: return StatusTimedOut;
   case 1007: return StatusRunning;
   case 1008: return StatusUndetermined;
   case 1009: return StatusUnknownRun;
   case 1010: return StatusNotRecorded;
   default: return StatusOtherAgentCode;
   }
}

std::string XmlEscape(std::string_view text)
{
   // specials and entities are parallel: a character's index in specials picks its entity, so '&'
   // at index 4 becomes "&amp;".
   static constexpr std::string_view specials = "<>'\"&";
   static constexpr std::string_view entities[] = {"&lt;", "&gt;", "&apos;", "&quot;", "&amp;"};
   std::string out;
   out.reserve(text.size());
   for (char c : text) {
      size_t k = specials.find(c);
      if (k == std::string_view::npos) {
         out += c;
      } else {
         out += entities[k];
      }
   }
   return out;
}

std::string BuildRequest(std::string_view function, const std::vector<std::string>& args)
{
   // With no arguments the element closes itself, as in <call function="getstatus"/>. With {"1"},
   // getlog gives <call function="getlog"><arg>1</arg></call>.
   std::string out = "<call function=\"" + XmlEscape(function) + "\"";
   if (args.empty()) {
      return out + "/>";
   }
   out += ">";
   for (const auto& arg : args) {
      out += "<arg>" + XmlEscape(arg) + "</arg>";
   }
   return out + "</call>";
}

bool XmlUnescape(std::string_view text, std::string& out)
{
   // out is cleared first; after a false return it holds only the part decoded so far.
   out.clear();
   ReserveLarge(out, text.size());
   size_t i = 0;
   while (i < text.size()) {
      size_t amp = text.find('&', i);
      if (amp == std::string_view::npos) {
         out.append(text.substr(i));
         break;
      }
      out.append(text.substr(i, amp - i));
      size_t semi = text.find(';', amp);
      // A reference whose '&' and ';' are more than 12 bytes apart is rejected. The longest valid
      // one, "&#x10FFFF;", has them 9 apart.
      if (semi == std::string_view::npos || semi - amp > 12) {
         return false;
      }
      std::string_view name = text.substr(amp + 1, semi - amp - 1);
      if (name == "lt") {
         out += '<';
      } else if (name == "gt") {
         out += '>';
      } else if (name == "amp") {
         out += '&';
      } else if (name == "apos") {
         out += '\'';
      } else if (name == "quot") {
         out += '"';
      } else if (name.size() >= 2 && name[0] == '#') {
         // Decimal "&#233;" and hex "&#xE9;" both give é. Only a lowercase 'x' marks hex; "&#X…"
         // fails in from_chars.
         bool hex = name[1] == 'x';
         std::string_view digits = name.substr(hex ? 2 : 1);
         unsigned long cp = 0;
         auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp,
                                          hex ? 16 : 10);
         // Empty digits, trailing characters, overflow and values past U+10FFFF all make the text
         // invalid.
         if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() ||
             cp > 0x10FFFF) {
            return false;
         }
         AppendUtf8(out, cp);
      } else {
         return false;
      }
      i = semi + 1;
   }
   return true;
}

std::optional<Response> ParseResponse(std::string_view text, std::string& why)
{
   // Only whitespace around the whole answer is trimmed; the elements inside must follow each
   // other with nothing between them.
   while (!text.empty() && IsXmlBlank(text.front())) {
      text.remove_prefix(1);
   }
   while (!text.empty() && IsXmlBlank(text.back())) {
      text.remove_suffix(1);
   }
   if (text.empty()) {
      why = "the answer is empty";
      return std::nullopt;
   }
   Response response;
   if (!ConsumeLiteral(text, "<output>") || !ConsumeLiteral(text, "<exitCode>")) {
      why = "the answer does not start with <output><exitCode>";
      return std::nullopt;
   }
   size_t end = text.find("</exitCode>");
   // When the closing tag is missing, substr takes the rest of the text; the npos test below
   // rejects that case.
   std::string_view digits = text.substr(0, end);
   auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(),
                                    response.exitCode);
   // The exit code is a decimal integer that may be negative, as in -1.
   if (end == std::string_view::npos || digits.empty() || ec != std::errc() ||
       ptr != digits.data() + digits.size() || digits[0] == '+') {
      why = "the exit code is not a decimal integer";
      return std::nullopt;
   }
   text.remove_prefix(end + std::string_view("</exitCode>").size());
   // result must come before err: "<err>x</err><result>y</result>" leaves the <result> part
   // unread, and the check below then fails.
   if (!ReadOptionalElement(text, "result", response.result, why) ||
       !ReadOptionalElement(text, "err", response.err, why)) {
      return std::nullopt;
   }
   if (text != "</output>") {
      why = "unexpected content where </output> should end the answer";
      return std::nullopt;
   }
   return response;
}

std::vector<std::string> OutputCutWarnings(const Response& r)
{
   // Matches the agent's cut notice at the start of a line. The groups are the total, the kept
   // head, the kept tail and the dropped bytes.
   static const std::regex cut(R"((?:^|\n)\[output cut: (\d+) bytes in all; the first (\d+) and the last (\d+) )"
                               R"(kept, the (\d+) between dropped here; commands/maxOutput sets the bound\]\n)");
   std::vector<std::string> warnings;
   // Standard output and standard error are searched separately; each gives at most one warning,
   // from its first match.
   for (const auto& [name, text] : {std::pair{"standard output", &r.result}, std::pair{"standard error", &r.err}}) {
      std::smatch m;
      if (std::regex_search(*text, m, cut)) {
         warnings.push_back("the agent kept only the first " + m[2].str() + " and the last " + m[3].str() +
                            " of the " + m[1].str() + " bytes of the script's " + name + "; " + m[4].str() +
                            " bytes between them were dropped (the agent's commands/maxOutput sets the bound)");
      }
   }
   return warnings;
}

bool AllowedBeforeLogin(std::string_view function, const std::vector<std::string>& args)
{
   if (function == "getlog") {
      // Before login, getlog is allowed only with the single argument "1", which CmdLog sends for
      // the installer log; login and getstatus are also allowed.
      return args.size() == 1 && args[0] == "1";
   }
   return function == "login" || function == "getstatus";
}

// Returns an empty string when the argument can be sent, or else the reason why not. Tab and line
// feed pass.
std::string CheckArgument(std::string_view arg)
{
   for (size_t i = 0; i < arg.size();) {
      unsigned char c = static_cast<unsigned char>(arg[i]);
      if (c == '\r') {
         return "it contains a carriage return, which the agent's XML parser would turn into a "
                "line feed";
      }
      if (c < 0x20 && c != '\t' && c != '\n') {
         char buf[8];
         std::snprintf(buf, sizeof buf, "0x%02X", c);
         return std::string("it contains the control character ") + buf +
                ", which an XML request cannot carry";
      }
      // i advances by whole sequences, so each multibyte character is checked once as a unit.
      size_t len = Utf8SequenceLength(arg, i);
      if (len == 0) {
         return "it is not valid UTF-8 text";
      }
      i += len;
   }
   return {};
}

std::string JsonString(std::string_view text)
{
   std::string out = "\"";
   out.reserve(text.size() + 2);
   for (size_t i = 0; i < text.size();) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      size_t len = Utf8SequenceLength(text, i);
      // Valid multibyte sequences are copied unchanged; single bytes go through the escapes below.
      if (len > 1) {
         out.append(text.substr(i, len));
         i += len;
         continue;
      }
      ++i;
      switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
         if (c < 0x20 || c == 0x7F || c >= 0x80) {
            static const char hex[] = "0123456789ABCDEF";
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
         } else {
            out += static_cast<char>(c);
         }
      }
   }
   return out + "\"";
}

std::string ResponseToJson(const Response& response)
{
   // exitCode is the agent's code, not the status that MapExitCode would give.
   return "{\"exitCode\":" + std::to_string(response.exitCode) +
          ",\"result\":" + JsonString(response.result) + ",\"err\":" + JsonString(response.err) +
          "}";
}

// If the last non-empty line of err is the agent's time-limit notice, it is removed and its
// seconds are returned; otherwise err is left as it is and nullopt is returned.
std::optional<long long> TakeTimeLimitNotice(std::string& err)
{
   static constexpr std::string_view Opening = "The command timed out after ";
   size_t end = err.size();
   while (end > 0 && (err[end - 1] == '\n' || err[end - 1] == '\r')) {
      --end;
   }
   // For "out\nThe command timed out after 30 s\n", end stops before the final line feed, start
   // finds the '\n' after "out", and line is 4. "30" is followed by " s", so err becomes "out\n"
   // and 30 is returned.
   const size_t start = err.rfind('\n', end == 0 ? 0 : end - 1);
   const size_t line = start == std::string::npos ? 0 : start + 1;
   if (err.compare(line, Opening.size(), Opening) != 0) {
      return std::nullopt;
   }
   size_t digits = line + Opening.size();
   long long seconds = 0;
   size_t i = digits;
   // At most 9 digits are read, so seconds stays below 10^9. With a tenth digit, " s" does not
   // follow and the notice is rejected.
   for (; i < end && i - digits < 9 && err[i] >= '0' && err[i] <= '9'; ++i) {
      seconds = seconds * 10 + (err[i] - '0');
   }
   if (i == digits || err.compare(i, 2, " s") != 0) {
      return std::nullopt;
   }
   // Erasing from the start of the line also drops the trailing line breaks.
   err.erase(line);
   return seconds;
}

// limit is the value TakeTimeLimitNotice removed; for code 1006 it adds "after N s" to the
// message.
std::string ExplainExitCode(long long code, std::string_view function, std::optional<long long> limit)
{
   std::string cause;
   switch (code) {
   case 0:
      return {};
   case -1:
      cause = "the script was not found in the workspace or could not be made executable; the "
              "workspace is kept, so place the script there and run it again";
      break;
   case 1002:
      cause = "the command could not start or be waited for on the agent host (for example a "
              "script without a '#!' line)";
      break;
   case 1003:
      cause = "no workspace could be made on the agent host (is /tmp full or read-only? the "
              "agent's text above may name the cause), or too many workspaces are waiting for a "
              "run (run them first)";
      break;
   case 1004:
      cause = "no log could be produced (unknown log type, or the log could not be read, "
              "compressed or encoded); see /var/log/orx.log on the agent host";
      break;
   case 1005:
      cause = "not authorized: the call needs a login that the agent refused or that was not "
              "made (its allowed client certificate is /etc/zentak/orx_client.crt)";
      break;
   case 1006: {
      const std::string after = limit ? " after " + std::to_string(*limit) + " s" : "";
      if (function == "runcustomscript") {
         cause = "the script was stopped at its time limit" + after +
                 ", with the processes it started; the output above is what it printed until "
                 "then. To give it longer, set the run's own limit (run or run-local --timeout "
                 "SECONDS) or, for runs that set none, commands/customScriptTimeout in "
                 "/usr/share/orx/conf.xml on the agent host; or make the script end sooner";
      } else if (function == "getstatus") {
         cause = "the status script was stopped at its time limit" + after +
                 "; the output above is what it printed until then. The limit is "
                 "commands/statusTimeout in /usr/share/orx/conf.xml on the agent host";
      } else {
         cause = "the command was stopped at its time limit" + after +
                 ", with the processes it started; the output above is what it printed until "
                 "then (the limits are commands/... in /usr/share/orx/conf.xml on the agent "
                 "host)";
      }
      break;
   }
   case 1007:
      cause = "the script is still running on the agent host; the output above is what it "
              "printed so far";
      break;
   case 1008:
      cause = "how the run ended cannot be known: the agent recorded it as running, but its "
              "process is gone without an exit status (the host rebooted or the process was "
              "killed), so take it as failed. The output above is what it printed; check on the "
              "host what the script changed, then run it again in a new workspace";
      break;
   case 1009:
      cause = "the agent knows no run in this workspace: the script was never run there, or the "
              "record of its run was purged, or the path is not a workspace (/tmp/orxScript-...); "
              "check the path, or run the script again";
      break;
   case 1010:
      cause = "the agent could not record the run, so the script was not run (is its state "
              "directory /var/lib/zentak-orx full or read-only? the agent's text above names the "
              "cause); free it, then run the script again";
      break;
   default:
      if (function == "getstatus") {
         cause = "the status script exited with this status";
      } else if (function == "runcustomscript") {
         cause = "the script exited with this status";
      } else if (function == "getlog") {
         cause = "copying the log failed with this status (is the log there?)";
      } else {
         cause = "the agent's command exited with this status";
      }
   }
   // For example, (1006, "runcustomscript", 30) gives "agent exit code 1006: the script was
   // stopped at its time limit after 30 s, …".
   return "agent exit code " + std::to_string(code) + ": " + cause;
}

namespace {

// An answer that starts with <output> ends at "</output>###"; the returned end keeps "</output>"
// but excludes "###". Any other answer ends where its first "###" begins.
constexpr std::string_view ResponseOpen = "<output>";
constexpr std::string_view ResponseClose = "</output>###";

// FindAnswerEnd, knowing that no terminator begins before from.
size_t FindAnswerEndFrom(std::string_view data, size_t from)
{
   // The prefix is compared against however much data has arrived, so a partial "<out" already
   // counts as an XML answer.
   size_t n = std::min(data.size(), ResponseOpen.size());
   if (data.substr(0, n) == ResponseOpen.substr(0, n)) {
      size_t pos = data.find(ResponseClose, from);
      // For "<output>…</output>###", pos + 12 - 3 points just past "</output>".
      return pos == std::string_view::npos ? pos : pos + ResponseClose.size() - 3;
   }
   return data.find("###", from);
}

} // namespace

size_t FindAnswerEnd(std::string_view data)
{
   return FindAnswerEndFrom(data, 0);
}

size_t AnswerEndFinder::Find(std::string_view data)
{
   // Searching resumes at _from. The min keeps the start in range if data is shorter than in an
   // earlier call.
   const size_t end = FindAnswerEndFrom(data, std::min(_from, data.size()));
   if (end == std::string_view::npos) {
      // A terminator completed by later bytes begins in the last few of these.
      // Until the answer is longer than that, its kind may still change and
      // the search starts over from the beginning.
      const size_t overlap = ResponseClose.size() - 1;
      // "</output>###" is 12 bytes, so overlap is 11: after 100 bytes with no terminator, the next
      // search starts at 89.
      _from = data.size() > overlap ? data.size() - overlap : 0;
   }
   return end;
}

Response ParseAnswer(const std::string& answer)
{
   // An empty answer gets its own message, since it is told apart before parsing.
   if (answer.empty()) {
      throw CtlError(StatusMalformed,
                     "the agent sent an empty answer: it could not parse the request or the "
                     "function failed (wrong arguments, a workspace it did not create); see "
                     "/var/log/orx.log on the agent host");
   }
   std::string why;
   auto response = ParseResponse(answer, why);
   if (!response) {
      throw CtlError(StatusMalformed, "malformed answer from the agent: " + why);
   }
   // Moving the response avoids copying a result that may hold a whole log.
   return std::move(*response); // a log's text can be large
}

} // namespace OrxCtl
