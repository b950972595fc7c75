// The host lists of `orxctl --hosts`: lines of HOST[:PORT] [THUMBPRINT...],
// or the JSON that `ansible-inventory --list` prints, read the way the
// collection reads its host variables.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace OrxCtl {

struct FleetHost {
   std::string name;                     // the inventory's name: output prefixes, DIR/NAME.log
   std::string address;                  // where to connect
   std::optional<unsigned short> port;   // else the command line's
   std::optional<bool> http;             // orx_transport; else the command line's
   std::vector<std::string> thumbprints; // pins, 59-character form; any one is accepted
};

// Why a host name cannot stand in an output prefix or as DIR/NAME.log, or
// empty if it can.
std::string CheckHostName(std::string_view name);

// Parses an inventory (JSON when its first non-blank character is '{').
// `limit` (JSON only): groups or hosts separated by ',' or ':', as Ansible
// reads them: !NAME leaves out, &NAME keeps only the hosts also in NAME;
// empty for all.
// `source` names the file in messages. Throws UsageError saying what to fix.
std::vector<FleetHost> ParseInventory(std::string_view text, const std::string& limit,
                                      const std::string& source);

} // namespace OrxCtl
