// What this process holds, counted from /proc: for tests that check that nothing is left behind.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

namespace selftest {

// The descriptors this process has open; -1 when /proc cannot be read.
inline int openDescriptorCount()
{
    const std::unique_ptr<DIR, int (*)(DIR*)> descriptors(::opendir("/proc/self/fd"), ::closedir);
    if (!descriptors)
        return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(descriptors.get()))
        if (entry->d_name[0] != '.')
            ++count;
    return count - 1; // the listing's own
}

// The children of this process, zombies included; -1 when /proc cannot be read. Each thread's
// list of the children it started is read, not every process's stat: a test polls this while
// hundreds of processes run, and an instrumented build took a third of a second per scan.
inline int childCount()
{
    const std::unique_ptr<DIR, int (*)(DIR*)> threads(::opendir("/proc/self/task"), ::closedir);
    if (!threads)
        return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(threads.get()))
    {
        if (entry->d_name[0] == '.')
            continue;
        // A thread that has ended meanwhile has no list; its children passed to another thread.
        std::ifstream children(std::string("/proc/self/task/") + entry->d_name + "/children");
        for (std::string pid; children >> pid;)
            ++count;
    }
    return count;
}

} // namespace selftest
