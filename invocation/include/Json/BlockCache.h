// The heap of the JSON values: small blocks kept per thread for reuse.
#pragma once

#include <cstddef>
#include <new>

namespace Json {

// Every map, map node and text of a value tree is a small heap block, and a document makes and
// frees them by the hundred thousand, which leaves the general heap doing most of the work of a
// parse. This keeps blocks that are released on a thread in that thread's own lists, one per size
// class, and hands them out again without a lock.
//
// Blocks are ordinary heap blocks (malloc), so any thread may release any block; a released block
// joins the releasing thread's lists. Each thread keeps at most cachedBytesPerThread bytes; beyond
// that, and for blocks over largestCachedSize, release frees at once. A thread's blocks go back to
// the heap when it ends; blocks released after that, by destructors of other thread-local or static
// objects, are freed at once.
class BlockCache
{
public:
    // Under AddressSanitizer every block goes straight back to the heap, so that a use after
    // release is still caught.
#if defined(__SANITIZE_ADDRESS__)
    static constexpr bool cachesBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    static constexpr bool cachesBlocks = false;
#else
    static constexpr bool cachesBlocks = true;
#endif
#else
    static constexpr bool cachesBlocks = true;
#endif
    static constexpr std::size_t largestCachedSize = 264;
    static constexpr std::size_t cachedBytesPerThread = 16u << 20;

    // A block of at least size bytes, aligned for any scalar type. Throws std::bad_alloc.
    static void* allocate(std::size_t size);
    // Takes back a block from allocate; null is ignored. Never throws.
    static void release(void* block) noexcept;
    // The same for a block whose size as asked of allocate is known, which saves asking the heap.
    static void release(void* block, std::size_t size) noexcept;
    // The bytes that the calling thread keeps for reuse.
    static std::size_t cachedBytes() noexcept;
};

// The standard allocator interface over BlockCache, for the values' maps.
template <class T>
class BlockAllocator
{
public:
    using value_type = T;

    BlockAllocator() noexcept = default;
    template <class U>
    BlockAllocator(const BlockAllocator<U>&) noexcept
    {
    }

    T* allocate(std::size_t count)
    {
        if (count > static_cast<std::size_t>(-1) / sizeof(T))
            throw std::bad_alloc();
        return static_cast<T*>(BlockCache::allocate(count * sizeof(T)));
    }
    void deallocate(T* block, std::size_t count) noexcept { BlockCache::release(block, count * sizeof(T)); }

    template <class U>
    bool operator==(const BlockAllocator<U>&) const noexcept
    {
        return true;
    }
    template <class U>
    bool operator!=(const BlockAllocator<U>&) const noexcept
    {
        return false;
    }
};

} // namespace Json
