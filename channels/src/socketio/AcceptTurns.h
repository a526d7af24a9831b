// Accepted connections that wait for their hand-over, taken client by client in turn.
#pragma once

#include "Common/SmartPtr.h"
#include "net/URI.h"
#include "socketio/ClientShares.h"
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
// How many wait is bounded by the places they hold (ClientShares), not here: a connection that
// loses its place leaves the turns (remove).
//
// A client is whatever key the caller gives (its address, or its network). Not thread-safe: the
// channel server's reactor thread alone uses it, or its closing thread once it left the reactor.
class AcceptTurns
{
public:
    struct Waiting
    {
        SocketHandle socket;
        net::URI peer;
        Common::SmartPtr<ClientShares::Place> place; // null: it holds none
    };

    AcceptTurns() = default;
    AcceptTurns(const AcceptTurns&) = delete;
    AcceptTurns& operator=(const AcceptTurns&) = delete;

    // Lets waiting wait its turn as a connection of client, behind the others of client.
    void add(const std::string& client, Waiting waiting);
    // The next connection in turn, if any: the oldest of the next client that waits.
    std::optional<Waiting> next();
    // The connection of client that holds place, if it still waits: it waits no more.
    std::optional<Waiting> remove(const std::string& client, const ClientShares::Place* place);
    // Every connection still waiting, in no particular order; the turns are empty afterwards.
    std::deque<Waiting> takeAll();

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }

private:
    std::unordered_map<std::string, std::deque<Waiting>> m_clients; // of each client that waits, in the order they came
    std::deque<std::string> m_rotation;                             // each client that waits, once, in turn order
    size_t m_size = 0;
};

} // namespace socketio
