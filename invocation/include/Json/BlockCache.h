// The heap of the JSON values: small blocks kept for reuse, per thread and shared between threads.
#pragma once

#include <cstddef>
#include <new>

namespace Json {

// Every container and text of a value tree is a small heap block, and a document makes and
// frees them by the hundred thousand, which leaves the general heap doing most of the work of a
// parse. This keeps released blocks in lists, one per size class, and hands them out again.
//
// Each thread keeps a few released blocks of each class in lists of its own, which it reaches
// without a lock. Blocks move between a thread and one store that all threads share in batches of
// batchBlocks blocks of one class, under that class's lock: a thread that has released a second
// full batch of a class passes one on, and a thread that finds its lists of a class empty takes a
// batch from the store before it asks the heap. So a tree that one thread built and another freed
// serves the next tree built on the first, and a thread that has just started takes what ended
// threads left. A thread's lists never hold more than two batches of each class (threadBytesLimit
// bytes in all); the shared store holds at most sharedBytesLimit bytes, and a batch beyond that goes
// back to the heap. When a thread ends, its full batches go to the store and the rest to the heap;
// blocks released after that on that thread (by destructors of other thread-local or static
// objects) go straight to the heap.
//
// Blocks are ordinary heap blocks (malloc), so any thread may release any block, and a block freed
// with free() instead is no fault. Every operation may be called from any thread at any time,
// during the process's start and end included.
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
    // A container of up to 18 entries is one block of this size or less (ObjectValues).
    static constexpr std::size_t largestCachedSize = 1032;
    static constexpr std::size_t batchBlocks = 32;
    // Two batches of each of the 64 classes of 24, 40, ... 1032 bytes.
    static constexpr std::size_t threadBytesLimit = 2 * batchBlocks * 64 * (24 + largestCachedSize) / 2;
    static constexpr std::size_t sharedBytesLimit = 32u << 20;

    // A block of at least size bytes, aligned for any scalar type. Throws std::bad_alloc.
    static void* allocate(std::size_t size);
    // Takes back a block from allocate; null is ignored. Never throws.
    static void release(void* block) noexcept;
    // The same for a block whose size as asked of allocate is known, which saves asking the heap.
    static void release(void* block, std::size_t size) noexcept;
    // The bytes that the calling thread keeps for reuse in its own lists.
    static std::size_t cachedBytes() noexcept;
    // The bytes that the shared store keeps for every thread.
    static std::size_t sharedBytes() noexcept;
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
