// The debug build's check of a "reactor thread" contract.
#pragma once

#include "socketio/SelectReactor.h"

#include <cassert>

// Stops a debug build when the calling thread does not run a select reactor's loop now (is not
// inside one of its callbacks). For operations whose header says they run on the reactor thread
// and that nothing else calls; an NDEBUG build compiles it away.
#define ASSERT_ON_REACTOR_THREAD() assert(::socketio::SelectReactor::onLoopThread() && "reactor thread only")
