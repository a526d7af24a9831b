// The elements of an array or the members of an object, in key order, in one block.
#pragma once

#include "Json/BlockCache.h"
#include "Json/Value.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace Json {

// One block of entries in key order: indexes ascending for an array, names in strcmp order for an
// object. A writer, a comparison or a copy walks memory in sequence, however the heap handed out
// the blocks of the tree; an array read in order is found by position without a search.
//
// A container made whole (a copy, or one the reader has read) holds its entries in the same heap
// block as itself, right after it, exactly as many as it has: one block per container, and one
// wait for memory before a walk reaches the entries. Once it outgrows that room its entries move to
// a block of their own, which grows geometrically.
//
// Every insertion and removal may move the entries: references to the values, and iterators, do
// not outlive the next change of the same container. The container itself stays where it is while
// its value lives (a moved or swapped value takes it along).
//
// Keys stored here own their text or point at a static text, never a probe's (copyWhenCopied).
class Value::ObjectValues
{
public:
    struct Entry
    {
        CZString key;
        Value value;
    };

    // An empty container with no room of its own, for building in (the reader's scratch).
    ObjectValues() = default;
    ObjectValues(const ObjectValues&) = delete;
    ObjectValues& operator=(const ObjectValues&) = delete;
    ~ObjectValues();

    // An empty container in a heap block of its own. Throws std::bad_alloc. Freed by destroy.
    static ObjectValues* create();
    // A deep copy of other, comments included, with its entries beside it. Throws std::bad_alloc.
    static ObjectValues* copyOf(const ObjectValues& other);
    // A container that takes every entry of from, which is left empty: up to largestCopied entries
    // are moved beside the new container and from keeps its room for the next use; more keep the
    // block of from when it is no more than twice their size. REQUIRES: from is in key order (no
    // member awaits restoreOrder). Throws std::bad_alloc, with from unchanged.
    static ObjectValues* takeEntries(ObjectValues& from);
    // Ends a container from create, copyOf or takeEntries and frees its block; null is ignored. The
    // blocks of the containers inside it are freed after its own, when it has ended (see the .cpp).
    static void destroy(ObjectValues* map) noexcept;
    // Frees a text's block from BlockCache: in its place among the blocks of the tree that the
    // calling thread is destroying, or at once when it destroys none. Null is ignored.
    static void releaseText(void* block) noexcept;

    Entry* begin() { return entries_; }
    Entry* end() { return entries_ + size_; }
    const Entry* begin() const { return entries_; }
    const Entry* end() const { return entries_ + size_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Entry& back() { return entries_[size_ - 1]; }
    const Entry& back() const { return entries_[size_ - 1]; }

    // The first entry whose key is not below key.
    Entry* lowerBound(const CZString& key) const;
    // The entry of that key, or null.
    Entry* find(const CZString& key) const;
    Entry* findIndex(int index) const;

    // A null value under a new key made of the arguments, at position. REQUIRES: the key sorts
    // between the entries around position and is not among them.
    template <class... KeyArguments>
    Value& emplace(Entry* position, KeyArguments&&... key)
    {
        // The reader and most builders add at the end of a block with room left.
        Entry* slot = position == entries_ + size_ && size_ < capacity_ ? position : makeRoom(position);
        try
        {
            new (slot) Entry{CZString(std::forward<KeyArguments>(key)...), Value()};
        }
        catch (...)
        {
            closeRoom(slot);
            throw;
        }
        ++size_;
        return slot->value;
    }
    // Asks the processor for the first bytes of what value holds elsewhere (a text, the entries of a
    // container), so that a walk over a tree whose blocks lie anywhere waits for memory once per
    // few values rather than once per value. A hint only: nothing is read.
    static void prefetch(const Value& value)
    {
        if (value.type_ == typeString)
            __builtin_prefetch(value.value_.string_);
        else if (value.type_ == typeArray || value.type_ == typeObject)
        {
            // The container and its first entries, which lie beside it.
            __builtin_prefetch(value.value_.map_);
            __builtin_prefetch(reinterpret_cast<const char*>(value.value_.map_) + 64);
        }
    }

    // Removes the entries from first to the end.
    void eraseFrom(Entry* first) noexcept;
    void erase(Entry* entry) noexcept;
    void clear() noexcept { eraseFrom(entries_); }
    // Ends every entry, also one the reader has not read yet, and frees a block of their own: the
    // container is as made.
    void reset() noexcept;

    // For the reader, which takes members in the order of the text: the member of that name (the
    // length bytes at name, no NUL among them) for the value read next. A name above the last one
    // is appended and the last one is reused; any other is appended out of order, to be sorted in
    // by restoreOrder, so that a text whose names come in any order costs no more than a sort.
    Value& memberForReading(const char* name, std::size_t length);
    // Puts the members taken out of order by memberForReading in key order; of a name read more
    // than once the last value stays, with the comments each read set (the later one where both
    // did), as if each read had reused the member. Returns the position that the entry at tracked
    // now has (any other tracked value comes back unchanged). On std::bad_alloc the members are
    // removed and it is thrown on.
    std::size_t restoreOrder(std::size_t tracked);

private:
    // The most entries that takeEntries copies beside a new container.
    static constexpr std::uint32_t largestCopied = 256;
    // A block of their own starts with room for a few entries, so that a record's fields move once
    // or twice.
    static constexpr std::uint32_t firstCapacity = 4;

    // Moves the entries from position on one place up and returns the raw slot left at position
    // (where position now is), growing the block when it is full. Throws std::bad_alloc or
    // std::length_error, with nothing changed.
    Entry* makeRoom(Entry* position);
    // Undoes makeRoom when no entry could be made in slot.
    void closeRoom(Entry* slot) noexcept;
    // Moves count entries to raw memory at to, ending them where they were: a key and a value point
    // at nothing inside themselves, so their bytes move as they are. The ranges may overlap.
    static void relocate(Entry* from, std::size_t count, Entry* to) noexcept;
    static Entry* allocateEntries(std::size_t count);
    static void releaseEntries(Entry* entries, std::size_t count) noexcept;

    // The room for entries right after a container made by create, copyOf or takeEntries.
    Entry* besideEntries() { return reinterpret_cast<Entry*>(this + 1); }
    bool entriesBeside() { return besideCapacity_ != 0 && entries_ == besideEntries(); }
    // Makes a container in a block with room for capacity entries beside it.
    static ObjectValues* withRoom(std::uint32_t capacity);
    static std::size_t blockSize(std::uint32_t capacity) { return sizeof(ObjectValues) + capacity * sizeof(Entry); }

    Entry* entries_ = nullptr; // beside the container, in a block of their own, or null
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = 0;
    std::uint32_t besideCapacity_ = 0; // the room beside the container, used or not
    bool ordered_ = true;              // no member has been taken out of order since the last restoreOrder
};

} // namespace Json
