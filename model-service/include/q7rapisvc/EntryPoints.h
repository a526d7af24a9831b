// The model service's face: the four functions through which a model host runs it.
//
// They own the process's one invocation core and one server, and are serialised by one process
// lock (awaitStopService releases it while it waits; runServer holds it throughout). None lets an
// exception escape. Results: 0 success, -1 the call does not fit the state (a server exists
// already, or none exists), -2 a failure, logged on "q7rapisvc".
#pragma once

#include "velmosdk_q7svc_export.h"

extern "C" {

// Listen mode: creates the core (from configFile's JSON when given; a file that cannot be opened
// leaves the defaults) and the server "Server", and listens on listenUri with the transport's
// listenOptions. On success outUri receives the URI actually listened on, in a block from malloc
// that the caller frees; on failure outUri is left as it was. closeTimeout is in seconds, -1 to
// close the engine on the calling thread; 0 or below -1 leaves no time, so every close kills the
// process.
VELMOSDK_Q7SVC_EXPORT int startService(int closeTimeout, const char* listenUri, const char* listenOptions,
                                       const char* configFile, char*& outUri);

// Waits at most timeoutMs (no limit when negative) for a client session to be created, then until
// it is gone or the service stops. 0 also when no session came in time (only the log tells).
VELMOSDK_Q7SVC_EXPORT int awaitStopService(int timeoutMs);

// Ends the session if one is present, stops listening and shuts the core down. May run while
// another thread waits in awaitStopService, which it then ends.
VELMOSDK_Q7SVC_EXPORT int stopService();

// Slave mode: creates the core and the server and runs the server as the slave of the master that
// started this process, until the master ends it; then tears down. 0 once the slave loop ended.
VELMOSDK_Q7SVC_EXPORT int runServer(const char* configFile, int closeTimeout);

} // extern "C"
