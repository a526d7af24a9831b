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

    // REQUIRES: capacity >= 1 (relays check the configured size before they make rings).
    explicit RelayRing(int32_t capacity);
    ~RelayRing();
    RelayRing(const RelayRing&) = delete;
    RelayRing& operator=(const RelayRing&) = delete;

    // From the own channel's onRead: one recv into the free parts; nothing while full.
    // Returns the bytes taken. Whatever else recv answers (0 at the end, -1 for nothing now or a
    // failure, more than was asked) moves nothing and returns 0: the channel reports its end
    // through onClose or onError.
    int fill(IReadDataStream* stream);
    // From the other side's onWrite: one send of the held parts. Returns false when the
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
    // The relay closes without delivering (a local close, or the delivery ran out of time).
    void forgoDelivery() { m_owing = false; }

private:
    using Bytes = tools::basic_ringbuf<char, std::char_traits<char>>;

    const int32_t m_capacity;
    std::unique_ptr<Bytes> m_bytes; // null until the first fill
    bool m_owing;
};

} // namespace net
