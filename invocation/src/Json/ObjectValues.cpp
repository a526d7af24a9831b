#include "Json/ObjectValues.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

namespace Json {

namespace {

// Whether the name sorts before the length bytes at key, which hold no NUL.
bool nameBefore(const char* name, const char* key, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i)
    {
        const unsigned char a = static_cast<unsigned char>(name[i]);
        const unsigned char b = static_cast<unsigned char>(key[i]);
        if (a != b)
            return a < b; // a NUL ends the name: it sorts first
    }
    return false; // equal, or the name is longer
}

} // namespace

static_assert(sizeof(Value::ObjectValues) % alignof(Value::ObjectValues::Entry) == 0,
              "the entries beside a container are aligned");

Value::ObjectValues::~ObjectValues()
{
    reset();
}

Value::ObjectValues* Value::ObjectValues::withRoom(std::uint32_t capacity)
{
    ObjectValues* map = new (BlockCache::allocate(blockSize(capacity))) ObjectValues();
    if (capacity > 0)
    {
        map->entries_ = map->besideEntries();
        map->capacity_ = capacity;
        map->besideCapacity_ = capacity;
    }
    return map;
}

Value::ObjectValues* Value::ObjectValues::create()
{
    return withRoom(0);
}

Value::ObjectValues* Value::ObjectValues::copyOf(const ObjectValues& other)
{
    ObjectValues* map = withRoom(other.size_);
    try
    {
        for (const Entry& entry : other)
        {
            new (map->entries_ + map->size_) Entry{CZString(entry.key), Value(entry.value)};
            ++map->size_;
        }
    }
    catch (...)
    {
        destroy(map);
        throw;
    }
    return map;
}

Value::ObjectValues* Value::ObjectValues::takeEntries(ObjectValues& from)
{
    // A large container takes the block it was built in, which is at most twice the size it needs
    // (as growing in place leaves one), rather than copying every entry into a new one; the next
    // container built in from grows a block again, which a large container amortises.
    if (from.size_ > largestCopied && from.besideCapacity_ == 0 && from.capacity_ / 2 <= from.size_)
    {
        ObjectValues* map = withRoom(0);
        std::swap(map->entries_, from.entries_);
        std::swap(map->size_, from.size_);
        std::swap(map->capacity_, from.capacity_);
        return map;
    }
    ObjectValues* map = withRoom(from.size_);
    relocate(from.entries_, from.size_, map->entries_);
    map->size_ = from.size_;
    from.size_ = 0;
    return map;
}

namespace {

// A block whose container or text has ended, waiting in the chain of the tree being destroyed.
struct DeadBlock
{
    DeadBlock* next;
    std::size_t size; // as asked of BlockCache, or 0 for a text's block (the heap knows its size)
};

// The blocks inside the tree that the calling thread is destroying, in the order
// they are to be released.
struct ReleaseChain
{
    bool destroying;
    DeadBlock* head;
    DeadBlock** tail;
};

thread_local ReleaseChain releaseChain{false, nullptr, nullptr};

} // namespace

static_assert(sizeof(DeadBlock) <= sizeof(Value::ObjectValues), "a dead container's header holds its link");

// The reader makes a container's block after its entries' (it knows the size only at the close), so
// a tree's blocks are made in post-order. The block cache hands back the last block released first;
// releasing a tree in the reverse of that order (the container, then its entries' subtrees last to
// first, each alike) makes the next parse take the blocks in the order this tree had them, and a
// walk over a tree parsed from recycled blocks meets them in address order as over a fresh one. A
// block cannot go before its entries have ended, so the blocks inside the tree wait in a chain, each
// put in at the place the chain had when its container began to end, and go when the outermost
// container has ended. Texts are made in the same walk, a name before its value, and end in the
// reverse of it, so each joins the chain's end (the blocks of every size share the one order).
void Value::ObjectValues::destroy(ObjectValues* map) noexcept
{
    if (!map)
        return;
    const std::size_t size = blockSize(map->besideCapacity_);
    ReleaseChain& chain = releaseChain;
    if (chain.destroying)
    {
        DeadBlock** const place = chain.tail;
        map->~ObjectValues();
        DeadBlock* const dead = new (static_cast<void*>(map)) DeadBlock{*place, size};
        *place = dead;
        if (chain.tail == place)
            chain.tail = &dead->next;
        return;
    }
    chain.destroying = true;
    chain.head = nullptr;
    chain.tail = &chain.head;
    map->~ObjectValues();
    DeadBlock* dead = chain.head;
    chain.destroying = false;
    BlockCache::release(map, size);
    while (dead)
    {
        DeadBlock* const next = dead->next;
        if (dead->size)
            BlockCache::release(dead, dead->size);
        else
            BlockCache::release(dead);
        dead = next;
    }
}

void Value::ObjectValues::releaseText(void* block) noexcept
{
    ReleaseChain& chain = releaseChain;
    if (!block || !chain.destroying)
    {
        BlockCache::release(block);
        return;
    }
    // Every block of BlockCache has room for the link: its smallest class holds more.
    DeadBlock* const dead = new (block) DeadBlock{nullptr, 0};
    *chain.tail = dead;
    chain.tail = &dead->next;
}

void Value::ObjectValues::reset() noexcept
{
    for (Entry* entry = end(); entry != entries_;)
        (--entry)->~Entry(); // an unread member's value ends as a null does
    size_ = 0;
    ordered_ = true;
    if (!entriesBeside())
    {
        releaseEntries(entries_, capacity_);
        entries_ = besideCapacity_ ? besideEntries() : nullptr;
        capacity_ = besideCapacity_;
    }
}

Value::ObjectValues::Entry* Value::ObjectValues::allocateEntries(std::size_t count)
{
    return static_cast<Entry*>(BlockCache::allocate(count * sizeof(Entry)));
}

void Value::ObjectValues::releaseEntries(Entry* entries, std::size_t count) noexcept
{
    BlockCache::release(entries, count * sizeof(Entry));
}

void Value::ObjectValues::relocate(Entry* from, std::size_t count, Entry* to) noexcept
{
    if (count > 0)
        std::memmove(static_cast<void*>(to), static_cast<const void*>(from), count * sizeof(Entry));
}

Value::ObjectValues::Entry* Value::ObjectValues::makeRoom(Entry* position)
{
    std::size_t at = static_cast<std::size_t>(position - entries_);
    if (size_ < capacity_)
    {
        relocate(entries_ + at, size_ - at, entries_ + at + 1);
        return entries_ + at;
    }
    const std::uint32_t limit = std::numeric_limits<std::uint32_t>::max();
    if (capacity_ == limit)
        throw std::length_error("too many entries for a JSON value");
    const std::uint32_t capacity =
        capacity_ < firstCapacity / 2 ? firstCapacity : (capacity_ > limit / 2 ? limit : capacity_ * 2);
    Entry* entries = allocateEntries(capacity);
    relocate(entries_, at, entries);
    relocate(entries_ + at, size_ - at, entries + at + 1);
    if (!entriesBeside())
        releaseEntries(entries_, capacity_);
    entries_ = entries;
    capacity_ = capacity;
    return entries_ + at;
}

void Value::ObjectValues::closeRoom(Entry* slot) noexcept
{
    relocate(slot + 1, static_cast<std::size_t>(end() - slot), slot);
}

void Value::ObjectValues::eraseFrom(Entry* first) noexcept
{
    for (Entry* entry = end(); entry != first;)
        (--entry)->~Entry();
    size_ = static_cast<std::uint32_t>(first - entries_);
}

void Value::ObjectValues::erase(Entry* entry) noexcept
{
    entry->~Entry();
    relocate(entry + 1, static_cast<std::size_t>(end() - entry - 1), entry);
    --size_;
}

Value::ObjectValues::Entry* Value::ObjectValues::lowerBound(const CZString& key) const
{
    return std::lower_bound(entries_, entries_ + size_, key,
                            [](const Entry& entry, const CZString& probe) { return entry.key < probe; });
}

Value::ObjectValues::Entry* Value::ObjectValues::find(const CZString& key) const
{
    Entry* found = lowerBound(key);
    return found != entries_ + size_ && found->key == key ? found : nullptr;
}

Value::ObjectValues::Entry* Value::ObjectValues::findIndex(int index) const
{
    // An array without gaps holds element i at position i.
    if (index >= 0 && static_cast<std::uint32_t>(index) < size_ && entries_[index].key.index() == index)
        return entries_ + index;
    return find(CZString(index));
}

Value& Value::ObjectValues::memberForReading(const char* name, std::size_t length)
{
    if (size_ == 0 || nameBefore(back().key.c_str(), name, length))
        return emplace(end(), name, length);
    const char* last = back().key.c_str();
    if (std::strncmp(last, name, length) == 0 && last[length] == '\0')
        return back().value;
    Value& member = emplace(end(), name, length);
    member.type_ = typeUnread;
    ordered_ = false;
    return member;
}

namespace {

// Moves the comments that later holds into earlier, each replacing earlier's of its place.
void takeComments(Value::CommentInfo*& earlier, Value::CommentInfo*& later) noexcept
{
    if (!later)
        return;
    if (!earlier)
    {
        std::swap(earlier, later);
        return;
    }
    for (int slot = 0; slot < numberOfCommentPlacements; ++slot)
        if (later[slot].comment_)
            std::swap(earlier[slot].comment_, later[slot].comment_);
}

} // namespace

std::size_t Value::ObjectValues::restoreOrder(std::size_t tracked)
{
    if (ordered_)
        return tracked;
    std::size_t trackedTo = tracked;
    try
    {
        std::vector<std::uint32_t> order(size_);
        for (std::uint32_t i = 0; i < size_; ++i)
            order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [this](std::uint32_t a, std::uint32_t b) { return entries_[a].key < entries_[b].key; });
        Entry* sorted = allocateEntries(capacity_);
        // No step from here on can fail: the entries move, each name's reads merge into its first.
        std::uint32_t count = 0;
        for (std::uint32_t i = 0; i < size_; ++i)
        {
            Entry& next = entries_[order[i]];
            Entry* merged = count > 0 && sorted[count - 1].key == next.key ? &sorted[count - 1] : nullptr;
            if (order[i] == tracked)
                trackedTo = merged ? count - 1 : count;
            if (!merged)
            {
                relocate(&next, 1, sorted + count++);
                continue;
            }
            Value& into = merged->value;
            if (next.value.type_ != typeUnread)
                into.swap(next.value); // the earlier value ends with next
            takeComments(into.comments_, next.value.comments_);
            next.~Entry();
        }
        for (std::uint32_t i = 0; i < count; ++i)
            if (sorted[i].value.type_ == typeUnread)
                sorted[i].value.type_ = typeNull; // read by nothing before: a new member is null
        if (!entriesBeside())
            releaseEntries(entries_, capacity_);
        entries_ = sorted;
        size_ = count;
        ordered_ = true;
    }
    catch (const std::bad_alloc&)
    {
        for (Entry& entry : *this)
            if (entry.value.type_ == typeUnread)
                entry.value.type_ = typeNull;
        clear();
        ordered_ = true;
        throw;
    }
    return trackedTo;
}

} // namespace Json
