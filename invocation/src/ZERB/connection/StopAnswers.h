// The answers a stopping handshake thread gives the requests it held.
#pragma once

#include "Common/SmartPtr.h"
#include "ZERB/ResourceResult.h"
#include "ZERB/connection/AccessLog.h"

#include <memory>
#include <vector>

namespace ZERB {

class PassiveConnectionHandshake;

// Answers each request a stopping handshake thread still held (queued, parked for its provider,
// waiting for its resolve task) 400 "the gateway is stopping", has its channel closed once that is
// written, and waits up to kStopAnswerMilliseconds for those answers to be written (the reactor
// writes them meanwhile): an answer is a few hundred bytes, which a peer's socket takes at once
// unless the peer has stopped reading, and such a peer must not hold the stop.
//
// Threads: answer on the handshake thread's stopping owner, with no lock of the thread held
// (answering takes each handshake's lock).
class StopAnswers
{
public:
    // One held request: its handshake and the access line its answer ends in.
    struct Held
    {
        Common::SmartPtr<PassiveConnectionHandshake> handshake;
        std::unique_ptr<AccessLog::Line> line;
    };

    static constexpr int kStopAnswerMilliseconds = 2000;

    // The answer of every request held at a stop.
    static ResourceResult stopping();
    // Answers each of held, as the class says, and returns once each handshake has let go of its
    // channel or kStopAnswerMilliseconds have passed.
    static void answer(std::vector<Held>& held);
};

} // namespace ZERB
