// Request and response documents, and the dispatch of one request.
#include "requestProcessor.h"

#include "orxAudit.h"
#include "orxFunc.h"
#include "orxLog.h"
#include "orxMetrics.h"
#include "orxProtocol.h"
#include "streamedAnswer.h"

#include "brindle/service.h"
#include "brindle/system.h"
#include "brindle/xml.h"

#include <array>
#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

namespace Orx {

using Brindle::Ref;
using Brindle::Service::LogLevel;

namespace {

// What a dispatch row hands to its function.
struct RequestContext {
   AgentFunctions& functions;
   LoginState* login;
};

// Runs the function of one row.
using FunctionRunner = Outcome (*)(const RequestContext& context, const std::vector<std::string>& args);

// One row of the function table: the function's name, whether a connection
// that has not logged in may call it, whether its answer is sent while it is
// produced, and what runs it.
struct FunctionRow {
   const char* name;
   bool allowedBeforeLogin;
   bool streamed;
   FunctionRunner run;
};

Outcome RunPing(const RequestContext&, const std::vector<std::string>& args)
{
   Outcome outcome;
   outcome.result = AgentFunctions::Ping(args);
   return outcome;
}

Outcome RunGetStatus(const RequestContext& context, const std::vector<std::string>& args)
{
   return context.functions.GetStatus(args);
}

Outcome RunPrepare(const RequestContext& context, const std::vector<std::string>&)
{
   return context.functions.PrepareToRunCustomScript();
}

Outcome RunSetOption(const RequestContext& context, const std::vector<std::string>& args)
{
   return context.functions.SetCustomScriptOption(args);
}

Outcome RunScript(const RequestContext& context, const std::vector<std::string>& args)
{
   return context.functions.RunCustomScript(args, context.login != nullptr ? context.login->Identity() : "");
}

Outcome RunGetResult(const RequestContext& context, const std::vector<std::string>& args)
{
   return context.functions.GetCustomScriptResult(args);
}

Outcome RunGetLog(const RequestContext& context, const std::vector<std::string>& args)
{
   return context.functions.GetLog(args);
}

Outcome RunLogin(const RequestContext& context, const std::vector<std::string>&)
{
   Outcome outcome;
   // Over HTTP there is no connection and so nothing to log in.
   if (context.login != nullptr && !context.login->Login()) {
      outcome.exitCode = ExitCode::NotAuthorized;
   }
   return outcome;
}

const FunctionRow functionTable[] = {
   {"ping", false, false, RunPing},
   {"getstatus", true, false, RunGetStatus},
   {"preparetoruncustomscript", false, false, RunPrepare},
   {"setcustomscriptoption", false, false, RunSetOption},
   {"runcustomscript", false, false, RunScript},
   {"getcustomscriptresult", false, false, RunGetResult},
   {"getlog", true, true, RunGetLog},
   {"login", true, false, RunLogin},
};

// The first row of that name, or null.
const FunctionRow* FindFunction(const std::string& name)
{
   for (const FunctionRow& row : functionTable) {
      if (name == row.name) {
         return &row;
      }
   }
   return nullptr;
}

// The record of one call: who asked, what it touched, how it ended. The
// workspace and script come from the request, so they are escaped as any
// client text is.
void WriteCallRecord(LoginState* login, const std::string& name, const std::vector<std::string>& args,
                     const Outcome* outcome, std::chrono::steady_clock::time_point started)
{
   AuditRecord record(AuditEvent::Call);
   record.Field("function", name);
   if (name == "preparetoruncustomscript") {
      if (outcome != nullptr && outcome->exitCode == ExitCode::Success) {
         record.Field("workspace", outcome->result);
      }
   } else if ((name == "setcustomscriptoption" || name == "runcustomscript" || name == "getcustomscriptresult") &&
              !args.empty()) {
      record.Field("workspace", args[0]);
      if (name == "runcustomscript" && args.size() > 1) {
         record.Field("script", args[1]);
      }
   }
   if (login != nullptr && login->IsLoggedIn()) {
      record.Field("cert_sha1", login->Identity());
   }
   if (outcome != nullptr && FindFunction(name) == nullptr) {
      record.Field("result", "unknown");
   } else if (outcome != nullptr) {
      record.Field("result", outcome->exitCode == ExitCode::Success ? "ok" : "error");
      record.Field("exit", outcome->exitCode);
   } else {
      record.Field("result", "error");
   }
   record.Field("duration_ms",
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                   .count());
   record.Write();
}

// How escaping treats each byte. Everything but Plain needs a closer look.
enum ByteKind : unsigned char {
   Plain,     // written as it is
   Special,   // one of the five markup characters, or a carriage return
   Forbidden, // a control character or a byte that never starts UTF-8
   Lead,      // starts a multi-byte UTF-8 sequence
};

constexpr std::array<ByteKind, 256> ByteKinds = [] {
   std::array<ByteKind, 256> kinds{};
   for (int b = 0; b < 0x20; ++b) {
      kinds[b] = Forbidden;
   }
   kinds['\t'] = Plain;
   kinds['\n'] = Plain;
   // A carriage return in text would reach the reader as a line feed.
   kinds['\r'] = Special;
   for (char c : {'<', '>', '\'', '"', '&'}) {
      kinds[static_cast<unsigned char>(c)] = Special;
   }
   for (int b = 0x80; b < 0x100; ++b) {
      kinds[b] = (b >= 0xC2 && b <= 0xF4) ? Lead : Forbidden;
   }
   return kinds;
}();

constexpr std::string_view Replacement = "\xEF\xBF\xBD"; // U+FFFD

std::string_view EntityOf(char c)
{
   switch (c) {
   case '<': return "&lt;";
   case '>': return "&gt;";
   case '\'': return "&apos;";
   case '"': return "&quot;";
   case '&': return "&amp;";
   default: return "&#13;";
   }
}

// Length of the well-formed UTF-8 sequence starting with the lead byte at
// data[i], or 0 if none starts there. On 0, skip is the length of its
// longest valid beginning, which is replaced as one character.
size_t Utf8SequenceLength(const unsigned char* data, size_t size, size_t i, size_t& skip)
{
   const unsigned char lead = data[i];
   const size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
   // The second byte's range excludes overlong forms, surrogates and values
   // past U+10FFFF.
   unsigned char low = 0x80;
   unsigned char high = 0xBF;
   if (lead == 0xE0) {
      low = 0xA0;
   } else if (lead == 0xED) {
      high = 0x9F;
   } else if (lead == 0xF0) {
      low = 0x90;
   } else if (lead == 0xF4) {
      high = 0x8F;
   }
   skip = 1;
   for (size_t k = 1; k < length; ++k) {
      if (i + k >= size || data[i + k] < low || data[i + k] > high) {
         return 0;
      }
      low = 0x80;
      high = 0xBF;
      ++skip;
   }
   // U+FFFE and U+FFFF are no XML characters.
   if (lead == 0xEF && data[i + 1] == 0xBF && data[i + 2] >= 0xBE) {
      return 0;
   }
   return length;
}

// Position of the first byte at or after from that is not Plain, or the
// text's size. A table lookup per byte: this runs over whole logs.
size_t FindSpecial(std::string_view text, size_t from)
{
   const auto* data = reinterpret_cast<const unsigned char*>(text.data());
   const size_t size = text.size();
   while (from < size && ByteKinds[data[from]] == Plain) {
      ++from;
   }
   return from;
}

// Writes the escaped form of text[from..] to sink: the five markup
// characters as entities, a carriage return as "&#13;", and each character
// XML 1.0 cannot carry (control characters but tab, line feed and carriage
// return; bytes that are not UTF-8; U+FFFE, U+FFFF) as U+FFFD. Everything
// else is copied unchanged.
template <class Sink>
void Escape(std::string_view text, size_t from, Sink& sink)
{
   const auto* data = reinterpret_cast<const unsigned char*>(text.data());
   const size_t size = text.size();
   while (from < size) {
      const size_t special = FindSpecial(text, from);
      sink(text.substr(from, special - from));
      if (special == size) {
         break;
      }
      from = special + 1;
      switch (ByteKinds[data[special]]) {
      case Special:
         sink(EntityOf(text[special]));
         break;
      case Lead: {
         size_t skip = 0;
         const size_t length = Utf8SequenceLength(data, size, special, skip);
         if (length != 0) {
            sink(text.substr(special, length));
            from = special + length;
         } else {
            sink(Replacement);
            from = special + skip;
         }
         break;
      }
      default:
         sink(Replacement);
         break;
      }
   }
}

// One text of the response: where its first byte that needs a look stands
// (its size if none) and its size once escaped.
struct XmlText {
   explicit XmlText(const std::string& t) : text(t), first(FindSpecial(t, 0)), size(EscapedSize())
   {
   }

   // Appends the escaped text; nothing before first is scanned again.
   void AppendTo(std::string& out) const
   {
      out.append(text, 0, first);
      auto append = [&out](std::string_view piece) { out.append(piece); };
      Escape(text, first, append);
   }

   const std::string& text;
   const size_t first;
   const size_t size;

private:
   size_t EscapedSize() const
   {
      size_t total = first;
      auto count = [&total](std::string_view piece) { total += piece.size(); };
      Escape(text, first, count);
      return total;
   }
};

} // namespace

std::string XmlEscape(const std::string& text)
{
   const XmlText source(text);
   if (source.first == text.size()) {
      return text;
   }
   std::string escaped;
   escaped.reserve(source.size);
   source.AppendTo(escaped);
   return escaped;
}

void RequestProcessor::ParseXmlRequest(const std::string& request, std::string& function,
                                       std::vector<std::string>& args)
{
   Ref<Brindle::Xml::XMLHandler> handler;
   Brindle::Xml::CreateXMLDocumentHandler(handler);
   Ref<Brindle::Xml::XMLParser> parser;
   Brindle::Xml::CreateXMLParser(handler.Get(), parser);
   Ref<Brindle::StringReader> reader;
   Brindle::CreateStringReader(request, reader);

   Ref<Brindle::Object> parsed;
   parser->Parse(reader.Get(), parsed);
   // Hold the document by its own type so it outlives the walk below.
   Ref<Brindle::Xml::Document> document(dynamic_cast<Brindle::Xml::Document*>(parsed.Get()));
   if (!document) {
      LogLine(LogLevel::error, "Error parsing XML request: %1", LogExcerpt(request));
      throw RequestParsingException();
   }

   Ref<Brindle::Xml::ElementNode> root = document->GetDocumentElement();
   if (!root || root->GetName() != "call") {
      throw RequestParsingException();
   }
   if (!root->GetAttribute("function", function)) {
      throw RequestParsingException();
   }

   // Arguments are the leading run of element children; the first node of any
   // other kind ends the list.
   Ref<Brindle::Xml::Node> node = root->GetFirstChild();
   while (node) {
      auto* element = dynamic_cast<Brindle::Xml::ElementNode*>(node.Get());
      if (element == nullptr) {
         break;
      }
      Ref<Brindle::Xml::Node> child = element->GetFirstChild();
      auto* text = dynamic_cast<Brindle::Xml::TextNode*>(child.Get());
      // An empty element (or one starting with markup) is an empty argument.
      args.push_back(text != nullptr ? text->GetValue() : std::string());
      node = element->GetNextSibling();
   }
}

std::string RequestProcessor::SerializeResponse(const std::string& result, const std::string& err, int exitCode)
{
   static constexpr std::string_view Open = "<output><exitCode>";
   static constexpr std::string_view CloseCode = "</exitCode>";
   static constexpr std::string_view ResultOpen = "<result>";
   static constexpr std::string_view ResultClose = "</result>";
   static constexpr std::string_view ErrOpen = "<err>";
   static constexpr std::string_view ErrClose = "</err>";
   static constexpr std::string_view Close = "</output>";
   const std::string code = std::to_string(exitCode);

   // Sized up front: the result can be many megabytes (a log), and growing
   // the document step by step would copy it again and again.
   const XmlText resultText(result);
   const XmlText errText(err);
   size_t size = Open.size() + code.size() + CloseCode.size() + Close.size();
   if (!result.empty()) {
      size += ResultOpen.size() + resultText.size + ResultClose.size();
   }
   if (!err.empty()) {
      size += ErrOpen.size() + errText.size + ErrClose.size();
   }
   std::string out;
   out.reserve(size);
   Brindle::System::AdviseLargeBuffer(out.data(), out.capacity());
   out.append(Open).append(code).append(CloseCode);
   if (!result.empty()) {
      out.append(ResultOpen);
      resultText.AppendTo(out);
      out.append(ResultClose);
   }
   if (!err.empty()) {
      out.append(ErrOpen);
      errText.AppendTo(out);
      out.append(ErrClose);
   }
   out.append(Close);
   return out;
}

void RequestProcessor::SerializeResultFrame(std::string& head, std::string& tail)
{
   // Built by SerializeResponse itself, so the two can never disagree: the
   // result "-" needs no escaping and occurs once in its document.
   const std::string document = SerializeResponse("-", "", ExitCode::Success);
   const size_t at = document.find("<result>-</result>") + std::string_view("<result>").size();
   head = document.substr(0, at);
   tail = document.substr(at + 1);
}

bool RequestProcessor::IsAllowedBeforeLogin(const std::string& functionName)
{
   const FunctionRow* row = FindFunction(functionName);
   return row != nullptr && row->allowedBeforeLogin;
}

bool RequestProcessor::IsAuthorized(LoginState* login, const std::string& functionName)
{
   return login == nullptr || IsAllowedBeforeLogin(functionName) || login->IsLoggedIn();
}

bool RequestProcessor::ProcessRequest(LoginState* login, const std::string& request, std::string& response,
                                      StreamedResponse& streamed)
{
   return ProcessRequest(OrxFunc::Current(), login, request, response, streamed);
}

bool RequestProcessor::ProcessRequest(AgentFunctions& functions, LoginState* login, const std::string& request,
                                      std::string& response, StreamedResponse& streamed)
{
   const auto started = std::chrono::steady_clock::now();
   LogLine(LogLevel::info, "Received request: %1", LogExcerpt(request));

   std::string name;
   std::vector<std::string> args;
   try {
      ParseXmlRequest(request, name, args);
   } catch (const RequestParsingException&) {
      LogLine(LogLevel::error, "Ignoring request, parse error: %1...", request.substr(0, RequestExcerptLength));
      return true;
   } catch (...) {
      LogLine(LogLevel::error, "Ignoring request, unknown error: %1...", request.substr(0, RequestExcerptLength));
      return true;
   }

   LogLine(LogLevel::info, "Received call for function %1", LogExcerpt(name));

   if (!IsAuthorized(login, name)) {
      LogLine(LogLevel::error, "Ignoring request, not authorized");
      AuditRecord(AuditEvent::CallRefused).Field("function", name).Field("reason", "not logged in").Write();
      response = SerializeResponse("", "", ExitCode::NotAuthorized);
      return false;
   }
   // The installer's log and the status are for anyone who reaches the port;
   // the agent's own log holds other sessions' scripts and their output.
   if (login != nullptr && !login->IsLoggedIn() && name == "getlog" &&
       AgentFunctions::LogTypeOf(args) == OrxLogAgent && !functions.Settings().security.agentLogBeforeLogin) {
      LogLine(LogLevel::error, "Ignoring request, not authorized: the agent's own log is served only after a "
                               "login (security/agentLogBeforeLogin)");
      AuditRecord(AuditEvent::CallRefused)
         .Field("function", name)
         .Field("reason", "the agent's log before login")
         .Write();
      response = SerializeResponse("", "", ExitCode::NotAuthorized);
      return false;
   }

   // The one place a function's failure is caught: wrong arguments have been
   // logged where they were found, anything else is logged here.
   const FunctionRow* row = FindFunction(name);
   try {
      Outcome outcome;
      if (row != nullptr) {
         outcome = row->run(RequestContext{functions, login}, args);
         AgentMetrics().CountCall(row->name, outcome.exitCode == 0);
      } else {
         LogLine(LogLevel::error, "Unrecognized call %1 : ignoring it", LogExcerpt(name));
      }
      WriteCallRecord(login, name, args, &outcome, started);
      if (row != nullptr && row->streamed && outcome.producer) {
         std::string head;
         std::string tail;
         SerializeResultFrame(head, tail);
         streamed.Set(std::move(head), std::move(outcome.producer), std::move(tail));
         return true;
      }
      response = SerializeResponse(outcome.result, outcome.err, outcome.exitCode);
   } catch (...) {
      LogLine(LogLevel::error, "Unknown exception while processing request");
      WriteCallRecord(login, name, args, nullptr, started);
      if (row != nullptr) {
         AgentMetrics().CountCall(row->name, false);
      }
      return true;
   }

   LogLine(LogLevel::info, "Response: %1", LogExcerpt(response));
   LogLine(LogLevel::info, "Function call finished");
   return true;
}

} // namespace Orx
