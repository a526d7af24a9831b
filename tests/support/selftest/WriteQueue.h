// The write side of a test or benchmark channel handler: what it was given to send and the
// socket has not taken yet.
#pragma once

#include "net/IWriteDataStream.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>

namespace selftest {

// Bytes are appended on any thread and sent by flush, at once and again from the handler's
// onWrite, until the socket has taken them all; the handler's hasDataToWrite answers pending().
//
// Threads: append and flush under the owner's lock (the one it holds around onWrite); pending from
// any thread, without it.
class WriteQueue
{
public:
    void append(const char* data, size_t size) { m_outgoing.append(data, size); }

    // Sends what the stream takes now, at most chunk bytes a call; a null stream sends nothing.
    void flush(net::IWriteDataStream* stream, size_t chunk = 65536)
    {
        while (stream && m_offset < m_outgoing.size())
        {
            const int sent = stream->send(static_cast<int>(std::min(chunk, m_outgoing.size() - m_offset)),
                                          m_outgoing.data() + m_offset);
            if (sent <= 0)
                break;
            m_offset += static_cast<size_t>(sent);
        }
        if (m_offset == m_outgoing.size())
        {
            m_outgoing.clear();
            m_offset = 0;
        }
        m_pending = m_outgoing.size() - m_offset;
    }

    size_t pending() const { return m_pending; }

private:
    std::string m_outgoing;
    size_t m_offset = 0;
    std::atomic<size_t> m_pending{0};
};

} // namespace selftest
