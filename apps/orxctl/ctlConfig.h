// Settings that are given once instead of on every command line: the
// configuration files, ORXCTL_* environment variables and the known-agents
// file (agent host -> certificate thumbprint).
#pragma once

#include "ctlBase.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace OrxCtl {

using GetEnv = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> ProcessEnv(const std::string& name);

// Keys of the configuration file; ORXCTL_<KEY> (upper case, '-' as '_') in
// the environment sets the same value.
extern const char* const ConfigKeys[];

// The configuration files read, later ones overriding earlier ones: the
// system file, then the user's; ORXCTL_CONFIG (or --config) names the only
// file instead.
std::vector<std::string> ConfigFiles(const GetEnv& env, const std::string& given);

// Fills in the transport settings that the command line left open
// (`fromCommandLine` holds the option names it gave, without dashes): the
// environment first, then the configuration files. The client identity and
// the way the agent is verified each come whole from one place; an agent not
// otherwise verified gets the default known-agents file, which PinKnownAgent
// reads for each agent. Throws CtlError (status 2) for a bad file or value.
void ApplySettings(TransportOptions& options, const std::set<std::string>& fromCommandLine,
                   const GetEnv& env, const std::string& configFile);

// For the agent of `options` (host and port) when it is not otherwise
// verified: the thumbprints the known-agents file records for it, if any.
// Throws CtlError for an unreadable file.
void PinKnownAgent(TransportOptions& options);

// Sets one setting (a key of ConfigKeys) from its text; `what` says where
// the value came from. Throws UsageError for a bad value.
void SetSetting(TransportOptions& options, const std::string& key, const std::string& value,
                const std::string& what);

// The known-agents key of an agent: its host, with the port when it is not
// the default ("[host]:port").
std::string KnownAgentKey(const std::string& host, unsigned short port);

struct KnownAgent {
   std::vector<std::string> thumbprints;
   int line = 0;   // the first line that names the agent
};

// Every thumbprint recorded for key in the known-agents file (a line may hold
// several, and several lines may name the agent); nothing if the file or the
// record does not exist. Throws CtlError for an unreadable file.
std::optional<KnownAgent> LookupKnownAgent(const std::string& file, const std::string& key);

// Appends a record (the file and its directory are created owner-only).
// Throws CtlError when it cannot be written.
void RecordKnownAgent(const std::string& file, const std::string& key,
                      const std::string& thumbprint);

// Value parsers for options and settings; UsageError names `what`.
double ParseNumber(const std::string& what, const std::string& text, double min, double max);
long long ParseInteger(const std::string& what, const std::string& text, long long min,
                       long long max);
// A thumbprint in any accepted form, brought to the 59-character form.
std::string ParsePin(const std::string& what, const std::string& text);

} // namespace OrxCtl
