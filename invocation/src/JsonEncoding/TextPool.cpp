#include "JsonEncoding/TextPool.h"

#include <algorithm>
#include <utility>

namespace JsonEncoding {

namespace {

// Capacities in powers of two: a text that grows again the same way finds the buffers it left.
std::size_t roundedUp(std::size_t needed)
{
    std::size_t capacity = 64;
    while (capacity < needed)
        capacity *= 2;
    return capacity;
}

} // namespace

void TextPool::grow(std::string& text, std::size_t needed)
{
    if (needed <= text.capacity())
        return;
    const std::size_t capacity = roundedUp(needed);
    if (capacity < minPooled)
    {
        text.reserve(capacity);
        return;
    }
    std::string buffer = takeFitting(needed, 4 * needed);
    if (buffer.capacity() < needed)
        buffer.reserve(capacity);
    buffer.assign(text);
    text.swap(buffer);
    give(buffer);
}

void TextPool::trim(std::string& text)
{
    const std::size_t size = text.size();
    std::string buffer = takeFitting(size, 2 * size);
    if (buffer.capacity() < size)
    {
        // A new buffer costs a page fault per 4 KiB of a large text: it stays where it was written
        // when that holds no more than a few times its size.
        if (size >= minPooled && text.capacity() <= 4 * size)
            return;
        buffer.reserve(size);
    }
    buffer.assign(text);
    text.swap(buffer);
    give(buffer);
}

void TextPool::give(std::string& text)
{
    std::string buffer;
    buffer.swap(text);
    if (buffer.capacity() < minPooled || buffer.capacity() > maxPooled)
        return;
    buffer.clear();
    // The buffers dropped here are released after the lock is given up.
    std::vector<std::string> dropped;
    {
        Common::AutoLock guard(m_lock);
        keep(buffer);
        while (m_retained > maxRetained)
        {
            m_retained -= m_free.front().capacity();
            dropped.push_back(std::move(m_free.front()));
            m_free.erase(m_free.begin());
        }
    }
}

std::size_t TextPool::retained()
{
    Common::AutoLock guard(m_lock);
    return m_retained;
}

std::string TextPool::takeFitting(std::size_t least, std::size_t most)
{
    std::string buffer;
    Common::AutoLock guard(m_lock);
    const auto fits =
        std::find_if(m_free.begin(), m_free.end(), [&](const std::string& free) { return free.capacity() >= least; });
    if (fits != m_free.end() && fits->capacity() <= most)
    {
        buffer.swap(*fits);
        m_free.erase(fits);
        m_retained -= buffer.capacity();
    }
    return buffer;
}

void TextPool::keep(std::string& buffer)
{
    const auto at = std::find_if(m_free.begin(), m_free.end(),
                                 [&](const std::string& free) { return free.capacity() > buffer.capacity(); });
    m_retained += buffer.capacity();
    m_free.insert(at, std::move(buffer));
}

} // namespace JsonEncoding
