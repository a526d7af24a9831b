/*
 * Checks the binary packet frame, an 8-byte header of length, version and CRC before the body,
 * from writing through receiving to a real TCP connection. Streams that take or give bytes in
 * chosen portions drive commit and receiveData, which must stop when the stream does and go on
 * later at the same byte. The receiver fills a packet slot owned by the caller: null before a
 * header is complete, then the same packet until its body is whole. Counts of pool buffers, stream
 * reads, copied bytes and heap show what each path costs, also for lengths that are claimed but do
 * not arrive.
 */
#include "BinaryTestSupport.h"

#include "BinaryEncoding/ByteBufferPool.h"
#include "BinaryEncoding/CRC16.h"
#include "BinaryEncoding/InternalException.h"
#include "BinaryEncoding/Packet.h"
#include "BinaryEncoding/PacketProtocol.h"
#include "BinaryEncoding/PacketReceiver.h"
#include "Common/ConditionVariable.h"
#include "Common/Lock.h"
#include "Common/Redaction.h"
#include "Common/SmartPtr.h"
#include "Common/Time.h"
#include "Encoding/ICallerBytesLoan.h"
#include "ZERB/IPacket.h"
#include "ZERB/IPacketReceiver.h"
#include "ZERB/ReusedSequence.h"
#include "net/IChannel.h"
#include "net/IChannelAcceptor.h"
#include "net/IChannelFactory.h"
#include "net/IChannelHandler.h"
#include "net/IChannelServer.h"
#include "net/IReactor.h"
#include "net/LogThrottle.h"
#include "net/URI.h"
#include "selftest/CapturingAppender.h"
#include "selftest/RunningReactor.h"
#include "selftest/SuiteRegistry.h"
#include "selftest/WaitUntil.h"

#include <cppunit/extensions/HelperMacros.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using BinaryEncoding::ByteBufferPool;
using binarytest::Bytes;
using binarytest::operator+;
using binarytest::FeedStream;
using binarytest::hex;
using binarytest::TakeStream;
using Common::SmartPtr;
using ZERB::IPacketExtractor;
using ZERB::IPacketInserter;

namespace {

// A header as a peer might send it: any length and version, with a correct CRC unless told.
Bytes header(uint32_t length, unsigned char major = 0, unsigned char minor = 1)
{
    // Bytes 0 to 3 hold the length, which counts the header's own 8 bytes; 4 and 5 the version; 6
    // and 7 the CRC. header(9) describes a one-byte body and gives 09 00 00 00 00 01 C1 59. No
    // length is refused here, so a test can claim what it likes.
    Bytes bytes(8);
    std::memcpy(bytes.data(), &length, 4);
    bytes[4] = major;
    bytes[5] = minor;
    // Covers the first six bytes and must come after they are set; a later change to them makes
    // the CRC wrong.
    const uint16_t crc = BinaryEncoding::CRC16::compute(bytes.data(), 6, 0);
    std::memcpy(bytes.data() + 6, &crc, 2);
    return bytes;
}

// A packet whose body is n bytes of a known pattern.
Bytes packetOfBody(int bufferSize, size_t n)
{
    // Byte i is i * 7 cut to eight bits, so byte 37 is 259 - 256 = 3. The values repeat only after
    // 256 bytes, which lets a misplaced 16-byte buffer show. The buffer size shapes how the packet
    // is stored, not its wire form.
    return binarytest::commitPacket(bufferSize, 0, [&](IPacketInserter& out) {
        for (size_t i = 0; i < n; ++i)
            out.insertByte(0, static_cast<unsigned char>(i * 7));
    });
}

// Bytes that arrive step by step, as on a socket: a read takes only what has arrived. readyBytes
// tells that number when the stream is made to, as a TCP channel does.
class ArrivalStream : public net::IReadDataStream
{
public:
    // Nothing has arrived at first; reads fail until arrive is called.
    ArrivalStream(const Bytes& bytes, bool tellsReady) : m_bytes(bytes), m_tellsReady(tellsReady) {}
    // Adds to what has arrived and stops at the end of the data, so a caller may pass far more
    // than is left to mean all the rest.
    void arrive(size_t n) { m_arrived = std::min(m_arrived + n, m_bytes.size()); }
    int recv(int size, void* buffer) override
    {
        // A plain read is a scattered read with one piece, so both kinds share the offset and are
        // counted alike.
        const Piece piece{buffer, size};
        return recvScatter(&piece, 1);
    }
    int recvScatter(const Piece* pieces, int count) override
    {
        // Fills the pieces in order and goes on across their ends. With 20 bytes there and two
        // pieces of 16, the first gets 16, the second 4, and the result is 20. With nothing there
        // it returns -1, not 0.
        size_t given = 0;
        for (int i = 0; i < count && m_offset < m_arrived; ++i)
        {
            const size_t size = std::min(m_arrived - m_offset, static_cast<size_t>(pieces[i].size));
            std::memcpy(pieces[i].data, m_bytes.data() + m_offset, size);
            m_offset += size;
            given += size;
        }
        // A read that finds nothing is not counted, so tests may call the receiver again without
        // spoiling the number.
        reads += given > 0 ? 1 : 0;
        return given > 0 ? static_cast<int>(given) : -1;
    }
    long readyBytes() override
    {
        // Counted even when the answer is -1, as the count is about whether the reader asks, not
        // what it learns.
        ++readyAsked;
        return m_tellsReady ? static_cast<long>(m_arrived - m_offset) : -1;
    }
    // Keeps the last request and raises it to at least 1, so a reader that asks for nothing
    // special compares equal to one waiting for any byte.
    void awaitBytes(long count) override { awaited = std::max(1L, count); }
    size_t reads = 0;      // the reads that took bytes
    size_t readyAsked = 0; // the calls of readyBytes
    long awaited = 1;      // what the reader last said it awaits (1: any byte)

private:
    // Refers to the caller's bytes without copying them, so they must outlive the stream.
    const Bytes& m_bytes;
    const bool m_tellsReady;
    size_t m_arrived = 0;
    size_t m_offset = 0;
};

// Goes on with a real receiver's work and then fails, as a receiver does whose read breaks after a
// packet has begun.
class FailingReceiver : public ZERB::IPacketReceiver
{
public:
    explicit FailingReceiver(ZERB::IPacketReceiver* inner) : m_inner(inner) {}
    bool receiveData(net::IReadDataStream* stream, ZERB::IPacket*& packet) override
    {
        // The inner receiver runs first, so a packet it begins is already in the caller's slot
        // when the exception leaves. Throwing before this call would leave nothing to lose and
        // test nothing.
        m_inner->receiveData(stream, packet);
        throw std::runtime_error("read failed");
    }
    bool receiveNextPacket(ZERB::IPacket*& packet) override { return m_inner->receiveNextPacket(packet); }

private:
    // Shares the inner receiver, so the test can go on with it after the failure and find its
    // state as it was.
    SmartPtr<ZERB::IPacketReceiver> m_inner;
};

size_t heapInUse()
{
    // Adds the blocks that malloc gets by mmap to those from its ordinary heap. Large blocks
    // usually come by mmap, so the first number alone would miss the very allocations these tests
    // look for.
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Sends packets as a connection does: at once from the calling thread while nothing waits, the
// rest from onWrite on the reactor thread, both under one lock.
class PacketSender : public net::IChannelHandler
{
public:
    // Starts with nothing waiting, so the reactor has no reason to call onWrite before the first
    // packet is held up.
    PacketSender() : m_waiting(0) {}
    ~PacketSender() override
    {
        // Packets that were not written to the end still belong to the sender and are destroyed
        // here.
        for (ZERB::IPacket* packet : m_queue)
            packet->destroy();
    }

    void send(ZERB::IPacket* packet, net::IWriteDataStream* stream)
    {
        // Takes over the packet, which is destroyed after its last byte or with the sender. The
        // calling thread writes only if the queue was empty. Otherwise an earlier packet may be
        // half written, and this one has to wait behind it for onWrite.
        Common::AutoLock guard(m_lock);
        m_queue.push_back(packet);
        if (m_queue.size() == 1)
            drainLocked(stream);
    }

    // Reads the atomic count instead of the queue, so it needs no lock.
    bool hasDataToWrite() override { return m_waiting > 0; }
    void onRead(net::IReadDataStream* stream) override
    {
        // Reads and drops whatever comes back, until a read does not fill the buffer.
        char ignored[256];
        while (stream->recv(sizeof(ignored), ignored) == static_cast<int>(sizeof(ignored)))
        {
        }
    }
    void onWrite(net::IWriteDataStream* stream) override
    {
        Common::AutoLock guard(m_lock);
        drainLocked(stream);
    }
    void onClose() override {}

private:
    void drainLocked(net::IWriteDataStream* stream)
    {
        // The caller must hold m_lock. A packet whose commit returns false stays at the front: it
        // remembers how far it got, so the next call continues it before any later packet. It is
        // destroyed and removed only when it is written completely.
        while (!m_queue.empty() && m_queue.front()->commit(stream))
        {
            m_queue.front()->destroy();
            m_queue.pop_front();
        }
        // Updated under the lock after each round of writing; it is what tells the reactor whether
        // onWrite is still needed.
        m_waiting = m_queue.size();
    }

    Common::Lock m_lock;
    std::deque<ZERB::IPacket*> m_queue;
    std::atomic<size_t> m_waiting;
};

// Cuts packets out of what arrives, as a connection's read handler does, and keeps them.
class PacketCollector : public net::IChannelHandler
{
public:
    // The condition variable works with m_lock, which is declared before it and so exists first.
    // The receiver is shared with nobody else here, since it keeps bytes between reads.
    explicit PacketCollector(ZERB::IPacketReceiver* receiver)
        : m_receiver(receiver), m_inProgress(nullptr), m_arrived(&m_lock)
    {
    }
    ~PacketCollector() override
    {
        // A packet that was begun but not completed is not in m_packets yet and has no other
        // owner.
        if (m_inProgress)
            m_inProgress->destroy();
    }

    bool hasDataToWrite() override { return false; }
    void onRead(net::IReadDataStream* stream) override
    {
        Common::AutoLock guard(m_lock);
        try
        {
            // Continues the packet in the slot, or begins one if the slot is null.
            bool complete = m_receiver->receiveData(stream, m_inProgress);
            while (complete)
            {
                // Ownership moves to the list, so the slot must be cleared before the next call.
                // Left as it was, the finished packet would be continued, and later destroyed
                // twice.
                m_packets.emplace_back(m_inProgress);
                m_inProgress = nullptr;
                // One read may bring several packets. Those already inside the receiver have to be
                // cut out now, because the socket may have nothing left that would cause another
                // onRead.
                complete = m_receiver->receiveNextPacket(m_inProgress);
            }
        }
        catch (const std::exception& e)
        {
            // This runs on the reactor's thread, where a failed assertion would not reach the
            // test. The text is kept and reported by waitFor on the test's thread.
            m_failure = e.what();
        }
        // Sent after a failure too, so that waitFor does not sit out its full time.
        m_arrived.Broadcast();
    }
    void onWrite(net::IWriteDataStream*) override {}
    void onClose() override {}

    // Waits up to 20 s for count packets and hands them over.
    std::vector<ZERB::PacketPtr> waitFor(size_t count)
    {
        // The time counts in microseconds: 20000 ms times 1000.
        const Common::Time deadline = Common::Time::Now() + int64_t(20000) * 1000;
        Common::AutoLock guard(m_lock);
        // Checks again after each wake-up, since a broadcast may come with too few packets. After
        // a timeout it returns what there is, and the caller's own count check fails.
        while (m_packets.size() < count && m_failure.empty())
            if (m_arrived.WaitForTimeout(deadline))
                break;
        CPPUNIT_ASSERT_EQUAL(std::string(), m_failure);
        // Moves the packets out, so a second call would wait for new ones.
        return std::move(m_packets);
    }

private:
    SmartPtr<ZERB::IPacketReceiver> m_receiver;
    Common::Lock m_lock;
    ZERB::IPacket* m_inProgress;
    std::vector<ZERB::PacketPtr> m_packets;
    std::string m_failure;
    Common::ConditionVariable m_arrived;
};

// Gives its one collector to whatever connects and remembers the latest channel so that the test
// can close it. It suits a test with a single connection: with two, their bytes would meet in one
// receiver and the first channel could no longer be closed from here.
class CollectingAcceptor : public net::IChannelAcceptor
{
public:
    explicit CollectingAcceptor(PacketCollector* collector) : m_collector(collector) {}
    net::IChannelHandler* accept(net::IChannel* channel) override
    {
        // A working connection from the first byte, as one a handshake hands over is.
        channel->markEstablished();
        m_channel = channel;
        return m_collector;
    }
    void close()
    {
        // Stays null if nothing connected, as when the test fails early.
        if (m_channel)
            m_channel->close();
    }

private:
    SmartPtr<PacketCollector> m_collector;
    SmartPtr<net::IChannel> m_channel;
};

} // namespace

// Each test makes its own pool and receiver, or a protocol that supplies them, so buffer counts
// start from zero. Packets must be destroyed before a pool is counted, which is why many tests
// read them in an inner block or reset the pointer first.
class PacketFrameTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(PacketFrameTest);
    CPPUNIT_TEST(testCrc16IsArc);
    CPPUNIT_TEST(testHeaderCarriesLengthVersionAndCrc);
    CPPUNIT_TEST(testCommitResumesWhereTheStreamStopped);
    CPPUNIT_TEST(testHeaderArrivingInPiecesIsAccepted);
    CPPUNIT_TEST(testBodyArrivingOneBytePerRecvIsCompleted);
    CPPUNIT_TEST(testLentSlotKeepsABegunPacketWhenTheReceiverThrows);
    CPPUNIT_TEST(testBodyTakesBuffersForItsBytesOnly);
    CPPUNIT_TEST(testScatteredBodyIsIntactAndReadsFreeBuffersAhead);
    CPPUNIT_TEST(testBadHeadersAreRefusedAndTheNextPacketIsRead);
    CPPUNIT_TEST(testClaimedHugeBodyAllocatesOnlyWhatArrived);
    CPPUNIT_TEST(testLargeBodyReadsTheSameHoweverItArrives);
    CPPUNIT_TEST(testClaimedHugeBodyTakesOnlyWhatArrivedWhenTold);
    CPPUNIT_TEST(testLargeBodyReadsIntoFreeBuffersWithoutAsking);
    CPPUNIT_TEST(testTailSequenceIsCopiedOnlyUntilHalfOfItHasArrived);
    CPPUNIT_TEST(testClaimedTailCostsOnlyWhatArrived);
    CPPUNIT_TEST(testPacketsReadTogetherAreCutOneByOne);
    CPPUNIT_TEST(testDestroyReturnsBodyBuffersButNotTheHeader);
    CPPUNIT_TEST(testLentBlocksGoOutAsCopiesWouldWhenTheLoanEndsAnywhere);
    CPPUNIT_TEST(testLoanEndingWhileAnotherThreadWritesKeepsThePacketWhole);
    CPPUNIT_TEST(testWrongSideOfAPacketIsRefused);
    CPPUNIT_TEST(testPacketsKeepTheirCoreAndConnection);
    CPPUNIT_TEST(testPacketsCrossATcpConnectionIntact);
    CPPUNIT_TEST_SUITE_END();

public:
    void testCrc16IsArc()
    {
        // The digits 1 to 9 are the usual check input, and 0xBB3D is the known result of
        // CRC-16/ARC with start value 0. No input returns the start value unchanged. Table entry 1
        // is 0xC0C1, as the reflected polynomial 0xA001 gives.
        const unsigned char check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
        CPPUNIT_ASSERT_EQUAL(0xBB3D, int(BinaryEncoding::CRC16::compute(check, sizeof(check), 0)));
        CPPUNIT_ASSERT_EQUAL(0x1234, int(BinaryEncoding::CRC16::compute(check, 0, 0x1234)));
        CPPUNIT_ASSERT_EQUAL(0xC0C1, int(BinaryEncoding::crc16_table[1]));
    }

    void testHeaderCarriesLengthVersionAndCrc()
    {
        // The length includes the header: 16384 body bytes make 16392, which is 0x4008 and goes
        // out as 08 40 00 00. The version 0.1 follows as 00 01, then the CRC of those six bytes.
        const struct
        {
            size_t bodySize;
            const char* header;
        } cases[] = {
            {0, "08 00 00 00 00 01 C0 88"},
            {1, "09 00 00 00 00 01 C1 59"},
            {16384, "08 40 00 00 00 01 C1 47"},
        };
        for (const auto& c : cases)
        {
            const Bytes wire = packetOfBody(16384, c.bodySize);
            CPPUNIT_ASSERT_EQUAL(c.bodySize + 8, wire.size());
            CPPUNIT_ASSERT_EQUAL(std::string(c.header), hex(Bytes(wire.begin(), wire.begin() + 8)));
        }
    }

    void testCommitResumesWhereTheStreamStopped()
    {
        // 96 body bytes in 16-byte buffers: six full ones and an empty one at the end.
        const Bytes expected = packetOfBody(16, 96);
        // A portion size, how often the stream refuses and what it returns then. Refusals of 0 and
        // of -1 must both just pause the packet. The last four streams take gathered runs, so a
        // stop can fall on any side of a buffer end.
        const struct
        {
            size_t chunk;
            size_t refuseEvery;
            int refusal;
            bool gathers; // takes runs that cross buffer ends, and the header with the body
        } streams[] = {{1, 0, 0, false}, {5, 3, 0, false}, {7, 2, -1, false}, {40, 4, 0, false},
                       {5, 3, 0, true},  {7, 2, -1, true}, {40, 4, 0, true},  {16, 0, 0, true}};
        for (const auto& s : streams)
        {
            SmartPtr<ZERB::IPacketProtocol> protocol = BinaryEncoding::createPacketProtocol(nullptr, 16, "UTF8");
            // Built anew for each stream, because a packet can be written out only once.
            ZERB::PacketPtr packet(protocol->createOutPacket(nullptr));
            for (size_t i = 0; i < 96; ++i)
                packet->getPacketInserter().insertByte(0, static_cast<unsigned char>(i * 7));
            TakeStream stream(s.chunk, s.refuseEvery, s.refusal, s.gathers);
            size_t commits = 1;
            while (!packet->commit(&stream))
            {
                // A false result has to mean that bytes are left. If all 104 are out, commit must
                // already have returned true.
                CPPUNIT_ASSERT(stream.bytes.size() < expected.size());
                // Ends the test if commit stops making progress.
                CPPUNIT_ASSERT(++commits < 1000);
            }
            CPPUNIT_ASSERT_EQUAL_MESSAGE(std::to_string(s.chunk), hex(expected), hex(stream.bytes));
            // Holds for the streams without refusals too: a write that takes only part ends the
            // commit, and the caller comes back for the rest.
            CPPUNIT_ASSERT(commits > 1);
            // Done is done: nothing more goes out.
            CPPUNIT_ASSERT(packet->commit(&stream));
            CPPUNIT_ASSERT_EQUAL(expected.size(), stream.bytes.size());
        }
    }

    void testHeaderArrivingInPiecesIsAccepted()
    {
        // 11 bytes in all, of which the first 3 end inside the length field.
        const Bytes wire = packetOfBody(16384, 3);
        SmartPtr<ByteBufferPool> pool(new ByteBufferPool(16384));
        SmartPtr<BinaryEncoding::PacketReceiver> receiver(
            new BinaryEncoding::PacketReceiver(nullptr, nullptr, "UTF8", pool));
        FeedStream stream;
        stream.feed(Bytes(wire.begin(), wire.begin() + 3));
        ZERB::IPacket* packet = nullptr;
        // There is no packet before the header is complete; the receiver itself keeps the 3 bytes
        // until the next call.
        CPPUNIT_ASSERT(!receiver->receiveData(&stream, packet));
        CPPUNIT_ASSERT(!packet);
        stream.feed(Bytes(wire.begin() + 3, wire.end()));
        CPPUNIT_ASSERT(receiver->receiveData(&stream, packet));
        ZERB::PacketPtr received(packet);
        unsigned char byte;
        // Read twice to reach the second byte, which is 1 * 7. The first is 0 and would prove
        // little.
        received->getPacketExtractor().extractByte(0, byte);
        received->getPacketExtractor().extractByte(0, byte);
        CPPUNIT_ASSERT_EQUAL(int(7), int(byte));
    }

    void testBodyArrivingOneBytePerRecvIsCompleted()
    {
        const Bytes wire = packetOfBody(16384, 20);
        SmartPtr<ByteBufferPool> pool(new ByteBufferPool(16384));
        SmartPtr<BinaryEncoding::PacketReceiver> receiver(
            new BinaryEncoding::PacketReceiver(nullptr, nullptr, "UTF8", pool));
        // Gives at most one byte per call, so the 28 bytes of the packet need 28 reads.
        FeedStream stream(1);
        stream.feed(wire);
        ZERB::IPacket* packet = nullptr;
        ZERB::IPacket* begun = nullptr;
        size_t calls = 0;
        while (!receiver->receiveData(&stream, packet))
        {
            // At most 27 calls may end without a packet: each must use up at least one byte.
            CPPUNIT_ASSERT(++calls < wire.size());
            // Remembers the packet when it first appears. From then on the slot must keep this
            // one, or the body bytes read so far would be lost.
            if (packet && !begun)
                begun = packet;
            CPPUNIT_ASSERT(packet == begun);
        }
        ZERB::PacketPtr received(packet);
        CPPUNIT_ASSERT(begun && packet == begun);
        CPPUNIT_ASSERT_EQUAL(size_t(0), stream.left());
        // One read per byte and none besides, so no read was spent on finding the stream empty.
        CPPUNIT_ASSERT_EQUAL(wire.size(), stream.calls());
    }

    void testLentSlotKeepsABegunPacketWhenTheReceiverThrows()
    {
        const Bytes wire = packetOfBody(16384, 20);
        SmartPtr<ByteBufferPool> pool(new ByteBufferPool(16384));
        SmartPtr<BinaryEncoding::PacketReceiver> receiver(
            new BinaryEncoding::PacketReceiver(nullptr, nullptr, "UTF8", pool));
        SmartPtr<FailingReceiver> failing(new FailingReceiver(receiver.get()));
        FeedStream stream;
        // The header and 4 of the 20 body bytes, enough for the packet to exist without being
        // complete.
        stream.feed(Bytes(wire.begin(), wire.begin() + 12));
        ZERB::PacketPtr inProgress;
        // PacketSlot lends the smart pointer out as a raw slot for the length of the call. It must
        // give the packet back during unwinding too, or the begun packet would have no owner.
        CPPUNIT_ASSERT_THROW(failing->receiveData(&stream, ZERB::PacketSlot(inProgress)), std::runtime_error);
        // Owned by the caller's variable again: destroyed with it however the test ends.
        CPPUNIT_ASSERT(inProgress);
        const ZERB::IPacket* begun = inProgress.get();
        stream.feed(Bytes(wire.begin() + 12, wire.end()));
        // The real receiver goes on with the remaining 16 bytes in the same packet, although the
        // call before ended in an exception.
        CPPUNIT_ASSERT(receiver->receiveData(&stream, ZERB::PacketSlot(inProgress)));
        CPPUNIT_ASSERT(inProgress.get() == begun);
        unsigned char byte = 0;
        for (int i = 0; i < 20; ++i)
            inProgress->getPacketExtractor().extractByte(0, byte);
        // The last byte has index 19, so its value is 133. Reaching it shows that the parts before
        // and after the failure joined up.
        CPPUNIT_ASSERT_EQUAL(int(19 * 7), int(byte));
    }

    void testBodyTakesBuffersForItsBytesOnly()
    {
        // Body sizes around multiples of the 16-byte buffer, with the size divided by 16 and
        // rounded up: 16 needs one buffer, 17 needs two.
        const struct
        {
            size_t bodySize;
            size_t buffers;
        } cases[] = {{0, 0}, {15, 1}, {16, 1}, {17, 2}, {48, 3}};
        for (const auto& c : cases)
        {
            SmartPtr<ByteBufferPool> pool(new ByteBufferPool(16));
            SmartPtr<BinaryEncoding::PacketReceiver> receiver(
                new BinaryEncoding::PacketReceiver(nullptr, nullptr, "UTF8", pool));
            FeedStream stream;
            // The sender's buffer size differs from the pool's on purpose; only the wire form
            // reaches the receiver.
            stream.feed(packetOfBody(16384, c.bodySize));
            ZERB::IPacket* packet = nullptr;
            CPPUNIT_ASSERT(receiver->receiveData(&stream, packet));
            {
                // The block ends the packet's life, so its buffers are back in the pool when they
                // are counted.
                ZERB::PacketPtr received(packet);
                IPacketExtractor& in = received->getPacketExtractor();
                unsigned char byte = 0;
                for (size_t i = 0; i < c.bodySize; ++i)
                {
                    in.extractByte(0, byte);
                    CPPUNIT_ASSERT_EQUAL(int(static_cast<unsigned char>(i * 7)), int(byte));
                }
                // One byte past the body must throw, so unused room in the last buffer is not
                // taken for data.
                CPPUNIT_ASSERT_THROW(in.extractByte(0, byte), BinaryEncoding::InternalException);
            }
            // And at most the one the receiver read the header into, given back once its bytes were
            // used (the body's later bytes may go into it).
            CPPUNIT_ASSERT_MESSAGE(std::to_string(c.bodySize), pool->getFreeCount() >= std::max<size_t>(c.buffers, 1));
            // For 17 bytes 2 or 3 buffers may be free afterwards; for an empty body just the one
            // that the header was read into.
            CPPUNIT_ASSERT_MESSAGE(std::to_string(c.bodySize), pool->getFreeCount() <= c.buffers + 1);
        }
    }

    void testScatteredBodyIsIntactAndReadsFreeBuffersAhead()
    {
        // 100 body bytes in 16-byte buffers (seven), read by a stream that fills across buffer ends.
        const Bytes wire = packetOfBody(16, 100);
        // A chunk of 0 sets no limit. With an empty pool the bound is one read for the header and
        // one for each of seven buffers, 8 in all. Portions of 7 bytes add 100 / 7 + 1 = 15 more.
        // With ten free buffers a single read can fill the whole body, so 2 are enough, or 4 in
        // portions of 40.
        const struct
        {
            size_t chunk;
            size_t freeBefore; // buffers already free in the pool
            size_t maxCalls;   // reads of the whole packet, header included
        } cases[] = {{0, 0, 8}, {7, 0, 8 + 100 / 7 + 1}, {40, 0, 8}, {0, 10, 2}, {40, 10, 4}};
        for (const auto& c : cases)
        {
            const std::string label = std::to_string(c.chunk) + "/" + std::to_string(c.freeBefore);
            SmartPtr<ByteBufferPool> pool(new ByteBufferPool(16));
            std::vector<BinaryEncoding::ByteBuffer> spare;
            // Makes the wanted number of buffers and returns them at once, so the pool starts with
            // that many free: 160 bytes give ten.
            pool->alloc(spare, 16 * c.freeBefore);
            pool->free(spare);
            SmartPtr<BinaryEncoding::PacketReceiver> receiver(
                new BinaryEncoding::PacketReceiver(nullptr, nullptr, "UTF8", pool));
            FeedStream stream(c.chunk, true);
            stream.feed(wire);
            ZERB::IPacket* packet = nullptr;
            size_t calls = 0;
            while (!receiver->receiveData(&stream, packet))
                CPPUNIT_ASSERT_MESSAGE(label, ++calls < wire.size());
            // An upper limit, not an exact number: the first read may already bring body bytes
            // along with the header.
            CPPUNIT_ASSERT_MESSAGE(label, stream.calls() <= c.maxCalls);
            {
                ZERB::PacketPtr received(packet);
                IPacketExtractor& in = received->getPacketExtractor();
                unsigned char byte = 0;
                for (size_t i = 0; i < 100; ++i)
                {
                    in.extractByte(0, byte);
                    CPPUNIT_ASSERT_EQUAL_MESSAGE(label, int(static_cast<unsigned char>(i * 7)), int(byte));
                }
                // Buffers read ahead may have more room than the body; none of it may count as
                // body.
                CPPUNIT_ASSERT_THROW(in.extractByte(0, byte), BinaryEncoding::InternalException);
            }
            // Reading ahead makes at most one buffer beyond what the body needs.
            CPPUNIT_ASSERT_MESSAGE(label, pool->getFreeCount() <= std::max<size_t>(c.freeBefore, 7 + 1));
        }
    }

    void testBadHeadersAreRefusedAndTheNextPacketIsRead()
    {
        // Correct at first. The bit is then flipped in the CRC itself, so length and version stay
        // valid and only the CRC check can object.
        Bytes badCrc = header(9);
        badCrc[7] ^= 0x01;
        Bytes bothWrong = header(9, 0, 2);
        // Wrong version and wrong CRC together. The CRC message is expected, so the CRC is checked
        // first: in a damaged header the other fields mean nothing.
        bothWrong[6] ^= 0x10;
        // The limits count the header: 8 is an empty body, and 2147483655 is 8 plus the largest
        // int. The case with 2147483656 is one above that, and 7 is one below the header's own
        // size.
        const struct
        {
            const char* label;
            Bytes header;
            std::string expected;
        } cases[] = {
            {"crc", badCrc, "packet-header CRC invalid"},
            {"version", header(9, 0, 2), "packet version mismatch, expected '0.1', but got '0.2'"},
            {"version major", header(9, 1, 1), "packet version mismatch, expected '0.1', but got '1.1'"},
            {"crc and version", bothWrong, "packet-header CRC invalid"},
            {"length below 8", header(7), "packet length 7 out of range, expected 8 to 2147483655"},
            {"length 0", header(0), "packet length 0 out of range, expected 8 to 2147483655"},
            {"body over 2^31-1", header(8 + 2147483648u),
             "packet length 2147483656 out of range, expected 8 to 2147483655"},
            {"largest length", header(UINT32_MAX), "packet length 4294967295 out of range, expected 8 to 2147483655"},
        };
        const Bytes good = packetOfBody(16384, 2);
        for (const auto& c : cases)
        {
            selftest::LogCapture capture(binarytest::kExceptionLogger);
            SmartPtr<ByteBufferPool> pool(new ByteBufferPool(16384));
            SmartPtr<BinaryEncoding::PacketReceiver> receiver(
                new BinaryEncoding::PacketReceiver(nullptr, nullptr, "UTF8", pool));
            FeedStream stream;
            // The good packet directly behind shows how much of the stream a refusal uses up.
            stream.feed(c.header + good);
            ZERB::IPacket* packet = nullptr;
            try
            {
                receiver->receiveData(&stream, packet);
                // Reached only if the bad header was accepted. It throws another type than the one
                // caught below, so it still fails the test.
                CPPUNIT_FAIL(std::string(c.label) + " accepted");
            }
            catch (const BinaryEncoding::InternalException& e)
            {
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.label, c.expected, std::string(e.what()));
            }
            // A refusal must leave the slot empty, since the next call would otherwise try to fill
            // a packet that has no valid header.
            CPPUNIT_ASSERT_MESSAGE(c.label, !packet);
            // Written at once, or with its count when a line of its kind held it back (written here at
            // once, not a second later).
            net::LogThrottle::writeHeldLines();
            CPPUNIT_ASSERT_EQUAL_MESSAGE(
                c.label, size_t(1),
                capture.count(log4cxx::Level::getWarn(), Common::Redaction::escapeForLog(c.expected)));
            // Only the header was taken; the following bytes are the next packet.
            CPPUNIT_ASSERT_MESSAGE(c.label, receiver->receiveData(&stream, packet));
            ZERB::PacketPtr received(packet);
            CPPUNIT_ASSERT_EQUAL(size_t(0), stream.left());
        }
    }

    void testClaimedHugeBodyAllocatesOnlyWhatArrived()
    {
        SmartPtr<ByteBufferPool> pool(new ByteBufferPool(16384));
        SmartPtr<BinaryEncoding::PacketReceiver> receiver(
            new BinaryEncoding::PacketReceiver(nullptr, nullptr, "UTF8", pool));
        FeedStream stream;
        // Claims the largest body allowed, 2147483647 bytes, while only 100 come.
        stream.feed(header(8u + INT_MAX) + Bytes(100, 0x5A));
        // Taken after the feed, so that the stream's own copy of the bytes is not counted.
        const size_t heapBefore = heapInUse();
        ZERB::IPacket* packet = nullptr;
        CPPUNIT_ASSERT(!receiver->receiveData(&stream, packet));
        CPPUNIT_ASSERT(packet);
        // One MiB leaves room for a few buffers but not for anything sized by the claim.
        CPPUNIT_ASSERT(heapInUse() < heapBefore + 1024 * 1024);
        stream.feed(Bytes(40000, 0x5B));
        CPPUNIT_ASSERT(!receiver->receiveData(&stream, packet));
        CPPUNIT_ASSERT(heapInUse() < heapBefore + 1024 * 1024);
        packet->destroy();
        // 40100 bytes came, more than two buffers of 16384 and less than three, and destroying the
        // unfinished packet gives all three back.
        CPPUNIT_ASSERT_EQUAL(size_t(3), pool->getFreeCount());
    }

    void testLargeBodyReadsTheSameHoweverItArrives()
    {
        // Steps of 1.25 are exact in binary, so the values can be compared with ==. They fill
        // 320000 bytes, about twenty buffers, between an int and a string that show whether the
        // neighbours survived.
        std::vector<double> values(40000);
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = static_cast<double>(i) * 1.25 - 7.0;
        const Bytes wire = binarytest::commitPacket(16384, 0, [&](IPacketInserter& out) {
            out.insertInt(0, 77);
            out.insertDoubleSequence(0, values);
            out.insertString(0, std::string("end"));
        });
        const size_t size = wire.size();
        // The body without its header, divided by the buffer size and rounded up.
        const size_t bodyBuffers = (size - 8 + 16383) / 16384;
        // Where the stream's bytes are split into arrivals, as offsets; the rest arrives last.
        const std::vector<std::vector<size_t>> splits = {
            {},                             // in one piece
            {8},                            // the header alone first
            {3, 8, 21},                     // the header in pieces, then the start of the body
            {8 + 16384, 8 + 3 * 16384 + 5}, // at and past buffer ends
            {16384, 16384 + 3},             // where the first read's buffer ends, then mid-element
            {size / 2},                     // half of it
            {size - 1},                     // all but the last byte
        };
        // Runs each split twice, with a stream that can tell how much has arrived and with one
        // that cannot; the values must not depend on it.
        for (bool tellsReady : {false, true})
            for (const auto& split : splits)
            {
                std::string label = std::string(tellsReady ? "ready told" : "ready unknown") + " split";
                for (size_t at : split)
                    label += " " + std::to_string(at);
                SmartPtr<ByteBufferPool> pool(new ByteBufferPool(16384));
                SmartPtr<BinaryEncoding::PacketReceiver> receiver(
                    new BinaryEncoding::PacketReceiver(nullptr, nullptr, "UTF8", pool));
                ArrivalStream stream(wire, tellsReady);
                ZERB::IPacket* packet = nullptr;
                size_t arrived = 0;
                bool complete = false;
                for (size_t step = 0; step <= split.size(); ++step)
                {
                    // The splits are offsets from the start of the packet, so each arrival is the
                    // difference to the one before. One step more than there are splits brings the
                    // rest.
                    const size_t upTo = step < split.size() ? split[step] : size;
                    stream.arrive(upTo - arrived);
                    arrived = upTo;
                    // A reactor calls again while the socket holds bytes the reader takes.
                    for (int call = 0; call < 4 && !complete; ++call)
                        complete = receiver->receiveData(&stream, packet);
                    // Complete after the last arrival and not before. For the last split this
                    // means that a single missing byte still holds the packet back.
                    CPPUNIT_ASSERT_EQUAL_MESSAGE(label, arrived == size, complete);
                    // The rest of a large body is awaited whole; a small rest, or none, byte by byte.
                    const long rest = static_cast<long>(size - arrived);
                    // The length is known only once all 8 header bytes are there, so before that
                    // nothing but the next byte can be awaited. When the packet is complete the
                    // rest is 0, which also gives 1.
                    const bool awaitsRest = arrived >= 8 && rest >= BinaryEncoding::PacketReceiver::awaitWholeBytes;
                    CPPUNIT_ASSERT_EQUAL_MESSAGE(label, awaitsRest ? rest : 1L, stream.awaited);
                }
                ZERB::PacketPtr received(packet);
                IPacketExtractor& in = received->getPacketExtractor();
                int first = 0;
                std::vector<double> read;
                std::string last;
                in.extractInt(0, first);
                in.extractDoubleSequence(0, read);
                in.extractString(0, last);
                CPPUNIT_ASSERT_EQUAL_MESSAGE(label, 77, first);
                CPPUNIT_ASSERT_MESSAGE(label, read == values);
                CPPUNIT_ASSERT_EQUAL_MESSAGE(label, std::string("end"), last);
                // Told what has arrived, the reader takes all of it in one read: the header's,
                // then one per arrival.
                if (tellsReady)
                    CPPUNIT_ASSERT_MESSAGE(label + " reads " + std::to_string(stream.reads),
                                           stream.reads <= split.size() + 2);
                // Returns the buffers before they are counted.
                received.reset();
                // Buffers were made for the body's bytes only.
                CPPUNIT_ASSERT_MESSAGE(label, pool->getFreeCount() <= bodyBuffers + 1);
            }
    }

    void testClaimedHugeBodyTakesOnlyWhatArrivedWhenTold()
    {
        SmartPtr<ByteBufferPool> pool(new ByteBufferPool(16384));
        SmartPtr<BinaryEncoding::PacketReceiver> receiver(
            new BinaryEncoding::PacketReceiver(nullptr, nullptr, "UTF8", pool));
        // The claimed length is the largest one; the real data ends after 40100 body bytes, so the
        // packet stays unfinished.
        const Bytes wire = header(8u + INT_MAX) + Bytes(100, 0x5A) + Bytes(40000, 0x5B);
        ArrivalStream stream(wire, true);
        stream.arrive(8 + 100);
        ZERB::IPacket* packet = nullptr;
        CPPUNIT_ASSERT(!receiver->receiveData(&stream, packet));
        CPPUNIT_ASSERT(packet);
        // The smart pointer owns the packet while the raw pointer goes on serving as the slot.
        // That works because the receiver keeps a begun packet in the slot until it is complete.
        ZERB::PacketPtr inProgress(packet);
        // The header with the 100 bytes that came with it in one read; nothing more until more has
        // arrived.
        CPPUNIT_ASSERT_EQUAL(size_t(1), stream.reads);
        // Nothing new has arrived, so this call must leave the number of reads as it is.
        CPPUNIT_ASSERT(!receiver->receiveData(&stream, packet));
        stream.arrive(40000);
        CPPUNIT_ASSERT(!receiver->receiveData(&stream, packet));
        CPPUNIT_ASSERT_EQUAL(size_t(2), stream.reads);
        // The packet has to go before its buffers can be counted; the raw pointer must not be used
        // after this.
        inProgress.reset();
        // 40100 bytes: three buffers of 16384, made as they were needed.
        CPPUNIT_ASSERT_EQUAL(size_t(3), pool->getFreeCount());
    }

    // The first large body finds the pool empty and asks what has arrived before each read; once
    // its buffers are back, the next one reads into them whatever has come, without asking. (The
    // value after the bytes keeps them out of a vector of their own.)
    void testLargeBodyReadsIntoFreeBuffersWithoutAsking()
    {
        std::vector<unsigned char> sent(300000);
        for (size_t i = 0; i < sent.size(); ++i)
            sent[i] = static_cast<unsigned char>(i * 7);
        const Bytes wire = binarytest::commitPacket(16384, 0, [&](IPacketInserter& out) {
            out.insertByteSequence(0, sent);
            out.insertInt(0, 5);
        });
        SmartPtr<ByteBufferPool> pool(new ByteBufferPool(16384));
        SmartPtr<BinaryEncoding::PacketReceiver> receiver(
            new BinaryEncoding::PacketReceiver(nullptr, nullptr, "UTF8", pool));
        // One entry per round, so that the round with free buffers can be compared with the first.
        size_t asked[2];
        size_t reads[2];
        for (int round = 0; round < 2; ++round)
        {
            // Stream and counters are new in each round, but receiver and pool stay: the second
            // round finds the buffers that the first one returned.
            ArrivalStream stream(wire, true);
            ZERB::IPacket* packet = nullptr;
            bool complete = false;
            // Amounts added, not offsets: 20000, then 170000 in all, then more than is left, which
            // the stream cuts at the end.
            for (const size_t arrival : {size_t(20000), size_t(150000), wire.size()})
            {
                stream.arrive(arrival);
                for (int call = 0; call < 4 && !complete; ++call)
                    complete = receiver->receiveData(&stream, packet);
            }
            CPPUNIT_ASSERT(complete);
            // Destroyed at the end of the round, which is what fills the pool for the next one.
            ZERB::PacketPtr received(packet);
            std::vector<unsigned char> bytes;
            int after = 0;
            received->getPacketExtractor().extractByteSequence(0, bytes);
            received->getPacketExtractor().extractInt(0, after);
            CPPUNIT_ASSERT(bytes == sent);
            CPPUNIT_ASSERT_EQUAL(5, after);
            asked[round] = stream.readyAsked;
            reads[round] = stream.reads;
        }
        CPPUNIT_ASSERT(asked[0] > 0);
        // With enough buffers free the receiver just reads, so it has no need to know how much is
        // there.
        CPPUNIT_ASSERT_EQUAL(size_t(0), asked[1]);
        // No more reads than when told: the header's (one buffer's worth), then one per arrival.
        CPPUNIT_ASSERT_MESSAGE(std::to_string(reads[1]), reads[1] <= reads[0] && reads[1] <= 4);
        // The second round made no further buffers: the pool has no more than one body needs, plus
        // one.
        CPPUNIT_ASSERT(pool->getFreeCount() <= (wire.size() + 16383) / 16384 + 1);
    }

    // A byte sequence that ends a large body reaches the reader in the vector it was read into: the
    // bytes read before half of it had arrived are copied once, the rest go from the stream straight
    // into their place. A count that only looks like the tail's, and a stream that cannot tell what
    // has arrived, give the same values by copying. Memory kept of an earlier call that holds the
    // tail is received into from the start, whatever the stream can tell.
    void testTailSequenceIsCopiedOnlyUntilHalfOfItHasArrived()
    {
        // Large enough that half of it, 150000 bytes, spans several pool buffers and several
        // arrivals.
        const size_t n = 300000;
        std::vector<unsigned char> sent(n);
        for (size_t i = 0; i < n; ++i)
            sent[i] = static_cast<unsigned char>(i * 13 + 1);
        const Bytes tail = binarytest::commitPacket(16384, 0, [&](IPacketInserter& out) {
            out.insertLong(0, 77);
            out.insertByteSequence(0, sent);
        });
        // The long in front holds the number of body bytes after it, as the tail's count would.
        const Bytes lookalike = binarytest::commitPacket(16384, 0, [&](IPacketInserter& out) {
            out.insertLong(0, static_cast<long>(8 + n));
            out.insertByteSequence(0, sent);
        });
        // More than any wire here, and the stream stops at its end, so one arrival brings all.
        const size_t all = size_t(1) << 30;
        // The bounds tell the paths apart. In steps at most 16384 + 150000 + 40000 = 206384 bytes
        // are copied: what the first read brought, the first half, and the step that crosses it.
        // That is below the 300000 of a full copy. Where the tail cannot be received in place,
        // each byte is copied at least once and at most twice.
        const struct
        {
            const char* label;
            const Bytes& wire;
            long first;
            bool tellsReady;
            std::vector<size_t> arrivals; // the last one repeats until everything has arrived
            bool kept;                    // a vector that holds the tail is kept before it comes
            size_t leastCopied;
            size_t mostCopied;
        } cases[] = {
            // The first read takes the header and what came with it, which a buffer read ahead holds
            // and the tail's vector takes over.
            {"at once", tail, 77, true, {all}, false, 0, 2 * 16384},
            {"count and 84 bytes first", tail, 77, true, {8 + 100, all}, false, 0, 2 * 100},
            // The vector is made when half has arrived; reads before that go into pool buffers.
            {"in steps", tail, 77, true, {40000}, false, 0, 16384 + n / 2 + 40000},
            {"ready unknown", tail, 77, false, {40000}, false, n, 2 * n},
            {"lookalike count", lookalike, static_cast<long>(8 + n), true, {all}, false, n, 2 * n},
            // Only what the first read brought past the count is copied.
            {"in steps, kept", tail, 77, true, {40000}, true, 0, 40000},
            {"ready unknown, kept", tail, 77, false, {40000}, true, 0, 40000},
        };
        for (const auto& c : cases)
        {
            // Takes out whatever memory earlier calls have kept, until an empty vector comes back.
            // Otherwise the cases that expect none could receive into it.
            while (ZERB::ReusedBytes::take(0).capacity() > 0)
            {
            }
            // Bigger than the tail, so it can hold it, and filled with 0xAB so that bytes which
            // were not overwritten would show.
            std::vector<unsigned char> keep(n + 1000, 0xAB);
            // Noted before the vector is given away, to recognise its memory later.
            const unsigned char* kept = keep.data();
            if (c.kept)
                ZERB::ReusedBytes::keep(keep);
            SmartPtr<ByteBufferPool> pool(new ByteBufferPool(16384));
            SmartPtr<BinaryEncoding::PacketReceiver> receiver(
                new BinaryEncoding::PacketReceiver(nullptr, nullptr, "UTF8", pool));
            ArrivalStream stream(c.wire, c.tellsReady);
            ZERB::IPacket* packet = nullptr;
            bool complete = false;
            // The last amount repeats: the wire has 8 + 8 + 8 + 300000 = 300024 bytes, so steps of
            // 40000 need eight rounds. The limit on steps only stops a receiver that makes no
            // progress.
            for (size_t step = 0; step <= c.wire.size() && !complete; ++step)
            {
                stream.arrive(c.arrivals[std::min(step, c.arrivals.size() - 1)]);
                for (int call = 0; call < 4 && !complete; ++call)
                    complete = receiver->receiveData(&stream, packet);
            }
            CPPUNIT_ASSERT_MESSAGE(c.label, complete);
            ZERB::PacketPtr received(packet);
            long first = 0;
            // Starts with three wrong bytes, which must be replaced and not added to.
            std::vector<unsigned char> bytes(3, 0xEE);
            received->getPacketExtractor().extractLong(0, first);
            received->getPacketExtractor().extractByteSequence(0, bytes);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.label, c.first, first);
            CPPUNIT_ASSERT_MESSAGE(c.label, bytes == sent);
            // The same address means that the bytes were received into the kept memory and handed
            // over with it, not copied out of it.
            CPPUNIT_ASSERT_MESSAGE(c.label, !c.kept || bytes.data() == kept);
            // The cast holds because a binary receiver makes packets of this type; the count is
            // not part of the general interface.
            const size_t copied = static_cast<BinaryEncoding::Packet*>(received.get())->copiedBodyBytes();
            CPPUNIT_ASSERT_MESSAGE(std::string(c.label) + ": " + std::to_string(copied) + " bytes copied",
                                   copied >= c.leastCopied && copied <= c.mostCopied);
        }
    }

    void testClaimedTailCostsOnlyWhatArrived()
    {
        // The header and the count in front of the tail both claim 16 MiB; 10 bytes of the tail
        // arrive, then 40000.
        const std::uint32_t body = 16u << 20;
        // The count field takes 8 of the body's bytes itself, so this value makes the sequence end
        // exactly where the body ends. A smaller or larger one would not look like a tail.
        const std::uint64_t count = body - 8;
        Bytes wire = header(8 + body);
        const unsigned char* countBytes = reinterpret_cast<const unsigned char*>(&count);
        wire.insert(wire.end(), countBytes, countBytes + sizeof(count));
        // Adds the few tail bytes that really come, 10 and then 40000 of the 16777208 claimed.
        wire.resize(wire.size() + 10 + 40000, 0x5C);
        SmartPtr<ByteBufferPool> pool(new ByteBufferPool(16384));
        SmartPtr<BinaryEncoding::PacketReceiver> receiver(
            new BinaryEncoding::PacketReceiver(nullptr, nullptr, "UTF8", pool));
        ArrivalStream stream(wire, true);
        const size_t heapBefore = heapInUse();
        ZERB::IPacket* packet = nullptr;
        // Header, count and 10 bytes: enough to recognise the tail, far too little to justify
        // memory for it.
        stream.arrive(8 + 8 + 10);
        CPPUNIT_ASSERT(!receiver->receiveData(&stream, packet));
        CPPUNIT_ASSERT(packet);
        ZERB::PacketPtr inProgress(packet);
        // 256 KiB is a 64th of the claim, so a vector made to the claimed size would break the
        // limit.
        CPPUNIT_ASSERT(heapInUse() < heapBefore + 256 * 1024);
        stream.arrive(40000);
        // Calling again with nothing new must neither complete the packet nor make it grow.
        for (int call = 0; call < 4; ++call)
            CPPUNIT_ASSERT(!receiver->receiveData(&stream, packet));
        CPPUNIT_ASSERT(heapInUse() < heapBefore + 256 * 1024);
    }

    void testPacketsReadTogetherAreCutOneByOne()
    {
        // One read brings two whole packets, the start of a third one's body, and later the rest
        // with the start of a fourth one's header; every packet comes out whole, in order.
        SmartPtr<ByteBufferPool> pool(new ByteBufferPool(64));
        SmartPtr<BinaryEncoding::PacketReceiver> receiver(
            new BinaryEncoding::PacketReceiver(nullptr, nullptr, "UTF8", pool));
        const Bytes third = packetOfBody(16384, 100);
        const Bytes fourth = packetOfBody(16384, 3);
        FeedStream stream;
        // 9 bytes, 10 bytes and 20 of the third packet make 39, which fits into one 64-byte
        // buffer. That is why one read can bring them all.
        stream.feed(packetOfBody(16384, 1) + packetOfBody(16384, 2) + Bytes(third.begin(), third.begin() + 20));
        const auto bodyOf = [](ZERB::IPacket* packet) {
            // Takes over the packet and destroys it on return, so the caller's pointer is invalid
            // afterwards.
            ZERB::PacketPtr received(packet);
            IPacketExtractor& in = received->getPacketExtractor();
            std::vector<unsigned char> body;
            unsigned char byte = 0;
            // The body's length is not asked for; reading goes on until the extractor throws at
            // the end.
            for (;;)
            {
                try
                {
                    in.extractByte(0, byte);
                }
                catch (const BinaryEncoding::InternalException&)
                {
                    return body;
                }
                body.push_back(byte);
            }
        };
        // Uses up the packet through bodyOf. The slot therefore has to be set to null before the
        // next receive call, which would otherwise write into a destroyed packet.
        const auto expectBody = [&](size_t size, ZERB::IPacket* packet) {
            const Bytes wire = packetOfBody(16384, size);
            CPPUNIT_ASSERT(Bytes(wire.begin() + 8, wire.end()) == bodyOf(packet));
        };
        ZERB::IPacket* packet = nullptr;
        CPPUNIT_ASSERT(receiver->receiveData(&stream, packet));
        CPPUNIT_ASSERT_EQUAL(size_t(1), stream.calls());
        expectBody(1, packet);
        packet = nullptr;
        // Has no stream to read from: the second packet must come out of the bytes that the first
        // read brought.
        CPPUNIT_ASSERT(receiver->receiveNextPacket(packet));
        expectBody(2, packet);
        packet = nullptr;
        // The third packet is begun and waits in the slot for the stream.
        CPPUNIT_ASSERT(!receiver->receiveNextPacket(packet));
        CPPUNIT_ASSERT(packet);
        // Asking again changes nothing: the packet stays begun, and the next bytes can only come
        // through receiveData.
        CPPUNIT_ASSERT(!receiver->receiveNextPacket(packet));
        CPPUNIT_ASSERT_EQUAL(size_t(1), stream.calls());
        // The missing 88 bytes of the third packet, followed by 5 of the 8 header bytes of the
        // fourth.
        stream.feed(Bytes(third.begin() + 20, third.end()) + Bytes(fourth.begin(), fourth.begin() + 5));
        CPPUNIT_ASSERT(receiver->receiveData(&stream, packet));
        expectBody(100, packet);
        packet = nullptr;
        // A body read from the stream takes nothing beyond itself; a header may come in pieces.
        CPPUNIT_ASSERT(!receiver->receiveNextPacket(packet));
        CPPUNIT_ASSERT_EQUAL(size_t(5), stream.left());
        // The 5 header bytes are taken now, but without the last 3 there is still no packet for
        // the slot.
        CPPUNIT_ASSERT(!receiver->receiveData(&stream, packet));
        CPPUNIT_ASSERT(!packet);
        stream.feed(Bytes(fourth.begin() + 5, fourth.end()));
        CPPUNIT_ASSERT(receiver->receiveData(&stream, packet));
        expectBody(3, packet);
        // Nothing is held between packets: every buffer is back in the pool.
        const size_t made = pool->getFreeCount();
        // If the receiver still held a buffer, letting it go would raise the number of free ones.
        receiver = nullptr;
        CPPUNIT_ASSERT_EQUAL(made, pool->getFreeCount());
    }

    void testDestroyReturnsBodyBuffersButNotTheHeader()
    {
        // Shared by both rounds. The second must end with the same four buffers, so it reused
        // those of the first, and writing the packet out first makes no difference.
        SmartPtr<ByteBufferPool> pool(new ByteBufferPool(16));
        for (bool committed : {false, true})
        {
            BinaryEncoding::Packet* packet =
                new BinaryEncoding::Packet(nullptr, nullptr, "UTF8", pool, BinaryEncoding::Packet::Out);
            // An 8-byte count and five longs of 8 bytes make the 48. With the 8-byte header the
            // wire has 56 bytes, but the header is not kept in a pool buffer, so it does not show
            // in the count.
            const std::vector<long> values(5, -1);
            packet->getPacketInserter().insertLongSequence(0, values); // 48 bytes: three full buffers and an empty one
            if (committed)
            {
                TakeStream stream;
                CPPUNIT_ASSERT(packet->commit(&stream));
                CPPUNIT_ASSERT_EQUAL(size_t(56), stream.bytes.size());
            }
            packet->destroy();
            CPPUNIT_ASSERT_EQUAL(size_t(4), pool->getFreeCount());
        }
    }

    // A call's arguments as a stub writes them: blocks over and under the borrowing size, numbers
    // between and after them.
    struct LendingCall
    {
        // The two large blocks hold 70001 and 72000 bytes; the odd size of the first shifts
        // everything behind it away from even positions. The three doubles in between are small
        // enough to be copied.
        std::vector<unsigned char> bytes = std::vector<unsigned char>(70001);
        std::vector<double> fewDoubles = {1.5, -2.25, 3.0};
        std::vector<long> longs = std::vector<long>(9000);

        // Fills in values that change from element to element, so a block cut or joined at the
        // wrong place shows in the wire form.
        LendingCall()
        {
            for (size_t i = 0; i < bytes.size(); ++i)
                bytes[i] = static_cast<unsigned char>(i * 13 + 1);
            for (size_t i = 0; i < longs.size(); ++i)
                longs[i] = static_cast<long>(i) * 1000003 - 5;
        }
        void write(IPacketInserter& out) const
        {
            // Alternates small values and blocks, so the packet has to switch between its own
            // buffers and the caller's memory and keep the order.
            out.insertInt(0, 7);
            out.insertByteSequence(1, bytes);
            out.insertDoubleSequence(2, fewDoubles);
            out.insertLongSequence(3, longs);
            out.insertInt(4, 9);
        }
        void scribble()
        {
            // Overwrites in place, with the sizes unchanged, so the memory stays valid. A packet
            // that still reads from it sends wrong bytes instead of crashing, and the comparison
            // finds them.
            std::fill(bytes.begin(), bytes.end(), 0xEE);
            std::fill(longs.begin(), longs.end(), -1);
            fewDoubles.assign(3, 0.0);
        }
    };

    // A lending packet of its own pool with the call written into it.
    struct LentCall
    {
        explicit LentCall(size_t bufferSize)
            : pool(new ByteBufferPool(static_cast<int>(bufferSize))),
              packet(new BinaryEncoding::Packet(nullptr, nullptr, "UTF8", pool, BinaryEncoding::Packet::Out)),
              owned(packet),
              loan(packet->lendCallerBytes())
        {
            // Runs when all members exist, and after the loan was taken in the initialiser list:
            // the packet must be lending before the blocks are written, or they would simply be
            // copied.
            call.write(packet->getPacketInserter());
        }
        SmartPtr<ByteBufferPool> pool;
        // The same object as owned, kept under its own type because lending is not part of the
        // general packet interface. It is valid only until owned is reset.
        BinaryEncoding::Packet* packet;
        ZERB::PacketPtr owned;
        SmartPtr<ZERB::ICallerBytesLoan> loan;
        // Declared last, so it is destroyed first. The loan should have ended by then, since the
        // packet may refer to these vectors.
        LendingCall call;
    };

    Bytes wireOfCopiedCall(size_t bufferSize)
    {
        // The reference form: the same call through a packet without a loan, written out in one
        // commit.
        SmartPtr<ZERB::IPacketProtocol> protocol =
            BinaryEncoding::createPacketProtocol(nullptr, static_cast<int>(bufferSize), "UTF8");
        ZERB::PacketPtr packet(protocol->createOutPacket(nullptr));
        LendingCall().write(packet->getPacketInserter());
        TakeStream stream;
        CPPUNIT_ASSERT(packet->commit(&stream));
        return stream.bytes;
    }

    void testLentBlocksGoOutAsCopiesWouldWhenTheLoanEndsAnywhere()
    {
        // The loan ends before the first write, after some writes (inside a block and between
        // blocks), after the last one, or after the packet is gone; then the caller's vectors
        // change. What went out, and what goes out afterwards, is the copying packet's wire form.
        for (const size_t bufferSize : {size_t(16384), size_t(100)})
        {
            const Bytes expected = wireOfCopiedCall(bufferSize);
            // Beyond the limit of 100 commits in the loop, so in that case the loan is still open
            // when the packet is destroyed.
            const size_t never = 1000;
            for (const size_t endAfterCommits : {size_t(0), size_t(1), size_t(3), size_t(15), size_t(40), never})
            {
                const std::string label = std::to_string(bufferSize) + "/" + std::to_string(endAfterCommits);
                LentCall lent(bufferSize);
                BinaryEncoding::Packet* packet = lent.packet;
                LendingCall& call = lent.call;
                const SmartPtr<ZERB::ICallerBytesLoan>& loan = lent.loan;
                // Takes up to 5000 bytes at a time, across piece ends. The two large blocks alone
                // need at least 29 writes, so the early end points fall in the middle of sending.
                TakeStream stream(5000, 0, 0, true);
                size_t commits = 0;
                bool done = false;
                while (!done)
                {
                    if (commits == endAfterCommits)
                    {
                        // The order matters: end must first make the packet independent of the
                        // vectors, and only then may the caller change them.
                        loan->end();
                        call.scribble();
                    }
                    done = packet->commit(&stream);
                    CPPUNIT_ASSERT(++commits < 100);
                }
                CPPUNIT_ASSERT_EQUAL_MESSAGE(label, hex(expected), hex(stream.bytes));
                // Borrowed and kept bytes never reach the pool.
                lent.owned.reset();
                // The packet is gone already, and in most cases the loan has ended before; the
                // call must cope with both.
                loan->end();
                // All the pool's buffers together are smaller than the wire form. Had the large
                // blocks been copied into it, they would not be.
                CPPUNIT_ASSERT_MESSAGE(label, lent.pool->getFreeCount() * bufferSize < expected.size());
            }
        }
    }

    void testLoanEndingWhileAnotherThreadWritesKeepsThePacketWhole()
    {
        const Bytes expected = wireOfCopiedCall(16384);
        // How the two threads meet differs from run to run, so the race is repeated with a new
        // packet each time.
        for (int round = 0; round < 20; ++round)
        {
            LentCall lent(16384);
            BinaryEncoding::Packet* packet = lent.packet;
            LendingCall& call = lent.call;
            const SmartPtr<ZERB::ICallerBytesLoan>& loan = lent.loan;
            // Portions of 997 bytes stretch the sending over more than 140 writes, which leaves
            // time for the loan to end in between.
            TakeStream stream(997, 0, 0, true);
            std::atomic<bool> started(false);
            std::thread writer([&] {
                bool done = false;
                // The limit makes sure that the thread ends and join returns, even if the packet
                // is never completed.
                for (int commits = 0; !done && commits < 10000; ++commits)
                {
                    done = packet->commit(&stream);
                    // Set after the first commit, so the main thread normally ends the loan when
                    // part of the packet is already out.
                    started = true;
                }
            });
            // Stops waiting after 10 s in case the writer does not get going; the comparison at
            // the end decides anyway.
            const Common::Time deadline = Common::Time::Now() + Common::TimeDelta::FromSeconds(10);
            while (!started && Common::Time::Now() < deadline)
                std::this_thread::yield();
            // When this returns, the writer must no longer read the vectors, because they are
            // overwritten on the next line with no other lock between the threads.
            loan->end();
            call.scribble();
            // The stream has no lock, so its bytes may be read only after the writer has finished.
            writer.join();
            CPPUNIT_ASSERT_EQUAL(hex(expected), hex(stream.bytes));
        }
    }

    void testWrongSideOfAPacketIsRefused()
    {
        selftest::LogCapture capture(binarytest::kExceptionLogger);
        SmartPtr<ByteBufferPool> pool(new ByteBufferPool(16));
        // One packet of each direction; each is then asked for the half that it does not have.
        ZERB::PacketPtr out(new BinaryEncoding::Packet(nullptr, nullptr, "UTF8", pool, BinaryEncoding::Packet::Out));
        ZERB::PacketPtr in(new BinaryEncoding::Packet(nullptr, nullptr, "UTF8", pool, BinaryEncoding::Packet::In));
        try
        {
            out->getPacketExtractor();
            CPPUNIT_FAIL("extractor of a packet to be sent");
        }
        catch (const BinaryEncoding::InternalException& e)
        {
            CPPUNIT_ASSERT_EQUAL(std::string("cannot extract from a package that is to be sent"),
                                 std::string(e.what()));
        }
        try
        {
            in->getPacketInserter();
            CPPUNIT_FAIL("inserter of a received packet");
        }
        catch (const BinaryEncoding::InternalException& e)
        {
            CPPUNIT_ASSERT_EQUAL(std::string("cannot insert on a received package"), std::string(e.what()));
        }
        // One warning for each refusal, so the exceptions are logged when they are raised and not
        // by whoever catches them.
        CPPUNIT_ASSERT_EQUAL(size_t(2), capture.count(log4cxx::Level::getWarn()));
        // This is why requests in the binary form carry the method's number and not its name.
        CPPUNIT_ASSERT(out->preferMethodId());
    }

    void testPacketsKeepTheirCoreAndConnection()
    {
        SmartPtr<binarytest::TestCore> core(new binarytest::TestCore);
        SmartPtr<binarytest::TestConnection> connection(new binarytest::TestConnection);
        SmartPtr<ZERB::IPacketProtocol> protocol = BinaryEncoding::createPacketProtocol(core, 16384, "UTF8");
        // One reference is the test's and one the protocol's, which passes the core on to what it
        // creates.
        CPPUNIT_ASSERT_EQUAL(2, core->getRefCnt());
        {
            ZERB::PacketPtr out(protocol->createOutPacket(connection));
            CPPUNIT_ASSERT(out->getCore() == core.get() && out->getConnection() == connection.get());
            CPPUNIT_ASSERT_EQUAL(2, connection->getRefCnt());

            SmartPtr<ZERB::IPacketReceiver> receiver = protocol->createPacketReceiver(connection);
            FeedStream stream;
            stream.feed(packetOfBody(16384, 1));
            ZERB::IPacket* packet = nullptr;
            CPPUNIT_ASSERT(receiver->receiveData(&stream, packet));
            ZERB::PacketPtr in(packet);
            CPPUNIT_ASSERT(in->getCore() == core.get() && in->getConnection() == connection.get());
            // The test, the outgoing packet, the receiver and the received packet hold one
            // reference each.
            CPPUNIT_ASSERT_EQUAL(4, connection->getRefCnt());
        }
        // Everything made in the block has let go. The core stays at 2 because the protocol still
        // lives.
        CPPUNIT_ASSERT_EQUAL(1, connection->getRefCnt());
        CPPUNIT_ASSERT_EQUAL(2, core->getRefCnt());
    }

    void testPacketsCrossATcpConnectionIntact()
    {
        const size_t packets = 40;
        const size_t bigPacket = 20;
        // The two sides use buffers of 16384 and 1000 bytes, so packets are cut up differently on
        // each; the frame does not depend on either size.
        SmartPtr<ZERB::IPacketProtocol> sending = BinaryEncoding::createPacketProtocol(nullptr, 16384, "UTF8");
        SmartPtr<ZERB::IPacketProtocol> receiving = BinaryEncoding::createPacketProtocol(nullptr, 1000, "UTF8");
        selftest::RunningReactor reactor;
        SmartPtr<net::IChannelFactory> factory(net::IChannelFactory::create(net::SocketOptions()));
        SmartPtr<PacketCollector> collector(new PacketCollector(receiving->createPacketReceiver(nullptr)));
        SmartPtr<CollectingAcceptor> acceptor(new CollectingAcceptor(collector));
        SmartPtr<PacketSender> sender(new PacketSender);
        reactor.start();
        SmartPtr<net::IChannelServer> server;
        SmartPtr<net::IChannel> channel;
        std::vector<ZERB::PacketPtr> received;
        // Failures are caught so that channels and server are closed and the reactor stopped
        // before the handlers are destroyed. The exception then goes on to the test runner.
        try
        {
            // Port 0 lets the system choose a free one; the real number is read back from the
            // server to build the address for the client.
            server = factory->startChannelServer(reactor, "tcp://127.0.0.1:0", acceptor, nullptr);
            const std::string uri =
                "tcp://127.0.0.1:" + std::to_string(net::URI::FromString(server->getLocalURI()).getPort());
            channel = factory->openChannel(reactor, uri.c_str(), sender, nullptr);
            for (size_t k = 0; k < packets; ++k)
            {
                // A raw pointer, since the sender takes the packet over and destroys it after
                // writing.
                ZERB::IPacket* packet = sending->createOutPacket(nullptr);
                IPacketInserter& out = packet->getPacketInserter();
                out.insertInt(0, static_cast<int>(k));
                out.insertString(1, "packet " + std::to_string(k));
                // Gives lengths that jump about between 0 and 2999: 0 for the first packet, 1919
                // for the second, 838 for the third. Packet ends thus fall at changing places in
                // the buffers and reads.
                std::vector<double> values((k * 7919) % 3000);
                for (size_t i = 0; i < values.size(); ++i)
                    values[i] = static_cast<double>(i) * 0.5 + static_cast<double>(k);
                out.insertDoubleSequence(2, values);
                // Several megabytes, more than the socket takes at once, so writing goes on in onWrite.
                out.insertByteSequence(3, std::vector<unsigned char>(k == bigPacket ? 4 << 20 : 0, 0xB1));
                // Small packets usually go out right here. Those sent while the big one is held up
                // queue behind it and leave from the reactor's thread, which is the change of
                // thread this test is after.
                sender->send(packet, channel->getWriteDataStream());
            }
            // Also rethrows, as a failed assertion, what went wrong on the receiving side.
            received = collector->waitFor(packets);
        }
        catch (...)
        {
            if (channel)
                channel->close();
            acceptor->close();
            if (server)
                server->close();
            reactor.stop();
            throw;
        }
        // The same steps as after a failure. The received packets are in the test's hands by now,
        // so they can be read with the connection gone.
        channel->close();
        acceptor->close();
        server->close();
        reactor.stop();

        CPPUNIT_ASSERT_EQUAL(packets, received.size());
        // Packet k must carry number k: the sender's queue, TCP and the collector's list each keep
        // the order.
        for (size_t k = 0; k < packets; ++k)
        {
            IPacketExtractor& in = received[k]->getPacketExtractor();
            int number = -1;
            std::string text;
            std::vector<double> values;
            std::vector<unsigned char> bytes;
            in.extractInt(0, number);
            in.extractString(1, text);
            in.extractDoubleSequence(2, values);
            in.extractByteSequence(3, bytes);
            CPPUNIT_ASSERT_EQUAL(static_cast<int>(k), number);
            CPPUNIT_ASSERT_EQUAL("packet " + std::to_string(k), text);
            CPPUNIT_ASSERT_EQUAL((k * 7919) % 3000, values.size());
            for (size_t i = 0; i < values.size(); ++i)
                CPPUNIT_ASSERT_EQUAL(static_cast<double>(i) * 0.5 + static_cast<double>(k), values[i]);
            // Only packet 20 carries the 4194304 bytes; for the others the sequence is empty, but
            // its count is still in the body and must be read.
            CPPUNIT_ASSERT_EQUAL(size_t(k == bigPacket ? 4 << 20 : 0), bytes.size());
            CPPUNIT_ASSERT(std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0xB1; }));
        }
    }
};

SELFTEST_SUITE(PacketFrameTest);
