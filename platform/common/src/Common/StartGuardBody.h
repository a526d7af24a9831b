// The start guard's own process (StartGuard starts it): system calls only.
#pragma once

#include "Common/RawSystemCalls.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Common {
namespace startguard {

// What the guarded process says over the socket pair it shares with a guard, one byte at a time.
// kLetGo (or the socket's end) has the guard end what the table holds at once and exit; kPing is
// sent back by a guard that runs, so that only a guard that answered is named as guarding. A guard
// also sends kPing once, unasked, when it is ready: its title taken, out of the starter's session.
constexpr char kLetGo = 0;
constexpr char kPing = 1;

// The title a guard takes ("StartGuard of " and the guarded process's pid) has room for this many
// bytes with its terminating 0.
constexpr std::size_t kTitleSize = 32;

// One guard's start, made by the guarded process before the guard exists; the guard reads its copy,
// and the process between them (which shares the guarded process's memory) writes the outcome back.
struct Launch
{
    // A pidfd of the guarded process, and the guard's end of the socket pair.
    int starter;
    int channel;
    // The table of places (StartGuard.h says how it is laid out).
    std::atomic<int32_t>* words;
    std::size_t places;
    // The guarded process's argument area (what /proc/<pid>/cmdline shows), which the guard
    // overwrites in its own copy with title; null when it is not known, and then left as it is.
    char* commandLine;
    std::size_t commandLineSize;
    char title[kTitleSize];
    // The outcome: the guard's pid and a pidfd of it (a descriptor of the guarded process's), or
    // why it could not be made.
    int pid;
    int pidfd;
    int error;
};

// Starts the guard that launch describes: a clone that shares this process's memory and descriptors
// (the calling thread waits meanwhile, as for vfork) makes the guard with a pidfd of it and exits,
// so that the guard is nobody's child here, costs one copy of this process's page tables, and is
// followed from the moment it exists. Returns 0 with launch.pid and launch.pidfd set, or an error
// number with nothing left running. Every signal of the calling thread is blocked meanwhile.
int launchGuard(Launch& launch);

// The guard, in a process made by a clone without shared memory of a process that may run many
// threads: system calls only, on memory made before the clone (no allocation, no lock, no
// sanitizer). It takes launch's title as its command line and its name, leaves the starter's
// session, says it is ready, waits until the starter (launch.starter) has ended or lets it go over
// its channel, answering each kPing meanwhile, then ends what the table holds and exits.
[[noreturn]] void runGuard(const Launch& launch);

// Overwrites the size bytes at area with title, cut to size - 1 bytes, and zeros after it: the last
// byte is 0, so the system shows the area up to there and no further, and nothing of what was
// there before is left.
void retitle(char* area, std::size_t size, const char* title);

// Ends what the table holds, all with SIGKILL and at once: a start under way (a pid, which may not
// lead its group yet) and each group (minus its id). The guard is not the programs' parent, so
// nothing keeps an id from being handed out again once its group has emptied: a grace would let a
// later signal reach a group that took the id. For the same reason each place is claimed (its value
// taken and 0 left, in one atomic exchange) before it is signalled: two guards may end one table at
// once, and each place is signalled by the one that claimed it alone. Leaves every place it read 0.
void endHeld(std::atomic<int32_t>* words, std::size_t places);

} // namespace startguard
} // namespace Common
