// The agent object: everything one serving agent holds, made fresh by
// start-up (and by each test).
#pragma once

#include "orxClock.h"
#include "orxFunc.h"
#include "orxMetrics.h"
#include "orxSettings.h"
#include "orxTrust.h"

#include "brindle/object.h"

#include <memory>

namespace Orx {

// Owns:
// - the clock the connections' time limits are measured with;
// - the remote functions' state: the settings, the command runner, the
//   custom-script workspaces and the getlog locks;
// - the trust: the allowed client certificates and the agent's identity,
//   with their reload and the daily expiry check.
// The server a serving mode builds is handed the parts it needs.
class Agent {
public:
   explicit Agent(const AgentSettings& settings = {}, TrustFiles files = {});
   // Lets go of the static entry points if they reach this agent.
   ~Agent();
   Agent(const Agent&) = delete;
   Agent& operator=(const Agent&) = delete;

   // Makes this the agent the remote functions' static entry points reach.
   void Serve();

   Clock& GetClock() { return *_clock; }
   // Shared with the server and its connections, which may outlive the agent
   // while their last timers run out.
   std::shared_ptr<const Clock> ClockHandle() const { return _clock; }
   AgentFunctions& Functions() { return _functions; }
   const AgentSettings& Settings() const { return _functions.Settings(); }
   Trust& GetTrust() { return *_trust; }

   // Replaces the metrics file with the counters and the facts as they are
   // now. Reads files: for the poll's thread, never an I/O thread.
   void WriteMetrics();

private:
   std::shared_ptr<Clock> _clock = std::make_shared<Clock>();
   AgentFunctions _functions;
   Brindle::Ref<Trust> _trust;
   MetricsFile _metricsFile;
};

} // namespace Orx
