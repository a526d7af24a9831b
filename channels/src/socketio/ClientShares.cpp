/*
 * Holds a process's places for connections and, when all are taken, moves one from the client that
 * giverTo names to the newcomer. m_places counts the places by client and m_byClient keeps the
 * same places in order of arrival, so admit and detach change both under m_lock. A place goes out
 * once, by leave, by its destructor or by being taken; m_left makes the later attempts do nothing.
 */
#include "socketio/ClientShares.h"

#include <sys/resource.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace socketio {

namespace {

std::size_t processCapacity()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return ClientShares::kMostPlaces;
    // A limit of 1024 files gives 256 places, 16384 or more gives 4096, and a limit below 4 still
    // gives one.
    return std::max<std::size_t>(1, std::min<std::size_t>(ClientShares::kMostPlaces, limit.rlim_cur / 4));
}

} // namespace

ClientShares::ClientShares(std::size_t capacity) : m_capacity(std::max<std::size_t>(1, capacity)) {}

ClientShares& ClientShares::process()
{
    // Never destroyed: places may be left by objects that outlive every static one.
    static ClientShares* const shares = new ClientShares(processCapacity());
    return *shares;
}

ClientShares::Admission ClientShares::admit(const std::string& client)
{
    Admission admission;
    Common::AutoLock guard(m_lock);
    if (m_places.size() >= m_capacity)
    {
        Place* taken = nullptr;
        if (const std::string* giver = m_places.giverTo(client))
        {
            std::list<Place*>& order = m_byClient.at(*giver);
            // Searching from the back finds the newest place with a callback; places without one
            // are passed over.
            const auto endable = std::find_if(order.rbegin(), order.rend(), [](Place* p) { return bool(p->m_endIt); });
            if (endable != order.rend())
                taken = *endable;
        }
        if (!taken)
        {
            const std::size_t held = m_places.heldBy(client);
            admission.refusal = held > 0 && held >= m_places.mostHeld() ? kTooManyOfOneAddress : kTooMany;
            return admission;
        }
        // The callback goes out to the caller, to be run after the guard is released: ending a
        // connection may call leave, which takes the same lock.
        std::swap(admission.endTaken, taken->m_endIt);
        detach(*taken);
    }
    admission.place = new Place(*this, client);
    std::list<Place*>& order = m_byClient[client];
    order.push_back(admission.place.get());
    // List iterators survive changes to other elements, so detach can erase this place without a
    // search.
    admission.place->m_order = std::prev(order.end());
    m_places.take(client);
    return admission;
}

std::size_t ClientShares::size() const
{
    Common::AutoLock guard(m_lock);
    return m_places.size();
}

std::size_t ClientShares::heldBy(const std::string& client) const
{
    Common::AutoLock guard(m_lock);
    return m_places.heldBy(client);
}

void ClientShares::detach(Place& place)
{
    place.m_left = true;
    const auto order = m_byClient.find(place.m_client);
    order->second.erase(place.m_order);
    if (order->second.empty())
        m_byClient.erase(order);
    m_places.leave(place.m_client);
}

ClientShares::Place::Place(ClientShares& shares, std::string client)
    : m_shares(shares), m_client(std::move(client)), m_acceptedAt(Common::Time::Now())
{
}

ClientShares::Place::~Place()
{
    // Leaving first keeps the raw pointers in m_byClient valid: a place is out of the list before
    // its memory goes.
    leave();
}

void ClientShares::Place::keep(std::function<void()> endIt)
{
    {
        Common::AutoLock guard(m_shares.m_lock);
        if (m_left)
            return; // endIt goes with the caller's frame, outside the lock
        ++m_keeps;
        std::swap(m_endIt, endIt);
    }
    // The holder given before goes here, outside the lock.
}

void ClientShares::Place::leave()
{
    // Declared outside the guarded block so that whatever the callback holds is destroyed after
    // the unlock.
    std::function<void()> endIt;
    {
        Common::AutoLock guard(m_shares.m_lock);
        if (m_left)
            return;
        endIt = std::move(m_endIt);
        m_shares.detach(*this);
    }
}

unsigned ClientShares::Place::keeps() const
{
    Common::AutoLock guard(m_shares.m_lock);
    return m_keeps;
}

} // namespace socketio
