#include "Common/ChildReaperPool.h"

#include <stdexcept>

namespace Common {

ChildReaperPool::ChildReaperPool(std::size_t reapers, ChildReaper::SpawnFunction spawnFunction)
{
    if (reapers == 0)
        throw std::invalid_argument("a reaper pool needs a reaper");
    for (std::size_t i = 0; i < reapers; ++i)
        m_reapers.emplace_back(new Reaper(spawnFunction));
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
    Reaper* chosen = nullptr;
    {
        AutoLock guard(m_lock);
        for (const std::unique_ptr<Reaper>& reaper : m_reapers)
            if (!chosen || reaper->startsInHand < chosen->startsInHand)
                chosen = reaper.get();
        ++chosen->startsInHand;
    }
    const int error = chosen->reaper.spawn(path, fileActions, attributes, argv, envp, started);
    AutoLock guard(m_lock);
    --chosen->startsInHand;
    return error;
}

} // namespace Common
