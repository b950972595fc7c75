/*
 * Collects transport settings from configuration files and ORXCTL_* environment variables, and
 * reads and appends the known-agents file. ApplySettings reads each file from ConfigFiles into one
 * key-to-Setting map and lets the environment overwrite entries. It then drops whatever the
 * command line gave and passes each remaining value to SetSetting, which parses it into
 * TransportOptions. PinKnownAgent runs after ApplySettings, since it needs the knownAgentsFile
 * default that ApplySettings may fill in. It looks the agent up with LookupKnownAgent under the
 * name KnownAgentKey builds, and RecordKnownAgent appends new records.
 */
#include "ctlConfig.h"

#include "ctlIdentity.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace OrxCtl {

// The nullptr ends the list; IsKey and ApplySettings walk it until they reach it, so a new key
// goes before it. The usage message in ReadConfigFile spells the same keys out by hand.
const char* const ConfigKeys[] = {"host",      "port",     "transport",        "cert",
                                  "key",       "ca",       "agent-thumbprint", "verify-name",
                                  "insecure",  "timeout",  "known-agents",     "accept-new",
                                  nullptr};

namespace {

// Keys that ApplySettings treats as groups: if the command line names any key of a group, no key
// of that group is taken from the files or the environment.
const std::set<std::string> IdentityKeys = {"cert", "key"};
const std::set<std::string> VerificationKeys = {"ca", "agent-thumbprint", "insecure",
                                                "verify-name"};

struct Setting {
   std::string value;
   std::string origin;   // for messages: "FILE line N" or "ORXCTL_X"
};

// Strips blanks, tabs and carriage returns at both ends, so CRLF files parse; a line of only those
// gives the empty string because b is npos.
std::string Trim(const std::string& s)
{
   size_t b = s.find_first_not_of(" \t\r");
   size_t e = s.find_last_not_of(" \t\r");
   return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

bool IsKey(const std::string& key)
{
   for (const char* const* k = ConfigKeys; *k; ++k) {
      if (key == *k) {
         return true;
      }
   }
   return false;
}

// E.g. "agent-thumbprint" becomes ORXCTL_AGENT_THUMBPRINT; the cast to unsigned char keeps toupper
// defined for bytes above 127.
std::string EnvName(const std::string& key)
{
   std::string name = "ORXCTL_";
   for (char c : key) {
      name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
   }
   return name;
}

// "key = value" lines; '#' starts a comment line.
void ReadConfigFile(const std::string& path, std::map<std::string, Setting>& into)
{
   std::ifstream in(path);
   // A file that does not exist is skipped without error; any other failure to open ends with a
   // UsageError carrying errno's text.
   if (!in) {
      if (errno == ENOENT) {
         return;
      }
      throw UsageError("cannot read the configuration file " + path + ": " + std::strerror(errno));
   }
   std::string line;
   for (int n = 1; std::getline(in, line); ++n) {
      line = Trim(line);
      if (line.empty() || line[0] == '#') {
         continue;
      }
      // With no '=', substr(0, npos) takes the whole line as the key, so the npos test is needed
      // besides IsKey.
      size_t eq = line.find('=');
      std::string key = Trim(line.substr(0, eq));
      if (eq == std::string::npos || !IsKey(key)) {
         throw UsageError(path + " line " + std::to_string(n) +
                          ": expected 'key = value' with a key of: host, port, transport, cert, "
                          "key, ca, agent-thumbprint, verify-name, insecure, timeout, "
                          "known-agents, accept-new");
      }
      // A repeated key keeps its last value, and because every file fills the same map, a later
      // file overrides an earlier one.
      into[key] = {Trim(line.substr(eq + 1)), path + " line " + std::to_string(n)};
   }
}

// Only these four exact lowercase words are accepted; "Yes" or "1" throws.
bool YesNo(const std::string& value, const std::string& what)
{
   if (value == "yes" || value == "true") {
      return true;
   }
   if (value == "no" || value == "false") {
      return false;
   }
   throw UsageError(what + " takes yes or no, not '" + value + "'");
}

// XDG_CONFIG_HOME wins, otherwise HOME plus "/.config". An unset or empty variable is skipped, and
// with neither there is no per-user location, so ConfigFiles and the known-agents default leave it
// out.
std::optional<std::string> ConfigHome(const GetEnv& env)
{
   if (auto x = env("XDG_CONFIG_HOME"); x && !x->empty()) {
      return *x;
   }
   if (auto h = env("HOME"); h && !h->empty()) {
      return *h + "/.config";
   }
   return std::nullopt;
}

} // namespace

std::optional<std::string> ProcessEnv(const std::string& name)
{
   const char* v = std::getenv(name.c_str());
   return v ? std::optional<std::string>(v) : std::nullopt;
}

// The given name, then ORXCTL_CONFIG, each replaces the whole list; an empty value of either
// counts as not given.
std::vector<std::string> ConfigFiles(const GetEnv& env, const std::string& given)
{
   if (!given.empty()) {
      return {given};
   }
   if (auto c = env("ORXCTL_CONFIG"); c && !c->empty()) {
      return {*c};
   }
   std::vector<std::string> files = {"/etc/orxctl.conf"};
   if (auto home = ConfigHome(env)) {
      files.push_back(*home + "/orxctl/config");
   }
   return files;
}

double ParseNumber(const std::string& option, const std::string& text, double min, double max)
{
   double v = 0;
   // from_chars must consume the whole text, so "5s" or " 5" fail. isfinite rejects inf and nan,
   // which from_chars accepts. The range is streamed with default precision, so a maximum of
   // 31536000 prints as 3.1536e+07.
   auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
   if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(v) ||
       v < min || v > max) {
      std::ostringstream range;
      range << min << " to " << max;
      throw UsageError("invalid value '" + text + "' for " + option + ": expected a number from " +
                       range.str());
   }
   return v;
}

long long ParseInteger(const std::string& option, const std::string& text, long long min,
                       long long max)
{
   long long v = 0;
   // from_chars also rejects a leading '+', and a value beyond long long gives an error code
   // rather than a clamped number.
   auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
   if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || v < min ||
       v > max) {
      throw UsageError("invalid value '" + text + "' for " + option +
                       ": expected a whole number from " + std::to_string(min) + " to " +
                       std::to_string(max));
   }
   return v;
}

std::string ParsePin(const std::string& where, const std::string& given)
{
   std::string pin = NormalizeThumbprint(given);
   // An empty result from NormalizeThumbprint means the text is not an accepted thumbprint.
   if (pin.empty()) {
      throw UsageError("invalid " + where + " '" + given +
                       "': expected 20 hexadecimal bytes as XX:XX:... (59 characters), as "
                       "printed by 'orxctl thumbprint'");
   }
   return pin;
}

void SetSetting(TransportOptions& t, const std::string& key, const std::string& value,
                const std::string& what)
{
   // Plain text keys map to their TransportOptions member through member pointers; each needs a
   // non-empty value.
   static const std::map<std::string, std::string TransportOptions::*> texts = {
      {"host", &TransportOptions::host},          {"cert", &TransportOptions::certFile},
      {"key", &TransportOptions::keyFile},        {"ca", &TransportOptions::caFile},
      {"verify-name", &TransportOptions::verifyName},
      {"known-agents", &TransportOptions::knownAgentsFile}};
   if (auto it = texts.find(key); it != texts.end()) {
      if (value.empty()) {
         throw UsageError(what + " needs a value");
      }
      t.*(it->second) = value;
   } else if (key == "port") {
      // ParseInteger bounds the value to 1..65535, so the narrowing cast cannot wrap; "0" or
      // "70000" is refused.
      t.port = static_cast<unsigned short>(ParseInteger(what, value, 1, 65535));
   } else if (key == "transport") {
      // Only the exact words tls and http are accepted; http sets the flag and tls clears it.
      if (value != "tls" && value != "http") {
         throw UsageError(what + " takes tls or http, not '" + value + "'");
      }
      t.http = value == "http";
   } else if (key == "agent-thumbprint") {
      // Repeated on the command line, or a list in a settings file: each one
      // is allowed.
      std::istringstream pins(value);
      std::string pin;
      bool any = false;
      // Each comma-separated piece is trimmed and must normalize, or the whole setting throws;
      // pins are appended to any already present. An empty value yields no piece, so it goes whole
      // to ParsePin, which rejects it unless it normalizes.
      while (std::getline(pins, pin, ',')) {
         pin.erase(0, pin.find_first_not_of(" \t"));
         pin.erase(pin.find_last_not_of(" \t") + 1);
         t.agentThumbprints.push_back(ParsePin(what, pin));
         any = true;
      }
      if (!any) {
         ParsePin(what, value);
      }
   } else if (key == "insecure") {
      t.insecure = YesNo(value, what);
   } else if (key == "accept-new") {
      t.acceptNew = YesNo(value, what);
   } else if (key == "timeout") {
      // Seconds, fractions allowed, up to a year, stored as whole milliseconds: "1.5" gives 1500
      // ms, and the cast drops any fraction of a millisecond.
      t.timeout = std::chrono::milliseconds(
         static_cast<long long>(ParseNumber(what, value, 0, 86400 * 365) * 1000));
      t.timeoutGiven = true;
   } else {
      throw UsageError("unknown setting " + key);
   }
}

void ApplySettings(TransportOptions& t, const std::set<std::string>& fromCommandLine,
                   const GetEnv& env, const std::string& configFile)
{
   std::map<std::string, Setting> s;
   for (const auto& file : ConfigFiles(env, configFile)) {
      ReadConfigFile(file, s);
   }
   // The environment is applied after the files, and assigning into the map replaces a file's
   // value, so ORXCTL_PORT beats port in any file. A variable that is set but empty still counts
   // and reaches SetSetting, which rejects it for the text keys.
   for (const char* const* k = ConfigKeys; *k; ++k) {
      if (auto v = env(EnvName(*k))) {
         s[*k] = {*v, EnvName(*k)};
      }
   }
   auto givenAny = [&](const std::set<std::string>& group) {
      for (const auto& k : group) {
         if (fromCommandLine.count(k)) {
            return true;
         }
      }
      return false;
   };
   // If the command line gave any key of a group, every key of that group is dropped from the
   // collected settings: giving only --cert also discards a key from files and environment.
   for (const auto* group : {&IdentityKeys, &VerificationKeys}) {
      if (givenAny(*group)) {
         for (const auto& k : *group) {
            s.erase(k);
         }
      }
   }
   // The command line's own keys are dropped last, so SetSetting never overwrites them.
   for (const auto& k : fromCommandLine) {
      s.erase(k);
   }
   // std::map visits keys alphabetically; the description passed on reads e.g. "ORXCTL_PORT:
   // port".
   for (const auto& [key, v] : s) {
      SetSetting(t, key, v.value, v.origin + ": " + key);
   }
   // Any other verification in force turns accept-new off and skips the default known-agents file:
   // insecure=yes together with accept-new=yes leaves acceptNew false.
   if (t.http || !t.agentThumbprints.empty() || !t.caFile.empty() || t.insecure) {
      t.acceptNew = t.acceptNew && !t.http && t.agentThumbprints.empty() && t.caFile.empty() &&
                    !t.insecure;
      return;
   }
   // Only an otherwise unverified TLS agent gets the default path under ConfigHome, and only when
   // known-agents was not set.
   if (t.knownAgentsFile.empty()) {
      if (auto home = ConfigHome(env)) {
         t.knownAgentsFile = *home + "/orxctl/known_agents";
      }
   }
}

void PinKnownAgent(TransportOptions& t)
{
   // Does nothing for HTTP, when any other verification is set, or without a known-agents file, so
   // pins already given are never replaced.
   if (t.http || !t.agentThumbprints.empty() || !t.caFile.empty() || t.insecure ||
       t.knownAgentsFile.empty()) {
      return;
   }
   // A record replaces the pins and turns accept-new off because the agent is now known; pinSource
   // names the file and the first matching line.
   if (auto known = LookupKnownAgent(t.knownAgentsFile, KnownAgentKey(t.host, t.port))) {
      t.agentThumbprints = known->thumbprints;
      t.pinSource = t.knownAgentsFile + " (line " + std::to_string(known->line) + ")";
      t.acceptNew = false;
   }
}

std::string KnownAgentKey(const std::string& host, unsigned short port)
{
   // Port 902 gives the bare host; any other port gives "[host]:port", e.g. host h and port 8443
   // give "[h]:8443".
   return port == 902 ? host : "[" + host + "]:" + std::to_string(port);
}

std::optional<KnownAgent> LookupKnownAgent(const std::string& file, const std::string& key)
{
   std::ifstream in(file);
   // A missing file means no record; any other open failure is a CtlError with status StatusTls.
   if (!in) {
      if (errno == ENOENT) {
         return std::nullopt;
      }
      throw CtlError(StatusTls, "cannot read the known-agents file " + file + ": " +
                                    std::strerror(errno));
   }
   std::string line;
   std::optional<KnownAgent> found;
   for (int n = 1; std::getline(in, line); ++n) {
      std::istringstream words(line);
      std::string host, thumbprint;
      // Blank lines and lines starting with '#' are skipped; host[0] exists because >> succeeded
      // and yields a non-empty word.
      if (!(words >> host) || host[0] == '#') {
         continue;
      }
      std::vector<std::string> pins;
      // One token that does not normalize voids the whole line, and a line left with no pin throws
      // even when its host is not the one asked for, so the whole file must be well formed.
      while (words >> thumbprint) {
         std::string pin = NormalizeThumbprint(thumbprint);
         if (pin.empty()) {
            pins.clear();
            break;
         }
         pins.push_back(pin);
      }
      if (pins.empty()) {
         throw CtlError(StatusTls, file + " line " + std::to_string(n) +
                                       ": expected 'HOST THUMBPRINT [THUMBPRINT...]'; fix or remove "
                                       "the line");
      }
      // Records for the same key merge across lines in file order, while line stays that of the
      // first match.
      if (host == key) {
         if (!found) {
            found = KnownAgent{{}, n};
         }
         found->thumbprints.insert(found->thumbprints.end(), pins.begin(), pins.end());
      }
   }
   return found;
}

void RecordKnownAgent(const std::string& file, const std::string& key,
                      const std::string& thumbprint)
{
   // Make the missing directories of the file, owner-only.
   for (size_t slash = file.find('/', 1); slash != std::string::npos;
        slash = file.find('/', slash + 1)) {
      // Starting the search at 1 skips the root slash of an absolute path: for
      // /h/u/.config/orxctl/known_agents it makes /h, /h/u and so on up to .../orxctl, and EEXIST
      // for those already present is expected.
      if (mkdir(file.substr(0, slash).c_str(), 0700) != 0 && errno != EEXIST) {
         break;   // the open below reports it
      }
   }
   // O_APPEND puts each record at the end of the file; mode 0600 applies only when the file is
   // created.
   int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
   if (fd < 0) {
      throw CtlError(StatusTls, "cannot record the agent in " + file + ": " + std::strerror(errno));
   }
   std::string record = key + " " + thumbprint + "\n";
   ssize_t n = write(fd, record.data(), record.size());
   // errno is saved before close, which may change it; a short write also counts as failure.
   int e = errno;
   close(fd);
   if (n != static_cast<ssize_t>(record.size())) {
      throw CtlError(StatusTls, "cannot record the agent in " + file + ": " + std::strerror(e));
   }
}

} // namespace OrxCtl
