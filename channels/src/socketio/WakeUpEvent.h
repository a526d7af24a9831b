// The descriptor that wakes the select reactor out of its wait.
#pragma once

#include "socketio/SocketHandle.h"

#include <atomic>

namespace socketio {

// An eventfd that the reactor watches for reading beside its subscribers: another thread signals
// it when it has given the reactor work (a queued registration or removal, bytes a send left
// behind, a stop), so the reactor starts its next cycle at once instead of sleeping on until its
// next deadline.
//
// signal from any thread; descriptor and drain on the reactor thread. Signals that come while one
// is still undrained write nothing more. When the descriptor cannot be made, valid() is false and
// signal does nothing: the reactor then wakes only at its time-out, as it would without one.
class WakeUpEvent
{
public:
    WakeUpEvent();
    WakeUpEvent(const WakeUpEvent&) = delete;
    WakeUpEvent& operator=(const WakeUpEvent&) = delete;

    bool valid() const { return m_descriptor.get() >= 0; }
    socket_t descriptor() const { return m_descriptor.get(); }
    void signal();
    // Resets the event once the reactor's wait has seen it, before the cycle that carries out the work;
    // a signal after this wakes the next select.
    void drain();

private:
    SocketHandle m_descriptor;
    std::atomic<bool> m_pending; // written since the last drain
};

} // namespace socketio
