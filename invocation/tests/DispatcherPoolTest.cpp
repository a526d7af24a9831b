// The dispatcher pool with its own threads, over packets that keep their fields by name.
#include "DispatchTestSupport.h"
#include "FakeCore.h"
#include "PacketRoadSupport.h"

#include "Common/SmartPtr.h"
#include "ZERB/BaseSkeletonObject.h"
#include "ZERB/core/DispatchInfoHack.h"
#include "ZERB/core/DispatcherPool.h"
#include "ZERB/core/ObjectRegistry.h"
#include "ZERB/core/PacketFactory.h"
#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

using Common::SmartPtr;
using dispatchtest::NamedFieldPacket;
using roadtest::waitUntil;

namespace {

// Notes the methods of the one-way calls it runs, in order, and how many ran at once.
class RecordingServant : public ZERB::BaseSkeletonObject
{
public:
    char const* getActivateLogName() const override { return "Recording"; }
    ZERB::MethodId_t getMethodId(char const*) const override { return 2; }
    void invokePacket(ZERB::MethodId_t const&, ZERB::IPacketExtractor&, ZERB::IPacketInserter&) override {}
    void notifyPacket(ZERB::MethodId_t const& method, ZERB::IPacketExtractor&) override
    {
        const int running = ++m_running;
        if (running > m_mostAtOnce)
            m_mostAtOnce = running;
        // Method 2 takes 50 ms and the others 1 ms, so if a second thread ran calls at the same
        // time, method 3 would finish and be noted before method 2.
        std::this_thread::sleep_for(std::chrono::milliseconds(method == 2 ? 50 : 1));
        {
            // The method is noted after the sleep, so the list gives the order in which calls
            // finished. The lock covers the list only; the two counters are atomics and are
            // touched outside it.
            std::lock_guard<std::mutex> guard(m_lock);
            m_methods.push_back(method);
        }
        --m_running;
    }

    std::vector<int> methods() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_methods;
    }
    int mostAtOnce() const { return m_mostAtOnce; }

private:
    mutable std::mutex m_lock;
    std::vector<int> m_methods;
    std::atomic<int> m_running{0};
    std::atomic<int> m_mostAtOnce{0};
};

// Builds a packet holding nothing but the given header. The PacketPtr takes the packet before
// insertHeader runs, so the packet is not leaked if an insert throws.
ZERB::PacketPtr packetWith(const ZERB::DispatchInfoHack& header)
{
    NamedFieldPacket* packet = new NamedFieldPacket();
    ZERB::PacketPtr owned(packet);
    header.insertHeader(*packet);
    return owned;
}

// A one-way call addressed by object id and method id. The servant must be registered with the
// registry the pool was started with for the call to reach it.
ZERB::PacketPtr notifyPacket(ZERB::LocalObjectId_t object, ZERB::MethodId_t method)
{
    ZERB::DispatchInfoHack header;
    header.type = ZERB::DispatchInfoHack::typeNotify;
    header.notify.objectId = object;
    header.notify.methodId = method;
    return packetWith(header);
}

} // namespace

// Each test starts the pool itself with the number of threads it needs: one for order, two for
// surviving bad packets, none for keeping calls queued. The count of live packets is shared by all
// packets in the process, so each test must end with it back at zero.
class DispatcherPoolTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(DispatcherPoolTest);
    CPPUNIT_TEST(testOneDispatcherThreadRunsCallsInArrivalOrder);
    CPPUNIT_TEST(testBadPacketsAreDroppedAndTheHandlerGoesOn);
    CPPUNIT_TEST(testStopDestroysWhatIsStillQueued);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override
    {
        m_core = new zerbtest::FakeCore();
        m_registry = new ZERB::ObjectRegistry(m_core.get());
        m_servant = new RecordingServant();
        m_registry->Register(m_servant.get(), __FILE__, __LINE__);
        m_connection = new dispatchtest::KeepingConnection();
        m_context = new ZERB::PacketFactory(nullptr, m_connection.get(), new dispatchtest::NamedFieldProtocol());
        m_pool = new ZERB::DispatcherPool();
    }

    void tearDown() override
    {
        // The pool stops first, while the registry, servant and context its threads use still
        // exist. One test has already stopped the pool by now, so stopping twice has to work.
        m_pool->StopProcessing();
        m_registry->Unregister(m_servant.get());
        m_pool = nullptr;
        m_context = nullptr;
        m_connection = nullptr;
        m_servant = nullptr;
        m_registry = nullptr;
        m_core = nullptr;
        // Checked after every owner has been let go: a packet still alive here was never destroyed
        // by whoever held it.
        CPPUNIT_ASSERT_EQUAL(0, NamedFieldPacket::live().load());
    }

    void testOneDispatcherThreadRunsCallsInArrivalOrder()
    {
        m_pool->StartProcessing(1, m_core.get(), m_registry.get());
        for (int method = 2; method <= 6; ++method)
            m_pool->dispatch(notifyPacket(m_servant->getLocalObjectId(), method), m_context.get());
        // The calls run on the pool's thread, so the test waits for all five before it compares
        // the order.
        CPPUNIT_ASSERT(waitUntil([&] { return m_servant->methods().size() == 5; }));
        CPPUNIT_ASSERT(m_servant->methods() == std::vector<int>({2, 3, 4, 5, 6}));
        CPPUNIT_ASSERT_EQUAL(1, m_servant->mostAtOnce());
    }

    void testBadPacketsAreDroppedAndTheHandlerGoesOn()
    {
        selftest::LogCapture capture("ZERB.Core.PacketHandler", log4cxx::Level::getError());
        m_pool->StartProcessing(2, m_core.get(), m_registry.get());
        ZERB::DispatchInfoHack unknown;
        // 0x10 is 16 in decimal, which is the '\16' in the log line expected below.
        unknown.type = static_cast<ZERB::DispatchInfoHack::Type>(0x10);
        m_pool->dispatch(packetWith(unknown), m_context.get());
        // No header at all: decoding it throws.
        m_pool->dispatch(ZERB::PacketPtr(new NamedFieldPacket()), m_context.get());
        // The good call goes last. Had each bad packet ended the thread that handled it, neither
        // of the two threads would be left to run this one.
        m_pool->dispatch(notifyPacket(m_servant->getLocalObjectId(), 3), m_context.get());
        CPPUNIT_ASSERT(waitUntil([&] { return m_servant->methods().size() == 1; }));
        // Written at once, or with its count within a second when an earlier test's line held it back.
        CPPUNIT_ASSERT(waitUntil(
            [&] { return capture.count(log4cxx::Level::getError(), "discarding packet of unknown type '\\16'") == 1; },
            10000));
        // One line for the unknown type and one for the packet without a header; both contain this
        // text.
        CPPUNIT_ASSERT_EQUAL(size_t(2), capture.count(log4cxx::Level::getError(), "discarding packet"));
        // Waits, because the servant notes its method while the packet is still in use, so the
        // packet may outlive the earlier wait by a moment.
        CPPUNIT_ASSERT(waitUntil([] { return NamedFieldPacket::live() == 0; }));
    }

    void testStopDestroysWhatIsStillQueued()
    {
        // Without dispatcher threads calls stay queued until the stop.
        m_pool->StartProcessing(0, m_core.get(), m_registry.get());
        for (int method = 2; method <= 4; ++method)
            m_pool->dispatch(notifyPacket(m_servant->getLocalObjectId(), method), m_context.get());
        // Gives a call that wrongly started time to show itself in the servant's list.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        m_pool->StopProcessing();
        CPPUNIT_ASSERT(m_servant->methods().empty());
        // Read without waiting: the queued packets must be gone by the time StopProcessing
        // returns.
        CPPUNIT_ASSERT_EQUAL(0, NamedFieldPacket::live().load());
        // After the stop a packet handed over is destroyed at once.
        m_pool->dispatch(notifyPacket(m_servant->getLocalObjectId(), 5), m_context.get());
        CPPUNIT_ASSERT_EQUAL(0, NamedFieldPacket::live().load());
    }

private:
    SmartPtr<zerbtest::FakeCore> m_core;
    SmartPtr<ZERB::ObjectRegistry> m_registry;
    SmartPtr<RecordingServant> m_servant;
    SmartPtr<dispatchtest::KeepingConnection> m_connection;
    SmartPtr<ZERB::PacketFactory> m_context;
    SmartPtr<ZERB::DispatcherPool> m_pool;
};

SELFTEST_SUITE(DispatcherPoolTest);
