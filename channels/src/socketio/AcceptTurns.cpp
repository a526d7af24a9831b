#include "socketio/AcceptTurns.h"

namespace socketio {

AcceptTurns::AcceptTurns(size_t capacity) : m_capacity(capacity) {}

std::optional<AcceptTurns::Waiting> AcceptTurns::add(const std::string& client, Waiting waiting)
{
    std::optional<Waiting> turnedAway;
    if (m_places.size() >= m_capacity)
    {
        const std::string* giver = m_places.giverTo(client);
        if (!giver)
            return waiting;
        // It holds two more than the newcomer's client at least: it keeps one at least.
        std::deque<Waiting>& held = m_clients.at(*giver);
        turnedAway = std::move(held.back());
        held.pop_back();
        m_places.leave(*giver);
    }
    const auto [entry, added] = m_clients.try_emplace(client);
    if (added)
        m_rotation.push_back(client);
    entry->second.push_back(std::move(waiting));
    m_places.take(client);
    return turnedAway;
}

std::optional<AcceptTurns::Waiting> AcceptTurns::next()
{
    while (!m_rotation.empty())
    {
        const std::string client = std::move(m_rotation.front());
        m_rotation.pop_front();
        const auto found = m_clients.find(client);
        if (found == m_clients.end() || found->second.empty())
            continue;
        Waiting taken = std::move(found->second.front());
        found->second.pop_front();
        m_places.leave(client);
        if (found->second.empty())
            m_clients.erase(found);
        else
            m_rotation.push_back(client);
        return taken;
    }
    return std::nullopt;
}

std::deque<AcceptTurns::Waiting> AcceptTurns::takeAll()
{
    std::deque<Waiting> all;
    for (auto& client : m_clients)
        for (Waiting& waiting : client.second)
            all.push_back(std::move(waiting));
    m_clients.clear();
    m_rotation.clear();
    m_places.clear();
    return all;
}

} // namespace socketio
