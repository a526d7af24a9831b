// The threads of this process, as the system lists them, for tests that check what was started
// and stopped.
#pragma once

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace selftest {

namespace detail {

// Calls visit(task folder name) for each thread of this process.
template <class Visit>
void forEachThread(Visit visit)
{
    std::unique_ptr<DIR, int (*)(DIR*)> tasks(opendir("/proc/self/task"), closedir);
    while (const dirent* entry = tasks ? readdir(tasks.get()) : nullptr)
        if (entry->d_name[0] != '.')
            visit(entry->d_name);
}

// The thread sanitizer starts a thread of its own when the process starts its first thread, and
// keeps it: one thread started and joined before the first count keeps it out of every difference.
inline void startRuntimeThreads()
{
    static const bool started = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)started;
}

} // namespace detail

// How many threads this process has.
inline int threadCount()
{
    detail::startRuntimeThreads();
    int count = 0;
    detail::forEachThread([&](const char*) { ++count; });
    return count;
}

// Whether the process is back to at most the threads it had when `before` was counted. Fewer
// also counts: a thread of an earlier test may still have been ending at that count.
inline bool threadsBackTo(int before)
{
    return threadCount() <= before;
}

// The system's ids of the threads of this process that carry name, as the system keeps it: cut to
// 15 bytes. A test that owns one of several objects naming their threads alike tells its own
// threads apart by the ids that came and went with it.
inline std::set<int> threadIdsNamed(const std::string& name)
{
    std::set<int> ids;
    detail::forEachThread([&](const char* task) {
        std::ifstream comm(std::string("/proc/self/task/") + task + "/comm");
        std::string seen;
        if (std::getline(comm, seen) && seen == name)
            ids.insert(std::atoi(task));
    });
    return ids;
}

// How many threads of this process carry name (see threadIdsNamed).
inline int threadsNamed(const std::string& name)
{
    return static_cast<int>(threadIdsNamed(name).size());
}

// How often the thread threadId (Common::PlatformThread::CurrentId) of this process has gone to
// sleep and been woken, as the system counts it; -1 when it cannot be read.
inline long voluntarySwitches(int threadId)
{
    std::ifstream status("/proc/self/task/" + std::to_string(threadId) + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, key.size(), key) == 0)
            return std::stol(line.substr(key.size()));
    return -1;
}

} // namespace selftest
