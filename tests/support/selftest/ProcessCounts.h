// What this process holds and what it started, counted from /proc: for tests that check that nothing
// is left behind.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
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

// The fields of /proc/<pid>/stat after the name ("state ppid pgrp ..."; the name, which may hold
// anything, ends at the last ')'), or "" when there is no such process. Read with the system's calls:
// a process that ends during the read fails it, which a stream would throw for.
inline std::string statAfterName(const std::string& pid)
{
    const int fd = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    char text[1024];
    const ssize_t length = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    if (length <= 0)
        return std::string();
    const std::string whole(text, static_cast<std::size_t>(length));
    const std::string::size_type name = whole.rfind(')');
    return name == std::string::npos ? std::string() : whole.substr(name + 1);
}

// What the tests read of /proc/<pid>/stat; all 0 when there is no such process. The one reader of
// that file for the C++ tests.
struct ProcessStat
{
    explicit ProcessStat(int pid)
    {
        std::sscanf(statAfterName(std::to_string(pid)).c_str(),
                    " %c %d %d %d %*d %*d %*u %*u %*u %*u %*u %llu %llu %lld %lld", &state, &parent, &group, &session,
                    &userTicks, &systemTicks, &childrenUserTicks, &childrenSystemTicks);
    }

    char state = 0; // 'R', 'S', 'Z' ...
    int parent = 0;
    int group = 0;
    int session = 0;
    // Processor time, in clock ticks (sysconf(_SC_CLK_TCK)), its own and that of its reaped children.
    unsigned long long userTicks = 0;
    unsigned long long systemTicks = 0;
    long long childrenUserTicks = 0;
    long long childrenSystemTicks = 0;
};

// Gone, or a zombie: ended, whether or not its parent has reaped it yet (an orphan that has ended
// waits for init, which reaps when it gets to it).
inline bool processEnded(int pid)
{
    const char state = ProcessStat(pid).state;
    return state == 0 || state == 'Z';
}

// The folder of the threads of the process pid (0: this process).
inline std::string tasksOf(pid_t pid)
{
    return "/proc/" + (pid > 0 ? std::to_string(pid) : std::string("self")) + "/task/";
}

// The ids of the children of this process, or of the process pid, zombies included; empty when
// /proc cannot be read. Each thread's list of the children it started is read, not every process's
// stat: a test polls this while hundreds of processes run, and an instrumented build took a third
// of a second per scan. A child is listed once, also when the thread that started it ends during the
// scan and its children pass to another thread.
inline std::set<int> childIds(pid_t pid = 0)
{
    const std::string tasks = tasksOf(pid);
    std::set<int> ids;
    const std::unique_ptr<DIR, int (*)(DIR*)> threads(::opendir(tasks.c_str()), ::closedir);
    if (!threads)
        return ids;
    while (const dirent* entry = ::readdir(threads.get()))
    {
        if (entry->d_name[0] == '.')
            continue;
        // A thread that has ended meanwhile has no list; its children passed to another thread.
        std::ifstream children(tasks + entry->d_name + "/children");
        for (int child = 0; children >> child;)
            ids.insert(child);
    }
    return ids;
}

// How many children childIds finds; -1 when /proc cannot be read.
inline int childCount(pid_t pid = 0)
{
    if (::access(tasksOf(pid).c_str(), R_OK) != 0)
        return -1;
    return static_cast<int>(childIds(pid).size());
}

// The children of this process that have not ended: zombies, which wait to be reaped, aside.
inline int liveChildCount()
{
    int live = 0;
    for (int child : childIds())
        live += processEnded(child) ? 0 : 1;
    return live;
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
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0)
            continue;
        const ProcessStat stat(pid);
        if (stat.state != 0 && stat.state != 'Z' && stat.group == pgid)
            ++count;
    }
    return count;
}

} // namespace selftest
