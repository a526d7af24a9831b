// The reactor's ready subscribers that take turns by client, and the order of those turns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>

namespace socketio {

// Work a client causes before it has a request in (its TLS handshake, a WebSocket upgrade, the bytes
// and frames ahead of its request) costs the reactor as much as the client cares to cause: served
// all in one cycle, a flood of it would stand between a newcomer's every step and the next. The
// reactor therefore files each cycle's ready subscribers that take turns under their client and
// serves a few of them a cycle, the client served least lately first (each client's work in the
// order the wait found it), as a fair queue by cost does: what each step took of the reactor's
// time is charged to its client, so a client that floods falls behind those that do not, and
// those that flood share the time equally, however costly or cheap their steps. A newcomer's step
// waits for the step under way, not for one step of each other client.
//
// Each client's account is its virtual finish: the virtual time at which it came with work, plus
// what it was charged since. The virtual time is where the step served last began; a client that
// comes with work after the virtual time has passed its finish (a newcomer, or one that had
// nothing for a while) starts from it, so a pause earns no credit. An account is kept while its
// client has work waiting or its finish lies ahead of the virtual time (it had more than its share
// lately), so that leaving for a cycle does not clear it; beyond kRememberedClients of those not
// waiting, the nearest to the virtual time are forgotten and the virtual time moves on to them,
// so that a stream of new clients cannot hold back one that waits. A cycle with nothing filed
// forgets every account: the reactor had time for all. Among equal finishes the client remembered
// longest goes first.
//
// What was filed and not served is forgotten at the cycle's end (a level-triggered wait finds it
// ready again). A client is whatever key the subscriber gives (its address, or its network); the
// entries are whatever the caller numbers them by (its index in the cycle's ready list). What it
// holds is bounded by one cycle's ready subscribers and kRememberedClients.
//
// Not thread-safe: the reactor's leader of the moment alone uses it.
class ReadyTurns
{
public:
    // The most accounts kept of clients with no work waiting.
    static constexpr size_t kRememberedClients = 1024;

    // Files entry as ready work of client in this cycle.
    void file(const std::string& client, size_t entry);
    // The next entry in turn, if any is filed and not served yet: the first of the client served
    // least lately. Each entry returned is charged (charge) before the next call or endCycle.
    std::optional<size_t> next();
    // Charges the client of the entry next returned last with what serving it took.
    void charge(int64_t nanoseconds);
    // Ends the cycle: forgets what was not served and keeps the accounts.
    void endCycle();
    // The last cycle ended with work left for the next one.
    bool workLeft() const { return m_workLeft; }

private:
    struct Account
    {
        int64_t finish; // virtual finish, in nanoseconds
        uint64_t since; // the order in which accounts were opened, for equal finishes
    };
    using Order = std::tuple<int64_t, uint64_t, const std::string*>;

    // Forgets the accounts of clients without work waiting that are no longer ahead of the
    // virtual time, and the nearest to it beyond kRememberedClients.
    void forgetSettled();

    std::unordered_map<std::string, Account> m_accounts;
    // Of each client with work filed in this cycle and not served, in the order the wait found it.
    std::unordered_map<const std::string*, std::deque<size_t>> m_filed;
    // The clients with work filed and not served, least served first (key: their account's).
    std::set<Order> m_waiting;
    const std::string* m_serving = nullptr; // the client of the entry next returned last
    int64_t m_virtualTime = 0;
    uint64_t m_opened = 0; // accounts opened so far
    bool m_filedInCycle = false;
    bool m_workLeft = false;
};

} // namespace socketio
