#pragma once

#include "Common/ConditionVariable.h"
#include "Common/Lock.h"
#include "Common/PlatformThread.h"

#include <functional>

// Runs an action on a thread of its own after a delay, unless the object is
// destroyed first: a test that fails early does not leave an action behind
// that would reach a run that has ended. The action must not throw.
class DelayedAction : private Common::PlatformThread::IDelegate
{
public:
    // Throws std::runtime_error when the thread cannot be started.
    DelayedAction(int delayMs, std::function<void()> action);
    // Cancels the action if it has not started, and waits for the thread.
    ~DelayedAction() override;
    DelayedAction(const DelayedAction&) = delete;
    DelayedAction& operator=(const DelayedAction&) = delete;

private:
    void ThreadMain() override;

    const int m_delayMs;
    const std::function<void()> m_action;
    Common::Lock m_lock;
    Common::ConditionVariable m_cancelled{&m_lock};
    bool m_cancel = false; // guarded by m_lock
    unsigned long m_thread = 0;
};
