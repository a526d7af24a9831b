#include "ChannelTestDoubles.h"
#include "LoopbackServer.h"
#include "TestSupport.h"

#include "Common/OwnedThread.h"
#include "Common/PlatformThread.h"
#include "Common/Time.h"
#include "net/Exception.h"
#include "net/IChannelFactory.h"
#include "net/IReactor.h"
#include "selftest/CapturingAppender.h"
#include "selftest/RunningReactor.h"
#include "selftest/SuiteRegistry.h"
#include "selftest/Threads.h"
#include "socketio/SelectReactor.h"
#include "socketio/SelectReactorCore.h"
#include "socketio/Socket.h"
#include "socketio/SocketHandle.h"

#include <cppunit/extensions/HelperMacros.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

using channeltest::MockSubscriber;
using channeltest::waitUntil;
using Common::SmartPtr;

namespace {

// Threads of this process named as the reactor names its thread.
size_t reactorThreads()
{
    return static_cast<size_t>(selftest::threadsNamed("net.SelectReact"));
}

// The reactor threads that were not there when this was made: those of the reactor a test makes
// itself, told apart by their ids from threads of other reactors that were ending or idling then.
class ReactorThreadsSince
{
public:
    size_t count() const
    {
        size_t added = 0;
        for (int id : selftest::threadIdsNamed("net.SelectReact"))
            added += m_before.count(id) == 0;
        return added;
    }

private:
    const std::set<int> m_before = selftest::threadIdsNamed("net.SelectReact");
};

// Both ends of a connected local stream pair, closed on destruction.
struct SocketPair
{
    SocketPair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends); }
    ~SocketPair()
    {
        for (int end : ends)
            if (end >= 0)
                ::close(end);
    }
    // Hands one end to an owner that closes it.
    int release(int index)
    {
        const int end = ends[index];
        ends[index] = -1;
        return end;
    }
    int ends[2] = {-1, -1};
};

std::string registrationError(socketio::SelectReactor& reactor, socketio::ISelectEventSubscriber* subscriber)
{
    try
    {
        reactor.registerSubscriber(subscriber);
    }
    catch (const net::Exception& e)
    {
        return e.what();
    }
    return std::string();
}

void ignoreSignal(int) {}

// A wait that fails with ENOMEM while failures are left, and is the system's otherwise.
std::atomic<int> g_pollFailuresLeft{0};
int pollShortOfMemory(int waitSet, epoll_event* events, int count, int timeout)
{
    if (g_pollFailuresLeft > 0)
    {
        --g_pollFailuresLeft;
        errno = ENOMEM;
        return -1;
    }
    return ::epoll_wait(waitSet, events, count, timeout);
}

// Collects what it reads while reading is on (reading), and reads nothing otherwise.
class PausingHandler : public channeltest::RecordingHandler
{
public:
    bool wantsToRead() override { return reading; }
    std::atomic<bool> reading{true};
};

// A hook that takes one byte off the descriptor and keeps the subscriber.
std::function<bool(socketio::EventMask)> drainOneByte(int socket)
{
    return [socket](socketio::EventMask) {
        char byte;
        ::recv(socket, &byte, 1, MSG_DONTWAIT);
        return true;
    };
}

// Work that blocks until released and notes the thread it ran on.
class BlockingWork
{
public:
    std::function<void()> make()
    {
        return [this] {
            {
                std::unique_lock<std::mutex> guard(m_lock);
                m_threads.push_back(Common::PlatformThread::CurrentId());
                m_wake.notify_all();
                m_wake.wait_for(guard, std::chrono::seconds(20), [this] { return m_released; });
            }
            ++finished;
        };
    }
    void release()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_released = true;
        m_wake.notify_all();
    }
    size_t started() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_threads.size();
    }
    std::vector<int> threads() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_threads;
    }
    std::atomic<int> finished{0};

private:
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_released = false;
    std::vector<int> m_threads;
};

// A subscriber on one end of a pair that takes each byte the other end sends as an answer and
// notes the thread that read it.
struct AnswerLine
{
    explicit AnswerLine(socketio::SelectReactor* reactor)
        : reactor(reactor), reader(new MockSubscriber(pair.ends[0], false))
    {
        reader->onEventsHook = [this](socketio::EventMask) {
            char byte;
            if (::recv(pair.ends[0], &byte, 1, MSG_DONTWAIT) == 1)
            {
                readBy = Common::PlatformThread::CurrentId();
                std::function<void()> work = [] {};
                if (readBy == waiter && net::IReactor::offerBlockingWork(work))
                    ++waiterTookWork;
                ++answers;
            }
            return true;
        };
        reactor->registerSubscriber(reader);
    }
    ~AnswerLine() { reactor->unregisterSubscriber(reader); }
    void answer() { CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(pair.ends[1], "a", 1, 0)); }
    // Waits through waitLeading until answers passes seen or the deadline (ms from now); notes
    // whether the wait went the caller's own way.
    bool await(int seen, int deadlineMs)
    {
        waiter = Common::PlatformThread::CurrentId();
        const auto arrived = [this, seen] { return answers > seen; };
        reactor->waitLeading(arrived, Common::Time::Now() + Common::TimeDelta::FromMilliseconds(deadlineMs), [&] {
            waitedOwnWay = true;
            waitUntil([&] { return arrived() || stopped; }, deadlineMs);
        });
        return arrived();
    }

    socketio::SelectReactor* const reactor;
    SocketPair pair;
    SmartPtr<MockSubscriber> reader;
    std::atomic<int> answers{0};
    std::atomic<int> readBy{0};
    std::atomic<int> waiter{0};
    std::atomic<int> waiterTookWork{0};
    std::atomic<bool> waitedOwnWay{false};
    std::atomic<bool> stopped{false};
};

// A thread that waits through line.await again as soon as a wait has ended: a run of calls, with
// no thread started or woken between them unless held. begun and ended count the waits begun
// (each clears line.waitedOwnWay first) and ended, led those whose answer the waiting thread read
// itself.
struct CallerInARun
{
    explicit CallerInARun(AnswerLine& answerLine) : line(answerLine)
    {
        thread.start("caller in a run", [this] {
            while (!leave)
            {
                if (hold)
                {
                    Common::PlatformThread::Sleep(1);
                    continue;
                }
                line.waitedOwnWay = false;
                const int seen = line.answers;
                ++begun;
                if (line.await(seen, 10000) && !line.waitedOwnWay && line.readBy == line.waiter)
                    ++led;
                ++ended;
            }
        });
    }
    // The wait under way ends at the answer sent here (or at the stop the line was told of).
    ~CallerInARun()
    {
        leave = true;
        if (!line.stopped)
            line.answer();
        thread.join();
    }

    AnswerLine& line;
    std::atomic<bool> hold{false};
    std::atomic<bool> leave{false};
    std::atomic<int> begun{0};
    std::atomic<int> ended{0};
    std::atomic<int> led{0};
    Common::OwnedThread thread;
};

} // namespace

class SelectReactorTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(SelectReactorTest);
    CPPUNIT_TEST(testStartAndStopTwice);
    CPPUNIT_TEST(testReactorReleasedWhileRunningStopsItsThread);
    CPPUNIT_TEST(testReactorReleasedOnItsOwnThreadStopsAndTellsTheHandler);
    CPPUNIT_TEST(testForeignRegistrationTakesEffectBeforeReturning);
    CPPUNIT_TEST(testRegistrationFromSeveralThreads);
    CPPUNIT_TEST(testRegistrationAfterStopIsRefused);
    CPPUNIT_TEST(testRegistrationOnReactorThreadIsImmediate);
    CPPUNIT_TEST(testLoopThreadIsAskedOfTheChannelsOwnReactor);
    CPPUNIT_TEST(testTwoLoopsRemovingEachOthersSubscribersAtOnceWaitForNeither);
    CPPUNIT_TEST(testHighDescriptorsBeyondSelectsSetsAreServed);
    CPPUNIT_TEST(testOnlyRequestedReadyEventsAreDelivered);
    CPPUNIT_TEST(testSubscriberAnsweringFalseIsTerminated);
    CPPUNIT_TEST(testThrowingSubscriberIsDroppedAndOthersServed);
    CPPUNIT_TEST(testSignalKeepsSubscribers);
    CPPUNIT_TEST(testPollShortOfMemoryKeepsSubscribers);
    CPPUNIT_TEST(testIdleSubscribersAreNotAskedEachCycle);
    CPPUNIT_TEST(testInterestIsKeptUntilAnnounced);
    CPPUNIT_TEST(testWakeUpVisitsOnlyWhatIsReady);
    CPPUNIT_TEST(testWorkOfClientsIsTakenInTurn);
    CPPUNIT_TEST(testClosedDescriptorDropsOnlyItsSubscriber);
    CPPUNIT_TEST(testReusedNumberHearsOnlyItsNewConnection);
    CPPUNIT_TEST(testSilentSubscriberIsSweptAndTold);
    CPPUNIT_TEST(testNoSweepWithoutCheckInterval);
    CPPUNIT_TEST(testPausedReadingIsNotSilence);
    CPPUNIT_TEST(testIdleReactorSleeps);
    CPPUNIT_TEST(testSubscribersDeadlineEndsTheWait);
    CPPUNIT_TEST(testDeadlineNeverComesBeforeItsSpan);
    CPPUNIT_TEST(testOfferedWorkRunsOnTheReadingThreadWhileAnotherReads);
    CPPUNIT_TEST(testOfferIsRefusedOffTheLoopAndBeyondTheThreads);
    CPPUNIT_TEST(testWorkThatStopsItsOwnReactor);
    CPPUNIT_TEST(testQuickWorkKeepsTheLoopAndLongWorkLosesIt);
    CPPUNIT_TEST(testWaitingCallerReadsItsOwnAnswerAndTheLoopGoesOnWithoutIt);
    CPPUNIT_TEST(testStopWhileACallerWaits);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override { m_reactor.start(); }

    void tearDown() override { m_reactor.stop(); }

    // The fixture's reactor is stopped in the tests that count the threads of a reactor of their
    // own: its pool may add a thread at any moment.
    void testReactorReleasedWhileRunningStopsItsThread()
    {
        m_reactor.stop();
        const ReactorThreadsSince own;
        {
            SmartPtr<net::IReactor> forgotten(net::IReactor::createInstance(5000, 300000, 20));
            forgotten->startProcessing();
            CPPUNIT_ASSERT_EQUAL(size_t(1), own.count());
        }
        CPPUNIT_ASSERT_EQUAL(size_t(0), own.count());
    }

    void testReactorReleasedOnItsOwnThreadStopsAndTellsTheHandler()
    {
        m_reactor.stop();
        const ReactorThreadsSince own;
        channeltest::LoopbackServer silentPeer([](int, const channeltest::LoopbackServer& server) {
            waitUntil([&] { return server.stopping(); }, 20000);
        });
        SmartPtr<channeltest::RecordingHandler> handler(new channeltest::RecordingHandler);
        {
            SmartPtr<net::IReactor> reactor(net::IReactor::createInstance(40, 200, 20));
            reactor->startProcessing();
            SmartPtr<net::IChannelFactory> factory(net::IChannelFactory::create(net::SocketOptions()));
            factory->openChannel(reactor, silentPeer.uri().c_str(), handler, nullptr);
        }
        // Only the registered channel holds the reactor now. The sweep drops it, and its removal,
        // under the reactor's lock, releases the reactor's last reference on the reactor thread.
        CPPUNIT_ASSERT(waitUntil([&] { return handler->errors == 1; }, 3000));
        CPPUNIT_ASSERT(waitUntil([&] { return own.count() == 0; }, 3000));
        CPPUNIT_ASSERT_EQUAL(0, handler->closes.load());
    }

    void testStartAndStopTwice()
    {
        for (int round = 0; round < 2; ++round)
        {
            SmartPtr<net::IReactor> fresh(net::IReactor::createInstance(5000, 300000, 20));
            fresh->startProcessing();
            Common::PlatformThread::Sleep(200);
            const Common::Time before = Common::Time::Now();
            fresh->stopProcessing();
            CPPUNIT_ASSERT((Common::Time::Now() - before).InMilliseconds() < 1000);
        }
        // The same reactor runs again after a stop.
        m_reactor->stopProcessing();
        m_reactor->startProcessing();
        SocketPair pair;
        SmartPtr<MockSubscriber> subscriber(new MockSubscriber(pair.ends[0], false));
        m_reactor->registerSubscriber(subscriber);
        CPPUNIT_ASSERT_EQUAL(size_t(1), m_reactor->subscriberCount());
        m_reactor->stopProcessing();
        CPPUNIT_ASSERT_EQUAL(size_t(0), m_reactor->subscriberCount());
        m_reactor->startProcessing();
    }

    void testForeignRegistrationTakesEffectBeforeReturning()
    {
        SocketPair pair;
        SmartPtr<MockSubscriber> subscriber(new MockSubscriber(pair.ends[0], false));
        m_reactor->registerSubscriber(subscriber);
        CPPUNIT_ASSERT_EQUAL(size_t(1), m_reactor->subscriberCount());
        CPPUNIT_ASSERT(subscriber->getReactor() == m_reactor.get());
        m_reactor->unregisterSubscriber(subscriber);
        CPPUNIT_ASSERT_EQUAL(size_t(0), m_reactor->subscriberCount());
        const auto changes = subscriber->reactorChanges();
        CPPUNIT_ASSERT_EQUAL(size_t(2), changes.size());
        CPPUNIT_ASSERT(changes[0].first && changes[0].second != 0);
        CPPUNIT_ASSERT(!changes[1].first && changes[1].second == 0);
        CPPUNIT_ASSERT(subscriber->getReactor() == nullptr);
        m_reactor->unregisterSubscriber(subscriber); // not registered: ignored
    }

    void testRegistrationFromSeveralThreads()
    {
        SocketPair pair;
        std::atomic<int> registered(0);
        std::vector<std::unique_ptr<channeltest::TestThread>> threads;
        for (int t = 0; t < 6; ++t)
            threads.emplace_back(new channeltest::TestThread([&] {
                for (int i = 0; i < 10; ++i)
                {
                    SmartPtr<MockSubscriber> subscriber(new MockSubscriber(pair.ends[0], false));
                    m_reactor->registerSubscriber(subscriber);
                    ++registered;
                    m_reactor->unregisterSubscriber(subscriber);
                }
            }));
        for (const auto& thread : threads)
        {
            thread->join();
            CPPUNIT_ASSERT_EQUAL(std::string(), thread->failure());
        }
        CPPUNIT_ASSERT_EQUAL(60, registered.load());
        CPPUNIT_ASSERT_EQUAL(size_t(0), m_reactor->subscriberCount());
    }

    void testRegistrationAfterStopIsRefused()
    {
        SocketPair pair;
        SmartPtr<MockSubscriber> subscriber(new MockSubscriber(pair.ends[0], false));
        m_reactor->stopProcessing();
        CPPUNIT_ASSERT_EQUAL(std::string("select reactor is no longer operational"),
                             registrationError(*m_reactor, subscriber));
        m_reactor->unregisterSubscriber(subscriber); // returns at once
        CPPUNIT_ASSERT_EQUAL(size_t(0), m_reactor->subscriberCount());
        m_reactor->startProcessing();
    }

    void testRegistrationOnReactorThreadIsImmediate()
    {
        SocketPair trigger;
        SocketPair other;
        SmartPtr<MockSubscriber> added(new MockSubscriber(other.ends[0], false));
        std::atomic<int> countInCallback(-1);
        SmartPtr<MockSubscriber> subscriber(new MockSubscriber(trigger.ends[0], false));
        subscriber->onEventsHook = [&](socketio::EventMask) {
            if (countInCallback < 0)
            {
                m_reactor->registerSubscriber(added);
                countInCallback = int(m_reactor->subscriberCount());
            }
            char byte;
            return ::recv(trigger.ends[0], &byte, 1, 0) == 1;
        };
        m_reactor->registerSubscriber(subscriber);
        CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(trigger.ends[1], "x", 1, 0));
        CPPUNIT_ASSERT(waitUntil([&] { return countInCallback >= 0; }));
        CPPUNIT_ASSERT_EQUAL(2, countInCallback.load());
        m_reactor->stopProcessing(); // no callback may outlive the locals it refers to
    }

    // Inside a callback of one reactor the thread runs a loop, but not the loop of a channel that
    // another reactor drives: only its own channel's answer is true.
    void testLoopThreadIsAskedOfTheChannelsOwnReactor()
    {
        // Each peer sends its byte once both channels are open.
        std::atomic<bool> open(false);
        const channeltest::LoopbackServer::Session sendOne = [&](int socket,
                                                                 const channeltest::LoopbackServer& server) {
            if (waitUntil([&] { return open || server.stopping(); }, 20000) && open)
                ::send(socket, "x", 1, MSG_NOSIGNAL);
            waitUntil([&] { return server.stopping(); }, 20000);
        };
        channeltest::LoopbackServer otherPeer(sendOne);
        channeltest::LoopbackServer ownPeer(sendOne);
        SmartPtr<net::IReactor> otherReactor(net::IReactor::createInstance(5000, 300000, 20));
        otherReactor->startProcessing();
        SmartPtr<net::IChannelFactory> factory(net::IChannelFactory::create(net::SocketOptions()));
        SmartPtr<channeltest::RecordingHandler> otherHandler(new channeltest::RecordingHandler);
        SmartPtr<net::IChannel> otherChannel(
            factory->openChannel(otherReactor, otherPeer.uri().c_str(), otherHandler, nullptr));
        SmartPtr<channeltest::RecordingHandler> ownHandler(new channeltest::RecordingHandler);
        std::atomic<int> answers(-1);
        // Read on the reactor thread, which learns of the channel through its peer's byte alone.
        std::atomic<net::IChannel*> own(nullptr);
        ownHandler->onReadHook = [&](channeltest::RecordingHandler&) {
            if (answers >= 0)
                return;
            answers = (net::IReactor::onLoopThread() ? 1 : 0) | (net::IReactor::onLoopThreadOf(own.load()) ? 2 : 0) |
                      (net::IReactor::onLoopThreadOf(otherChannel) ? 4 : 0);
        };
        SmartPtr<net::IChannel> ownChannel(
            factory->openChannel(m_reactor.get(), ownPeer.uri().c_str(), ownHandler, nullptr));
        own = ownChannel.get();
        open = true;
        CPPUNIT_ASSERT(waitUntil([&] { return answers >= 0; }));
        CPPUNIT_ASSERT_EQUAL(1 | 2, answers.load());
        CPPUNIT_ASSERT(!net::IReactor::onLoopThreadOf(ownChannel));
        ownChannel->close();
        otherChannel->close();
        otherReactor->stopProcessing();
    }

    // Each loop, in a callback, removes a subscriber of the other loop's while the other does the
    // same (both ends of a relay that spans two reactors closing at once): neither waits for the
    // other, and both removals are carried out by the loop they belong to.
    void testTwoLoopsRemovingEachOthersSubscribersAtOnceWaitForNeither()
    {
        selftest::BasicRunningReactor<socketio::SelectReactor> other;
        other.start();
        SocketPair ownPair;
        SocketPair otherPair;
        SmartPtr<MockSubscriber> own(new MockSubscriber(ownPair.ends[0], false));
        SmartPtr<MockSubscriber> others(new MockSubscriber(otherPair.ends[0], false));
        // Shared with the callbacks, which may outlive a failed test.
        struct Counts
        {
            std::atomic<int> inside{0};
            std::atomic<int> done{0};
        };
        const std::shared_ptr<Counts> counts(new Counts);
        const auto removeFrom = [counts](int socket, socketio::SelectReactor* reactor, MockSubscriber* subscriber) {
            return [counts, socket, reactor, subscriber](socketio::EventMask) {
                char byte;
                ::recv(socket, &byte, 1, MSG_DONTWAIT);
                ++counts->inside;
                // Both loops are in their callbacks before either removes.
                waitUntil([&] { return counts->inside >= 2; }, 5000);
                reactor->unregisterSubscriber(subscriber);
                ++counts->done;
                return true;
            };
        };
        own->onEventsHook = removeFrom(ownPair.ends[0], other.get(), others.get());
        others->onEventsHook = removeFrom(otherPair.ends[0], m_reactor.get(), own.get());
        m_reactor->registerSubscriber(own);
        other->registerSubscriber(others);
        CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(ownPair.ends[1], "x", 1, MSG_NOSIGNAL));
        CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(otherPair.ends[1], "x", 1, MSG_NOSIGNAL));
        CPPUNIT_ASSERT(waitUntil([&] { return counts->done == 2; }, 10000));
        CPPUNIT_ASSERT(waitUntil([&] { return own->getReactor() == nullptr && others->getReactor() == nullptr; }));
        CPPUNIT_ASSERT_EQUAL(size_t(0), m_reactor->subscriberCount());
        CPPUNIT_ASSERT_EQUAL(size_t(0), other->subscriberCount());
    }

    void testHighDescriptorsBeyondSelectsSetsAreServed()
    {
        const channeltest::HighDescriptors limit;
        SocketPair idlePair;
        SocketPair pair;
        // More subscribers than select could ever watch, each with a descriptor of its own, all
        // idle; the one that reads lies above them all.
        std::vector<SmartPtr<MockSubscriber>> idle;
        for (int i = 0; i < 1100; ++i)
        {
            const int duplicate = ::fcntl(idlePair.ends[0], F_DUPFD_CLOEXEC, 0);
            CPPUNIT_ASSERT(duplicate >= 0);
            idle.push_back(new MockSubscriber(duplicate, true, 0));
            m_reactor->registerSubscriber(idle.back());
        }
        const int high = channeltest::HighDescriptors::above1023(pair.ends[0]);
        SmartPtr<MockSubscriber> reader(new MockSubscriber(high, true));
        reader->onEventsHook = drainOneByte(high);
        m_reactor->registerSubscriber(reader);
        CPPUNIT_ASSERT_EQUAL(size_t(1101), m_reactor->subscriberCount());
        CPPUNIT_ASSERT(idle.back()->getSocket() > 1023);
        CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(pair.ends[1], "x", 1, 0));
        CPPUNIT_ASSERT(waitUntil([&] { return reader->eventCalls == 1; }));
        CPPUNIT_ASSERT_EQUAL(int(socketio::EventRead), reader->seenEvents.load());
        // Every descriptor closes before the limit is lowered again.
        m_reactor->stopProcessing();
        idle.clear();
        reader = nullptr;
        m_reactor->startProcessing();
    }

    void testOnlyRequestedReadyEventsAreDelivered()
    {
        SocketPair pair;
        SocketPair idlePair;
        // Writable at once but asks only for reading; the other asks for nothing at all.
        SmartPtr<MockSubscriber> reader(new MockSubscriber(pair.ends[0], false, socketio::EventRead));
        SmartPtr<MockSubscriber> idle(new MockSubscriber(idlePair.ends[0], false, 0));
        // Set before the reactor thread can call it: nothing orders a later assignment with its reads.
        reader->onEventsHook = drainOneByte(pair.ends[0]);
        m_reactor->registerSubscriber(reader);
        m_reactor->registerSubscriber(idle);
        Common::PlatformThread::Sleep(150);
        CPPUNIT_ASSERT_EQUAL(0, reader->eventCalls.load());
        CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(pair.ends[1], "x", 1, 0));
        CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(idlePair.ends[1], "x", 1, 0));
        CPPUNIT_ASSERT(waitUntil([&] { return reader->eventCalls > 0; }));
        CPPUNIT_ASSERT_EQUAL(int(socketio::EventRead), reader->seenEvents.load());
        CPPUNIT_ASSERT_EQUAL(0, idle->eventCalls.load());
    }

    void testSubscriberAnsweringFalseIsTerminated()
    {
        SocketPair pair;
        SmartPtr<MockSubscriber> subscriber(new MockSubscriber(pair.release(0), true));
        subscriber->onEventsHook = [](socketio::EventMask) { return false; };
        m_reactor->registerSubscriber(subscriber);
        CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(pair.ends[1], "x", 1, 0));
        CPPUNIT_ASSERT(waitUntil([&] { return m_reactor->subscriberCount() == 0; }));
        CPPUNIT_ASSERT_EQUAL(socketio::socket_t(-1), subscriber->getSocket());
        CPPUNIT_ASSERT_EQUAL(1, subscriber->eventCalls.load());
        CPPUNIT_ASSERT(!subscriber->reactorChanges().back().first);
        CPPUNIT_ASSERT_EQUAL(0, subscriber->dropped.load()); // it asked for the end itself
        char byte;
        CPPUNIT_ASSERT(channeltest::waitReadable(pair.ends[1]));
        CPPUNIT_ASSERT(::recv(pair.ends[1], &byte, 1, 0) <= 0); // its socket is closed
    }

    void testThrowingSubscriberIsDroppedAndOthersServed()
    {
        selftest::LogCapture capture("trellon.socketio.SelectReactor", log4cxx::Level::getError());
        SocketPair bad;
        SocketPair good;
        SmartPtr<MockSubscriber> thrower(new MockSubscriber(bad.release(0), true));
        thrower->onEventsHook = [](socketio::EventMask) -> bool { throw std::runtime_error("handler bug"); };
        SmartPtr<MockSubscriber> healthy(new MockSubscriber(good.ends[0], false));
        healthy->onEventsHook = drainOneByte(good.ends[0]);
        m_reactor->registerSubscriber(thrower);
        m_reactor->registerSubscriber(healthy);
        CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(bad.ends[1], "x", 1, 0));
        CPPUNIT_ASSERT(waitUntil([&] { return thrower->getSocket() == -1; }));
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getError(), "handler bug"));
        CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(good.ends[1], "y", 1, 0));
        CPPUNIT_ASSERT(waitUntil([&] { return healthy->eventCalls > 0; }));
        CPPUNIT_ASSERT_EQUAL(size_t(1), m_reactor->subscriberCount());
    }

    void testSignalKeepsSubscribers()
    {
        struct sigaction action = {};
        struct sigaction previous = {};
        action.sa_handler = ignoreSignal; // no SA_RESTART: select fails with EINTR
        sigaction(SIGUSR1, &action, &previous);

        SocketPair pair;
        SmartPtr<MockSubscriber> subscriber(new MockSubscriber(pair.ends[0], false));
        subscriber->onEventsHook = drainOneByte(pair.ends[0]);
        m_reactor->registerSubscriber(subscriber);
        CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(pair.ends[1], "x", 1, 0));
        CPPUNIT_ASSERT(waitUntil([&] { return subscriber->eventCalls == 1; }));
        const int reactorThread = subscriber->reactorThreadId;
        for (int i = 0; i < 5; ++i)
        {
            syscall(SYS_tgkill, getpid(), reactorThread, SIGUSR1);
            Common::PlatformThread::Sleep(30);
        }
        CPPUNIT_ASSERT_EQUAL(size_t(1), m_reactor->subscriberCount());
        CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(pair.ends[1], "y", 1, 0));
        CPPUNIT_ASSERT(waitUntil([&] { return subscriber->eventCalls == 2; }));
        CPPUNIT_ASSERT_EQUAL(0, subscriber->dropped.load());
        sigaction(SIGUSR1, &previous, nullptr);
    }

    // Memory for the wait runs short for a while: every subscriber stays, one throttled WARN line
    // says so, and events are served again once poll works.
    void testPollShortOfMemoryKeepsSubscribers()
    {
        selftest::LogCapture capture("trellon.socketio.SelectReactor", log4cxx::Level::getWarn());
        SmartPtr<socketio::SelectReactor> reactor(new socketio::SelectReactor(0, 300000, 60000, pollShortOfMemory));
        reactor->startProcessing();
        SocketPair pairs[3];
        std::vector<SmartPtr<MockSubscriber>> subscribers;
        for (SocketPair& pair : pairs)
        {
            subscribers.emplace_back(new MockSubscriber(pair.ends[0], false));
            subscribers.back()->onEventsHook = drainOneByte(pair.ends[0]);
            reactor->registerSubscriber(subscribers.back());
        }
        g_pollFailuresLeft = 20;
        CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(pairs[0].ends[1], "x", 1, 0));
        CPPUNIT_ASSERT(waitUntil([&] { return g_pollFailuresLeft == 0; }, 10000));
        CPPUNIT_ASSERT(waitUntil([&] { return subscribers[0]->eventCalls == 1; }));
        CPPUNIT_ASSERT_EQUAL(size_t(3), reactor->subscriberCount());
        for (size_t i = 0; i < subscribers.size(); ++i)
        {
            CPPUNIT_ASSERT_EQUAL(0, subscribers[i]->dropped.load());
            CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(pairs[i].ends[1], "y", 1, 0));
            CPPUNIT_ASSERT(waitUntil([&] { return subscribers[i]->eventCalls == (i == 0 ? 2 : 1); }));
        }
        reactor->stopProcessing();
        const size_t lines = capture.count(log4cxx::Level::getWarn(), "poll failed");
        // The first line of the burst has no count; every later one says how many it stands for.
        CPPUNIT_ASSERT_EQUAL_MESSAGE(capture.lastLines(3), lines - 1, capture.count("since the last line"));
        // 20 pauses of 10 ms: a second or two at most, even on a loaded machine.
        CPPUNIT_ASSERT_MESSAGE(capture.lastLines(3), lines >= 1 && lines <= 3);
    }

    // A cycle asks nothing of the subscribers that had no event: 3,000 idle ones are asked once,
    // when they join, however many cycles a busy one makes the reactor run.
    void testIdleSubscribersAreNotAskedEachCycle()
    {
        int idle[2];
        CPPUNIT_ASSERT_EQUAL(0, ::pipe2(idle, O_CLOEXEC));
        SocketPair busy;
        SmartPtr<MockSubscriber> active(new MockSubscriber(busy.ends[0], false));
        active->onEventsHook = drainOneByte(busy.ends[0]);
        m_reactor->registerSubscriber(active);
        std::vector<SmartPtr<MockSubscriber>> idlers;
        for (int i = 0; i < 3000; ++i)
        {
            // One descriptor for all: the test needs no 3,000 descriptors of its own.
            idlers.emplace_back(new MockSubscriber(idle[0], false));
            m_reactor->registerSubscriber(idlers.back());
        }
        for (const SmartPtr<MockSubscriber>& idler : idlers)
            CPPUNIT_ASSERT_EQUAL(1, idler->askedCount.load());
        const int cycles = 200;
        const Common::Time start = Common::Time::Now();
        for (int i = 1; i <= cycles; ++i)
        {
            CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(busy.ends[1], "x", 1, 0));
            CPPUNIT_ASSERT(waitUntil([&] { return active->eventCalls == i; }));
        }
        const int64_t elapsedUs = (Common::Time::Now() - start).InMicroseconds();
        int asked = 0;
        for (const SmartPtr<MockSubscriber>& idler : idlers)
            asked += idler->askedCount - 1;
        CPPUNIT_ASSERT_EQUAL_MESSAGE(std::to_string(elapsedUs / cycles) + " us a cycle", 0, asked);
        CPPUNIT_ASSERT(active->askedCount >= cycles);
        for (const SmartPtr<MockSubscriber>& idler : idlers)
            m_reactor->unregisterSubscriber(idler);
        ::close(idle[0]);
        ::close(idle[1]);
    }

    // What a subscriber waits for is kept until it says it changed: reading that resumes without
    // a word is not watched, and is once interestChanged is called.
    void testInterestIsKeptUntilAnnounced()
    {
        SocketPair pair;
        SmartPtr<MockSubscriber> subscriber(new MockSubscriber(pair.ends[0], false, 0));
        subscriber->onEventsHook = drainOneByte(pair.ends[0]);
        m_reactor->registerSubscriber(subscriber);
        CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(pair.ends[1], "x", 1, 0));
        subscriber->wanted = socketio::EventRead;
        Common::PlatformThread::Sleep(200);
        CPPUNIT_ASSERT_EQUAL(0, subscriber->eventCalls.load());
        m_reactor->interestChanged(subscriber.get());
        CPPUNIT_ASSERT(waitUntil([&] { return subscriber->eventCalls == 1; }));
        // Wanting less needs no word: at most one more event, after which it is asked again.
        subscriber->wanted = 0;
        CPPUNIT_ASSERT_EQUAL(ssize_t(2), ::send(pair.ends[1], "yz", 2, 0));
        CPPUNIT_ASSERT(waitUntil([&] { return subscriber->eventCalls == 2; }));
        Common::PlatformThread::Sleep(200);
        CPPUNIT_ASSERT_EQUAL(2, subscriber->eventCalls.load());
        // Out of the reactor before the pair closes the descriptor it watches.
        m_reactor->unregisterSubscriber(subscriber);
    }

    // 5,000 idle subscribers, each on a descriptor of its own, and three that hear a byte now and
    // then: a wake-up looks at the ready ones alone (found ready, then asked what they want next).
    void testWakeUpVisitsOnlyWhatIsReady()
    {
        const int idleCount = 5000;
        const channeltest::HighDescriptors limit(2 * idleCount + 1000);
        SmartPtr<socketio::SelectReactor> reactor(new socketio::SelectReactor(0, 300000, 60000));
        reactor->startProcessing();
        std::vector<std::unique_ptr<SocketPair>> idlePairs;
        std::vector<SmartPtr<MockSubscriber>> idle;
        for (int i = 0; i < idleCount; ++i)
        {
            idlePairs.emplace_back(new SocketPair);
            CPPUNIT_ASSERT(idlePairs.back()->ends[0] >= 0);
            idle.emplace_back(new MockSubscriber(idlePairs.back()->ends[0], false));
            reactor->registerSubscriber(idle.back());
        }
        SocketPair readyPairs[3];
        std::vector<SmartPtr<MockSubscriber>> ready;
        for (SocketPair& pair : readyPairs)
        {
            ready.emplace_back(new MockSubscriber(pair.ends[0], false));
            ready.back()->onEventsHook = drainOneByte(pair.ends[0]);
            reactor->registerSubscriber(ready.back());
        }
        const uint64_t visitedBefore = reactor->subscribersVisited();
        const int rounds = 20;
        for (int round = 1; round <= rounds; ++round)
        {
            for (SocketPair& pair : readyPairs)
                CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(pair.ends[1], "x", 1, 0));
            for (const SmartPtr<MockSubscriber>& subscriber : ready)
                CPPUNIT_ASSERT(waitUntil([&] { return subscriber->eventCalls == round; }));
        }
        const uint64_t visited = reactor->subscribersVisited() - visitedBefore;
        CPPUNIT_ASSERT_EQUAL_MESSAGE(std::to_string(visited) + " visited", uint64_t(2 * 3 * rounds), visited);
        for (const SmartPtr<MockSubscriber>& subscriber : idle)
            CPPUNIT_ASSERT_EQUAL(0, subscriber->eventCalls.load());
        // Every descriptor closes before the limit is lowered again.
        reactor->stopProcessing();
        idle.clear();
        idlePairs.clear();
    }

    void testWorkOfClientsIsTakenInTurn()
    {
        // Clients whose subscribers are always ready (their byte is never read), as a flood of
        // handshakes in progress is, more of them than a cycle takes turns, and one subscriber of
        // each kind more: a newcomer's that takes turns, and one that takes none.
        SmartPtr<socketio::SelectReactor> reactor(new socketio::SelectReactor(0, 300000, 60000));
        reactor->startProcessing();
        const int clients = 3 * socketio::SelectReactorCore::kTurnsPerCycle;
        const int perClient = 5;
        std::vector<std::unique_ptr<SocketPair>> pairs;
        std::vector<SmartPtr<MockSubscriber>> flood;
        std::atomic<int> floodSteps{0};
        for (int i = 0; i < clients * perClient; ++i)
        {
            pairs.emplace_back(new SocketPair);
            CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(pairs.back()->ends[1], "x", 1, 0));
            flood.emplace_back(new MockSubscriber(pairs.back()->ends[0], false));
            flood.back()->client = "flood-" + std::to_string(i % clients);
            flood.back()->onEventsHook = [&](socketio::EventMask) {
                ++floodSteps;
                return true;
            };
        }
        SocketPair newcomerPair;
        SmartPtr<MockSubscriber> newcomer(new MockSubscriber(newcomerPair.ends[0], false));
        newcomer->client = "newcomer";
        std::atomic<int> floodStepsAtNewcomer{-1};
        newcomer->onEventsHook = [&](socketio::EventMask) {
            int first = -1;
            floodStepsAtNewcomer.compare_exchange_strong(first, floodSteps.load());
            return true;
        };
        SocketPair establishedPair;
        SmartPtr<MockSubscriber> established(new MockSubscriber(establishedPair.ends[0], false));
        CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(establishedPair.ends[1], "x", 1, 0));
        for (const SmartPtr<MockSubscriber>& subscriber : flood)
            reactor->registerSubscriber(subscriber);
        reactor->registerSubscriber(newcomer);
        reactor->registerSubscriber(established);
        CPPUNIT_ASSERT(waitUntil([&] { return floodSteps >= clients * perClient; }));

        CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(newcomerPair.ends[1], "x", 1, 0));
        const int floodStepsAtSend = floodSteps;
        CPPUNIT_ASSERT(waitUntil([&] { return newcomer->eventCalls >= 1; }));
        // The newcomer, served least of all, waited for what was left of the cycle under way, not
        // for a step of each other client.
        const int between = floodStepsAtNewcomer - floodStepsAtSend;
        CPPUNIT_ASSERT_MESSAGE(std::to_string(between) + " flood steps before the newcomer's",
                               between <= socketio::SelectReactorCore::kTurnsPerCycle + 1);
        // A cycle takes a few steps of the flood, and serves what takes no turns every time.
        // (Read in this order, each cycle whose flood steps are counted has its call counted, but
        // for the one under way at the start.)
        const int establishedBefore = established->eventCalls;
        const int floodBefore = floodSteps;
        CPPUNIT_ASSERT(waitUntil([&] { return established->eventCalls >= establishedBefore + 20; }));
        const int floodSince = floodSteps - floodBefore;
        const int cycles = established->eventCalls - establishedBefore + 1;
        CPPUNIT_ASSERT(floodSince <= cycles * socketio::SelectReactorCore::kTurnsPerCycle);
        reactor->stopProcessing();
    }

    void testClosedDescriptorDropsOnlyItsSubscriber()
    {
        // No wait reports a descriptor closed behind the reactor's back: the next sweep finds it.
        SmartPtr<socketio::SelectReactor> reactor(new socketio::SelectReactor(40, 300000, 20));
        reactor->startProcessing();
        SocketPair pair;
        SocketPair other;
        const int duplicate = dup(pair.ends[0]);
        SmartPtr<MockSubscriber> broken(new MockSubscriber(duplicate, false));
        SmartPtr<MockSubscriber> healthy(new MockSubscriber(other.ends[0], false));
        healthy->onEventsHook = drainOneByte(other.ends[0]);
        reactor->registerSubscriber(broken);
        reactor->registerSubscriber(healthy);
        ::close(duplicate); // behind the reactor's back
        CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(other.ends[1], "x", 1, 0));
        CPPUNIT_ASSERT(waitUntil([&] { return broken->dropped == 1; }));
        CPPUNIT_ASSERT_EQUAL(size_t(1), reactor->subscriberCount());
        const int served = healthy->eventCalls;
        CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(other.ends[1], "y", 1, 0));
        CPPUNIT_ASSERT(waitUntil([&] { return healthy->eventCalls > served; }));
        CPPUNIT_ASSERT_EQUAL(0, healthy->dropped.load());
        reactor->stopProcessing();
    }

    void testReusedNumberHearsOnlyItsNewConnection()
    {
        // Each road closes the subscriber's descriptor and has the reactor remove it; feed is the
        // peer's end. What the reactor thread calls is set before the subscriber joins.
        struct Road
        {
            const char* name;
            std::function<void(MockSubscriber&)> prepare;
            std::function<void(MockSubscriber&, int feed)> closeAndRemove;
        };
        const Road roads[] = {
            {"the owner closes while registered, then leaves", [](MockSubscriber&) {},
             [this](MockSubscriber& subscriber, int) {
                 const int number = subscriber.getSocket();
                 subscriber.closeSocket();
                 CPPUNIT_ASSERT_EQUAL(socketio::socket_t(-1), subscriber.getSocket());
                 CPPUNIT_ASSERT_MESSAGE("closed while watched", ::fcntl(number, F_GETFD) >= 0);
                 m_reactor->unregisterSubscriber(&subscriber);
             }},
            {"the owner closes while the reactor removes it",
             [](MockSubscriber& subscriber) {
                 subscriber.onEventsHook = [](socketio::EventMask) { return false; };
                 subscriber.onLeavingHook = [&subscriber] { subscriber.closeSocket(); };
             },
             [](MockSubscriber& subscriber, int feed) {
                 CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(feed, "x", 1, 0));
                 CPPUNIT_ASSERT(waitUntil([&] { return subscriber.reactorChanges().size() == 2; }));
             }},
        };
        for (const Road& road : roads)
        {
            SocketPair old;
            const int number = old.ends[0];
            // A copy lives on, as in a child being started: had the number been closed while the
            // wait set named it, the set would go on reporting the old connection under it.
            const socketio::SocketHandle copy(::fcntl(number, F_DUPFD_CLOEXEC, 0));
            CPPUNIT_ASSERT(copy.get() >= 0);
            SmartPtr<MockSubscriber> leaving(new MockSubscriber(old.release(0), true));
            road.prepare(*leaving);
            m_reactor->registerSubscriber(leaving);
            road.closeAndRemove(*leaving, old.ends[1]);
            CPPUNIT_ASSERT_MESSAGE(road.name, ::fcntl(number, F_GETFD) < 0 && errno == EBADF);
            CPPUNIT_ASSERT_MESSAGE(road.name, !leaving->reactorChanges().back().first);

            // The number goes to a new connection while the old one has bytes to read.
            SocketPair fresh;
            // Either end may have been given the number already; the other end is the peer.
            const int side = fresh.ends[1] == number ? 1 : 0;
            const int freshPeer = fresh.ends[1 - side];
            const int reused =
                fresh.ends[side] == number ? fresh.release(side) : ::dup3(fresh.ends[side], number, O_CLOEXEC);
            CPPUNIT_ASSERT_EQUAL(number, reused);
            SmartPtr<MockSubscriber> reuser(new MockSubscriber(number, true));
            reuser->onEventsHook = drainOneByte(number);
            m_reactor->registerSubscriber(reuser);
            CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(old.ends[1], "y", 1, 0));
            // Two cycles that each start after the old connection became readable have ended.
            SocketPair witnessPair;
            SmartPtr<MockSubscriber> witness(new MockSubscriber(witnessPair.ends[0], false));
            witness->onEventsHook = drainOneByte(witnessPair.ends[0]);
            m_reactor->registerSubscriber(witness);
            for (int sent = 1; sent <= 2; ++sent)
            {
                CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(witnessPair.ends[1], "w", 1, 0));
                CPPUNIT_ASSERT(waitUntil([&] { return witness->eventCalls >= sent; }));
            }
            CPPUNIT_ASSERT_EQUAL_MESSAGE(road.name, 0, reuser->eventCalls.load());
            CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(freshPeer, "z", 1, 0));
            CPPUNIT_ASSERT_MESSAGE(road.name, waitUntil([&] { return reuser->eventCalls >= 1; }));
            m_reactor->unregisterSubscriber(witness);
            m_reactor->unregisterSubscriber(reuser);
        }
    }

    void testSilentSubscriberIsSweptAndTold()
    {
        // The sweep keeps its interval whatever the select time-out: an idle reactor wakes for it.
        for (const int selectTimeout : {20, 60000})
        {
            const std::string context = "select time-out " + std::to_string(selectTimeout);
            SmartPtr<socketio::SelectReactor> reactor(new socketio::SelectReactor(40, 200, selectTimeout));
            reactor->startProcessing();
            SocketPair silentPair;
            SocketPair listenerPair;
            SmartPtr<MockSubscriber> silent(new MockSubscriber(silentPair.release(0), true));
            silent->sweepable = true;
            SmartPtr<MockSubscriber> exempt(new MockSubscriber(listenerPair.ends[0], false));
            const Common::Time registered = Common::Time::Now();
            reactor->registerSubscriber(silent);
            reactor->registerSubscriber(exempt);
            CPPUNIT_ASSERT_MESSAGE(context, waitUntil([&] { return silent->dropped == 1; }, 3000));
            const int64_t elapsed = (Common::Time::Now() - registered).InMilliseconds();
            CPPUNIT_ASSERT_MESSAGE(context + ": " + std::to_string(elapsed), elapsed >= 150 && elapsed < 1500);
            CPPUNIT_ASSERT_EQUAL(socketio::socket_t(-1), silent->getSocket());
            CPPUNIT_ASSERT(!silent->reactorChanges().back().first);
            Common::PlatformThread::Sleep(300);
            CPPUNIT_ASSERT_EQUAL(size_t(1), reactor->subscriberCount()); // the exempt one stays
            CPPUNIT_ASSERT_EQUAL(0, exempt->dropped.load());
            reactor->stopProcessing();
        }
    }

    void testNoSweepWithoutCheckInterval()
    {
        SmartPtr<socketio::SelectReactor> reactor(new socketio::SelectReactor(0, 50, 20));
        reactor->startProcessing();
        SocketPair pair;
        SmartPtr<MockSubscriber> silent(new MockSubscriber(pair.ends[0], false));
        silent->sweepable = true;
        reactor->registerSubscriber(silent);
        Common::PlatformThread::Sleep(300);
        CPPUNIT_ASSERT_EQUAL(size_t(1), reactor->subscriberCount());
        CPPUNIT_ASSERT_EQUAL(0, silent->dropped.load());
        reactor->stopProcessing();
    }

    // A connection whose handler has paused its reading is not silent, however long the pause and
    // however often the sweep runs; once reading resumes, a peer that then sends nothing is
    // dropped as before.
    void testPausedReadingIsNotSilence()
    {
        std::atomic<bool> peerSends(true);
        channeltest::LoopbackServer peer([&](int socket, const channeltest::LoopbackServer& server) {
            for (int i = 0; i < 400 && peerSends && !server.stopping(); ++i)
            {
                ::send(socket, "p", 1, MSG_NOSIGNAL);
                Common::PlatformThread::Sleep(50);
            }
            waitUntil([&] { return server.stopping(); }, 20000);
        });
        // A sweep every 40 ms drops what has been silent for 200 ms.
        SmartPtr<net::IReactor> reactor(net::IReactor::createInstance(40, 200, 20));
        reactor->startProcessing();
        SmartPtr<PausingHandler> handler(new PausingHandler);
        handler->reading = false;
        SmartPtr<net::IChannelFactory> factory(net::IChannelFactory::create(net::SocketOptions()));
        SmartPtr<net::IChannel> channel(factory->openChannel(reactor, peer.uri().c_str(), handler, nullptr));
        // Five time-outs' worth of sweeps while paused, the peer sending all along.
        Common::PlatformThread::Sleep(1000);
        CPPUNIT_ASSERT_EQUAL(0, handler->errors.load());
        CPPUNIT_ASSERT_EQUAL(size_t(0), handler->receivedSize());
        peerSends = false;
        handler->reading = true;
        channel->notifyInterestChanged();
        CPPUNIT_ASSERT(waitUntil([&] { return handler->errors == 1; }, 5000));
        CPPUNIT_ASSERT(handler->receivedSize() > 0);
        CPPUNIT_ASSERT_EQUAL(0, handler->closes.load());
        reactor->stopProcessing();
    }

    // Nothing to do: the reactor's thread sleeps through its short select time-out until its next
    // sweep (5 s away) or an event.
    void testIdleReactorSleeps()
    {
        SocketPair pair;
        SmartPtr<MockSubscriber> subscriber(new MockSubscriber(pair.ends[0], false));
        subscriber->onEventsHook = drainOneByte(pair.ends[0]);
        m_reactor->registerSubscriber(subscriber);
        CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(pair.ends[1], "x", 1, 0));
        CPPUNIT_ASSERT(waitUntil([&] { return subscriber->eventCalls == 1; }));
        const int thread = subscriber->reactorThreadId;
        Common::PlatformThread::Sleep(100); // the cycle after the event
        const long before = selftest::voluntarySwitches(thread);
        Common::PlatformThread::Sleep(1000);
        const long woken = selftest::voluntarySwitches(thread) - before;
        CPPUNIT_ASSERT(before >= 0);
        CPPUNIT_ASSERT_MESSAGE(std::to_string(woken) + " wake-ups", woken <= 3);
        // And it still wakes at once for an event.
        CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(pair.ends[1], "y", 1, 0));
        CPPUNIT_ASSERT(waitUntil([&] { return subscriber->eventCalls == 2; }, 1000));
    }

    // A subscriber's deadline ends an idle wait on time, with neither an event nor a sweep to come.
    void testSubscribersDeadlineEndsTheWait()
    {
        SmartPtr<socketio::SelectReactor> reactor(new socketio::SelectReactor(0, 300000, 60000));
        reactor->startProcessing();
        SocketPair pair;
        SmartPtr<MockSubscriber> subscriber(new MockSubscriber(pair.ends[0], false));
        const socketio::EventTimeStamp due = socketio::SelectReactor::now() + 300;
        subscriber->deadline = due;
        reactor->registerSubscriber(subscriber);
        CPPUNIT_ASSERT(waitUntil([&] { return subscriber->askedAt >= due; }, 3000));
        const socketio::EventTimeStamp late = subscriber->askedAt - due;
        CPPUNIT_ASSERT_MESSAGE(std::to_string(late) + " ms late", late < 1000);
        subscriber->deadline = 0;
        reactor->stopProcessing();
    }

    // A deadline made late in a millisecond is still not reached, by the stamp the reactor compares
    // it with (now(), which rounds down), before its whole span has passed.
    void testDeadlineNeverComesBeforeItsSpan()
    {
        for (const uint64_t span : {1, 2, 300})
        {
            for (int trial = 0; trial < 10; ++trial)
            {
                // A bounded spin to the last fifth of a millisecond, where a deadline counted from
                // now rounded down would be most of a millisecond early.
                Common::Time made = Common::Time::Now();
                for (int spins = 0; spins < 1000000 && made.ToMicroseconds() % 1000 < 800; ++spins)
                    made = Common::Time::Now();
                const socketio::EventTimeStamp due = socketio::SelectReactor::deadlineAfter(span);
                // now() >= due from due * 1000 microseconds of the monotonic clock on.
                const int64_t early =
                    made.ToMicroseconds() + static_cast<int64_t>(span) * 1000 - static_cast<int64_t>(due) * 1000;
                CPPUNIT_ASSERT_MESSAGE(std::to_string(early) + " us early after " + std::to_string(span) + " ms",
                                       early <= 0);
            }
        }
        // A poll's time-out until a deadline a fraction of a millisecond after a whole one reaches it.
        for (const int microseconds : {300, 1500, 2900})
        {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
            const int timeout = socketio::PollTimeoutUntil(deadline);
            const auto reached = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
            CPPUNIT_ASSERT_MESSAGE(std::to_string(timeout) + " ms for " + std::to_string(microseconds) + " us",
                                   reached >= deadline);
        }
        CPPUNIT_ASSERT_EQUAL(0, socketio::PollTimeoutUntil(std::chrono::steady_clock::now()));
    }

    void testOfferedWorkRunsOnTheReadingThreadWhileAnotherReads()
    {
        SocketPair busy;
        SocketPair other;
        BlockingWork work;
        std::atomic<int> callbackThread(0);
        std::atomic<int> offers(0);
        std::atomic<bool> secondRefused(false);
        SmartPtr<MockSubscriber> reader(new MockSubscriber(busy.ends[0], false));
        reader->onEventsHook = [&](socketio::EventMask) {
            char byte;
            ::recv(busy.ends[0], &byte, 1, MSG_DONTWAIT);
            callbackThread = Common::PlatformThread::CurrentId();
            std::function<void()> first = work.make();
            if (net::IReactor::offerBlockingWork(first))
                ++offers;
            // One piece of work per cycle: the second stays with the caller.
            std::function<void()> second = [] {};
            secondRefused = !net::IReactor::offerBlockingWork(second) && second;
            return true;
        };
        SmartPtr<MockSubscriber> neighbour(new MockSubscriber(other.ends[0], false));
        neighbour->onEventsHook = drainOneByte(other.ends[0]);
        m_reactor->registerSubscriber(reader);
        m_reactor->registerSubscriber(neighbour);
        CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(busy.ends[1], "x", 1, 0));
        CPPUNIT_ASSERT(waitUntil([&] { return work.started() == 1; }));
        // The work blocks the thread that read its byte; another thread reads the neighbour.
        CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(other.ends[1], "y", 1, 0));
        const bool neighbourServed = waitUntil([&] { return neighbour->eventCalls > 0; });
        const int neighbourThread = neighbour->reactorThreadId;
        work.release();
        CPPUNIT_ASSERT(waitUntil([&] { return work.finished == 1; }));
        CPPUNIT_ASSERT(neighbourServed);
        CPPUNIT_ASSERT_EQUAL(1, offers.load());
        CPPUNIT_ASSERT(secondRefused);
        CPPUNIT_ASSERT_EQUAL(callbackThread.load(), work.threads().at(0));
        CPPUNIT_ASSERT(neighbourThread != callbackThread.load());
        // The thread that ran the work reads again as a follower: a later byte is read.
        CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(busy.ends[1], "z", 1, 0));
        CPPUNIT_ASSERT(waitUntil([&] { return work.finished == 2; }));
        m_reactor->unregisterSubscriber(reader);
        m_reactor->unregisterSubscriber(neighbour);
    }

    void testOfferIsRefusedOffTheLoopAndBeyondTheThreads()
    {
        const size_t threadsBefore = reactorThreads();
        std::function<void()> outside = [] {};
        CPPUNIT_ASSERT(!net::IReactor::offerBlockingWork(outside));
        CPPUNIT_ASSERT(outside); // left with the caller

        SocketPair pair;
        BlockingWork work;
        std::atomic<int> refused(0);
        SmartPtr<MockSubscriber> reader(new MockSubscriber(pair.ends[0], false));
        reader->onEventsHook = [&](socketio::EventMask) {
            char byte;
            ::recv(pair.ends[0], &byte, 1, MSG_DONTWAIT);
            std::function<void()> blocking = work.make();
            if (!net::IReactor::offerBlockingWork(blocking))
                ++refused;
            return true;
        };
        m_reactor->registerSubscriber(reader);
        // Every thread but the leader runs blocking work; the next offer finds none to hand to.
        const size_t spare = socketio::SelectReactorCore::kMaxThreads - 1;
        for (size_t i = 0; i < spare; ++i)
        {
            CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(pair.ends[1], "x", 1, 0));
            CPPUNIT_ASSERT(waitUntil([&] { return work.started() == i + 1; }));
        }
        CPPUNIT_ASSERT_EQUAL(threadsBefore + spare, reactorThreads());
        CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(pair.ends[1], "x", 1, 0));
        CPPUNIT_ASSERT(waitUntil([&] { return refused == 1; }));
        CPPUNIT_ASSERT_EQUAL(spare, work.started());
        work.release();
        CPPUNIT_ASSERT(waitUntil([&] { return work.finished == static_cast<int>(spare); }));
        // Followers left idle end but one; the leader stays.
        CPPUNIT_ASSERT(waitUntil([&] { return reactorThreads() == threadsBefore + 1; },
                                 socketio::SelectReactorCore::kFollowerIdleMs + 10000));
        m_reactor->unregisterSubscriber(reader);
    }

    // Work a callback handed to the reactor stops that reactor: the thread that runs it must not
    // touch what the stop cleared away once the work returns, and the reactor runs again after.
    void testWorkThatStopsItsOwnReactor()
    {
        m_reactor.stop();
        const ReactorThreadsSince ownThreads;
        SmartPtr<socketio::SelectReactor> reactor(new socketio::SelectReactor(5000, 300000, 20));
        reactor->startProcessing();
        SocketPair pair;
        std::atomic<int> offered(0);
        std::atomic<int> stops(0);
        socketio::SelectReactor* const own = reactor.get();
        SmartPtr<MockSubscriber> reader(new MockSubscriber(pair.ends[0], false));
        reader->onEventsHook = [&, own](socketio::EventMask) {
            char byte;
            ::recv(pair.ends[0], &byte, 1, MSG_DONTWAIT);
            std::function<void()> work = [&, own] {
                own->stopProcessing();
                ++stops;
            };
            if (net::IReactor::offerBlockingWork(work))
                ++offered;
            return true;
        };
        reactor->registerSubscriber(reader);
        CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(pair.ends[1], "x", 1, 0));
        CPPUNIT_ASSERT(waitUntil([&] { return stops == 1; }));
        CPPUNIT_ASSERT_EQUAL(1, offered.load());
        // The thread that ran the work ends once it has returned.
        CPPUNIT_ASSERT(waitUntil([&] { return ownThreads.count() == 0; }));
        CPPUNIT_ASSERT_EQUAL(size_t(0), reactor->subscriberCount());

        reactor->startProcessing();
        reader->onEventsHook = drainOneByte(pair.ends[0]);
        reactor->registerSubscriber(reader);
        CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(pair.ends[1], "y", 1, 0));
        CPPUNIT_ASSERT(waitUntil([&] { return reader->eventCalls == 2; }));
        reactor->stopProcessing();
        CPPUNIT_ASSERT_EQUAL(size_t(0), ownThreads.count());
    }

    // Quick work runs on the thread that read its byte, which then reads on: no other thread is
    // woken for it. Work that keeps running, never waiting, loses the loop to another thread: it
    // spins until a neighbour's byte has been read (at most 10 s), which happens while it runs.
    void testQuickWorkKeepsTheLoopAndLongWorkLosesIt()
    {
        SocketPair busy;
        SocketPair other;
        std::atomic<int> workThread(0);
        std::atomic<int> worksDone(0);
        std::atomic<bool> spinUntilNeighbour(false);
        std::atomic<bool> spinning(false);
        std::atomic<bool> neighbourRead(false);
        SmartPtr<MockSubscriber> reader(new MockSubscriber(busy.ends[0], false));
        std::atomic<int> keptTheLoop(0);
        reader->onEventsHook = [&](socketio::EventMask) {
            char byte;
            ::recv(busy.ends[0], &byte, 1, MSG_DONTWAIT);
            // The thread that ran the last work reads this byte: it kept the loop.
            if (workThread == Common::PlatformThread::CurrentId())
                ++keptTheLoop;
            std::function<void()> work = [&] {
                const Common::Time start = Common::Time::Now();
                workThread = Common::PlatformThread::CurrentId();
                spinning = spinUntilNeighbour.load();
                while (spinning && !neighbourRead && (Common::Time::Now() - start).InMilliseconds() < 10000)
                {
                }
                spinning = false;
                ++worksDone;
            };
            net::IReactor::offerBlockingWork(work);
            return true;
        };
        std::atomic<bool> readWhileSpinning(false);
        SmartPtr<MockSubscriber> neighbour(new MockSubscriber(other.ends[0], false));
        neighbour->onEventsHook = [&](socketio::EventMask) {
            char byte;
            ::recv(other.ends[0], &byte, 1, MSG_DONTWAIT);
            readWhileSpinning = spinning.load();
            neighbourRead = true;
            return true;
        };
        m_reactor->registerSubscriber(reader);
        m_reactor->registerSubscriber(neighbour);

        // A loaded machine may stop a thread for longer than the millisecond now and then: one of
        // twenty that keeps the loop shows that quick work hands nothing over.
        const int quickWorks = 20;
        for (int i = 1; i <= quickWorks; ++i)
        {
            CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(busy.ends[1], "q", 1, 0));
            CPPUNIT_ASSERT(waitUntil([&] { return worksDone == i; }));
        }
        CPPUNIT_ASSERT_MESSAGE(std::to_string(keptTheLoop.load()), keptTheLoop > 0);

        spinUntilNeighbour = true;
        CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(busy.ends[1], "l", 1, 0));
        CPPUNIT_ASSERT(waitUntil([&] { return spinning.load(); }));
        CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(other.ends[1], "n", 1, 0));
        CPPUNIT_ASSERT(waitUntil([&] { return worksDone == quickWorks + 1; }, 20000));
        CPPUNIT_ASSERT(readWhileSpinning.load());
        m_reactor->unregisterSubscriber(reader);
        m_reactor->unregisterSubscriber(neighbour);
    }

    // A thread that waits for an answer reads it itself once the pool has left it the loop; the
    // loop it leaves is read on: by the pool when another thread still waits its own way, and for
    // a neighbour's byte that comes after the caller left.
    void testWaitingCallerReadsItsOwnAnswerAndTheLoopGoesOnWithoutIt()
    {
        AnswerLine first(m_reactor.get());
        AnswerLine second(m_reactor.get());
        SocketPair other;
        SmartPtr<MockSubscriber> neighbour(new MockSubscriber(other.ends[0], false));
        neighbour->onEventsHook = drainOneByte(other.ends[0]);
        m_reactor->registerSubscriber(neighbour);

        // A wait in the run that follows one the pool read leads the loop, for as long as it waits:
        // the second caller comes meanwhile and must wait its own way. Rounds in which the timing
        // of a loaded machine has it otherwise are answered and begun again (at most 100).
        bool bothWays = false;
        {
            CallerInARun run(first);
            for (int round = 1; round <= 100 && !bothWays; ++round)
            {
                CPPUNIT_ASSERT(waitUntil([&] { return run.begun == round; }, 10000));
                Common::PlatformThread::Sleep(5);
                if (first.waitedOwnWay)
                {
                    first.answer();
                    continue;
                }
                const int led = run.led;
                std::atomic<bool> secondAnswered(false);
                second.waitedOwnWay = false;
                const int secondSeen = second.answers;
                Common::OwnedThread secondCaller;
                secondCaller.start("second caller", [&] { secondAnswered = second.await(secondSeen, 10000); });
                waitUntil([&] { return second.waitedOwnWay.load(); }, 1000);
                // The first caller leaves and waits no more until the second has its answer.
                run.hold = true;
                first.answer();
                CPPUNIT_ASSERT(waitUntil([&] { return run.ended == round; }));
                Common::PlatformThread::Sleep(5);
                second.answer();
                secondCaller.join();
                CPPUNIT_ASSERT(secondAnswered);
                bothWays = run.led > led && second.waitedOwnWay;
                if (bothWays)
                {
                    CPPUNIT_ASSERT(second.readBy != second.waiter);
                    CPPUNIT_ASSERT(second.readBy != first.waiter);
                }
                run.hold = false;
            }
        }
        CPPUNIT_ASSERT(bothWays);
        // A caller reads: it takes no servant's work.
        CPPUNIT_ASSERT_EQUAL(0, first.waiterTookWork.load());

        // Nobody waits: a byte for another subscriber is read all the same, by the pool.
        const int neighbourCalls = neighbour->eventCalls;
        CPPUNIT_ASSERT_EQUAL(ssize_t(1), ::send(other.ends[1], "n", 1, 0));
        CPPUNIT_ASSERT(waitUntil([&] { return neighbour->eventCalls > neighbourCalls; }));
        CPPUNIT_ASSERT(neighbour->reactorThreadId != first.waiter);
        m_reactor->unregisterSubscriber(neighbour);
    }

    // A stop does not wait for a caller's answer, led or not, and leaves no caller leading.
    void testStopWhileACallerWaits()
    {
        AnswerLine line(m_reactor.get());
        {
            CallerInARun run(line);
            // Answered until a wait led; the wait after it most likely leads when the stop comes.
            for (int round = 1; round <= 100 && run.led == 0; ++round)
            {
                CPPUNIT_ASSERT(waitUntil([&] { return run.begun == round; }, 10000));
                Common::PlatformThread::Sleep(2);
                line.answer();
                CPPUNIT_ASSERT(waitUntil([&] { return run.ended == round; }, 10000));
            }
            CPPUNIT_ASSERT(run.led > 0);
            CPPUNIT_ASSERT(waitUntil([&] { return run.begun == run.ended + 1; }));
            const int seen = line.answers;
            Common::PlatformThread::Sleep(5);
            const Common::Time before = Common::Time::Now();
            m_reactor->stopProcessing();
            CPPUNIT_ASSERT((Common::Time::Now() - before).InMilliseconds() < 5000);
            run.leave = true;
            line.stopped = true;
            // The caller returns, unanswered.
            CPPUNIT_ASSERT(waitUntil([&] { return run.ended == run.begun; }));
            CPPUNIT_ASSERT_EQUAL(seen, line.answers.load());
        }
        // A wait after the stop goes its own way at once.
        line.waitedOwnWay = false;
        CPPUNIT_ASSERT(!line.await(line.answers, 20));
        CPPUNIT_ASSERT(line.waitedOwnWay);
    }

private:
    selftest::BasicRunningReactor<socketio::SelectReactor> m_reactor;
};

SELFTEST_SUITE(SelectReactorTest);
