/*
 * After a delay, a separate thread sends its own process SIGKILL, which cannot be caught, so no
 * destructor or exit handler runs.
 */
#include "q7rapilib/KillerThread.h"

#include "Common/PlatformThread.h"

#include <signal.h>
#include <unistd.h>

namespace q7rapilib {

KillerThread::KillerThread(int delayMs) : m_Delay(delayMs) {}

void KillerThread::start()
{
    m_Thread.start("q7rapilib.Killer", [this] { ThreadMain(); });
}

void KillerThread::ThreadMain()
{
    Common::PlatformThread::Sleep(m_Delay);
    ::kill(::getpid(), SIGKILL);
}

} // namespace q7rapilib
