#include "zerbsvc/ListenerOwnership.h"

#include "zerbsvc/TcpListenerTable.h"

#include "Common/ChildProcess.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace zerbsvc {

namespace {

// The inodes behind the "socket:[<inode>]" descriptors of process pid; empty when it cannot be
// read (the process is gone, or belongs to someone this one may not look into).
std::set<uint64_t> socketInodesOf(int pid)
{
    std::set<uint64_t> inodes;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* directory = ::opendir(folder.c_str());
    if (!directory)
        return inodes;
    while (const dirent* entry = ::readdir(directory))
    {
        if (entry->d_name[0] == '.')
            continue;
        char target[64];
        const ssize_t length = ::readlink((folder + "/" + entry->d_name).c_str(), target, sizeof(target) - 1);
        if (length <= 0)
            continue;
        target[length] = '\0';
        unsigned long long inode = 0;
        char end = 0;
        if (std::sscanf(target, "socket:[%llu%c", &inode, &end) == 2 && end == ']')
            inodes.insert(inode);
    }
    ::closedir(directory);
    return inodes;
}

} // namespace

bool ListenerOwnership::ownsLoopbackListeners(const Common::ChildProcess& child, uint16_t port)
{
    const std::vector<uint64_t> listeners =
        TcpListenerTable::reachedFromLoopback(TcpListenerTable::listenersOn(port), port);
    if (listeners.empty())
        return false;
    const std::set<uint64_t> owned = socketInodesOf(child.pid());
    // Still unreaped after the read, so the descriptors read were the child's and not those of a
    // process that got its pid afterwards.
    if (child.hasEnded())
        return false;
    return std::all_of(listeners.begin(), listeners.end(),
                       [&owned](uint64_t inode) { return owned.count(inode) != 0; });
}

} // namespace zerbsvc
