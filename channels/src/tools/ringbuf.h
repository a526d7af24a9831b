// A fixed-capacity circular byte store: the output buffer of the WebSocket client channels and the
// ring of a byte relay side (net::RelayRing).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

namespace tools {

// Never grows: a write that does not fit is cut to the free space. A producer that reads into it in
// place uses writePosition, writeContiguous and commit, the mirror of the reader's calls. A reader
// drains it with
//     while (readAvailable() > 0) { n = sink(readPosition(), readContiguous()); consume(n); }
// which needs at most two pieces for a full buffer; one that takes both pieces in one call (a
// gathered send) adds the wrapped piece, from blockStart() for readWrapped() bytes, and consumes
// what it took of both at once (and so for writing). Emptied, the buffer starts again at the front
// of its block, so that what comes next lies in one piece. No lock of its own: its owner serialises
// every call.
template <typename CharT, typename Traits = std::char_traits<CharT>>
class basic_ringbuf
{
public:
    // A capacity of 0 or less allocates nothing and counts as 0: every write then returns 0.
    explicit basic_ringbuf(int64_t capacity) : m_size(capacity > 0 ? capacity : 0), m_writeAvailable(0)
    {
        if (capacity > 0)
        {
            m_start = new CharT[static_cast<size_t>(capacity)];
            m_end = m_start + capacity;
            m_read = m_write = m_start;
            m_writeAvailable = capacity;
        }
    }
    virtual ~basic_ringbuf()
    {
        m_writeAvailable = 0;
        m_size = 0;
        delete[] m_start;
    }
    basic_ringbuf(const basic_ringbuf&) = delete;
    basic_ringbuf& operator=(const basic_ringbuf&) = delete;

    // Copies as many of the length bytes as fit and returns their number (0 for length <= 0).
    virtual int64_t write(const CharT* const& data, const int64_t& length)
    {
        const int64_t n = std::min(length, m_writeAvailable);
        if (n <= 0)
            return 0;
        // At most two pieces: up to the end of the block, then from its start.
        for (int64_t done = 0; done < n;)
        {
            const int64_t piece = std::min(n - done, writeContiguous());
            Traits::copy(m_write, data + done, static_cast<size_t>(piece));
            commit(piece);
            done += piece;
        }
        return n;
    }

    // The free bytes that lie in one piece from writePosition(), for a producer that fills the
    // buffer in place (a recv straight into it) and then commits what it put there.
    CharT* writePosition() const { return m_write; }
    int64_t writeContiguous() const { return std::min<int64_t>(m_end - m_write, m_writeAvailable); }

    // The free bytes past writeContiguous() that lie at the front of the block (blockStart()).
    int64_t writeWrapped() const { return m_writeAvailable - writeContiguous(); }
    CharT* blockStart() const { return m_start; }

    // REQUIRES 0 < n <= writeAvailable(): what was placed from writePosition() on, over the end of
    // the block into its front where it wraps. A write position that reaches the end of the block
    // goes back to its start, never stays at the end.
    void commit(int64_t n)
    {
        m_write += n;
        if (m_write >= m_end)
            m_write -= m_size;
        m_writeAvailable -= n;
    }

    int64_t readAvailable() const { return m_size - m_writeAvailable; }
    int64_t writeAvailable() const { return m_writeAvailable; }
    int64_t size() const { return m_size; }

    // The stored bytes that lie in one piece from readPosition().
    const CharT* readPosition() const { return m_read; }
    int64_t readContiguous() const { return std::min(m_end, m_read + readAvailable()) - m_read; }

    // The stored bytes past readContiguous() that lie at the front of the block (blockStart()).
    int64_t readWrapped() const { return readAvailable() - readContiguous(); }

    // REQUIRES 0 < n <= readAvailable(): taken from readPosition() on, over the end of the block
    // into its front where it wraps.
    void consume(int64_t n)
    {
        m_read += n;
        if (m_read >= m_end)
            m_read -= m_size;
        m_writeAvailable += n;
        if (m_writeAvailable == m_size)
            m_read = m_write = m_start;
    }

    // "{ readAvailable=<n>, writeAvailable=<n>, size=<n> }", for trace lines.
    std::string toString() const
    {
        return "{ readAvailable=" + std::to_string(readAvailable()) +
               ", writeAvailable=" + std::to_string(m_writeAvailable) + ", size=" + std::to_string(m_size) + " }";
    }

private:
    CharT* m_start = nullptr;
    CharT* m_end = nullptr;
    CharT* m_read = nullptr;
    CharT* m_write = nullptr;
    int64_t m_size;
    int64_t m_writeAvailable;
};

using ringbuf = basic_ringbuf<char>;

} // namespace tools
