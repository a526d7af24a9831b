/*
 * The destructor and the thread share a flag and its condition variable under one lock, so a
 * cancel cuts the wait short.
 */
#include "DelayedAction.h"

#include "Common/Time.h"

#include <stdexcept>
#include <utility>

DelayedAction::DelayedAction(int delayMs, std::function<void()> action)
    : m_delayMs(delayMs), m_action(std::move(action))
{
    if (!Common::PlatformThread::Create(0, this, &m_thread))
        throw std::runtime_error("cannot start the thread of a delayed action");
}

DelayedAction::~DelayedAction()
{
    {
        Common::AutoLock guard(m_lock);
        m_cancel = true;
        m_cancelled.Signal();
    }
    Common::PlatformThread::Join(m_thread);
}

void DelayedAction::ThreadMain()
{
    const Common::Time deadline = Common::Time::Now() + Common::TimeDelta::FromMilliseconds(m_delayMs);
    {
        Common::AutoLock guard(m_lock);
        // The deadline is absolute, so a wake-up without a cancel does not lengthen the delay.
        while (!m_cancel && !m_cancelled.WaitForTimeout(deadline))
        {
        }
        if (m_cancel)
            return;
    }
    // Runs without the lock, so the destructor can set its flag meanwhile and then wait.
    m_action();
}
