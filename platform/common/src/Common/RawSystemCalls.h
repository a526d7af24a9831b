// System calls made straight, for code that runs where the C library's wrappers and a sanitizer's
// interceptors must not: in a child that shares this process's memory until its exec, and in a
// child of a fork that no fork handler (and no sanitizer) has seen.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

// Built without instrumentation: the code runs no sanitizer's runtime.
#define COMMON_RAW_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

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

// Sets the disposition of signal to SIG_DFL or SIG_IGN (never a handler: no restorer is given).
COMMON_RAW_CODE inline void setDisposition(int signal, void (*disposition)(int))
{
    const SignalAction action = {disposition, 0, nullptr, 0};
    ::syscall(SYS_rt_sigaction, signal, &action, nullptr, sizeof(action.mask));
}

// Sets the calling thread's signal mask. Returns 0, else -1 with errno set.
COMMON_RAW_CODE inline long setSignalMask(uint64_t mask)
{
    return ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, nullptr, sizeof(mask));
}

// Closes the descriptors from first to last, both included; where close_range is missing (before
// Linux 5.9) or refused (an older container profile), one by one below the descriptor limit.
COMMON_RAW_CODE inline void closeRange(unsigned first, unsigned last)
{
    if (last < first || ::syscall(SYS_close_range, first, last, 0U) == 0)
        return;
    rlimit limit{};
    if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit) != 0)
        return;
    for (rlim_t fd = first; fd <= last && fd < limit.rlim_cur; ++fd)
        ::syscall(SYS_close, static_cast<int>(fd));
}

[[noreturn]] COMMON_RAW_CODE inline void exitNow(int status)
{
    for (;;)
        ::syscall(SYS_exit_group, status);
}

} // namespace raw
} // namespace Common
