// The binary encoding's memory manager: fixed-size body buffers, handed out and taken back.
#pragma once

#include "BinaryEncoding/ByteBuffer.h"
#include "Common/IRefCnt.h"
#include "Common/Lock.h"

#include <cstddef>
#include <vector>

namespace BinaryEncoding {

// One pool per protocol object (so one per core), shared by every packet, receiver and inserter of
// that protocol, each of which holds it by counted reference; count 0 after construction.
//
// alloc, allocAppendOne, takeFree, free and getFreeCount take the pool's one lock and may be called from any
// thread; nothing else in the encoding is locked. Buffers are reused newest first and never given
// back to the system while the pool exists: the free list grows to the largest number of buffers
// out at one time. Failing to make a buffer throws std::bad_alloc; buffers appended to the target
// before that stay in it.
class ByteBufferPool : public Common::IRefCnt
{
public:
    // REQUIRES: bufferSize >= 1 (the protocol object refuses smaller sizes).
    explicit ByteBufferPool(int bufferSize);
    // Deletes every buffer in the free list; buffers still in packets must have come back.
    ~ByteBufferPool() override;
    ByteBufferPool(const ByteBufferPool&) = delete;
    ByteBufferPool& operator=(const ByteBufferPool&) = delete;

    // Puts enough buffers for byteCount bytes in front of target, ahead of what it holds: first the
    // newest free buffers, in free-list order, then new ones at its end. 0 bytes take no buffer.
    void alloc(std::vector<ByteBuffer>& target, unsigned long const& byteCount);
    // Appends one buffer to target: the newest free one, or a new one when none is free.
    void allocAppendOne(std::vector<ByteBuffer>& target);
    // Appends up to count buffers of the free list to target, the newest first, and makes none:
    // for a reader that wants room ahead only where it costs the pool nothing. Returns how many.
    std::size_t takeFree(std::vector<ByteBuffer>& target, std::size_t count);
    // Takes every buffer of the vector back, in its order, with its full size again, and empties the
    // vector. Never throws: buffers the free list has no room for go back to the system.
    void free(std::vector<ByteBuffer>& buffers);

    int getBufferSize() const { return m_bufferSize; }
    // The number of buffers ready for reuse.
    std::size_t getFreeCount();

private:
    // Appends count new buffers to target. REQUIRES: the lock is held.
    void allocAppend(std::vector<ByteBuffer>& target, unsigned long const& count) REQUIRES(m_lock);

    Common::LockImpl m_lock;
    const int m_bufferSize;
    std::vector<ByteBuffer> m_freeList GUARDED_BY(m_lock); // the newest at the end
};

} // namespace BinaryEncoding
