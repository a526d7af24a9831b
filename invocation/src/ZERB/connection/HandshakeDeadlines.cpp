/*
 * Keeps handshakes in a list sorted by deadline, beside a map from each handshake's address to its
 * list position, so that forget needs no walk. Both containers must change together. The stored
 * positions hold because list iterators survive the insertion and removal of other entries.
 */
#include "ZERB/connection/HandshakeDeadlines.h"

#include "ZERB/connection/PassiveConnectionHandshake.h"

#include <iterator>
#include <utility>

namespace ZERB {

void HandshakeDeadlines::watch(Common::SmartPtr<PassiveConnectionHandshake> handshake, const Common::Time& deadline)
{
    const PassiveConnectionHandshake* key = handshake.get();
    if (m_watchedAt.count(key) != 0)
        return;
    auto before = m_watched.end();
    // Walks from the back and stops at an equal deadline, so ties keep their arrival order. With
    // 10, 20 and 30 watched, 25 passes 30 and lands behind 20.
    while (before != m_watched.begin() && deadline < std::prev(before)->deadline)
        --before;
    m_watchedAt[key] = m_watched.insert(before, Watched{deadline, std::move(handshake)});
}

void HandshakeDeadlines::forget(const PassiveConnectionHandshake* handshake)
{
    const auto found = m_watchedAt.find(handshake);
    if (found == m_watchedAt.end())
        return;
    m_watched.erase(found->second);
    m_watchedAt.erase(found);
}

Common::SmartPtr<PassiveConnectionHandshake> HandshakeDeadlines::takeOverdue(const Common::Time& now)
{
    if (m_watched.empty() || now < m_watched.front().deadline)
        return nullptr;
    Common::SmartPtr<PassiveConnectionHandshake> overdue = std::move(m_watched.front().handshake);
    m_watchedAt.erase(overdue.get());
    m_watched.pop_front();
    return overdue;
}

std::vector<Common::SmartPtr<PassiveConnectionHandshake>> HandshakeDeadlines::takeAll()
{
    std::vector<Common::SmartPtr<PassiveConnectionHandshake>> all;
    for (Watched& item : m_watched)
        all.push_back(std::move(item.handshake));
    m_watched.clear();
    m_watchedAt.clear();
    return all;
}

} // namespace ZERB
