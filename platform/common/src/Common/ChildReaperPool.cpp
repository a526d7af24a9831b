#include "Common/ChildReaperPool.h"

#include <stdexcept>

namespace Common {

ChildReaperPool::ChildReaperPool(std::size_t reapers, ChildReaper::SpawnFunction spawnFunction)
    : m_startsInHand(reapers, 0)
{
    if (reapers == 0)
        throw std::invalid_argument("a reaper pool needs a reaper");
    for (std::size_t i = 0; i < reapers; ++i)
        m_reapers.push_back(std::unique_ptr<ChildReaper>(new ChildReaper(spawnFunction)));
}

ChildReaperPool::~ChildReaperPool() = default;

ChildReaperPool& ChildReaperPool::instance()
{
    static ChildReaperPool pool;
    return pool;
}

int ChildReaperPool::spawn(const char* path, const posix_spawn_file_actions_t* fileActions,
                           const posix_spawnattr_t* attributes, char* const argv[], char* const envp[],
                           SmartPtr<ChildProcess>& started)
{
    std::size_t chosen = 0;
    {
        AutoLock guard(m_lock);
        for (std::size_t i = 1; i < m_startsInHand.size(); ++i)
            if (m_startsInHand[i] < m_startsInHand[chosen])
                chosen = i;
        ++m_startsInHand[chosen];
    }
    const int error = m_reapers[chosen]->spawn(path, fileActions, attributes, argv, envp, started);
    AutoLock guard(m_lock);
    --m_startsInHand[chosen];
    return error;
}

} // namespace Common
