// A named thread that belongs to one object and is joined at the latest when that object goes.
#pragma once

#include "Common/PlatformThread.h"
#include "common_export.h"

#include <atomic>
#include <functional>
#include <string>

namespace Common {

// Runs one body on a thread of its own and joins it in join() or, at the latest, in the
// destructor, so that the body never outlives what it works on: declare the OwnedThread after
// (below) the members its body uses, and tell the body to stop (a flag, BlockingQueue::stop)
// before joining or destroying it.
//
// Threads: start, join and the destructor are called by the owner, one at a time; joinable and
// isCurrent from any thread.
//
// The body may release the last reference to the object that holds the OwnedThread: the
// destructor then runs on the thread itself, detaches it instead of waiting for itself, and the
// thread ends when the body returns. The body and what it captured live on the thread's stack
// until then, so a body that captures a counted reference to its owner keeps the owner alive for
// exactly as long as it runs. (It may do so only once start has returned: the caller of start
// holds the owner until then.)
//
// The body must not let an exception escape: as on any thread, that ends the process. Bodies catch
// at their border and log.
class COMMON_EXPORT OwnedThread : private PlatformThread::IDelegate
{
public:
    OwnedThread();
    ~OwnedThread() override;
    OwnedThread(const OwnedThread&) = delete;
    OwnedThread& operator=(const OwnedThread&) = delete;

    // Starts a thread named name (PlatformThread::SetName cuts it to 15 bytes) that runs body, and
    // returns without waiting for it. Throws std::logic_error when a thread was started and has
    // not been joined, std::runtime_error "cannot start thread \"<name>\"" when the system gives
    // no thread (nothing runs then).
    void start(const std::string& name, std::function<void()> body);
    // Waits until the body has returned and releases the thread; nothing when no thread was started
    // or it was joined already. std::logic_error on the thread itself (it would wait for itself).
    void join();
    // A thread was started and not yet joined (its body may have returned already).
    bool joinable() const;
    // True on the thread this object started, while it has not been joined.
    bool isCurrent() const;

private:
    void ThreadMain() override;

    std::string m_name;
    std::function<void()> m_body;
    unsigned long m_handle;
    // The thread's own handle, stored by the thread before the body runs (m_handle is written by
    // the starting thread after the new one may already run).
    std::atomic<unsigned long> m_self;
};

} // namespace Common
