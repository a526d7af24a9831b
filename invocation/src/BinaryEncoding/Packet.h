// One packet of the "binary" encoding: an 8-byte checked header and a body in pool buffers.
#pragma once

#include "BinaryEncoding/ByteBuffer.h"
#include "BinaryEncoding/ByteBufferPool.h"
#include "BinaryEncoding/PacketExtractor.h"
#include "BinaryEncoding/PacketInserter.h"
#include "BinaryEncoding/WireFormat.h"
#include "Common/SmartPtr.h"
#include "Encoding/ICallerBytesLoan.h"
#include "ZERB/IConnection.h"
#include "ZERB/ICore.h"
#include "ZERB/IPacket.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace net {
class IReadDataStream;
}

namespace BinaryEncoding {

class CallerBytesLoan;

// On the wire: the total length (u32, header included), the version bytes 0 and 1, the CRC-16/ARC
// of those six bytes (u16), then the body (see PacketInserter); no trailer. The body lies in a
// chain of pool buffers; the header in an 8-byte array of the packet's own, which becomes the
// chain's first element once the packet is finished for writing.
//
// Made with new and released only by destroy(). Used by one thread at a time: a packet to be sent
// is filled on the caller's thread and written by commit (usually on the reactor thread under the
// connection's lock); a received packet is filled by its PacketReceiver and then read. Holds
// counted references to its core, connection and pool.
//
// A packet to be sent may borrow (lendCallerBytes): its chain then also holds blocks of the
// caller's vectors, written from where they lie, and commit and destroy hold the loan's lock so
// that the loan's end, on the caller's thread, can copy what is still unsent.
class Packet final : public ZERB::IPacket, public ZERB::ICallerBytesBorrower
{
public:
    enum Direction
    {
        In = 0,  // received
        Out = 1, // to be sent
    };

    // core, connection may be null; charSet is copied. A packet to be sent takes its first body
    // buffer at once. charSetOpens: the converters of charSet are known to open, so the packet
    // opens them only when a text needs them.
    Packet(ZERB::ICore* core, ZERB::IConnection* connection, char const* charSet, ByteBufferPool* pool,
           Direction direction, bool charSetOpens = false);
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;

    ZERB::IConnection* getConnection() override;
    ZERB::ICore* getCore() override;
    ZERB::IPacketExtractor& getPacketExtractor() override;
    ZERB::IPacketInserter& getPacketInserter() override;
    // The first call finishes the packet: a body over WireFormat::maxBodySize throws
    // InternalException and writes nothing. Then gathered sends of the header and the buffers.
    bool commit(net::IWriteDataStream* stream) override;
    // Finishes the packet as the first commit does; a received packet's length is its header's.
    std::size_t finish() override;
    std::size_t heldBytes() const override;
    bool preferMethodId() const override;
    // Gives the body buffers back to the pool (never the header, never borrowed bytes).
    void destroy() override;

    // REQUIRES: an Out packet.
    Common::SmartPtr<ZERB::ICallerBytesLoan> lendCallerBytes() override;
    // For the inserter of a lending packet: ends the buffer being written, makes the block the
    // chain's next element, and starts a fresh buffer after it. REQUIRES: size <= maxBodySize.
    void appendBorrowed(const void* data, std::size_t size);
    // For the loan's end, which holds its lock: copies every borrowed byte not yet sent into memory
    // of the packet's own and writes on from there.
    void keepBorrowedBytes();

    // Finishes a packet that was never committed and appends its body, without the header, to
    // bytes; what bytes held stays in front. The body limit of commit applies.
    void commitTo(std::vector<unsigned char>& bytes);

    // Receiving, for PacketReceiver. REQUIRES: an In packet, header verified. Takes the header,
    // whose length field tells the body size.
    void beginReceive(const unsigned char* header);
    // Reads body bytes straight into pool buffers, as many buffers per read as the bytes that have
    // arrived fill: a window of receiveWindowBytes or of the body bytes received so far, whichever
    // is larger, of which a read makes at most one buffer and takes the rest only from the pool's
    // free ones, giving back the buffers a read left empty; but for a body of tellReadyBytes or more
    // whose window the free buffers cannot hold, where the stream tells what has arrived
    // (readyBytes), exactly that, in buffers made as needed. So the pool grows with what has
    // arrived rather than with what the header claims. A tail (see takeTail) is read into its own
    // vector once half of it has arrived. True once the body is complete; false when the stream has
    // no more for now.
    bool receiveBody(net::IReadDataStream* stream);

    // Copies up to size bytes that have already arrived into the body and returns how many it took
    // (no more than the body still lacks). The first bytes of a body of minTailBytes or more are
    // searched for a byte sequence that ends the body (see takeTail).
    std::size_t receiveArrived(const char* data, std::size_t size);
    // Whether every body byte has been received.
    bool bodyComplete() const { return m_bodyRemaining == 0; }
    // The body bytes still to come.
    long bodyRemainingBytes() const { return m_bodyRemaining; }

    // Makes the bytes the body of an In packet, where they lie: read in place, never copied and
    // never given to the pool. REQUIRES: an In packet without body; the bytes outlive the packet.
    void lendBody(const unsigned char* data, std::size_t size);

    // A large call mostly carries one byte sequence as its last value. When the first bytes of a
    // body hold a count that equals the number of body bytes after it, the bytes after it (the
    // tail) go into one vector, the chain's last element once the body is complete, so that the
    // reader can take the vector instead of copying the sequence out. A vector kept of an earlier
    // call that holds the tail (ZERB::ReusedBytes) is received into at once: that memory is there
    // already. Otherwise the vector is made, at the tail's length, only once half of the tail has
    // arrived (read, or told by the stream's readyBytes), so memory stays within twice what the
    // peer sent; the bytes read before that, into pool buffers, are copied into it, and the rest is
    // read from the stream straight into it. A stream that cannot tell what has arrived reads the
    // tail into pool buffers, unless a kept vector holds it. A tail nobody takes goes back to the
    // kept memory with the packet. A count that only looks like one costs nothing but a vector that
    // the reader reads as any other buffer.
    //
    // For the extractor: moves the tail into values when at is where the tail begins and count is
    // its length, and leaves the chain's last element empty; false (nothing changed) otherwise.
    bool takeTail(std::vector<unsigned char>& values, const char* at, unsigned long count);
    // For tests and the extractor: the body bytes copied in memory on their way to their reader
    // (from the buffer read ahead, from pool buffers into the tail's vector when it is made, out
    // of the chain into a byte sequence), as against read from the stream into their place.
    std::size_t copiedBodyBytes() const { return m_copiedBodyBytes; }
    void countCopiedBodyBytes(std::size_t bytes) { m_copiedBodyBytes += bytes; }

    // The least body, and tail, that is looked at for a tail; the body bytes searched for its count.
    static constexpr long minTailBytes = 64L * 1024;
    static constexpr std::size_t tailSearchBytes = 4096;

private:
    ~Packet();

    // Cuts the last buffer to the bytes written, writes the header and puts it first in the chain.
    void prepareCommitPacket();
    void commitHeader();
    bool isFinished() const;
    void spanChainBuffer(std::size_t index);
    // Moves the write position on by taken bytes across the chain.
    void advanceCommit(long taken);
    // finish without the loan's lock.
    std::size_t finishChain();
    // commit without the loan's lock.
    bool commitChain(net::IWriteDataStream* stream);
    // Whether the room left in the buffer being filled and the pool's free buffers hold bytes.
    bool poolHolds(long bytes);
    // Whether a chain element is borrowed or a kept copy rather than a pool buffer.
    bool isOutsidePool(const char* data) const;
    // Receiving: looks for a tail in the first body bytes. REQUIRES: no body byte taken yet.
    void findTail(const char* data, std::size_t size);
    // Whether half of the tail found has arrived; forgets the tail when the stream cannot tell.
    bool tailMayStart(net::IReadDataStream* stream);
    // Whether the tail's vector came from the memory kept of earlier calls (ZERB::ReusedBytes), which
    // costs nothing more to receive into at once.
    bool tailIsKept() const;
    // Makes the tail vector, moves the tail bytes read so far into it and gives their buffers back.
    void startTail();
    bool receiveTail(net::IReadDataStream* stream);
    // Ends a complete body: cuts the last pool buffer to its bytes and appends the tail.
    void endBody();

    // One gathered write offers at most maxGather buffers and, past its first buffer, at most
    // maxGatherBytes; a scattered read at most maxScatter buffers (2 MiB of 16 KiB buffers).
    static constexpr int maxGather = 64;
    static constexpr long maxGatherBytes = 1L << 30;
    static constexpr int maxScatter = 128;
    // Reading a body where the stream cannot tell what has arrived: the least room a read offers.
    static constexpr long receiveWindowBytes = 256L * 1024;
    // A body with at least this much still to come asks the stream what has arrived before a read
    // that would otherwise make buffers one by one: a system call that pays off only where it
    // saves reads.
    static constexpr long tellReadyBytes = 64L * 1024;

    Common::SmartPtr<ZERB::ICore> m_core;
    Common::SmartPtr<ZERB::IConnection> m_connection;
    std::string m_charSet;
    Common::SmartPtr<ByteBufferPool> m_pool;
    unsigned char m_headerBytes[WireFormat::headerSize];
    ByteBuffer m_header; // spans m_headerBytes
    std::vector<ByteBuffer> m_chain;
    Direction m_direction;
    bool m_charSetOpens;
    bool m_initialized; // the inserter or extractor is prepared
    PacketInserter m_inserter;
    PacketExtractor m_extractor;
    // Writing: the chain buffer being sent and the part of it still to go. Receiving: the buffer
    // being filled and its free room.
    std::size_t m_commitIndex;
    char* m_commitCursor;
    char* m_commitEnd;
    int m_bodyRemaining; // receiving: body bytes still to come
    long m_bodyReceived; // receiving: body bytes read so far
    bool m_bodyLent;     // the chain holds borrowed bytes
    // Receiving: the tail (see takeTail), its length (0: the body has none), whether its vector is
    // made (the tail's bytes read since are in it, m_tailFilled of them) and whether the chain's
    // last element is the tail vector (or what takeTail left of it).
    std::vector<unsigned char> m_tail;
    long m_tailSize;
    bool m_tailStarted;
    long m_tailFilled;
    bool m_tailInChain;
    std::size_t m_copiedBodyBytes;
    // Sending from the caller's vectors: the loan (null when the packet does not borrow), the
    // chain elements that are not pool buffers (borrowed blocks, or the copies keepBorrowedBytes
    // made of them) and those copies. m_borrowLost: the loan ended without memory for the copy.
    Common::SmartPtr<CallerBytesLoan> m_loan;
    std::vector<const char*> m_outsidePool;
    std::vector<std::unique_ptr<char[]>> m_keptBytes;
    bool m_borrowLost;
};

} // namespace BinaryEncoding
