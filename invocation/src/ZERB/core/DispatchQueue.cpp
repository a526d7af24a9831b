#include "ZERB/core/DispatchQueue.h"

#include <utility>

namespace ZERB {

DispatchQueue::DispatchQueue() : m_turnFree(&m_lock), m_turns(0), m_held(0), m_stopped(false) {}

DispatchQueue::~DispatchQueue() = default;

void DispatchQueue::setTurns(size_t turns)
{
    Common::AutoLock guard(m_lock);
    m_turns = turns;
}

bool DispatchQueue::push(PacketQueueElement& call)
{
    Common::AutoLock guard(m_lock);
    if (m_stopped)
        return false;
    m_calls.push_back(std::move(call));
    // No waiter needs waking: a turn that is free goes to the caller, which gives it back, waking
    // one, when it cannot use it; a call that finds every turn held is taken by a holder before it
    // gives its turn back.
    if (m_held >= m_turns)
        return false;
    ++m_held;
    return true;
}

void DispatchQueue::giveBack()
{
    bool wake = false;
    {
        Common::AutoLock guard(m_lock);
        --m_held;
        wake = !m_calls.empty() && !m_stopped;
    }
    if (wake)
        m_turnFree.Signal();
}

bool DispatchQueue::waitForTurn()
{
    Common::AutoLock guard(m_lock);
    while (!m_stopped && (m_calls.empty() || m_held >= m_turns))
        m_turnFree.Wait();
    if (m_stopped)
        return false;
    ++m_held;
    return true;
}

bool DispatchQueue::next(PacketQueueElement& call)
{
    Common::AutoLock guard(m_lock);
    if (!m_stopped && !m_calls.empty())
    {
        call = std::move(m_calls.front());
        m_calls.pop_front();
        return true;
    }
    --m_held;
    return false;
}

std::deque<PacketQueueElement> DispatchQueue::stop()
{
    std::deque<PacketQueueElement> left;
    {
        Common::AutoLock guard(m_lock);
        m_stopped = true;
        left.swap(m_calls);
    }
    m_turnFree.Broadcast();
    return left;
}

size_t DispatchQueue::waiting() const
{
    Common::AutoLock guard(m_lock);
    return m_calls.size();
}

} // namespace ZERB
