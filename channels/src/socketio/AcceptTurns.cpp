#include "socketio/AcceptTurns.h"

namespace socketio {

AcceptTurns::AcceptTurns(size_t capacity) : m_capacity(capacity) {}

void AcceptTurns::rank(const std::string& client, const Client& entry)
{
    m_ranks.emplace(Rank(entry.waiting.size(), -static_cast<int64_t>(entry.since)), client);
}

void AcceptTurns::unrank(const std::string& client, const Client& entry)
{
    m_ranks.erase(std::make_pair(Rank(entry.waiting.size(), -static_cast<int64_t>(entry.since)), client));
}

std::optional<AcceptTurns::Waiting> AcceptTurns::add(const std::string& client, Waiting waiting)
{
    const auto found = m_clients.find(client);
    const size_t own = found == m_clients.end() ? 0 : found->second.waiting.size();
    std::optional<Waiting> turnedAway;
    if (m_size >= m_capacity)
    {
        if (m_ranks.empty() || m_ranks.rbegin()->first.first < own + 2)
            return waiting;
        // Holds two more than the newcomer's client at least: it keeps one more at least.
        const std::string most = m_ranks.rbegin()->second;
        Client& holder = m_clients[most];
        unrank(most, holder);
        turnedAway = std::move(holder.waiting.back());
        holder.waiting.pop_back();
        holder.since = ++m_changes;
        rank(most, holder);
        --m_size;
    }
    const auto [entry, added] = m_clients.try_emplace(client);
    if (added)
        m_rotation.push_back(client);
    else
        unrank(client, entry->second);
    entry->second.waiting.push_back(std::move(waiting));
    entry->second.since = ++m_changes;
    rank(client, entry->second);
    ++m_size;
    return turnedAway;
}

std::optional<AcceptTurns::Waiting> AcceptTurns::next()
{
    while (!m_rotation.empty())
    {
        const std::string client = std::move(m_rotation.front());
        m_rotation.pop_front();
        const auto found = m_clients.find(client);
        if (found == m_clients.end() || found->second.waiting.empty())
            continue;
        Client& entry = found->second;
        unrank(client, entry);
        Waiting taken = std::move(entry.waiting.front());
        entry.waiting.pop_front();
        --m_size;
        if (entry.waiting.empty())
            m_clients.erase(found);
        else
        {
            entry.since = ++m_changes;
            rank(client, entry);
            m_rotation.push_back(client);
        }
        return taken;
    }
    return std::nullopt;
}

std::deque<AcceptTurns::Waiting> AcceptTurns::takeAll()
{
    std::deque<Waiting> all;
    for (auto& client : m_clients)
        for (Waiting& waiting : client.second.waiting)
            all.push_back(std::move(waiting));
    m_clients.clear();
    m_rotation.clear();
    m_ranks.clear();
    m_size = 0;
    return all;
}

size_t AcceptTurns::heldBy(const std::string& client) const
{
    const auto found = m_clients.find(client);
    return found == m_clients.end() ? 0 : found->second.waiting.size();
}

} // namespace socketio
