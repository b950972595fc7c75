// Process control around start-up: long arguments, daemonising, and the
// report of how a start went back to the process the operator started.
#pragma once

#include <string>

namespace Orx {

constexpr const char* AgentVersion = ORX_VERSION;

// Process statuses of a start. The process the operator started exits with
// the same status as the daemon, and prints the reason on standard error.
namespace StartStatus {
constexpr int Serving = 0;
constexpr int InvalidOptions = 1;   // -a together with -h
constexpr int UsageError = 2;       // an unknown --word; nothing started
constexpr int AppInitFailed = 3;    // conf.xml malformed, log not writable
constexpr int AgentIdentity = 4;    // agent key or certificate unusable
constexpr int ClientCert = 5;       // client certificate unusable
constexpr int PortInUse = 6;        // the listening port is taken
constexpr int ServerFailed = 7;     // any other failure setting up the serving mode
constexpr int StateDirectory = 8;   // the state directory cannot be made or written
constexpr int NotDaemon = 255;      // could not become a daemon
} // namespace StartStatus

// Arguments that begin with "--" (before a bare "--") are words, never option
// clusters: "--help" prints the usage, "--version" the version, anything else
// is a usage error. The first word decides. Returns -1 when there is no word
// (start as usual), else the status to exit with at once.
int HandleLongArguments(int argc, char** argv);

// The option letters of the command line, for getopt.
constexpr const char* OptionLetters = "ahnds";

// Names on standard error the option letters that are ignored as unknown.
// Starts nothing; leaves getopt to be run afresh.
void NameUnknownOptions(int argc, char** argv);

// Forks the daemon (new session, standard streams on /dev/null, working
// directory kept). Returns true in the daemon. The process that called it
// does not return: it waits for ReportStart, prints the reason of a failure
// on its standard error and exits with the reported status. Returns false,
// with "Cannot run as dameon" on standard error, when no daemon could be made.
bool Daemonize();

// Tells the waiting process how the start went (only the first report
// counts); a reason given with success is printed as a note. A success lets it exit at once; after a failure it exits only once
// this process has ended, so nothing of a failed start outlives it.
// Safe to call when no process waits (then it does nothing).
void ReportStart(int status, const std::string& reason);

} // namespace Orx
