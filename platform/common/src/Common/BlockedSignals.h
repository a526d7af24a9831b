// Every signal blocked on the calling thread for a while.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace Common {

// Blocks every signal on the calling thread for its own lifetime: a thread started meanwhile keeps
// that mask (the library's own threads leave process-directed signals to the application's), and a
// child made meanwhile starts with it (no handler of this process runs in it before it sets its
// own).
class BlockedSignals
{
public:
    BlockedSignals()
    {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &m_previous);
    }
    ~BlockedSignals() { pthread_sigmask(SIG_SETMASK, &m_previous, nullptr); }
    BlockedSignals(const BlockedSignals&) = delete;
    BlockedSignals& operator=(const BlockedSignals&) = delete;

private:
    sigset_t m_previous;
};

} // namespace Common
