// Accepted connections that wait for their hand-over, taken client by client in turn.
#pragma once

#include "net/URI.h"
#include "socketio/SocketHandle.h"

#include <cstddef>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace socketio {

// A listening socket's queue is first come, first served: under a flood of one client's
// connections, another client's connection waits for all of them. A channel server therefore
// takes its queue in as fast as it fills, into these turns, and hands the connections over a few
// at a time, one of each client in turn (each client's in the order they came): a newcomer's
// connection is handed over after at most one of every other client that waits.
//
// At most capacity connections wait. When every place is taken, a connection of a client that
// holds at least two fewer than the client holding the most takes the place of that client's
// newest connection (of clients that hold as many, the one that came to hold that many first),
// which is turned away; otherwise the newcomer is turned away and every connection that waits
// keeps its place. So no client holds all the places while others want one, and equals keep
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

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    // How many connections of client wait.
    size_t heldBy(const std::string& client) const;

private:
    struct Client
    {
        std::deque<Waiting> waiting;
        uint64_t since = 0; // when it came to hold as many as it does, for ties among the most
    };
    // (count, -since) of each client that waits: the last element holds the most, and of those
    // the one that came to hold that many first.
    using Rank = std::pair<size_t, int64_t>;

    void rank(const std::string& client, const Client& entry);
    void unrank(const std::string& client, const Client& entry);

    const size_t m_capacity;
    size_t m_size = 0;
    uint64_t m_changes = 0;
    std::unordered_map<std::string, Client> m_clients;
    std::deque<std::string> m_rotation; // each client that waits, once, in turn order
    std::set<std::pair<Rank, std::string>> m_ranks;
};

} // namespace socketio
