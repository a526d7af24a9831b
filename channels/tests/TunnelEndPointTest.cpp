/*
 * Checks net::TunnelEndPoint without a reactor or a store, by calling its event methods directly.
 * Bytes that one end point takes in onRead are held until the other end point sends them in
 * onWrite, and the end of either one ends both. Scripted streams show how many bytes are asked for
 * at each step, mock channels count how often they are closed, and real TCP channels on socket
 * pairs show how the state of the buffer governs what a channel is watched for.
 */
#include "TunnelTestDoubles.h"

#include "Common/SmartPtr.h"
#include "net/TunnelEndPoint.h"
#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"
#include "socketio/ISelectEventSubscriber.h"
#include "tcp/TCPChannel.h"

#include <cppunit/extensions/HelperMacros.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

using channeltest::MockChannel;
using channeltest::ScriptedReadStream;
using channeltest::ScriptedWriteStream;
using Common::SmartPtr;
using net::TunnelEndPoint;

namespace {

// Two end points of one tunnel, belonging to no store.
struct Tunnel
{
    // The near end gets its channel in the constructor and the far end through setChannel, so both
    // ways of attaching one are used. The peers are linked last, by a single setPeer call, after
    // which bytes and closing pass between the two.
    explicit Tunnel(unsigned long bufferSize, net::IChannel* nearChannel = nullptr, net::IChannel* farChannel = nullptr)
        : lock(new TunnelEndPoint::SmartLock),
          nearEnd(nearChannel ? new TunnelEndPoint(lock, nullptr, nearChannel, bufferSize)
                              : new TunnelEndPoint(lock, nullptr, bufferSize)),
          farEnd(new TunnelEndPoint(lock, nullptr, bufferSize))
    {
        if (farChannel)
            farEnd->setChannel(farChannel);
        farEnd->setPeer(nearEnd);
    }
    // Closing one end ends the other as well. Some tests have closed the tunnel by then, so a
    // repeated close has to do nothing.
    ~Tunnel() { nearEnd->close(); }

    // Declared first because members are initialised in this order and both end points are built
    // with the lock.
    const SmartPtr<TunnelEndPoint::SmartLock> lock;
    const SmartPtr<TunnelEndPoint> nearEnd;
    const SmartPtr<TunnelEndPoint> farEnd;
};

} // namespace

// Each case builds its own tunnel, so nothing is carried over from one test to the next.
class TunnelEndPointTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(TunnelEndPointTest);
    CPPUNIT_TEST(testRingWrapsWithBufferOfEight);
    CPPUNIT_TEST(testResultsOfNoBytesMoveNothing);
    CPPUNIT_TEST(testDescriptions);
    CPPUNIT_TEST(testEitherSideEndsBoth);
    CPPUNIT_TEST(testChannelOfAFullEndPointIsNotWatchedForReading);
    CPPUNIT_TEST(testReadBytesGoOutAtOnce);
    CPPUNIT_TEST_SUITE_END();

public:
    void testRingWrapsWithBufferOfEight()
    {
        // Eight bytes are small enough to follow by position: the first read fills 0 to 5, the
        // first write frees 0 to 3, the second read fills 6 and 7, and the third fills 0 to 3
        // again.
        Tunnel tunnel(8);
        ScriptedReadStream in({6, 2, 4});
        ScriptedWriteStream out({4, 4, 4});
        CPPUNIT_ASSERT(tunnel.nearEnd->wantsToRead());
        CPPUNIT_ASSERT(!tunnel.farEnd->hasDataToWrite());

        tunnel.nearEnd->onRead(&in); // 6 held, 2 free
        CPPUNIT_ASSERT(tunnel.farEnd->hasDataToWrite());
        tunnel.farEnd->onWrite(&out); // 4 of 6 sent: 2 held
        tunnel.nearEnd->onRead(&in);  // only 2 fit before the end: wraps, 4 held
        tunnel.nearEnd->onRead(&in);  // 4 from the start: full
        CPPUNIT_ASSERT(!tunnel.nearEnd->wantsToRead());
        tunnel.nearEnd->onRead(&in);  // full: the bytes stay in the socket
        tunnel.farEnd->onWrite(&out); // 4 up to the end
        CPPUNIT_ASSERT(tunnel.nearEnd->wantsToRead());
        tunnel.farEnd->onWrite(&out); // 4 from the start
        CPPUNIT_ASSERT(!tunnel.farEnd->hasDataToWrite());

        // The sizes asked for are the free stretches without a break: 8 when empty, then 2 up to
        // the end although 6 are free in all, then 4 at the start. The read on a full buffer adds
        // no entry, as it never reaches the stream.
        CPPUNIT_ASSERT(std::vector<int>({8, 2, 4}) == in.asked);
        // The writes work the same way: 6 held, then 4 up to the end, then the 4 that had wrapped.
        CPPUNIT_ASSERT(std::vector<int>({6, 4, 4}) == out.asked);
        CPPUNIT_ASSERT_EQUAL(size_t(12), in.delivered.size());
        // Equal text and not just equal length shows that the wrap kept the order of the bytes.
        CPPUNIT_ASSERT_EQUAL(in.delivered, out.taken);
    }

    void testResultsOfNoBytesMoveNothing()
    {
        const SmartPtr<MockChannel> nearChannel(new MockChannel("tcp://127.0.0.1:1", "tcp://127.0.0.1:2"));
        const SmartPtr<MockChannel> farChannel(new MockChannel("tcp://127.0.0.1:3", "tcp://127.0.0.1:4"));
        Tunnel tunnel(8, nearChannel, farChannel);
        // Here -1 stands for nothing to read now and 0 for the end of the stream; the 5 and the 2
        // are byte counts.
        ScriptedReadStream in({-1, 0, 5, 2});
        ScriptedWriteStream out({0, 5, -1});
        tunnel.nearEnd->onRead(&in); // nothing to read now
        tunnel.nearEnd->onRead(&in); // end of stream: told separately
        CPPUNIT_ASSERT(!tunnel.farEnd->hasDataToWrite());
        CPPUNIT_ASSERT(tunnel.nearEnd->wantsToRead());
        tunnel.nearEnd->onRead(&in);
        tunnel.farEnd->onWrite(&out); // would block
        CPPUNIT_ASSERT(tunnel.farEnd->hasDataToWrite());
        tunnel.farEnd->onWrite(&out);
        CPPUNIT_ASSERT(!tunnel.farEnd->hasDataToWrite());
        // The full 8 each time, since neither of the first two results may use up space.
        CPPUNIT_ASSERT(std::vector<int>({8, 8, 8}) == in.asked);
        // The write that took nothing left all five bytes in place, so the same five are offered
        // again.
        CPPUNIT_ASSERT(std::vector<int>({5, 5}) == out.asked);
        CPPUNIT_ASSERT_EQUAL(std::string("abcde"), out.taken);

        // A channel that fails to send is given up, which ends the tunnel.
        tunnel.nearEnd->onRead(&in);
        tunnel.farEnd->onWrite(&out);
        // The two bytes of the last read were offered to the failing stream but not taken.
        CPPUNIT_ASSERT_EQUAL(std::string("abcde"), out.taken);
        CPPUNIT_ASSERT(!tunnel.nearEnd->isOpen());
        CPPUNIT_ASSERT(!tunnel.farEnd->isOpen());
        CPPUNIT_ASSERT_EQUAL(1, nearChannel->closes.load());
        CPPUNIT_ASSERT_EQUAL(1, farChannel->closes.load());
    }

    void testDescriptions()
    {
        const SmartPtr<TunnelEndPoint::SmartLock> lock(new TunnelEndPoint::SmartLock);
        // Neither a store nor a channel is given, which is the state that must still describe
        // itself and return empty URIs.
        const SmartPtr<TunnelEndPoint> unattached(new TunnelEndPoint(lock, nullptr, 8));
        CPPUNIT_ASSERT_EQUAL(std::string("{Not fully initialized TunnelEndpoint}"),
                             std::string(unattached->ToString()));
        CPPUNIT_ASSERT_EQUAL(std::string(), std::string(unattached->getLocalURI()));
        CPPUNIT_ASSERT_EQUAL(std::string(), std::string(unattached->getRemoteURI()));
        CPPUNIT_ASSERT(!unattached->isOpen());

        const SmartPtr<MockChannel> channel(new MockChannel("tcp://127.0.0.1:1000", "tcp://127.0.0.1:2000"));
        const SmartPtr<TunnelEndPoint> attached(new TunnelEndPoint(lock, nullptr, channel, 8));
        CPPUNIT_ASSERT_EQUAL(std::string("{TunnelEndPoint, tcp://127.0.0.1:1000 <-> tcp://127.0.0.1:2000}"),
                             std::string(attached->ToString()));
        CPPUNIT_ASSERT_EQUAL(std::string("tcp://127.0.0.1:1000"), std::string(attached->getLocalURI()));
        CPPUNIT_ASSERT(attached->isOpen());
        attached->close();
        CPPUNIT_ASSERT(!attached->isOpen());
        // The text keeps both addresses after the close, so a log line about a finished tunnel can
        // still name it.
        CPPUNIT_ASSERT_EQUAL(std::string("{TunnelEndPoint, tcp://127.0.0.1:1000 <-> tcp://127.0.0.1:2000}"),
                             std::string(attached->ToString()));
    }

    void testEitherSideEndsBoth()
    {
        enum Ending
        {
            CloseNear,
            CloseFar,
            NearChannelEnds,
            FarChannelFails
        };
        // Each row is one way to end the tunnel, with the closes each channel must then have seen.
        // When the near channel reports its own end, for example, it is closed 0 times and only
        // the far one is closed, once.
        const struct
        {
            Ending ending;
            int nearChannelCloses; // by the library; a channel that ended is not closed again
            int farChannelCloses;
            const char* infoLine;
        } cases[] = {
            {CloseNear, 1, 1, nullptr},
            {CloseFar, 1, 1, nullptr},
            {NearChannelEnds, 0, 1, "onClose[{TunnelEndPoint, tcp://127.0.0.1:1 <-> tcp://127.0.0.1:2}]"},
            {FarChannelFails, 1, 0, "onError[{TunnelEndPoint, tcp://127.0.0.1:3 <-> tcp://127.0.0.1:4}]"},
        };
        for (const auto& c : cases)
        {
            // A new capture for each case keeps the count below to the lines of that case.
            selftest::LogCapture capture("trellon.net.TunnelEndPoint", log4cxx::Level::getInfo());
            const SmartPtr<MockChannel> nearChannel(new MockChannel("tcp://127.0.0.1:1", "tcp://127.0.0.1:2"));
            const SmartPtr<MockChannel> farChannel(new MockChannel("tcp://127.0.0.1:3", "tcp://127.0.0.1:4"));
            Tunnel tunnel(8, nearChannel, farChannel);
            // Held bytes do not delay the end of a tunnel that belongs to no store.
            ScriptedReadStream in({3});
            tunnel.nearEnd->onRead(&in);

            switch (c.ending)
            {
            case CloseNear:
                tunnel.nearEnd->close();
                break;
            case CloseFar:
                tunnel.farEnd->close();
                break;
            case NearChannelEnds:
                tunnel.nearEnd->onClose();
                break;
            case FarChannelFails:
                tunnel.farEnd->onError();
                break;
            }
            CPPUNIT_ASSERT(!tunnel.nearEnd->isOpen());
            CPPUNIT_ASSERT(!tunnel.farEnd->isOpen());
            // The three bytes read above are dropped with the tunnel.
            CPPUNIT_ASSERT(!tunnel.farEnd->hasDataToWrite());
            CPPUNIT_ASSERT_EQUAL(c.nearChannelCloses, nearChannel->closes.load());
            CPPUNIT_ASSERT_EQUAL(c.farChannelCloses, farChannel->closes.load());
            if (c.infoLine)
                CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getInfo(), c.infoLine));

            // Whatever follows does nothing more.
            tunnel.nearEnd->close();
            tunnel.farEnd->close();
            tunnel.nearEnd->onClose();
            tunnel.farEnd->onError();
            // The script has three bytes ready, so an empty list of requests proves that a closed
            // end point does not touch the stream at all.
            ScriptedReadStream late({3});
            tunnel.nearEnd->onRead(&late);
            CPPUNIT_ASSERT(late.asked.empty());
            // The same numbers as before the repeated calls: nobody is closed a second time.
            CPPUNIT_ASSERT_EQUAL(c.nearChannelCloses, nearChannel->closes.load());
            CPPUNIT_ASSERT_EQUAL(c.farChannelCloses, farChannel->closes.load());
        }
    }

    void testChannelOfAFullEndPointIsNotWatchedForReading()
    {
        int pair[2];
        CPPUNIT_ASSERT_EQUAL(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
        // The channel is given pair[0], and the test keeps pair[1] as the remote side and closes
        // it itself.
        const SmartPtr<tcp::TCPChannel> channel(new tcp::TCPChannel(pair[0]));
        Tunnel tunnel(4, channel);
        // From here the channel's interest in events follows the end point: it is watched for
        // reading while there is room.
        channel->setChannelHandler(tunnel.nearEnd);
        CPPUNIT_ASSERT_EQUAL(socketio::EventMask(socketio::EventRead), channel->interestingEvents());

        // Two bytes more than the buffer holds, so "ef" stays in the socket and keeps it readable.
        CPPUNIT_ASSERT_EQUAL(ssize_t(6), ::send(pair[1], "abcdef", 6, MSG_NOSIGNAL));
        tunnel.nearEnd->onRead(channel.get()); // fills the buffer of 4
        // With unread bytes in the socket, a channel still watched for reading would be reported
        // ready over and over while nothing could be read.
        CPPUNIT_ASSERT_EQUAL(socketio::EventMask(0), channel->interestingEvents());

        ScriptedWriteStream out({4});
        tunnel.farEnd->onWrite(&out);
        CPPUNIT_ASSERT_EQUAL(std::string("abcd"), out.taken);
        // The four bytes have left, the buffer has room again, and reading is resumed without a
        // call on the channel by the test.
        CPPUNIT_ASSERT_EQUAL(socketio::EventMask(socketio::EventRead), channel->interestingEvents());
        // Takes the handler away while both objects exist; the tunnel is declared later than the
        // channel and so is destroyed first.
        channel->setChannelHandler(nullptr);
        ::close(pair[1]);
    }

    // What one side reads is sent into the other side's channel in the same onRead, as far as its
    // socket takes it; no write readiness of that channel is waited for.
    void testReadBytesGoOutAtOnce()
    {
        int pair[2];
        CPPUNIT_ASSERT_EQUAL(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
        const SmartPtr<tcp::TCPChannel> farChannel(new tcp::TCPChannel(pair[0]));
        // The near end has no channel, as its bytes come from the scripted stream passed to
        // onRead.
        Tunnel tunnel(8, nullptr, farChannel);
        ScriptedReadStream in({5});
        tunnel.nearEnd->onRead(&in);
        // Nobody calls onWrite in this test, so an empty buffer can only mean that onRead itself
        // passed the bytes on.
        CPPUNIT_ASSERT(!tunnel.farEnd->hasDataToWrite());
        char received[8] = {};
        // MSG_DONTWAIT makes missing bytes a failed assertion instead of a test that hangs.
        CPPUNIT_ASSERT_EQUAL(ssize_t(5), ::recv(pair[1], received, sizeof received, MSG_DONTWAIT));
        CPPUNIT_ASSERT_EQUAL(in.delivered, std::string(received, 5));
        ::close(pair[1]);
    }
};

SELFTEST_SUITE(TunnelEndPointTest);
