/*
 * Turns a host list into FleetHost entries, from one of two forms chosen by its first non-blank
 * character: the JSON of 'ansible-inventory --list', or lines of HOST[:PORT] [THUMBPRINT...]. The
 * JSON form goes through JsonInventory, which collects host names in order under --limit and then
 * reads each host's address, port, transport and pins from _meta.hostvars. Both forms check names
 * with CheckHostName, and ParseInventory refuses duplicate names and an empty result.
 */
#include "ctlInventory.h"

#include "ctlConfig.h"
#include "ctlBase.h"

// Boost.JSON compiled into this one file: the system has no libboost_json.
#include <boost/json/src.hpp>

#include <map>
#include <set>
#include <sstream>

namespace OrxCtl {

namespace json = boost::json;

namespace {

std::string Where(const std::string& source, int line)
{
   return source + (line > 0 ? " line " + std::to_string(line) : "");
}

void CheckName(std::string_view name, const std::string& where)
{
   // CheckHostName returns a reason, or an empty string when the name is usable.
   if (std::string why = CheckHostName(name); !why.empty()) {
      throw UsageError(where + ": host name '" + std::string(name) + "' " + why +
                       "; rename the host in the inventory");
   }
}

// "HOST", "HOST:PORT", "[V6]" or "[V6]:PORT"; a bare IPv6 address (more than
// one ':') has no port.
void SplitHostPort(const std::string& word, const std::string& where, FleetHost& h)
{
   // Cases: "[::1]:8443" gives address "::1" and port "8443"; "web:8443" gives "web" and "8443";
   // "fe80::1" has two colons, so it is all address with no port.
   std::string host = word;
   std::string port;
   if (!word.empty() && word[0] == '[') {
      size_t close = word.find(']');
      if (close == std::string::npos ||
          (close + 1 < word.size() && word[close + 1] != ':')) {
         throw UsageError(where + ": '" + word + "' is not [ADDRESS] or [ADDRESS]:PORT");
      }
      host = word.substr(1, close - 1);
      // "[::1]" with nothing after has no port; text after ']' that does not start with ':' was
      // refused above.
      if (close + 1 < word.size()) {
         port = word.substr(close + 2);
      }
   } else if (size_t colon = word.find(':');
              colon != std::string::npos && word.find(':', colon + 1) == std::string::npos) {
      host = word.substr(0, colon);
      port = word.substr(colon + 1);
   }
   h.name = word;   // as written: several agents may share an address
   h.address = host;
   // "web:" has an empty port and is still parsed, so ParseInteger reports the missing port
   // instead of the default being used silently.
   if (!port.empty() || word.back() == ':') {
      h.port = static_cast<unsigned short>(ParseInteger(where + ": port", port, 1, 65535));
   }
}

std::vector<FleetHost> ParseLines(std::string_view text, const std::string& source)
{
   std::vector<FleetHost> hosts;
   std::istringstream in{std::string(text)};
   std::string line;
   // n counts every line, blank and comment lines too, so messages name the line as it stands in
   // the file.
   for (int n = 1; std::getline(in, line); ++n) {
      std::istringstream words(line);
      std::string first;
      // Blank lines and lines whose first word starts with '#' are skipped.
      if (!(words >> first) || first[0] == '#') {
         continue;
      }
      const std::string where = Where(source, n);
      FleetHost h;
      SplitHostPort(first, where, h);
      CheckName(h.name, where);
      for (std::string t; words >> t;) {
         // A word starting with '#' ends the line: in "web AB:... # old" only the first pin is
         // kept; a '#' inside a word does not.
         if (t[0] == '#') {
            break;
         }
         h.thumbprints.push_back(ParsePin(where + ": thumbprint", t));
      }
      hosts.push_back(std::move(h));
   }
   return hosts;
}

// A variable's value as text; numbers too, since YAML inventories often give
// a port as a number and sometimes as a string.
std::optional<std::string> Text(const json::object& vars, const char* key,
                                const std::string& where)
{
   // An absent or null variable is absent; a string or integer becomes text, while a boolean,
   // float, array or object is a usage error.
   const json::value* v = vars.if_contains(key);
   if (!v || v->is_null()) {
      return std::nullopt;
   }
   std::string text;
   if (v->is_string()) {
      text = std::string(v->get_string());
   } else if (v->is_int64()) {
      text = std::to_string(v->get_int64());
   } else if (v->is_uint64()) {
      text = std::to_string(v->get_uint64());
   } else {
      throw UsageError(where + ": " + key + " must be a text or a number");
   }
   // Any "{{" is refused, so an unevaluated template never becomes an address or a port.
   if (text.find("{{") != std::string::npos) {
      throw UsageError(where + ": " + key + " is a template ('" + text +
                       "'), which ansible-inventory leaves unevaluated and orxctl cannot "
                       "evaluate; give the value itself in the inventory");
   }
   return text;
}

FleetHost HostFromVars(const std::string& name, const json::object& vars)
{
   const std::string where = "host " + name;
   CheckName(name, where);
   FleetHost h;
   h.name = name;
   // As the collection: orx_host, else ansible_host, else the inventory name.
   h.address = name;
   // orx_host is read after ansible_host, so it wins when both are given.
   if (auto a = Text(vars, "ansible_host", where)) {
      h.address = *a;
   }
   if (auto a = Text(vars, "orx_host", where)) {
      h.address = *a;
   }
   if (auto p = Text(vars, "orx_port", where)) {
      h.port = static_cast<unsigned short>(ParseInteger(where + ": orx_port", *p, 1, 65535));
   }
   if (auto t = Text(vars, "orx_transport", where)) {
      if (*t != "tls" && *t != "http") {
         throw UsageError(where + ": orx_transport must be tls or http, not '" + *t + "'");
      }
      h.http = *t == "http";
   }
   // One thumbprint, or a list of them (the old and the new one while an
   // agent's identity is renewed).
   if (const json::value* t = vars.if_contains("orx_agent_thumbprint"); t && !t->is_null()) {
      if (t->is_array()) {
         for (const auto& item : t->get_array()) {
            if (!item.is_string()) {
               throw UsageError(where + ": orx_agent_thumbprint must hold texts");
            }
            h.thumbprints.push_back(
               ParsePin(where + ": orx_agent_thumbprint", std::string(item.get_string())));
         }
      } else if (auto one = Text(vars, "orx_agent_thumbprint", where)) {
         h.thumbprints.push_back(ParsePin(where + ": orx_agent_thumbprint", *one));
      }
   }
   return h;
}

// Holds a reference to the parsed root, so the JSON value must outlive the object; _order and
// _seen gather the selected names, each once, in first-seen order.
class JsonInventory {
public:
   JsonInventory(const json::object& root, const std::string& source)
      : _root(root), _source(source)
   {
   }

   // As Ansible reads a limit: the plain patterns add their hosts, then
   // each &PATTERN keeps only the hosts also in it and each !PATTERN takes
   // its hosts away, wherever they stand; only exclusions start from all.
   std::vector<FleetHost> Select(const std::string& limit)
   {
      // "web:!web3:&eu" gives plain [web], both [eu] and without [web3]: the hosts of web, then
      // only those also in eu, then web3 removed, whatever their order in the limit.
      std::vector<std::string> plain, both, without;
      for (const auto& p : SplitLimit(limit)) {
         if (p[0] == '!' || p[0] == '&') {
            (p[0] == '!' ? without : both).push_back(p.substr(1));
         } else {
            plain.push_back(p);
         }
      }
      // A limit of only & or ! patterns, or none at all, starts from all.
      if (plain.empty()) {
         plain.push_back("all");
      }
      for (const auto& p : plain) {
         Match(p, p);
      }
      for (const auto& p : both) {
         std::set<std::string> keep = Matching(p, "&" + p);
         std::erase_if(_order, [&](const std::string& n) { return !keep.count(n); });
      }
      for (const auto& p : without) {
         std::set<std::string> drop = Matching(p, "!" + p);
         std::erase_if(_order, [&](const std::string& n) { return drop.count(n) != 0; });
      }
      // A host without variables gets an empty object, so its address is its inventory name and
      // its port and transport stay unset.
      const json::object* meta = Object(_root, "_meta");
      const json::object* hostvars = meta ? Object(*meta, "hostvars") : nullptr;
      std::vector<FleetHost> hosts;
      static const json::object none;
      for (const auto& name : _order) {
         const json::object* vars = hostvars ? Object(*hostvars, name) : nullptr;
         hosts.push_back(HostFromVars(name, vars ? *vars : none));
      }
      return hosts;
   }

private:
   // ',' and ':' both separate patterns; the appended ',' flushes the last part, and empty parts
   // such as in "a,,b" are dropped.
   static std::vector<std::string> SplitLimit(const std::string& limit)
   {
      std::vector<std::string> patterns;
      std::string part;
      for (char c : limit + ",") {
         if (c != ',' && c != ':') {
            part += c;
            continue;
         }
         // A lone "!" or "&" is refused, since it names nothing to keep or remove.
         if (part == "!" || part == "&") {
            throw UsageError("--limit " + limit + ": '" + part +
                             "' must be followed by a group or host name (as in web:" + part +
                             "web3)");
         }
         // The prefix is stripped only for the wildcard check; the pattern is stored with it, for
         // Select to sort.
         const std::string name = part.empty() || (part[0] != '!' && part[0] != '&')
                                     ? part
                                     : part.substr(1);
         if (!name.empty() && (name[0] == '~' || name[0] == '@' ||
                               name.find_first_of("*?[") != std::string::npos)) {
            throw UsageError("--limit " + limit + ": '" + name +
                             "' is a wildcard, a regular expression or a @file, which orxctl "
                             "does not read; name the groups or hosts (',' or ':' between them, "
                             "! to leave one out, & to keep only the hosts also in one)" +
                             (name[0] == '@' ? ", or give a host list to --hosts" : ""));
         }
         if (!part.empty()) {
            patterns.push_back(part);
         }
         part.clear();
      }
      return patterns;
   }

   // Adds the hosts of a group or the host itself, in order.
   void Match(const std::string& pattern, const std::string& shown)
   {
      // A group is tried first, so a name that is both a group and a host selects the group.
      if (!AddGroup(pattern, 0) && !AddHost(pattern)) {
         throw UsageError("--limit " + shown + " matches neither a group nor a host of " +
                          _source + " (see ansible-inventory -i INVENTORY --graph)");
      }
   }

   // Runs Match on empty accumulators by swapping them out, returns the names it found, and swaps
   // the outer selection back, on an exception too.
   std::set<std::string> Matching(const std::string& pattern, const std::string& shown)
   {
      std::vector<std::string> order;
      std::set<std::string> seen;
      std::swap(order, _order);
      std::swap(seen, _seen);
      try {
         Match(pattern, shown);
      } catch (...) {
         std::swap(order, _order);
         std::swap(seen, _seen);
         throw;
      }
      std::swap(order, _order);
      std::swap(seen, _seen);
      return seen;
   }

   const json::object* Object(const json::object& o, std::string_view key)
   {
      const json::value* v = o.if_contains(key);
      return v && v->is_object() ? &v->get_object() : nullptr;
   }

   bool AddGroup(const std::string& group, int depth)
   {
      // _meta is not a group; the depth cap stops a cycle of children, which then yields no more
      // hosts.
      if (group == "_meta" || depth > 64) {
         return false;
      }
      const json::object* g = Object(_root, group);
      if (!g) {
         // A missing "all" falls back to every host in hostvars; any other missing group is no
         // match.
         return group == "all" && AddAllHostvars();
      }
      // Direct hosts come before the hosts of child groups, which fixes the output order; a child
      // group that does not exist is skipped without an error.
      for (const char* key : {"hosts", "children"}) {
         const json::value* list = g->if_contains(key);
         if (!list || !list->is_array()) {
            continue;
         }
         for (const auto& item : list->get_array()) {
            if (!item.is_string()) {
               throw UsageError(_source + ": group " + group + " lists a " + key +
                                " entry that is not a name");
            }
            std::string name(item.get_string());
            if (std::string(key) == "hosts") {
               Add(name);
            } else {
               AddGroup(name, depth + 1);
            }
         }
      }
      return true;
   }

   // An inventory without an "all" group: every host with variables.
   bool AddAllHostvars()
   {
      const json::object* meta = Object(_root, "_meta");
      const json::object* hostvars = meta ? Object(*meta, "hostvars") : nullptr;
      if (!hostvars) {
         return false;
      }
      for (const auto& kv : *hostvars) {
         Add(std::string(kv.key()));
      }
      return true;
   }

   bool AddHost(const std::string& name)
   {
      const json::object* meta = Object(_root, "_meta");
      const json::object* hostvars = meta ? Object(*meta, "hostvars") : nullptr;
      // A host without variables appears only in its groups.
      if ((hostvars && hostvars->contains(name)) || InAnyGroup(name)) {
         Add(name);
         return true;
      }
      return false;
   }

   bool InAnyGroup(const std::string& name)
   {
      // Scans only the direct "hosts" lists of the top-level groups, not children.
      for (const auto& kv : _root) {
         const json::value* list = kv.value().is_object()
                                      ? kv.value().get_object().if_contains("hosts")
                                      : nullptr;
         if (kv.key() == "_meta" || !list || !list->is_array()) {
            continue;
         }
         for (const auto& item : list->get_array()) {
            if (item.is_string() && item.get_string() == name) {
               return true;
            }
         }
      }
      return false;
   }

   void Add(const std::string& name)
   {
      // Only the first occurrence is recorded, so a host in several groups keeps its first place.
      if (_seen.insert(name).second) {
         _order.push_back(name);
      }
   }

   const json::object& _root;
   std::string _source;
   std::vector<std::string> _order;
   std::set<std::string> _seen;
};

} // namespace

// Names become file names (DIR/NAME.log) and output lines, so '/', "." and "..", and control
// characters are refused; a space (0x20) is allowed, a tab is not.
std::string CheckHostName(std::string_view name)
{
   if (name.empty()) {
      return "is empty";
   }
   if (name == "." || name == "..") {
      return "would name a directory, not a file in the log directory";
   }
   for (char c : name) {
      if (c == '/') {
         return "holds a '/', which would put its log outside the log directory";
      }
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
         return "holds a control character, which would break the output lines";
      }
   }
   return {};
}

std::vector<FleetHost> ParseInventory(std::string_view text, const std::string& limit,
                                      const std::string& source)
{
   // Text whose first non-blank character is '{' is read as JSON; anything else, empty text
   // included, as lines.
   size_t first = text.find_first_not_of(" \t\r\n");
   std::vector<FleetHost> hosts;
   if (first != std::string_view::npos && text[first] == '{') {
      boost::system::error_code ec;
      json::value root = json::parse(text, ec);
      if (ec || !root.is_object()) {
         throw UsageError(source + " is not valid JSON (" +
                          (ec ? ec.message() : std::string("not an object")) +
                          "); give the output of 'ansible-inventory -i INVENTORY --list', or "
                          "lines of HOST[:PORT] [THUMBPRINT...]");
      }
      hosts = JsonInventory(root.get_object(), source).Select(limit);
   } else {
      // --limit is refused with the line form, since the lines hold no groups to select from.
      if (!limit.empty()) {
         throw UsageError("--limit selects from an Ansible inventory, and " + source +
                          " is a list of hosts; drop --limit or give the output of "
                          "'ansible-inventory -i INVENTORY --list'");
      }
      hosts = ParseLines(text, source);
   }
   // Names are compared as written: in the line form "web" and "web:2222" are two hosts even when
   // they share an address.
   std::set<std::string> names;
   for (const auto& h : hosts) {
      if (!names.insert(h.name).second) {
         throw UsageError(source + " lists host " + h.name +
                          " more than once; each host may appear once (its output and log file "
                          "are named after it)");
      }
   }
   // An empty result is an error, naming --limit when one was given.
   if (hosts.empty()) {
      throw UsageError(source + " lists no hosts" +
                       (limit.empty() ? std::string() : " matching --limit " + limit));
   }
   return hosts;
}

} // namespace OrxCtl
