#include "socketio/AcceptTurns.h"

#include <algorithm>

namespace socketio {

void AcceptTurns::add(const std::string& client, Waiting waiting)
{
    const auto [entry, added] = m_clients.try_emplace(client);
    if (added)
        m_rotation.push_back(client);
    entry->second.push_back(std::move(waiting));
    ++m_size;
}

std::optional<AcceptTurns::Waiting> AcceptTurns::next()
{
    while (!m_rotation.empty())
    {
        const std::string client = std::move(m_rotation.front());
        m_rotation.pop_front();
        const auto found = m_clients.find(client);
        if (found == m_clients.end())
            continue;
        if (found->second.empty())
        {
            m_clients.erase(found); // all its connections were removed
            continue;
        }
        Waiting taken = std::move(found->second.front());
        found->second.pop_front();
        --m_size;
        if (found->second.empty())
            m_clients.erase(found);
        else
            m_rotation.push_back(client);
        return taken;
    }
    return std::nullopt;
}

std::optional<AcceptTurns::Waiting> AcceptTurns::remove(const std::string& client, const ClientShares::Place* place)
{
    const auto found = m_clients.find(client);
    if (found == m_clients.end())
        return std::nullopt;
    std::deque<Waiting>& held = found->second;
    // The place given up is its client's newest: at the back, as a rule.
    const auto at = std::find_if(held.rbegin(), held.rend(), [&](const Waiting& w) { return w.place.get() == place; });
    if (at == held.rend())
        return std::nullopt;
    Waiting removed = std::move(*at);
    held.erase(std::next(at).base());
    --m_size;
    // A client left with none keeps its entry and its turn, which passes it by (next): a connection it
    // adds meanwhile waits for that turn, as it would have.
    return removed;
}

std::deque<AcceptTurns::Waiting> AcceptTurns::takeAll()
{
    std::deque<Waiting> all;
    for (auto& client : m_clients)
        for (Waiting& waiting : client.second)
            all.push_back(std::move(waiting));
    m_clients.clear();
    m_rotation.clear();
    m_size = 0;
    return all;
}

} // namespace socketio
