// One side's share of a byte relay: the ring of what its channel read, and what its end means.
#pragma once

#include "trellon_export.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tools {
template <typename CharT, typename Traits>
class basic_ringbuf;
} // namespace tools

namespace net {

class IReadDataStream;
class IWriteDataStream;

// A byte relay (a tunnel, the forwarding relay of the invocation library) joins two channels; each
// side keeps a RelayRing of the bytes its own channel read, and the other side's channel empties
// it. Bytes are copied only by recv and send, one call each per event, on both parts of the ring
// where it wraps (a tools::ringbuf filled in place, which starts again at its front once emptied);
// the memory is taken at the first fill.
//
// Between two channels that move bytes through pipes (plain sockets: IChannel::splicesThroughPipes;
// the relay says so, allowSplicing) a stream is not copied at all: once one recv has taken kSpliceFrom bytes or
// more, the ring opens a pipe of its capacity, and its next fills splice the socket's bytes into
// the pipe and its drains splice them on into the other socket, one call each per event, the
// kernel passing page references. Bytes stay in order: while the pipe is open every fill goes into
// it, and a drain empties the memory ring first. The memory ring is given back once empty while
// the pipe is open; the pipe is closed once a drain has emptied it after a fill of fewer than
// kSpliceFrom bytes (the traffic turned small) and when the relay ends. The bound is unchanged: the
// ring and the pipe together hold at most the capacity, and the pipe has a slot (a page at most)
// for each page of it. Slots can run out before bytes (a slot per piece the socket held): a splice
// that moves nothing into a pipe holding bytes takes them back into the memory ring, behind what it
// holds, so that small pieces cost a copy as before and the ring still fills to its capacity (a
// peer's end is read as soon as the bytes before it fit). Pipes are a process-wide budget of
// kMaxPipes (two descriptors each), and at most a sixteenth of the descriptors the process may open,
// so that streams never hold those its clients' connections need: beyond it, and where a pipe
// cannot be made, a ring copies as before.
//
// The rule every relay keeps when a side's channel ends by itself (the peer closed, reading
// failed): the bytes its ring still holds are owed to the other side, whose channel receives them
// and then closes gracefully, at the latest kDeliveryMilliseconds later (the relay times that with
// a one-shot timer, IOneShotTimer, and drops what is left when it fires). A full ring stops
// reading its channel (wantsToRead), so that the reactor does not spin on a readable socket it
// cannot serve.
//
// No lock of its own: the relay guards both sides' rings with its one lock.
class TRELLON_EXPORT RelayRing
{
public:
    // How long the other side stays open to receive what an ended side still holds.
    static const int kDeliveryMilliseconds = 1000;

    // The least one recv takes before the ring splices (the traffic is a stream), and the most pipes
    // the process's rings hold at once.
    static const int32_t kSpliceFrom = 64 * 1024;
    static const int kMaxPipes = 512;

    // REQUIRES: capacity >= 1 (relays check the configured size before they make rings).
    explicit RelayRing(int32_t capacity);
    ~RelayRing();
    RelayRing(const RelayRing&) = delete;
    RelayRing& operator=(const RelayRing&) = delete;

    // The own channel's reading stream and the other side's writing stream move bytes through
    // pipes (see the class): the ring may splice from now on.
    void allowSplicing() { m_splicing = true; }

    // From the own channel's onRead: one recv into the free parts (one splice into the pipe while
    // one is open); nothing while full. Returns the bytes taken. Whatever else recv answers (0 at the end, -1 for
    // nothing now or a failure, more than was asked) moves nothing and returns 0: the channel reports its end through
    // onClose or onError.
    int fill(IReadDataStream* stream);
    // From the other side's onWrite: one send of the held parts (the memory ring's, else one
    // splice of the pipe's). Returns false when the
    // stream failed (-1), which the relay treats as that channel's end; 0 (would block) moves
    // nothing and is no failure.
    bool drainInto(IWriteDataStream* stream);

    int32_t capacity() const { return m_capacity; }
    // Bytes held.
    int32_t size() const;
    bool isEmpty() const { return size() == 0; }
    // There is room: reading the own channel can take bytes.
    bool wantsToRead() const { return size() < m_capacity; }

    // The own channel has ended by itself: from now on the bytes held are owed to the other side.
    void endOwnSide();
    // Bytes are owed: the own side ended, holds bytes, and the delivery was not given up.
    bool owesBytes() const { return m_owing && !isEmpty(); }
    // What was owed has been delivered: the own side ended and the ring is empty.
    bool isDelivered() const { return m_owing && isEmpty(); }
    // The relay closes without delivering (a local close, or the delivery ran out of time): the
    // pipe and what it holds go now.
    void forgoDelivery();

private:
    using Bytes = tools::basic_ringbuf<char, std::char_traits<char>>;

    // One splice into the open pipe.
    int fillPipe(IReadDataStream* stream);
    // Reads what the pipe holds into the memory ring, behind its bytes (the pipe ran out of slots).
    void takeBackFromPipe();
    // Opens the pipe, within the budget; nothing when none can be had.
    void openPipe();
    void closePipe();

    const int32_t m_capacity;
    std::unique_ptr<Bytes> m_bytes; // null until the first fill, and while a pipe is open and it is empty
    bool m_owing;
    bool m_splicing = false;
    // The pipe's reading and writing ends (-1: none open), the bytes it holds and what the last fill
    // moved into it.
    int m_pipe[2] = {-1, -1};
    int32_t m_piped = 0;
    int32_t m_lastSpliced = 0;
};

} // namespace net
