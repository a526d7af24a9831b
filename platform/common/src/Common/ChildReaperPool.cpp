/*
 * Spreads program starts over a fixed set of reapers by counting, for each, the starts that have
 * not yet returned. A start picks a reaper under m_lock, then runs on it with the lock released,
 * so starts on different reapers can overlap.
 */
#include "Common/ChildReaperPool.h"

#include "Common/StartGuard.h"

#include <stdexcept>

namespace Common {

ChildReaperPool::ChildReaperPool(std::size_t reapers, const ChildReaper::StartHooks& hooks) : m_startsInHand(reapers, 0)
{
    // start takes index 0 as its first candidate, so it needs at least one entry.
    if (reapers == 0)
        throw std::invalid_argument("a reaper pool needs a reaper");
    for (std::size_t i = 0; i < reapers; ++i)
        m_reapers.push_back(std::unique_ptr<ChildReaper>(new ChildReaper(hooks)));
}

ChildReaperPool::~ChildReaperPool() = default;

ChildReaperPool& ChildReaperPool::instance()
{
    // Made first, so that it is destroyed last.
    StartGuard::instance();
    static ChildReaperPool pool;
    return pool;
}

int ChildReaperPool::start(const ChildReaper::Program& program, const SmartPtr<ChildProcess>& child)
{
    // The start is in hand from its choice until its reaper has answered or thrown.
    class InHand
    {
    public:
        explicit InHand(ChildReaperPool& pool) : m_pool(pool), m_chosen(0)
        {
            AutoLock guard(m_pool.m_lock);
            // Strictly less keeps the lowest index on a tie: counts {1, 0, 0} choose reaper 1.
            for (std::size_t i = 1; i < m_pool.m_startsInHand.size(); ++i)
                if (m_pool.m_startsInHand[i] < m_pool.m_startsInHand[m_chosen])
                    m_chosen = i;
            // Raised under the same lock as the choice, so that the next caller already sees this
            // start.
            ++m_pool.m_startsInHand[m_chosen];
        }
        ~InHand()
        {
            AutoLock guard(m_pool.m_lock);
            --m_pool.m_startsInHand[m_chosen];
        }
        InHand(const InHand&) = delete;
        InHand& operator=(const InHand&) = delete;
        std::size_t chosen() const { return m_chosen; }

    private:
        ChildReaperPool& m_pool;
        std::size_t m_chosen;
    };
    const InHand inHand(*this);
    return m_reapers[inHand.chosen()]->start(program, child);
}

} // namespace Common
