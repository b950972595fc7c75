/*
 * Reads an XML configuration file into a map from element path to trimmed element text, and
 * answers lookups with a default. Load streams the file through expat in 8 KiB reads;
 * StartElement, CharacterData and EndElement share one ParseState, which keeps a stack of open
 * paths below the document element and collects each element's text. New values replace the stored
 * ones only after the whole file parses, so a failed Load keeps the previous configuration.
 */
#include "config.h"

#include "brindle/exception.h"

#include <expat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace Brindle::Detail {

namespace {

struct ParseState {
   std::map<std::string, std::string>* values;
   // Path of each open element below the document element, with its text.
   std::vector<std::pair<std::string, std::string>> open;
   // Counts every open element, the document element included; open holds one entry fewer.
   int depth = 0;
};

// "  8080\n" gives "8080"; text of only blanks gives an empty string.
std::string Trim(const std::string& text)
{
   const char* blanks = " \t\r\n";
   std::size_t first = text.find_first_not_of(blanks);
   if (first == std::string::npos) {
      return {};
   }
   std::size_t last = text.find_last_not_of(blanks);
   return text.substr(first, last - first + 1);
}

void XMLCALL StartElement(void* data, const XML_Char* name, const XML_Char**)
{
   auto* state = static_cast<ParseState*>(data);
   if (state->depth++ == 0) {
      return; // The document element's own name does not matter.
   }
   // Inside <config><authd><port>, the port element gets "authd/port".
   std::string path = state->open.empty() ? std::string(name) : state->open.back().first + "/" + name;
   state->open.emplace_back(std::move(path), std::string());
}

void XMLCALL EndElement(void* data, const XML_Char*)
{
   auto* state = static_cast<ParseState*>(data);
   // Reaching zero means the document element is closing; it has no entry in open.
   if (--state->depth == 0) {
      return;
   }
   auto& [path, text] = state->open.back();
   // The first occurrence of a path wins.
   state->values->emplace(path, Trim(text));
   // Popped only after emplace, since path and text refer into this entry.
   state->open.pop_back();
}

void XMLCALL CharacterData(void* data, const XML_Char* text, int length)
{
   auto* state = static_cast<ParseState*>(data);
   // Text directly inside the document element is dropped, and a child's text never goes to its
   // parent.
   if (!state->open.empty()) {
      state->open.back().second.append(text, static_cast<std::size_t>(length));
   }
}

} // namespace

void Config::Load(const std::string& path)
{
   int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      // A missing file returns without touching _values.
      if (errno == ENOENT) {
         return;
      }
      throw Exception("Cannot open configuration file " + path + ": " + std::strerror(errno) +
                      ". Make it readable or remove it to use the defaults.");
   }
   // Filled locally so that _values changes only on success.
   std::map<std::string, std::string> values;
   ParseState state;
   state.values = &values;
   XML_Parser parser = XML_ParserCreate(nullptr);
   if (parser == nullptr) {
      close(fd);
      throw Exception("Cannot read configuration file " + path + ": out of memory");
   }
   XML_SetUserData(parser, &state);
   XML_SetElementHandler(parser, StartElement, EndElement);
   XML_SetCharacterDataHandler(parser, CharacterData);

   std::string failure;
   char buffer[8192];
   for (;;) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         failure = "Cannot read configuration file " + path + ": " + std::strerror(errno) +
                   ". Make it a readable file or remove it to use the defaults.";
         break;
      }
      // The final call with n == 0 marks the end of input, so expat can report unclosed elements
      // there.
      if (XML_Parse(parser, buffer, static_cast<int>(n), n == 0) == XML_STATUS_ERROR) {
         failure = "Malformed configuration file " + path + ", line " +
                   std::to_string(XML_GetCurrentLineNumber(parser)) + ": " +
                   XML_ErrorString(XML_GetErrorCode(parser)) + ". Correct the file or remove it to use the defaults.";
         break;
      }
      if (n == 0) {
         break;
      }
   }
   // Both are released before any throw.
   XML_ParserFree(parser);
   close(fd);
   if (!failure.empty()) {
      throw Exception(failure);
   }
   _values = std::move(values);
}

std::string Config::Get(const std::string& path, const std::string& dflt) const
{
   auto it = _values.find(path);
   return it == _values.end() ? dflt : it->second;
}

} // namespace Brindle::Detail
