#include "socketio/ReadyTurns.h"

#include <unordered_set>
#include <utility>

namespace socketio {

void ReadyTurns::file(const std::string& client, size_t entry)
{
    const auto [found, added] = m_filed.try_emplace(client);
    found->second.push_back(entry);
    if (added)
        m_filedOrder.push_back(client);
}

void ReadyTurns::beginCycle()
{
    if (m_cycleBegun)
        return;
    m_cycleBegun = true;
    // Clients of the last rotation keep their places, those without work now give theirs up, and
    // the others come after them.
    std::unordered_set<std::string> waited;
    std::deque<std::string> rotation;
    for (std::string& client : m_rotation)
    {
        if (m_filed.count(client))
        {
            waited.insert(client);
            rotation.push_back(std::move(client));
        }
    }
    for (std::string& client : m_filedOrder)
        if (!waited.count(client))
            rotation.push_back(std::move(client));
    m_rotation = std::move(rotation);
    m_filedOrder.clear();
}

std::optional<size_t> ReadyTurns::next()
{
    beginCycle();
    while (!m_rotation.empty())
    {
        std::string client = std::move(m_rotation.front());
        m_rotation.pop_front();
        const auto found = m_filed.find(client);
        if (found == m_filed.end())
            continue;
        const size_t entry = found->second.front();
        found->second.pop_front();
        if (found->second.empty())
            m_filed.erase(found);
        else
            m_rotation.push_back(std::move(client));
        return entry;
    }
    return std::nullopt;
}

void ReadyTurns::endCycle()
{
    // Left in the rotation: exactly the clients with work filed and not served.
    beginCycle();
    m_filed.clear();
    m_filedOrder.clear();
    m_cycleBegun = false;
}

} // namespace socketio
