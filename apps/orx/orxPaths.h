// Where the agent finds and leaves things on the host, and its HTTP port:
// the one place these are written.
#pragma once

namespace Orx::Paths {

constexpr const char* DataDirectory = "/usr/share/orx";
constexpr const char* ConfigFile = "/usr/share/orx/conf.xml";
constexpr const char* LogDirectory = "/var/log";
constexpr const char* LogShortName = "orx";
constexpr const char* AgentLog = "/var/log/orx.log";
constexpr const char* InstallerLog = "/var/log/pallick.log";
constexpr const char* Marker = "/tmp/orx-init";
constexpr const char* WorkspaceTemplate = "/tmp/orxScript-XXXXXX";
constexpr const char* WorkspaceDirectory = "/tmp";
constexpr const char* WorkspacePrefix = "orxScript-";

// What outlives the agent: run records and the reboots it asked for.
constexpr const char* StateDirectory = "/var/lib/zentak-orx";
// node_exporter's textfile collector reads *.prom files of this directory.
constexpr const char* MetricsFile = "/var/lib/prometheus/node-exporter/zentak-orx.prom";
// Tells one boot of the host from the next.
constexpr const char* BootIdFile = "/proc/sys/kernel/random/boot_id";

// The agent's identity and the management certificates it allows; each
// certificate of each *.crt file of ClientCertDirectory is allowed as well.
constexpr const char* AgentKeyFile = "/usr/share/orx/orx.key";
constexpr const char* AgentCertFile = "/usr/share/orx/orx.crt";
constexpr const char* ClientCertFile = "/etc/zentak/orx_client.crt";
constexpr const char* ClientCertDirectory = "/etc/zentak/orx_client.d";

// The host's scripts and tools.
constexpr const char* StatusScript = "/usr/share/orx/getstatus.sh";
constexpr const char* CompletedScript = "/usr/share/orx/check-completed.sh";
constexpr const char* AbortedScript = "/usr/share/orx/check-aborted.sh";
constexpr const char* RebootScript = "/usr/share/orx/reboot.sh";
constexpr const char* Copy = "/bin/cp";
constexpr const char* Remove = "/bin/rm";

} // namespace Orx::Paths

namespace Orx {

// The HTTP mode's port, as the text it is parsed from.
constexpr const char* HttpPortText = "902";

} // namespace Orx
