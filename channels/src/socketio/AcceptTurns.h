// Accepted connections that wait for their hand-over, taken client by client in turn.
#pragma once

#include "Common/SharedPlaces.h"
#include "net/URI.h"
#include "socketio/SocketHandle.h"

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

namespace socketio {

// A listening socket's queue is first come, first served: under a flood of one client's
// connections, another client's connection waits for all of them. A channel server therefore
// takes its queue in as fast as it fills, into these turns, and hands the connections over a few
// at a time, one of each client in turn (each client's in the order they came): a newcomer's
// connection is handed over after at most one of every other client that waits.
//
// At most capacity connections wait. When every place is taken, a newcomer's connection takes the place of the newest
// connection of the client that gives one up as Common::SharedPlaces says (the client holding the most, when it holds
// at least two more than the newcomer's), which is turned away; otherwise the newcomer is turned away and every
// connection that waits keeps its place. So no client holds all the places while others want one, and equals keep
// theirs: what a client makes the server hold is bounded by the places, whatever it sends.
//
// A client is whatever key the caller gives (its address, or its network). Not thread-safe: the
// channel server's reactor thread alone uses it.
class AcceptTurns
{
public:
    struct Waiting
    {
        SocketHandle socket;
        net::URI peer;
    };

    explicit AcceptTurns(size_t capacity);
    AcceptTurns(const AcceptTurns&) = delete;
    AcceptTurns& operator=(const AcceptTurns&) = delete;

    // Lets waiting wait its turn as a connection of client; returns the connection turned away for
    // it, if any: waiting itself, or the newest of the client holding the most.
    std::optional<Waiting> add(const std::string& client, Waiting waiting);
    // The next connection in turn, if any: the oldest of the next client that waits.
    std::optional<Waiting> next();
    // Every connection still waiting, in no particular order; the turns are empty afterwards.
    std::deque<Waiting> takeAll();

    size_t size() const { return m_places.size(); }
    bool empty() const { return m_places.size() == 0; }
    // How many connections of client wait.
    size_t heldBy(const std::string& client) const { return m_places.heldBy(client); }

private:
    const size_t m_capacity;
    std::unordered_map<std::string, std::deque<Waiting>> m_clients; // of each client that waits, in the order they came
    std::deque<std::string> m_rotation;                             // each client that waits, once, in turn order
    Common::SharedPlaces m_places;                                  // what each client holds of them
};

} // namespace socketio
