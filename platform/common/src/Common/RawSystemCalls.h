// System calls made straight, for code that runs where the C library's wrappers and a sanitizer's
// interceptors must not: in a child that shares this process's memory until its exec, and in a
// child of a fork that no fork handler (and no sanitizer) has seen.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

// Built without instrumentation: the code runs no sanitizer's runtime.
#define COMMON_RAW_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

// glibc's own name of clone: a sanitizer's wrapper of clone takes a clone that shares memory for a
// thread of its own, and the children made through it here run nothing of a sanitizer's.
extern "C" int __clone(int (*function)(void*), void* stack, int flags, void* argument, ...);

namespace Common {
namespace raw {

// The kernel's struct sigaction of rt_sigaction (x86-64 and AArch64 lay it out alike).
struct SignalAction
{
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
};

// Sets the disposition of signal to SIG_DFL or SIG_IGN (never a handler: no restorer is given), with
// no flag (SA_NOCLDWAIT included).
COMMON_RAW_CODE inline void setDisposition(int signal, void (*disposition)(int))
{
    const SignalAction action = {disposition, 0, nullptr, 0};
    ::syscall(SYS_rt_sigaction, signal, &action, nullptr, sizeof(action.mask));
}

// Sets every signal's disposition that can be set (all but SIGKILL's and SIGSTOP's) to the default,
// or to ignored where ignored (when given) says so, as a program begins that a shell starts.
COMMON_RAW_CODE inline void setEveryDisposition(bool (*ignored)(int signal) = nullptr)
{
    for (int signal = 1; signal < NSIG; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP)
            setDisposition(signal, ignored && ignored(signal) ? SIG_IGN : SIG_DFL);
}

// Sets the calling thread's signal mask. Returns 0, else -1 with errno set.
COMMON_RAW_CODE inline long setSignalMask(uint64_t mask)
{
    return ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, nullptr, sizeof(mask));
}

// The kernel's record of getdents64.
struct DirectoryEntry
{
    uint64_t inode;
    int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

// Closes the open descriptors from first to last, both included, that /proc/self/fd lists, with one
// close each: what a system without close_range costs is what is open, not the descriptor limit.
// Returns the number of close calls made, or -1 when the list cannot be read (no /proc).
COMMON_RAW_CODE inline long closeListedDescriptors(unsigned first, unsigned last)
{
    const long directory = ::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0)
        return -1;
    long closes = 0;
    alignas(8) char entries[1024];
    // Closing while the list is read may hide an entry from the read under way: the list is read
    // again from its start until a whole pass finds nothing to close.
    for (bool closedAny = true; closedAny;)
    {
        closedAny = false;
        ::syscall(SYS_lseek, directory, 0, SEEK_SET);
        long got = 0;
        while ((got = ::syscall(SYS_getdents64, directory, entries, sizeof(entries))) > 0)
        {
            for (long at = 0; at < got;)
            {
                const DirectoryEntry* entry = reinterpret_cast<const DirectoryEntry*>(entries + at);
                at += entry->length;
                unsigned fd = 0;
                bool number = entry->name[0] != '\0';
                for (const char* digit = entry->name; *digit && number; ++digit)
                {
                    number = *digit >= '0' && *digit <= '9';
                    fd = fd * 10 + static_cast<unsigned>(*digit - '0');
                }
                if (!number || fd < first || fd > last || fd == static_cast<unsigned>(directory))
                    continue;
                ::syscall(SYS_close, static_cast<int>(fd));
                ++closes;
                closedAny = true;
            }
        }
    }
    ::syscall(SYS_close, static_cast<int>(directory));
    return closes;
}

// Closes the descriptors from first to last, both included; where close_range is missing (before
// Linux 5.9) or refused (an older container profile), or when a test forces it, those that
// /proc/self/fd lists, and without /proc one by one below the descriptor limit. Returns the number
// of close calls made (0 when close_range did it).
COMMON_RAW_CODE inline long closeRange(unsigned first, unsigned last, bool withoutCloseRange = false)
{
    if (last < first || (!withoutCloseRange && ::syscall(SYS_close_range, first, last, 0U) == 0))
        return 0;
    const long listed = closeListedDescriptors(first, last);
    if (listed >= 0)
        return listed;
    rlimit limit{};
    if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit) != 0)
        return 0;
    long closes = 0;
    for (rlim_t fd = first; fd <= last && fd < limit.rlim_cur; ++fd, ++closes)
        ::syscall(SYS_close, static_cast<int>(fd));
    return closes;
}

[[noreturn]] COMMON_RAW_CODE inline void exitNow(int status)
{
    for (;;)
        ::syscall(SYS_exit_group, status);
}

} // namespace raw
} // namespace Common
