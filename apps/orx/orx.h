// Start-up: the two serving modes, the stop on SIGTERM and the start-up
// marker. main (main.cpp) chooses among them.
#pragma once

#include "orxAgent.h"

#include "brindle/object.h"
#include "brindle/service.h"

#include <csignal>

namespace Orx {

// SIGHUP handler (SA_SIGINFO form): the serving agent's trust is reloaded
// off the handler.
void OrxReloadHandler(int signal, siginfo_t* info, void* context);

// SIGTERM handler (SA_SIGINFO form).
void OrxTerminateHandler(int signal, siginfo_t* info, void* context);

// Lets a running handler body finish its logging before the process ends
// (bounded: the body never blocks for long).
void WaitForTerminateHandler();

// Creates or truncates the empty start-up marker (Paths::Marker).
void TouchMarkerFile();

// The serving modes; each serves agent and returns the process status. The
// installation poll is queued once the mode serves, unless installPoll is
// false (-d).
int InitAuthdServer(Agent& agent, bool verifyClientCert, bool installPoll = true);
int InitHttpServer(Agent& agent, Brindle::Ref<Brindle::Service::Logger> logger, bool installPoll = true);

} // namespace Orx
