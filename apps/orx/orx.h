// Start-up: the two serving modes, the stop on SIGTERM and the start-up
// marker. main (main.cpp) chooses among them.
#pragma once

#include "brindle/object.h"
#include "brindle/service.h"

#include <csignal>

namespace Orx {

// Whether the serving mode queues the installation poll once it serves; set
// by main before a serving mode starts (false with -d).
void WantInstallPoll(bool wanted);

// SIGTERM handler (SA_SIGINFO form).
void OrxTerminateHandler(int signal, siginfo_t* info, void* context);

// Lets a running handler body finish its logging before the process ends
// (bounded: the body never blocks for long).
void WaitForTerminateHandler();

// Creates or truncates the empty start-up marker "/tmp/orx-init".
void TouchMarkerFile();

// The serving modes; each returns the process status.
int InitAuthdServer(bool verifyClientCert);
int InitHttpServer(Brindle::Ref<Brindle::Service::Logger> logger);

} // namespace Orx
