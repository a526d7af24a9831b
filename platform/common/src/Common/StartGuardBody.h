// The start guard's own process (StartGuard starts it): system calls only.
#pragma once

#include "Common/RawSystemCalls.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Common {
namespace startguard {

// A pid and room for one descriptor, as sendmsg and recvmsg take them: the guard sends its pid and
// a pidfd of itself in one to the process it guards. Not to be copied: the message points into the
// object.
struct PidMessage
{
    COMMON_RAW_CODE explicit PidMessage(int32_t initialPid) : pid(initialPid), control(), data(), message()
    {
        data.iov_base = &pid;
        data.iov_len = sizeof(pid);
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
    }
    PidMessage(const PidMessage&) = delete;
    PidMessage& operator=(const PidMessage&) = delete;

    int32_t pid;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec data;
    msghdr message;
};

// The guard, in the grandchild of a _Fork of a process that may run many threads: system calls
// only, on memory made before the fork (no allocation, no lock, no sanitizer). starter is a pidfd
// of the guarded process, channel the guard's end of the socket pair over which it sends itself
// (PidMessage) and then waits for one byte: once the starter has ended, or lets it go over the
// channel, it ends what the table (words, of places places; StartGuard.h says how it is laid out)
// holds and exits.
[[noreturn]] void runGuard(int starter, int channel, std::atomic<int32_t>* words, std::size_t places);

// Ends what the table holds, all with SIGKILL and at once: a start under way (a pid, which may not
// lead its group yet) and each group (minus its id). The guard is not the programs' parent, so
// nothing keeps an id from being handed out again once its group has emptied: a grace would let a
// later signal reach a group that took the id. For the same reason each place is claimed (its value
// taken and 0 left, in one atomic exchange) before it is signalled: two guards may end one table at
// once, and each place is signalled by the one that claimed it alone. Leaves every place it read 0.
void endHeld(std::atomic<int32_t>* words, std::size_t places);

} // namespace startguard
} // namespace Common
