// The answers a stopping handshake thread gives the requests it held.
#pragma once

#include "Common/ConditionVariable.h"
#include "Common/Lock.h"
#include "Common/SmartPtr.h"
#include "ZERB/ResourceResult.h"
#include "ZERB/connection/AccessLog.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace ZERB {

class PassiveConnectionHandshake;

// Answers each request a stopping handshake thread still held (queued, parked for its provider,
// waiting for its resolve task) 400 "the gateway is stopping", has its channel closed once that is
// written, and waits up to kStopAnswerMilliseconds for those answers to be written (the reactor
// writes them meanwhile): an answer is a few hundred bytes, which a peer's socket takes at once
// unless the peer has stopped reading, and such a peer must not hold the stop. The wait ends as
// soon as the last handshake has let go of its channel: each handshake that does tells its thread
// (ConnectionHandshakeThread::queueEnded), which tells this object (handshakeEnded).
//
// Threads: handshakeEnded on any thread, a handshake lock held (lock order: handshake lock, then
// this object's); answer on the handshake thread's stopping owner, with no lock of the thread or
// of a handshake held. This object's lock is never held while a handshake's is taken.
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

    StopAnswers();
    StopAnswers(const StopAnswers&) = delete;
    StopAnswers& operator=(const StopAnswers&) = delete;

    // The answer of every request held at a stop.
    static ResourceResult stopping();
    // Some handshake has let go of its channel: a stop waiting for its answers looks again.
    void handshakeEnded();
    // Answers each of held, as the class says, and returns once each handshake has let go of its
    // channel or kStopAnswerMilliseconds have passed.
    void answer(std::vector<Held>& held);

private:
    Common::LockImpl m_lock;
    Common::ConditionVariable m_ended;
    std::uint64_t m_endings GUARDED_BY(m_lock); // handshakeEnded's calls so far
};

} // namespace ZERB
