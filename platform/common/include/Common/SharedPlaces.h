// Places of one bounded number that keys (clients) share, and which key gives one up when every one is taken.
#pragma once

#include "common_export.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

namespace Common {

// Counts the places each key holds. When every place is taken, a newcomer's key takes a place of the key holding the
// most only when that key holds at least two more than the newcomer's own, so that it still holds at least as many
// after the exchange; of keys that hold as many, the one that came to hold that many first gives it up. Otherwise
// nobody gives a place up: equals keep theirs, and among keys of one place each the places go first come, first
// served. No key can hold every place while another wants one. Which of its places a key gives up (its newest), and
// the bound itself, are the owner's: this counts and answers, it refuses nothing.
//
// One entry for each key that holds a place; each change costs a logarithm of those keys. Not thread-safe: its
// owner's lock or thread.
class COMMON_EXPORT SharedPlaces
{
public:
    SharedPlaces() = default;
    SharedPlaces(const SharedPlaces&) = delete;
    SharedPlaces& operator=(const SharedPlaces&) = delete;

    // key holds one place more.
    void take(const std::string& key);
    // key holds one place fewer; a key left with none is forgotten. REQUIRES: key holds one.
    void leave(const std::string& key);
    // Every key holds none.
    void clear();

    std::size_t heldBy(const std::string& key) const;
    // What the key holding the most holds (0: none holds any).
    std::size_t mostHeld() const { return m_ranks.empty() ? 0 : m_ranks.rbegin()->first.first; }
    // The places held by every key.
    std::size_t size() const { return m_size; }
    // Every place is taken and a newcomer of key wants one: the key that gives one up to it, as the class says, or
    // none (the newcomer is refused).
    const std::string* giverTo(const std::string& key) const;

private:
    struct Held
    {
        std::size_t count = 0;
        std::uint64_t since = 0; // the change at which it came to hold count
    };
    // (count, the opposite of since), unique: the last holds the most, and of those the one that held as many first.
    using Rank = std::pair<std::size_t, std::int64_t>;

    static Rank rankOf(const Held& held) { return Rank(held.count, -static_cast<std::int64_t>(held.since)); }

    std::unordered_map<std::string, Held> m_keys;
    std::map<Rank, const std::string*> m_ranks; // each held key's rank; the names are m_keys' own (stable nodes)
    std::size_t m_size = 0;
    std::uint64_t m_changes = 0;
};

} // namespace Common
