/*
 * Turns a command line and the caller's NAME=value entries into what a child needs to start: the
 * line is cut into words at blanks and tabs, the agent's own environment is copied and the entries
 * are set over it with $NAME and ${NAME} expanded from the agent's environment, and the program
 * word is looked up along the PATH of that resulting environment as a regular file the process may
 * execute.
 */
#include "commandline.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

extern char** environ;

namespace Brindle::System::CommandLine {

namespace {

// Variable names follow the shell's rule: a letter or underscore first, then letters, digits or
// underscores.
bool IsNameStart(char c)
{
   return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool IsNameChar(char c)
{
   return IsNameStart(c) || (c >= '0' && c <= '9');
}

// "$NAME" and "${NAME}" from the agent's own environment; unset is empty.
std::string ExpandVariables(const std::string& value)
{
   std::string out;
   for (std::size_t i = 0; i < value.size(); ++i) {
      // A '$' that is the last character is kept as text, so "cost$" stays "cost$".
      if (value[i] != '$' || i + 1 >= value.size()) {
         out += value[i];
         continue;
      }
      std::string name;
      std::size_t end;
      // "${" with no closing brace anywhere after it is copied as text, so "a${B" stays "a${B".
      if (value[i + 1] == '{') {
         std::size_t close = value.find('}', i + 2);
         if (close == std::string::npos) {
            out += value[i];
            continue;
         }
         name = value.substr(i + 2, close - i - 2);
         end = close;
      } else if (IsNameStart(value[i + 1])) {
         end = i + 1;
         while (end + 1 < value.size() && IsNameChar(value[end + 1])) {
            ++end;
         }
         name = value.substr(i + 1, end - i);
      } else {
         out += value[i];
         continue;
      }
      // Values come from the agent's environment only, and one pass is made: an expanded value
      // containing '$' is not expanded again.
      if (const char* v = getenv(name.c_str())) {
         out += v;
      }
      i = end;
   }
   return out;
}

} // namespace

std::vector<std::string> SplitAtBlanks(const std::string& line)
{
   std::vector<std::string> words;
   std::size_t i = 0;
   while (i < line.size()) {
      // Only spaces and tabs separate words, so " a\t b " gives {"a", "b"} and other whitespace
      // stays inside a word.
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
         ++i;
      }
      std::size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
         ++i;
      }
      if (i > start) {
         words.push_back(line.substr(start, i - start));
      }
   }
   return words;
}

std::vector<std::string> BuildEnvironment(const std::vector<std::string>& entries)
{
   std::vector<std::string> env;
   // The agent's variables go in first so that entries can override them.
   for (char** e = environ; e && *e; ++e) {
      env.emplace_back(*e);
   }
   for (const std::string& entry : entries) {
      std::size_t eq = entry.find('=');
      // Entries such as "=x" or "NOEQUALS" are skipped without error.
      if (eq == 0 || eq == std::string::npos) {
         continue; // not NAME=value
      }
      // The prefix keeps the '=', so setting "PATH=" never matches "PATHX=...".
      std::string prefix = entry.substr(0, eq + 1);
      // Expansion reads the agent's environment, not the entries set before: with entries "X=1"
      // and "Y=$X", Y gets the agent's X.
      std::string resolved = prefix + ExpandVariables(entry.substr(eq + 1));
      auto same = [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; };
      auto it = std::find_if(env.begin(), env.end(), same);
      if (it == env.end()) {
         env.push_back(std::move(resolved));
      } else {
         *it = std::move(resolved);
         // The first entry with the name is replaced in place and any later ones with the same
         // name are removed: env "A=1","B=2","A=3" with entry "A=$B" becomes "A=2","B=2".
         env.erase(std::remove_if(it + 1, env.end(), same), env.end());
      }
   }
   return env;
}

// The program as the child's PATH finds it. Empty PATH components (the
// current directory) are skipped: the agent runs as root.
std::string FindInPath(const std::string& program, const std::vector<std::string>& env)
{
   std::string path;
   for (const std::string& e : env) {
      // The last PATH entry wins; without one, path stays empty, the loop's only pass sees an
      // empty directory and the result is empty.
      if (e.compare(0, 5, "PATH=") == 0) {
         path = e.substr(5);
      }
   }
   std::size_t start = 0;
   while (start <= path.size()) {
      std::size_t colon = path.find(':', start);
      // "/bin::/usr/bin" yields "/bin", "" and "/usr/bin", and a trailing colon yields a final
      // empty directory; both empty ones are skipped.
      std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (!dir.empty()) {
         std::string candidate = dir + "/" + program;
         struct stat st {};
         // The candidate must be a regular file and pass access(X_OK), which checks with the real
         // user and group IDs.
         if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
         }
      }
      if (colon == std::string::npos) {
         break;
      }
      start = colon + 1;
   }
   return {};
}

} // namespace Brindle::System::CommandLine
