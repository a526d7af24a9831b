// The deadlines of the channels a handshake thread has accepted.
#pragma once

#include "Common/SmartPtr.h"
#include "Common/Time.h"

#include <list>
#include <unordered_map>
#include <vector>

namespace ZERB {

class PassiveConnectionHandshake;

// The handshakes watched for their deadlines, in the order of those deadlines, each held until it
// is forgotten or taken. Accepts are queued in turn with one span each, so a new deadline is almost
// always the last: watching costs little more than an append, and the next deadline is the front.
// What is done at a deadline is the handshake thread's (ConnectionHandshakeThread).
//
// Threads: the handshake thread's own (and its stopping owner's, once the thread has ended); no lock.
class HandshakeDeadlines
{
public:
    // Holds handshake until deadline; nothing when it is watched already.
    void watch(Common::SmartPtr<PassiveConnectionHandshake> handshake, const Common::Time& deadline);
    // Lets go of handshake, if watched.
    void forget(const PassiveConnectionHandshake* handshake);
    bool empty() const { return m_watched.empty(); }
    // The earliest deadline. REQUIRES: not empty.
    const Common::Time& next() const { return m_watched.front().deadline; }
    // The handshake whose deadline is the earliest, no longer watched, when that deadline is not
    // after now; else null.
    Common::SmartPtr<PassiveConnectionHandshake> takeOverdue(const Common::Time& now);
    // Every handshake watched, no longer watched.
    std::vector<Common::SmartPtr<PassiveConnectionHandshake>> takeAll();

private:
    struct Watched
    {
        Common::Time deadline;
        Common::SmartPtr<PassiveConnectionHandshake> handshake;
    };

    std::list<Watched> m_watched;
    std::unordered_map<const PassiveConnectionHandshake*, std::list<Watched>::iterator> m_watchedAt;
};

} // namespace ZERB
