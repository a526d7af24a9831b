/*
 * Fair queue by cost: file() queues entries per client, next() hands out the front entry of the
 * client with the lowest finish, and charge() moves that finish on by the time spent and requeues
 * the client if it has more. The cycle's queues refer to clients by the address of their key in
 * m_accounts, so an account must outlast its use there. endCycle() settles the accounts first,
 * then drops the queues.
 */
#include "socketio/ReadyTurns.h"

#include <algorithm>
#include <vector>

namespace socketio {

void ReadyTurns::file(const std::string& client, size_t entry)
{
    m_filedInCycle = true;
    const auto [found, opened] = m_accounts.try_emplace(client, Account{m_virtualTime, m_opened});
    if (opened)
        ++m_opened;
    // Map nodes stay put on a rehash, so this address holds until the account is erased.
    const std::string* const key = &found->first;
    std::deque<size_t>& entries = m_filed[key];
    if (entries.empty())
    {
        Account& account = found->second;
        account.finish = std::max(account.finish, m_virtualTime);
        m_waiting.emplace(account.finish, account.since, key);
    }
    entries.push_back(entry);
}

std::optional<size_t> ReadyTurns::next()
{
    if (m_serving)
        charge(0);
    if (m_waiting.empty())
        return std::nullopt;
    // Copied out, since the erase destroys the set's element.
    const auto [finish, since, client] = *m_waiting.begin();
    m_waiting.erase(m_waiting.begin());
    m_virtualTime = std::max(m_virtualTime, finish);
    std::deque<size_t>& entries = m_filed.at(client);
    const size_t entry = entries.front();
    entries.pop_front();
    m_serving = client;
    return entry;
}

void ReadyTurns::charge(int64_t nanoseconds)
{
    if (!m_serving)
        return;
    Account& account = m_accounts.at(*m_serving);
    // A step that took no measurable time still counts, or a client of such steps would keep
    // its place ahead of all others.
    account.finish += std::max<int64_t>(nanoseconds, 1);
    // A client at 1000 charged 500 returns at 1500, behind one waiting at 1200.
    if (!m_filed.at(m_serving).empty())
        m_waiting.emplace(account.finish, account.since, m_serving);
    m_serving = nullptr;
}

void ReadyTurns::endCycle()
{
    if (m_serving)
        charge(0);
    m_workLeft = !m_waiting.empty();
    // Needs m_filed still intact, to tell whose work waits.
    if (m_filedInCycle)
        forgetSettled();
    else
        m_accounts.clear();
    m_waiting.clear();
    m_filed.clear();
    m_filedInCycle = false;
}

void ReadyTurns::forgetSettled()
{
    std::vector<std::unordered_map<std::string, Account>::iterator> ahead;
    for (auto account = m_accounts.begin(); account != m_accounts.end();)
    {
        // An account that the virtual time has caught up with can go: file() would start the
        // returning client from the virtual time anyway.
        const auto filed = m_filed.find(&account->first);
        if (filed != m_filed.end() && !filed->second.empty())
            ++account; // waits still
        else if (account->second.finish <= m_virtualTime)
            account = m_accounts.erase(account);
        else
            ahead.push_back(account++);
    }
    if (ahead.size() <= kRememberedClients)
        return;
    // With 1030 accounts ahead, nearest is index 6: the six lowest finishes are dropped.
    const auto nearest = ahead.begin() + static_cast<std::ptrdiff_t>(ahead.size() - kRememberedClients);
    std::nth_element(ahead.begin(), nearest, ahead.end(),
                     [](const auto& a, const auto& b) { return a->second.finish < b->second.finish; });
    for (auto account = ahead.begin(); account != nearest; ++account)
    {
        m_virtualTime = std::max(m_virtualTime, (*account)->second.finish);
        m_accounts.erase(*account);
    }
}

} // namespace socketio
