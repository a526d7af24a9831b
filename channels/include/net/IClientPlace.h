// A connection's place among those its process holds before their sessions begin.
#pragma once

#include "Common/IRefCnt.h"
#include "Common/Time.h"

#include <functional>

namespace net {

// A connection that has not been handed a session yet (waiting for its turn, reading its opening or
// its request, waiting for a decision) holds a descriptor that its client chose to make the process
// keep. Such connections share a bound by client: when every place is taken, a newcomer may take
// the place of the newest connection of the client holding the most, which is ended for it
// (socketio::ClientShares says when). Held by the accepted channel until it closes, and by whoever
// holds the connection for its hand-over.
//
// Counted. Every operation on any thread, under any lock of the caller: it takes only a leaf lock
// of its own, and never calls the ending under it.
class IClientPlace : public virtual Common::IRefCnt
{
public:
    // The caller holds the connection until it leaves the place: endIt ends the connection in order
    // (with its record) should another client need the place, once, on the accepting thread with no
    // lock of the channel library held. An empty endIt keeps the place taken, never given to another
    // (the connection's request is being decided: places of their own bound it). Replaces what an
    // earlier holder gave; nothing once the place is left.
    virtual void keep(std::function<void()> endIt) = 0;
    // The connection is handed over, or has ended: the place is free. Again: nothing.
    virtual void leave() = 0;
    // When the connection was accepted: its time to become a working connection counts from here,
    // also what it spent waiting for its hand-over.
    virtual Common::Time acceptedAt() const = 0;
    ~IClientPlace() override {}

    // Why a connection ended for another client's: the record's words.
    static constexpr const char* kTakenAway = "another address took its place";
};

} // namespace net
