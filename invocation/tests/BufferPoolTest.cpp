/*
 * Checks a pool of equally sized byte buffers: how many it gives for a byte count, which free ones
 * it reuses first, and that threads working at once never hold the same one. Buffers travel in
 * vectors: alloc puts them in front of what the vector holds, allocAppendOne adds one at the end,
 * and free takes them back and empties the vector. The tests recognise a buffer by its data
 * pointer, which stays the same on its way through the pool.
 */
#include "BinaryEncoding/ByteBufferPool.h"
#include "Common/PlatformThread.h"
#include "Common/SmartPtr.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <vector>

using BinaryEncoding::ByteBuffer;
using BinaryEncoding::ByteBufferPool;
using Buffers = std::vector<ByteBuffer>;

namespace {

// Takes and returns chains of a few buffers, writing each buffer whole while it holds it, so that
// two holders of one buffer would show as a torn pattern.
class PoolUser : private Common::PlatformThread::IDelegate
{
public:
    // The thread starts in the body, once the members are initialised, because ThreadMain may use
    // them at once.
    PoolUser(ByteBufferPool* pool, char mark) : m_pool(pool), m_mark(mark), m_handle(0), m_torn(false)
    {
        CPPUNIT_ASSERT(Common::PlatformThread::Create(0, this, &m_handle));
    }
    ~PoolUser() override { join(); }
    // Clearing the handle makes a second call do nothing, so the test can join first and the
    // destructor can join again.
    void join()
    {
        if (m_handle)
            Common::PlatformThread::Join(m_handle);
        m_handle = 0;
    }
    bool torn() const { return m_torn; }

private:
    void ThreadMain() override
    {
        for (int round = 0; round < 2000; ++round)
        {
            Buffers chain;
            // Takes one to four buffers, and every third round two more, since 100 bytes need two
            // of the test's 64-byte buffers. Round 3 reaches the largest chain, 4 + 2 = 6.
            for (int i = 0; i <= round % 4; ++i)
                m_pool->allocAppendOne(chain);
            if (round % 3 == 0)
                m_pool->alloc(chain, 100);
            for (const ByteBuffer& buffer : chain)
                std::fill(buffer.data, buffer.data + buffer.size, m_mark);
            // Checked only after the whole chain is filled, which leaves another holder time to
            // write its own mark; one foreign byte makes the count fall short of the size.
            for (const ByteBuffer& buffer : chain)
                if (std::count(buffer.data, buffer.data + buffer.size, m_mark) != buffer.size)
                    m_torn = true;
            m_pool->free(chain);
        }
    }

    ByteBufferPool* m_pool;
    char m_mark;
    unsigned long m_handle;
    std::atomic<bool> m_torn;
};

} // namespace

class BufferPoolTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(BufferPoolTest);
    CPPUNIT_TEST(testAllocTakesEnoughBuffersForTheBytes);
    CPPUNIT_TEST(testAllocPutsNewestFreeBuffersInFront);
    CPPUNIT_TEST(testAllocAppendOneReusesTheNewestFreeBuffer);
    CPPUNIT_TEST(testFreeRestoresTheFullSize);
    CPPUNIT_TEST(testThreadsNeverShareABuffer);
    CPPUNIT_TEST_SUITE_END();

public:
    void testAllocTakesEnoughBuffersForTheBytes()
    {
        // The count is the byte count divided by the buffer size, rounded up: 16385 bytes need a
        // second buffer for one byte, and 0 bytes take none.
        const struct
        {
            unsigned long bytes;
            size_t buffers;
        } cases[] = {{0, 0}, {1, 1}, {16384, 1}, {16385, 2}, {3 * 16384, 3}};
        Common::SmartPtr<ByteBufferPool> pool(new ByteBufferPool(16384));
        for (const auto& c : cases)
        {
            Buffers target;
            pool->alloc(target, c.bytes);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(std::to_string(c.bytes), c.buffers, target.size());
            for (const ByteBuffer& buffer : target)
                CPPUNIT_ASSERT_EQUAL(16384, buffer.size);
            pool->free(target);
        }
    }

    void testAllocPutsNewestFreeBuffersInFront()
    {
        Common::SmartPtr<ByteBufferPool> pool(new ByteBufferPool(8));
        Buffers made;
        pool->alloc(made, 4 * 8); // A, B, C and X
        // Copies keep the data pointers for the comparisons below, as free empties the vector it
        // is given.
        const ByteBuffer a = made[0], b = made[1], c = made[2], x = made[3];
        Buffers returned = {a, b, c};
        pool->free(returned);
        CPPUNIT_ASSERT(returned.empty());

        Buffers target = {x};
        // C was returned last, so B and C are the newest two. They go in front of X in the order
        // B, C, and A stays free.
        pool->alloc(target, 2 * 8);
        CPPUNIT_ASSERT_EQUAL(size_t(3), target.size());
        CPPUNIT_ASSERT(target[0].data == b.data && target[1].data == c.data && target[2].data == x.data);
        CPPUNIT_ASSERT_EQUAL(size_t(1), pool->getFreeCount());

        Buffers second;
        // 23 bytes need three buffers of 8. The pool has only A left, so A comes first and two new
        // ones follow.
        pool->alloc(second, 3 * 8 - 1);
        CPPUNIT_ASSERT_EQUAL(size_t(3), second.size());
        CPPUNIT_ASSERT(second[0].data == a.data);
        CPPUNIT_ASSERT(second[1].data != b.data && second[1].data != c.data && second[1].data != x.data);
        CPPUNIT_ASSERT_EQUAL(size_t(0), pool->getFreeCount());

        pool->free(target);
        pool->free(second);
        // A, B, C and X plus the two made for second.
        CPPUNIT_ASSERT_EQUAL(size_t(6), pool->getFreeCount());
    }

    void testAllocAppendOneReusesTheNewestFreeBuffer()
    {
        Common::SmartPtr<ByteBufferPool> pool(new ByteBufferPool(16));
        Buffers chain;
        pool->allocAppendOne(chain);
        pool->allocAppendOne(chain);
        // The chain's last buffer counts as the newest once the chain is returned.
        const char* q = chain[1].data;
        pool->free(chain);

        Buffers next;
        pool->allocAppendOne(next);
        CPPUNIT_ASSERT(next[0].data == q);
        CPPUNIT_ASSERT_EQUAL(size_t(1), pool->getFreeCount());
        pool->free(next);
    }

    void testFreeRestoresTheFullSize()
    {
        Common::SmartPtr<ByteBufferPool> pool(new ByteBufferPool(16));
        Buffers chain;
        pool->allocAppendOne(chain);
        // A holder may shorten size; the next holder must still get the full 16 bytes.
        chain[0].size = 5;
        pool->free(chain);
        pool->allocAppendOne(chain);
        CPPUNIT_ASSERT_EQUAL(16, chain[0].size);
        pool->free(chain);
    }

    void testThreadsNeverShareABuffer()
    {
        Common::SmartPtr<ByteBufferPool> pool(new ByteBufferPool(64));
        {
            PoolUser first(pool, 'a'), second(pool, 'b'), third(pool, 'c'), fourth(pool, 'd');
            first.join();
            second.join();
            third.join();
            fourth.join();
            CPPUNIT_ASSERT(!first.torn() && !second.torn() && !third.torn() && !fourth.torn());
        }
        // Every buffer came back, each once.
        Buffers all;
        const size_t count = pool->getFreeCount();
        // No thread holds more than 6 buffers at a time, so four threads never need more than 24.
        CPPUNIT_ASSERT(count >= 4 && count <= 4 * 6);
        pool->alloc(all, count * 64);
        CPPUNIT_ASSERT_EQUAL(size_t(0), pool->getFreeCount());
        std::set<char*> distinct;
        for (const ByteBuffer& buffer : all)
            distinct.insert(buffer.data);
        // A buffer returned twice would appear twice in the list and leave the set smaller than
        // the count.
        CPPUNIT_ASSERT_EQUAL(count, distinct.size());
        pool->free(all);
    }
};

SELFTEST_SUITE(BufferPoolTest);
