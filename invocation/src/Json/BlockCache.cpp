#include "Json/BlockCache.h"

#include <malloc.h>

#include <cstdlib>

namespace Json {

namespace {

// Class k holds blocks of usable size 24 + 16 k: requests of 8 bytes short of a multiple of 16
// fill a heap chunk exactly, so the usable size that the heap reports on release gives the class
// back (a chunk larger than asked for lands in the largest class it can serve).
constexpr std::size_t smallestCachedSize = 24;
constexpr std::size_t classStep = 16;
constexpr std::size_t classCount = (BlockCache::largestCachedSize - smallestCachedSize) / classStep + 1;

constexpr std::size_t classSize(std::size_t index)
{
    return smallestCachedSize + classStep * index;
}

// The class that serves a request of size bytes. REQUIRES: size <= largestCachedSize.
constexpr std::size_t classOfRequest(std::size_t size)
{
    return size <= smallestCachedSize ? 0 : (size - smallestCachedSize + classStep - 1) / classStep;
}

static_assert(classSize(classCount - 1) == BlockCache::largestCachedSize, "the largest class is the limit");

struct FreeBlock
{
    FreeBlock* next;
};

// Constant-initialised, so reaching it costs no guard, and trivially destructible, so it is still
// readable while the thread's other thread-local objects are destroyed.
struct ThreadBlocks
{
    FreeBlock* lists[classCount];
    std::size_t cachedBytes;
    bool exitRegistered; // threadExit below has been constructed on this thread
    bool closed;         // the thread is ending: nothing more is kept
};

thread_local ThreadBlocks threadBlocks = {};

// Gives a thread's blocks back to the heap when the thread ends.
struct ThreadExit
{
    bool armed = false;

    ~ThreadExit()
    {
        ThreadBlocks& blocks = threadBlocks;
        blocks.closed = true;
        for (FreeBlock*& list : blocks.lists)
            while (list)
            {
                FreeBlock* next = list->next;
                std::free(list);
                list = next;
            }
        blocks.cachedBytes = 0;
    }
};

thread_local ThreadExit threadExit;

} // namespace

void* BlockCache::allocate(std::size_t size)
{
    if (size <= largestCachedSize)
    {
        const std::size_t index = classOfRequest(size);
        ThreadBlocks& blocks = threadBlocks;
        if (FreeBlock* block = blocks.lists[index])
        {
            // A tree is built in the order its blocks were freed, and a large one has left the
            // cache by then: fetching the next block ahead hides most of that miss.
            blocks.lists[index] = block->next;
            __builtin_prefetch(block->next, 1);
            blocks.cachedBytes -= classSize(index);
            return block;
        }
        size = classSize(index);
    }
    void* block = std::malloc(size);
    if (!block)
        throw std::bad_alloc();
    return block;
}

namespace {

void keep(void* block, std::size_t index) noexcept
{
    ThreadBlocks& blocks = threadBlocks;
    if (!BlockCache::cachesBlocks || blocks.closed || blocks.cachedBytes + classSize(index) > BlockCache::cachedBytesPerThread)
    {
        std::free(block);
        return;
    }
    if (!blocks.exitRegistered)
    {
        blocks.exitRegistered = true;
        threadExit.armed = true; // the first use constructs it, so that its destructor runs at thread end
    }
    FreeBlock* freed = static_cast<FreeBlock*>(block);
    freed->next = blocks.lists[index];
    blocks.lists[index] = freed;
    blocks.cachedBytes += classSize(index);
}

} // namespace

void BlockCache::release(void* block) noexcept
{
    if (!block)
        return;
    const std::size_t usable = malloc_usable_size(block);
    if (usable < smallestCachedSize || usable >= classSize(classCount))
        std::free(block);
    else
        keep(block, (usable - smallestCachedSize) / classStep);
}

void BlockCache::release(void* block, std::size_t size) noexcept
{
    if (!block)
        return;
    if (size > largestCachedSize)
        std::free(block);
    else
        keep(block, classOfRequest(size));
}

std::size_t BlockCache::cachedBytes() noexcept
{
    return threadBlocks.cachedBytes;
}

} // namespace Json
