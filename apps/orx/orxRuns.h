// Custom-script runs that outlive their connection and their agent. Each run
// is recorded in the state directory and its script runs under a wrapper
// process (the agent's own program in its wrapper mode) that writes the
// output and, last, the exit code into the record: no pipe to the agent, so
// no stop, restart or kill of the agent cuts the script. A later agent reads
// the record, takes over a run still going, and finishes it exactly once.
#pragma once

#include "orxCommand.h"
#include "orxReboots.h"
#include "orxSettings.h"

#include <condition_variable>
#include <functional>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Orx {

// The command-line word that starts the agent's program as a run's wrapper,
// followed by the run's record directory.
constexpr const char* WrapperWord = "--run-recorded";

// What runcustomscript was asked to run.
struct RunRequest {
   std::string workspace;
   std::string script;
   std::string commandLine;
   std::string asker;   // the client certificate's thumbprint; empty over HTTP
   int timeout = 0;     // seconds; 0: none
   bool reboot = false;
};

// A run's answer, as runcustomscript gives it.
struct RunAnswer {
   int exitCode = 0;
   std::string out;
   std::string err;
};

enum class RunState { Running, Finished, Undetermined, Unknown };

// True for a path of the form preparetoruncustomscript returns.
bool IsWorkspacePath(const std::string& path);

// Threads: Record, Execute and Query may run on several request threads at
// once (each on a run of its own); the records of adopted runs are watched
// by threads of this object, which its destructor ends.
class RunRecords {
public:
   RunRecords(const CommandRunner& commands, RebootMemory& reboots, const StateSettings& state,
              std::string wrapperProgram, std::string bootIdFile);
   ~RunRecords();
   RunRecords(const RunRecords&) = delete;
   RunRecords& operator=(const RunRecords&) = delete;

   // Makes the directories and proves they can be written; false with the
   // reason otherwise. Called before the agent serves: the records and
   // workspaces there now are earlier agents', the ones Recover deals with.
   bool Open(std::string& error);
   // At start: takes over the runs of earlier agents (a run still going is
   // watched to its end, a run whose script never started is started now,
   // a run that ended is finished), removes workspaces that no run uses
   // (with removeUnusedWorkspaces), and purges old records.
   void Recover(bool removeUnusedWorkspaces = true);

   // Records a run before it starts; false with the reason (logged).
   bool Record(const RunRequest& request, std::string& error);
   // Runs a recorded run's script to its end under its wrapper and finishes
   // it: the workspace is removed and a reboot asked for happens once.
   RunAnswer Execute(const RunRequest& request);
   // What is known of the run of a workspace; answer is filled for every
   // state but Unknown.
   RunState Query(const std::string& workspace, RunAnswer& answer);

   const std::string& Directory() const { return _runs; }

   // The runs going on now (their record names), which a stop leaves to the
   // next agent.
   std::vector<std::string> Going();

private:
   std::string RecordDirectory(const std::string& workspace) const;
   // Starts the wrapper of the record and waits for it.
   CommandResult RunWrapper(const std::string& recordDir) const;
   // The answer of an ended run, from its files; false without an exit record.
   bool ReadAnswer(const std::string& recordDir, RunAnswer& answer) const;
   // Removes the workspace, marks the record done and reboots when asked, at
   // most once per run whoever calls it.
   void Finish(const std::string& recordDir);
   // Finish for a run this agent did not start: its record is logged first.
   void FinishAdopted(const std::string& recordDir);
   // Removes finished records beyond the bounds; now: whenever it was last done.
   void Purge(bool now);
   void Adopt(const std::string& recordDir, std::vector<std::string>& liveWorkspaces);
   void Watch(const std::string& recordDir, int pid, uint64_t startTime);
   void StartAdopted(const std::string& recordDir);

   const CommandRunner& _commands;
   RebootMemory& _reboots;
   const StateSettings _state;
   const std::string _runs;
   const std::string _wrapperProgram;
   const std::string _bootIdFile;
   // Record and workspace names Open found, before this agent served.
   std::vector<std::string> _earlierRecords;
   std::vector<std::string> _earlierWorkspaces;
   std::mutex _purgeLock;
   int64_t _lastPurge = 0; // under _purgeLock

   // Runs work on a thread of its own, counted in _watchers.
   void StartWatcher(std::function<void()> work);

   std::mutex _watchLock;
   std::condition_variable _watchersEnded;
   int _wakeFd = -1;
   int _watchers = 0; // under _watchLock

   // Marks a run as going while it lives.
   class GoingMark {
   public:
      GoingMark(RunRecords& records, std::string run);
      ~GoingMark();
      GoingMark(const GoingMark&) = delete;
      GoingMark& operator=(const GoingMark&) = delete;

   private:
      RunRecords& _records;
      std::multiset<std::string>::iterator _at;
   };
   std::mutex _goingLock;
   std::multiset<std::string> _going; // under _goingLock
};

// The wrapper mode: runs the script of the record at recordDir to its end,
// writing its output and then its exit record there. Its own status: 0 once
// the exit record is written, else non-zero.
int RunRecordedScript(const std::string& recordDir);

} // namespace Orx
