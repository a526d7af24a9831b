// The process's reapers: where every program this process starts is started and reaped.
#pragma once

#include "Common/ChildReaper.h"
#include "Common/Lock.h"
#include "Common/SmartPtr.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace Common {

class ChildProcess;

// A few ChildReapers, so that starts run side by side: starting a program holds its starting
// thread until the child has exec'd its image (ChildReaper waits for that), which takes
// milliseconds for a large program on a loaded machine, and one thread would make a burst of starts
// wait for each other. Each start goes to the reaper with the fewest starts in hand (the first of
// those), so starts that come one at a time keep to one thread. Each child stays with the reaper
// whose thread started it until it is reaped: that thread is its parent, which must live as long as
// the child (the parent reaps through the child's pidfd). A reaper's thread runs only while it has
// a start or a child, so at most `reapers` threads run, none when nothing runs.
//
// Threads: start from any thread, several at once; the destructor once no start is in progress.
class ChildReaperPool
{
public:
    static const std::size_t kReapers = 8;

    // REQUIRES: at least one reaper. hooks: the tests', for each reaper.
    explicit ChildReaperPool(std::size_t reapers = kReapers,
                             const ChildReaper::StartHooks& hooks = ChildReaper::StartHooks());
    ~ChildReaperPool();
    ChildReaperPool(const ChildReaperPool&) = delete;
    ChildReaperPool& operator=(const ChildReaperPool&) = delete;

    // The process's reapers, made on first use, destroyed when the library unloads, before the
    // start guard (StartGuard::instance), to which they give places back until they stop.
    static ChildReaperPool& instance();

    // ChildReaper::start on the chosen reaper; what it throws passes out, and the start no longer
    // counts as in hand.
    int start(const ChildReaper::Program& program, const SmartPtr<ChildProcess>& child) EXCLUDES(m_lock);

private:
    LockImpl m_lock;
    // Made by the constructor, never changed.
    std::vector<std::unique_ptr<ChildReaper>> m_reapers;
    // Of each reaper, the starts it has in hand (queued or under way).
    std::vector<std::size_t> m_startsInHand GUARDED_BY(m_lock);
};

} // namespace Common
