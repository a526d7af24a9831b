// What this process holds and what it started, counted from /proc: for tests that check that nothing
// is left behind.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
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

// The children of this process, or of the process pid, zombies included; -1 when /proc cannot be
// read. Each thread's list of the children it started is read, not every process's stat: a test
// polls this while hundreds of processes run, and an instrumented build took a third of a second
// per scan.
inline int childCount(pid_t pid = 0)
{
    const std::string tasks = "/proc/" + (pid > 0 ? std::to_string(pid) : std::string("self")) + "/task/";
    const std::unique_ptr<DIR, int (*)(DIR*)> threads(::opendir(tasks.c_str()), ::closedir);
    if (!threads)
        return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(threads.get()))
    {
        if (entry->d_name[0] == '.')
            continue;
        // A thread that has ended meanwhile has no list; its children passed to another thread.
        std::ifstream children(tasks + entry->d_name + "/children");
        for (std::string pid; children >> pid;)
            ++count;
    }
    return count;
}

// The processes of process group pgid that have not ended (zombies, which wait for their parent to
// reap them, aside: an orphan waits for init); -1 when /proc cannot be read. Each call reads every
// process's stat.
inline int liveGroupMembers(int pgid)
{
    const std::unique_ptr<DIR, int (*)(DIR*)> processes(::opendir("/proc"), ::closedir);
    if (!processes)
        return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(processes.get()))
    {
        if (std::atoi(entry->d_name) <= 0)
            continue;
        // "pid (name) state ppid pgrp ...": the name ends at the last ')'.
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const std::string::size_type name = text.rfind(')');
        char state = 0;
        int group = 0;
        if (name != std::string::npos && std::sscanf(text.c_str() + name + 1, " %c %*d %d", &state, &group) == 2 &&
            state != 'Z' && group == pgid)
            ++count;
    }
    return count;
}

} // namespace selftest
