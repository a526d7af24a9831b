// The connections a process holds before their sessions begin, shared by client over all its listeners.
#pragma once

#include "Common/Lock.h"
#include "Common/SharedPlaces.h"
#include "Common/SmartPtr.h"
#include "Common/Time.h"
#include "net/IClientPlace.h"

#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>

namespace socketio {

// Each connection a process has accepted and not handed a session yet holds a descriptor its client
// chose to make it keep: waiting for its turn on any listener, reading its opening or its request,
// waiting for a decision. Such a connection takes one of capacity places as it is accepted, whatever
// the listener, so that no client takes every descriptor the process has. When every place is
// taken, a newcomer takes the place of the newest connection of the client that gives one up as
// Common::SharedPlaces says (the client holding the most, when it holds at least two more than the
// newcomer's), and that connection is ended in order by its holder (net::IClientPlace::keep);
// otherwise the newcomer is turned away and every connection keeps its place. A connection whose
// holder keeps it fast (its request is being decided) counts and is passed by: the newest of its
// client that can be ended gives the place; a client with none such gives none.
//
// Thread-safe: one leaf lock, never held while a connection is ended or a holder let go of. A place
// costs its client's key and a few pointers.
class ClientShares
{
public:
    class Place;
    struct Admission
    {
        // The newcomer's place, kept by nobody yet; null when the newcomer is turned away.
        Common::SmartPtr<Place> place;
        // Why the newcomer is turned away, for its record: kTooManyOfOneAddress when its client holds
        // the most, kTooMany otherwise.
        const char* refusal = nullptr;
        // Ends the connection whose place the newcomer took, if it took one. With no lock held.
        std::function<void()> endTaken;
    };

    // Why a connection is turned away: it was the newest of the client holding the most, and another
    // client's newcomer took its place; it came when every place was taken, from the client holding
    // the most; it came when every place was taken and no client held more than its share.
    static constexpr const char* kTakenAway = net::IClientPlace::kTakenAway;
    static constexpr const char* kTooManyOfOneAddress = "too many connections from one address";
    static constexpr const char* kTooMany = "too many connections were open";
    // A process keeps at most this many, and at most a quarter of its open-file limit.
    static constexpr std::size_t kMostPlaces = 4096;

    explicit ClientShares(std::size_t capacity);
    ClientShares(const ClientShares&) = delete;
    ClientShares& operator=(const ClientShares&) = delete;
    // REQUIRES: every place left.
    ~ClientShares() = default;

    // The process's one, bounded as its open-file limit is at the first call: the programs raise
    // that limit before they listen. Lives as long as the process.
    static ClientShares& process();

    // A place for a new connection of client, as the class says.
    Admission admit(const std::string& client);

    std::size_t capacity() const { return m_capacity; }
    std::size_t size() const;
    std::size_t heldBy(const std::string& client) const;

private:
    friend class Place;
    // Takes place out of the count and its client's order. REQUIRES m_lock.
    void detach(Place& place) REQUIRES(m_lock);

    const std::size_t m_capacity;
    mutable Common::LockImpl m_lock;
    Common::SharedPlaces m_places GUARDED_BY(m_lock);
    // Each client's places, in the order they came.
    std::unordered_map<std::string, std::list<Place*>> m_byClient GUARDED_BY(m_lock);
};

// One connection's place. Its holders (the listener's turns, the accepted channel, the connection's
// handshake) reference it; the last of them to go leaves it, if nobody did.
class ClientShares::Place final : public net::IClientPlace
{
public:
    Place(ClientShares& shares, std::string client);
    ~Place() override;

    void keep(std::function<void()> endIt) override;
    void leave() override;
    // Taken as the place was: the connection's accept.
    Common::Time acceptedAt() const override { return m_acceptedAt; }
    // How many times it was kept: a hand-over that finds the count unchanged after its acceptor
    // had the connection leaves the place, as nobody holds the connection for a session to come.
    unsigned keeps() const;

private:
    friend class ClientShares;

    ClientShares& m_shares;
    const std::string m_client;
    const Common::Time m_acceptedAt;
    // Under the shares' lock, from here on.
    bool m_left = false;
    unsigned m_keeps = 0;
    std::function<void()> m_endIt;
    std::list<Place*>::iterator m_order; // in m_byClient, while not left
};

} // namespace socketio
