#include "Common/SharedPlaces.h"

namespace Common {

void SharedPlaces::take(const std::string& key)
{
    const auto [entry, added] = m_keys.try_emplace(key);
    if (!added)
        m_ranks.erase(rankOf(entry->second));
    ++entry->second.count;
    entry->second.since = ++m_changes;
    m_ranks.emplace(rankOf(entry->second), &entry->first);
    ++m_size;
}

void SharedPlaces::leave(const std::string& key)
{
    const auto entry = m_keys.find(key);
    m_ranks.erase(rankOf(entry->second));
    --m_size;
    if (--entry->second.count == 0)
    {
        m_keys.erase(entry);
        return;
    }
    entry->second.since = ++m_changes;
    m_ranks.emplace(rankOf(entry->second), &entry->first);
}

void SharedPlaces::clear()
{
    m_ranks.clear();
    m_keys.clear();
    m_size = 0;
}

std::size_t SharedPlaces::heldBy(const std::string& key) const
{
    const auto entry = m_keys.find(key);
    return entry == m_keys.end() ? 0 : entry->second.count;
}

const std::string* SharedPlaces::giverTo(const std::string& key) const
{
    if (mostHeld() < heldBy(key) + 2)
        return nullptr;
    return m_ranks.rbegin()->second;
}

} // namespace Common
