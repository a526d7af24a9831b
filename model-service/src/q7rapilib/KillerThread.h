// The end of a model host whose engine would not close in time.
#pragma once

#include "Common/OwnedThread.h"

namespace q7rapilib {

// A thread that waits delay milliseconds and then kills its own process with SIGKILL, so the
// client's answer can still leave before the process goes. Made with new and never deleted: the
// process ends before anything could join it.
class KillerThread
{
public:
    explicit KillerThread(int delayMs);
    KillerThread(const KillerThread&) = delete;
    KillerThread& operator=(const KillerThread&) = delete;

    // Starts the countdown; std::runtime_error when the system gives no thread.
    void start();

private:
    void ThreadMain();

    int m_Delay;
    Common::OwnedThread m_Thread;
};

} // namespace q7rapilib
