// libvelmo_held_listen.so: preloaded (LD_PRELOAD) into a program by the daemon tests, to hold a
// gateway's start at a known point. In a process whose environment names a file in
// VELMO_HELD_LISTEN, the first listen() writes the process's id into that file and then never
// returns; the test then ends the process as it likes. Without the variable, listen() is the
// system's. The wait ends by itself after a minute, so a test that fails to end the process leaves
// nothing behind for long.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" __attribute__((visibility("default"))) int listen(int fd, int backlog)
{
    const char* const marker = std::getenv("VELMO_HELD_LISTEN");
    if (marker != nullptr && *marker != '\0')
    {
        // Written whole under another name and renamed, so that a reader sees the id or nothing.
        char partial[4096];
        std::snprintf(partial, sizeof partial, "%s.partial", marker);
        const int file = ::open(partial, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (file >= 0)
        {
            char id[24];
            const int length = std::snprintf(id, sizeof id, "%d", static_cast<int>(getpid()));
            const bool written = ::write(file, id, static_cast<size_t>(length)) == length;
            ::close(file);
            if (written)
                std::rename(partial, marker);
        }
        for (int second = 0; second < 60; ++second)
            ::sleep(1);
        errno = EADDRINUSE;
        return -1;
    }
    using Listen = int (*)(int, int);
    const auto system = reinterpret_cast<Listen>(dlsym(RTLD_NEXT, "listen"));
    if (system == nullptr)
    {
        errno = ENOSYS;
        return -1;
    }
    return system(fd, backlog);
}
