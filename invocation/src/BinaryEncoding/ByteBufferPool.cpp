/*
 * Hands out fixed-size byte arrays from a free list and takes them back, so that packets reuse
 * memory instead of going to the heap each time. Arrays leave from the end of the list and free
 * puts them back there; new ones are made only for what the list cannot supply. Apart from the
 * constructor and destructor, the list is touched only under the lock.
 */
#include "BinaryEncoding/ByteBufferPool.h"

#include <algorithm>
#include <memory>
#include <new>

namespace BinaryEncoding {

ByteBufferPool::ByteBufferPool(int bufferSize) : m_bufferSize(bufferSize) {}

ByteBufferPool::~ByteBufferPool()
{
    for (const ByteBuffer& buffer : m_freeList)
        delete[] buffer.data;
}

void ByteBufferPool::alloc(std::vector<ByteBuffer>& target, unsigned long const& byteCount)
{
    if (byteCount == 0)
        return;
    // Rounds up without a sum that could overflow: with 4096-byte buffers, 4096 bytes need 1 and
    // 4097 need 2. Zero would wrap round here, hence the early return.
    const unsigned long needed = (byteCount - 1) / static_cast<unsigned long>(m_bufferSize) + 1;
    Common::AutoLock guard(m_lock);
    const unsigned long reused = std::min<unsigned long>(needed, m_freeList.size());
    if (reused > 0)
    {
        const auto first = m_freeList.end() - static_cast<std::ptrdiff_t>(reused);
        // Copied before they are erased, so the list still owns them if the insert throws.
        target.insert(target.begin(), first, m_freeList.end());
        m_freeList.erase(first, m_freeList.end());
    }
    if (needed > reused)
        allocAppend(target, needed - reused);
}

void ByteBufferPool::allocAppend(std::vector<ByteBuffer>& target, unsigned long const& count)
{
    for (unsigned long i = 0; i < count; ++i)
    {
        // Owned here until target holds the pointer, so a throwing push_back does not leak the
        // array.
        std::unique_ptr<char[]> data(new char[static_cast<std::size_t>(m_bufferSize)]);
        target.push_back(ByteBuffer{data.get(), m_bufferSize});
        data.release();
    }
}

void ByteBufferPool::allocAppendOne(std::vector<ByteBuffer>& target)
{
    // Room first, so that a buffer taken from the free list can never be lost on the way; doubling
    // keeps a chain that grows one buffer at a time from copying itself each time.
    if (target.size() == target.capacity())
        target.reserve(std::max<std::size_t>(4, target.capacity() * 2));
    Common::AutoLock guard(m_lock);
    if (m_freeList.empty())
    {
        allocAppend(target, 1);
        return;
    }
    target.push_back(m_freeList.back());
    m_freeList.pop_back();
}

std::size_t ByteBufferPool::takeFree(std::vector<ByteBuffer>& target, std::size_t count)
{
    // Room first, as in allocAppendOne: the copy below then cannot fail half-way.
    if (target.capacity() < target.size() + count)
        target.reserve(std::max(target.size() + count, target.capacity() * 2));
    Common::AutoLock guard(m_lock);
    const std::size_t taken = std::min(count, m_freeList.size());
    // Reverse order: from a list A, B, C a count of 2 appends C, then B, where alloc would give B,
    // C.
    target.insert(target.end(), m_freeList.rbegin(), m_freeList.rbegin() + static_cast<std::ptrdiff_t>(taken));
    m_freeList.resize(m_freeList.size() - taken);
    return taken;
}

void ByteBufferPool::free(std::vector<ByteBuffer>& buffers)
{
    {
        Common::AutoLock guard(m_lock);
        bool room = true;
        try
        {
            m_freeList.reserve(m_freeList.size() + buffers.size());
        }
        catch (const std::bad_alloc&)
        {
            room = false;
        }
        for (const ByteBuffer& buffer : buffers)
        {
            // All or nothing: after a failed reserve even buffers that would fit are deleted, so
            // push_back never has to allocate here.
            if (room)
                m_freeList.push_back(ByteBuffer{buffer.data, m_bufferSize});
            else
                delete[] buffer.data;
        }
    }
    buffers.clear();
}

std::size_t ByteBufferPool::getFreeCount()
{
    Common::AutoLock guard(m_lock);
    // Only a snapshot: another thread may change the count once the lock is released.
    return m_freeList.size();
}

} // namespace BinaryEncoding
