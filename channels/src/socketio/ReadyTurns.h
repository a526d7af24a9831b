// The reactor's ready subscribers that take turns by client, and the order of those turns.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

namespace socketio {

// Work a client causes before it has a request in (its TLS handshake, a WebSocket upgrade, the bytes
// and frames ahead of its request) costs the reactor as much as the client cares to cause: served
// all in one cycle, a flood of it would stand between a newcomer's every step and the next. The
// reactor therefore files each cycle's ready subscribers that take turns under their client and
// serves a few of them a cycle, one of each client in turn (each client's in the order the wait
// found them), as accepted connections are handed over (AcceptTurns): a newcomer's step is taken
// after at most one of each other client, whatever each of them has ready.
//
// What was filed and not served is forgotten at the cycle's end (a level-triggered wait finds it
// ready again), but the order of the clients left waiting is kept: the next cycle goes on where this
// one stopped, and a client that comes back after all its work was served, or that is new, takes
// its turn after those. A client is whatever key the subscriber gives (its address, or its
// network); the entries are whatever the caller numbers them by (its index in the cycle's ready
// list). What it holds is bounded by one cycle's ready subscribers.
//
// Not thread-safe: the reactor's leader of the moment alone uses it.
class ReadyTurns
{
public:
    // Files entry as ready work of client in this cycle.
    void file(const std::string& client, size_t entry);
    // The next entry in turn, if any is filed and not served yet: the first of the next client.
    std::optional<size_t> next();
    // Ends the cycle: forgets what was not served and keeps the turn order of its clients.
    void endCycle();
    // The last cycle ended with work left for the next one.
    bool workLeft() const { return !m_rotation.empty(); }

private:
    // Once a cycle, before its first turn: the rotation of this cycle's clients.
    void beginCycle();

    // Of each client with work filed in this cycle and not served, in the order the wait found it.
    std::unordered_map<std::string, std::deque<size_t>> m_filed;
    // Each client with work left at the last cycle's end, once, in turn order.
    std::deque<std::string> m_rotation;
    // The clients filed in this cycle, in the order they came.
    std::deque<std::string> m_filedOrder;
    bool m_cycleBegun = false; // this cycle's clients have joined the rotation
};

} // namespace socketio
