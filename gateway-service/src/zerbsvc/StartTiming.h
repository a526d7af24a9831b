// How long the gateway gives a program it starts for a request to listen.
#pragma once

#include <cstdint>

namespace zerbsvc {

// The service always starts programs with the defaults. A test gives a window far longer than its
// own run, so that the starts it counts stay in progress however slowly a loaded machine takes its
// requests in, or stands in what a program waited for a processor.
struct StartTiming
{
    // The program's own time from its start until it is given up if it has not listened: the time
    // since the start less what its main thread has spent waiting for a processor. On a machine
    // busy elsewhere a program that is ready to run may wait seconds for its turn; that is the
    // machine's slowness, not the program's, and it must not turn a start into a refusal.
    int probeWindowMs = 5000;
    // However long it waited for a processor, a program is given up this long after its start: a
    // client that has waited as long by default has given up by then.
    int probeCeilingMs = 15000;
    // What the program with process id pid has waited for a processor since its start, in
    // milliseconds; 0 when that cannot be told. Null: CreateProcessAction::processorWaitMs.
    int64_t (*processorWaitMs)(int pid) = nullptr;
};

} // namespace zerbsvc
