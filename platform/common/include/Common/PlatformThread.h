// Starting, naming and joining threads.
#pragma once

#include "common_export.h"

namespace Common {

class COMMON_EXPORT PlatformThread
{
public:
    // What a new thread runs. The delegate is borrowed: it must stay alive until the thread has been
    // joined. ThreadMain must not let an exception escape (that ends the process).
    class COMMON_EXPORT IDelegate
    {
    public:
        virtual ~IDelegate();
        virtual void ThreadMain() = 0;
    };

    // Starts a joinable thread running delegate->ThreadMain(). stackSize 0 takes the default size.
    // On success stores a non-zero handle and returns true; returns false (and stores 0) when the
    // thread could not be started. Every started thread must be joined exactly once.
    static bool Create(unsigned long stackSize, IDelegate* delegate, unsigned long* handle);
    // Waits for the thread to end and releases it; the handle is invalid afterwards. Not from the
    // thread itself.
    static void Join(unsigned long handle);
    // Releases the thread without waiting: its resources go when it ends. Instead of Join, for a
    // thread that cannot be waited for (from the thread itself); the handle is invalid afterwards.
    static void Detach(unsigned long handle);
    // The calling thread's handle, as Create stored it for that thread; not reused before the
    // thread has been joined or detached.
    static unsigned long CurrentHandle();
    // Names the calling thread (as ps, top and debuggers show it). The system keeps at most 15
    // bytes: a longer name is cut to its first 15 bytes, backing off to a whole UTF-8 character.
    static void SetName(const char* name);
    // Sleeps the calling thread for ms milliseconds (nothing for ms <= 0), resuming after signals.
    static void Sleep(int ms);
    // The calling thread's system-wide id: never 0, different for every live thread.
    static int CurrentId();
};

} // namespace Common
