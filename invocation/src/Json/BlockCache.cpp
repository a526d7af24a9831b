#include "Json/BlockCache.h"

#include "Common/ThreadSafety.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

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

constexpr std::size_t batchSize(std::size_t index)
{
    return BlockCache::batchBlocks * classSize(index);
}

// The class that serves a request of size bytes. REQUIRES: size <= largestCachedSize.
constexpr std::size_t classOfRequest(std::size_t size)
{
    return size <= smallestCachedSize ? 0 : (size - smallestCachedSize + classStep - 1) / classStep;
}

static_assert(classSize(classCount - 1) == BlockCache::largestCachedSize, "the largest class is the limit");

constexpr std::size_t allBatches()
{
    std::size_t bytes = 0;
    for (std::size_t index = 0; index < classCount; ++index)
        bytes += batchSize(index);
    return bytes;
}

static_assert(BlockCache::threadBytesLimit == 2 * allBatches(), "a thread keeps two batches of every class");

// A released block. The first block of a batch in the shared store also links the next batch.
struct FreeBlock
{
    FreeBlock* next;
    FreeBlock* nextBatch;
};

static_assert(sizeof(FreeBlock) <= smallestCachedSize, "every block holds the links");

void freeList(FreeBlock* list) noexcept
{
    while (list)
    {
        FreeBlock* next = list->next;
        std::free(list);
        list = next;
    }
}

// std::mutex with its contract spelled out for the analysis. Constant-initialised and trivially
// destructible, so it works before any constructor and after every destructor of the process.
class CAPABILITY("mutex") ClassLock
{
public:
    constexpr ClassLock() = default;
    void lock() ACQUIRE() { m_mutex.lock(); }
    void unlock() RELEASE() { m_mutex.unlock(); }

private:
    std::mutex m_mutex;
};

class SCOPED_CAPABILITY ClassGuard
{
public:
    explicit ClassGuard(ClassLock& lock) ACQUIRE(lock) : m_lock(lock) { m_lock.lock(); }
    ~ClassGuard() RELEASE() { m_lock.unlock(); }
    ClassGuard(const ClassGuard&) = delete;
    ClassGuard& operator=(const ClassGuard&) = delete;

private:
    ClassLock& m_lock;
};

// The full batches of one class that any thread may take.
struct SharedClass
{
    ClassLock lock;
    FreeBlock* batches GUARDED_BY(lock) = nullptr;
    // How many batches there are: changed under the lock, read without it so that a thread whose
    // class has none goes to the heap without taking the lock.
    std::atomic<std::size_t> batchCount{0};
};

SharedClass sharedClasses[classCount];
// The bytes of every batch in the store, counted before a batch goes in and after it came out.
std::atomic<std::size_t> sharedByteCount{0};

// Passes a full batch to the store, or to the heap when the store is full.
void putBatch(std::size_t index, FreeBlock* batch) noexcept
{
    const std::size_t bytes = batchSize(index);
    if (sharedByteCount.fetch_add(bytes, std::memory_order_relaxed) + bytes > BlockCache::sharedBytesLimit)
    {
        sharedByteCount.fetch_sub(bytes, std::memory_order_relaxed);
        freeList(batch);
        return;
    }
    SharedClass& shared = sharedClasses[index];
    ClassGuard guard(shared.lock);
    batch->nextBatch = shared.batches;
    shared.batches = batch;
    shared.batchCount.fetch_add(1, std::memory_order_relaxed);
}

// A full batch from the store, or null.
FreeBlock* takeBatch(std::size_t index) noexcept
{
    SharedClass& shared = sharedClasses[index];
    if (shared.batchCount.load(std::memory_order_relaxed) == 0)
        return nullptr;
    FreeBlock* batch;
    {
        ClassGuard guard(shared.lock);
        batch = shared.batches;
        if (!batch)
            return nullptr;
        shared.batches = batch->nextBatch;
        shared.batchCount.fetch_sub(1, std::memory_order_relaxed);
    }
    sharedByteCount.fetch_sub(batchSize(index), std::memory_order_relaxed);
    return batch;
}

// A thread's own lists. Constant-initialised, so reaching it costs no guard, and trivially
// destructible, so it is still readable while the thread's other thread-local objects are
// destroyed.
struct ThreadBlocks
{
    FreeBlock* lists[classCount];   // the list that releases fill and allocations empty
    std::size_t counts[classCount]; // blocks in lists, below batchBlocks
    FreeBlock* full[classCount];    // a full batch held back, or null
    std::size_t cachedBytes;
    bool exitRegistered; // threadExit below has been constructed on this thread
    bool closed;         // the thread is ending: nothing more is kept
};

thread_local ThreadBlocks threadBlocks = {};

// Passes a thread's full batches to the store and frees the rest when the thread ends.
struct ThreadExit
{
    bool armed = false;

    ~ThreadExit()
    {
        ThreadBlocks& blocks = threadBlocks;
        blocks.closed = true;
        for (std::size_t index = 0; index < classCount; ++index)
        {
            if (FreeBlock* batch = blocks.full[index])
                putBatch(index, batch);
            blocks.full[index] = nullptr;
            freeList(blocks.lists[index]);
            blocks.lists[index] = nullptr;
            blocks.counts[index] = 0;
        }
        blocks.cachedBytes = 0;
    }
};

thread_local ThreadExit threadExit;

// Called before a thread first holds blocks, so that they leave with it.
void registerExit(ThreadBlocks& blocks)
{
    if (!blocks.exitRegistered)
    {
        blocks.exitRegistered = true;
        threadExit.armed = true; // the first use constructs it, so that its destructor runs at thread end
    }
}

void keep(void* block, std::size_t index) noexcept
{
    ThreadBlocks& blocks = threadBlocks;
    if (!BlockCache::cachesBlocks || blocks.closed)
    {
        std::free(block);
        return;
    }
    registerExit(blocks);
    FreeBlock* freed = static_cast<FreeBlock*>(block);
    freed->next = blocks.lists[index];
    blocks.lists[index] = freed;
    blocks.cachedBytes += classSize(index);
    if (++blocks.counts[index] < BlockCache::batchBlocks)
        return;
    // A full list: it is held back, and the batch held back before it goes to the store.
    if (FreeBlock* spilled = blocks.full[index])
    {
        blocks.cachedBytes -= batchSize(index);
        putBatch(index, spilled);
    }
    blocks.full[index] = blocks.lists[index];
    blocks.lists[index] = nullptr;
    blocks.counts[index] = 0;
}

} // namespace

void* BlockCache::allocate(std::size_t size)
{
    if (size <= largestCachedSize)
    {
        const std::size_t index = classOfRequest(size);
        ThreadBlocks& blocks = threadBlocks;
        FreeBlock* block = blocks.lists[index];
        if (!block && cachesBlocks && !blocks.closed)
        {
            if ((block = blocks.full[index]))
                blocks.full[index] = nullptr;
            else if ((block = takeBatch(index)))
            {
                registerExit(blocks);
                blocks.cachedBytes += batchSize(index);
            }
            if (block)
                blocks.counts[index] = batchBlocks;
        }
        if (block)
        {
            // A tree is built in the order its blocks were freed, and a large one has left the
            // cache by then: fetching the next block ahead hides most of that miss.
            blocks.lists[index] = block->next;
            __builtin_prefetch(block->next, 1);
            --blocks.counts[index];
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

std::size_t BlockCache::sharedBytes() noexcept
{
    return sharedByteCount.load(std::memory_order_relaxed);
}

} // namespace Json
