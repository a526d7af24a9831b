// What this process holds, counted from /proc: for tests that check that nothing is left behind.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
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

// The children of this process, zombies included; -1 when /proc cannot be read.
inline int childCount()
{
    const std::unique_ptr<DIR, int (*)(DIR*)> processes(::opendir("/proc"), ::closedir);
    if (!processes)
        return -1;
    const std::string self = std::to_string(::getpid());
    int count = 0;
    while (const dirent* entry = ::readdir(processes.get()))
    {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // pid (comm) state ppid ...: the name may hold anything, so read after its last ')'.
        std::istringstream fields(line.substr(line.rfind(')') + 1));
        std::string state, parent;
        if (fields >> state >> parent && parent == self)
            ++count;
    }
    return count;
}

} // namespace selftest
