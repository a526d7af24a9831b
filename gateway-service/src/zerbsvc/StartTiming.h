// How long the gateway gives a program it starts for a request to listen.
#pragma once

namespace zerbsvc {

// The service always starts programs with the defaults. A test gives a window far longer than its
// own run, so that the starts it counts stay in progress however slowly a loaded machine takes its
// requests in.
struct StartTiming
{
    // From the program's start until it is given up if it has not listened.
    int probeWindowMs = 5000;
};

} // namespace zerbsvc
