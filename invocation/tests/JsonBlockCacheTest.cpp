#include "Common/PlatformThread.h"
#include "selftest/SuiteRegistry.h"
#include "Json/BlockCache.h"
#include "Json/Reader.h"
#include "Json/Value.h"
#include "Json/ValueIterator.h"

#include <cppunit/extensions/HelperMacros.h>

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

using Json::BlockCache;

namespace {

// Runs a function on a thread of its own, waits for the thread to end and passes on what the
// function threw (a failed assertion).
template <class Function>
void runOnOtherThread(Function function)
{
    struct Runner : Common::PlatformThread::IDelegate
    {
        explicit Runner(Function& f) : run(f) {}
        void ThreadMain() override
        {
            try
            {
                run();
            }
            catch (...)
            {
                failure = std::current_exception();
            }
        }
        Function& run;
        std::exception_ptr failure;
    } runner(function);
    unsigned long handle = 0;
    CPPUNIT_ASSERT(Common::PlatformThread::Create(0, &runner, &handle));
    Common::PlatformThread::Join(handle);
    if (runner.failure)
        std::rethrow_exception(runner.failure);
}

// Empties the shared store of blocks into the heap, so that a case sees only what it puts there.
void drainSharedStore()
{
    runOnOtherThread([] {
        std::vector<void*> taken;
        for (std::size_t size = 24; size <= BlockCache::largestCachedSize; size += 16)
            for (std::size_t round = 0; round < BlockCache::sharedBytesLimit / 24 / BlockCache::batchBlocks; ++round)
            {
                // The first block of each round takes a batch from the store when the class has one.
                const std::size_t before = BlockCache::sharedBytes();
                for (std::size_t i = 0; i < BlockCache::batchBlocks; ++i)
                    taken.push_back(BlockCache::allocate(size));
                if (BlockCache::sharedBytes() == before)
                    break;
            }
        for (void* block : taken)
            std::free(block);
    });
    CPPUNIT_ASSERT_EQUAL(std::size_t(0), BlockCache::sharedBytes());
}

} // namespace

class JsonBlockCacheTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(JsonBlockCacheTest);
    CPPUNIT_TEST(testReleasedBlockIsHandedOutAgain);
    CPPUNIT_TEST(testBlocksMadeOnOneThreadAreReleasedOnAnother);
    CPPUNIT_TEST(testBlocksServeOtherThreadsWithinBounds);
    CPPUNIT_TEST(testMemberNamesOfEveryLengthSurviveCopyAndMove);
    CPPUNIT_TEST_SUITE_END();

public:
    void testReleasedBlockIsHandedOutAgain()
    {
        if (!BlockCache::cachesBlocks)
            return;
        // On a thread of its own, whose cache starts empty: the test thread's may be full after
        // other suites.
        runOnOtherThread([] {
            // Sizes at the edges of the classes, a block over the largest, and both ways of release.
            for (const std::size_t size : {std::size_t(1), std::size_t(24), std::size_t(25), std::size_t(100),
                                           BlockCache::largestCachedSize, BlockCache::largestCachedSize + 1})
                for (const bool sized : {false, true})
                {
                    void* block = BlockCache::allocate(size);
                    std::memset(block, 0x5A, size);
                    // Released without its size, a block is known by the size the heap gave it,
                    // which the heap may round beyond what was asked, and kept in the largest of
                    // the classes (24 + 16 k bytes) that it can serve.
                    const std::size_t usable = malloc_usable_size(block);
                    const std::size_t known = sized ? size : usable - (usable - 24) % 16;
                    const std::size_t before = BlockCache::cachedBytes();
                    sized ? BlockCache::release(block, size) : BlockCache::release(block);
                    if (known > BlockCache::largestCachedSize)
                    {
                        CPPUNIT_ASSERT_EQUAL(before, BlockCache::cachedBytes());
                        continue;
                    }
                    CPPUNIT_ASSERT(BlockCache::cachedBytes() >= before + known);
                    void* again = BlockCache::allocate(known);
                    CPPUNIT_ASSERT(again == block);
                    CPPUNIT_ASSERT_EQUAL(before, BlockCache::cachedBytes());
                    BlockCache::release(again, known);
                }
            BlockCache::release(nullptr);
            BlockCache::release(nullptr, 16);
        });
    }

    void testBlocksMadeOnOneThreadAreReleasedOnAnother()
    {
        Json::Value document;
        Json::Reader reader;
        CPPUNIT_ASSERT(reader.parse("{\"a fairly long member name\":[\"x\",{\"b\":1}],\"c\":\"text\"}", document));
        Json::Value copy;
        runOnOtherThread([&] {
            // Made here, kept by this thread's cache, which goes back to the heap when it ends.
            Json::Value made = document;
            copy = made;
            document = Json::Value();
        });
        CPPUNIT_ASSERT_EQUAL(std::string("text"), copy["c"].asString());
        CPPUNIT_ASSERT_EQUAL(1, copy["a fairly long member name"][1]["b"].asInt());
        copy = Json::Value(); // released here, made there
    }

    // Blocks released on a thread that then ends serve the next thread that allocates, and neither
    // a thread's lists nor the shared store grow past their bounds however much is released.
    void testBlocksServeOtherThreadsWithinBounds()
    {
        if (!BlockCache::cachesBlocks)
            return;
        drainSharedStore();
        const std::size_t size = BlockCache::largestCachedSize; // the fewest blocks to fill the store
        const std::size_t count = BlockCache::sharedBytesLimit / size + 8 * BlockCache::batchBlocks;
        std::vector<void*> released(count);
        runOnOtherThread([&] {
            for (void*& block : released)
                block = BlockCache::allocate(size);
            for (void* block : released)
                BlockCache::release(block, size);
            CPPUNIT_ASSERT(BlockCache::cachedBytes() <= BlockCache::threadBytesLimit);
        });
        const std::size_t shared = BlockCache::sharedBytes();
        CPPUNIT_ASSERT(shared <= BlockCache::sharedBytesLimit);
        CPPUNIT_ASSERT(shared + BlockCache::batchBlocks * size > BlockCache::sharedBytesLimit);
        std::sort(released.begin(), released.end());

        runOnOtherThread([&] {
            CPPUNIT_ASSERT_EQUAL(std::size_t(0), BlockCache::cachedBytes()); // a new thread starts empty
            std::vector<void*> taken(shared / size);
            std::size_t reused = 0;
            for (void*& block : taken)
            {
                block = BlockCache::allocate(size);
                reused += std::binary_search(released.begin(), released.end(), block) ? 1 : 0;
            }
            CPPUNIT_ASSERT_EQUAL(taken.size(), reused);
            CPPUNIT_ASSERT_EQUAL(std::size_t(0), BlockCache::sharedBytes());
            for (void* block : taken)
                std::free(block); // a block may go back to the heap directly
        });
    }

    void testMemberNamesOfEveryLengthSurviveCopyAndMove()
    {
        const std::size_t limit = Json::Value::CZString::inlineNameSize;
        for (const std::size_t length :
             {std::size_t(0), std::size_t(1), limit - 2, limit - 1, limit, limit + 1, 4 * limit})
        {
            const std::string name(length, 'n');
            const std::string other = name + "+";
            Json::Value object;
            object[name] = 1;
            object[other.c_str()] = 2;
            object[Json::StaticString("static")] = 3;
            Json::Value copy(object);
            Json::Value moved(std::move(object));
            Json::Value grown;
            for (int i = 0; i < 40; ++i) // growing moves every key, and copies copy all
                grown[name + std::to_string(i)] = i;
            Json::Value grownCopy = grown;
            for (const Json::Value* value : {&copy, &moved})
            {
                CPPUNIT_ASSERT_EQUAL(3ul, value->size());
                CPPUNIT_ASSERT_EQUAL(1, (*value)[name].asInt());
                CPPUNIT_ASSERT_EQUAL(2, (*value)[other].asInt());
                CPPUNIT_ASSERT_EQUAL(name, std::string(value->begin().memberName()));
                CPPUNIT_ASSERT(value->isMember("static"));
            }
            CPPUNIT_ASSERT(grownCopy == grown);
            CPPUNIT_ASSERT_EQUAL(39, grownCopy[name + "39"].asInt());
            CPPUNIT_ASSERT_EQUAL(std::string(name + "0"), std::string(grownCopy.begin().memberName()));
        }
    }
};

SELFTEST_SUITE(JsonBlockCacheTest);
