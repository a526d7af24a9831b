#include "ZERB/connection/HandshakeScanner.h"

namespace ZERB {

HandshakeScanner::HandshakeScanner()
    : m_taken(0), m_braceDepth(0), m_bracketDepth(0), m_inString(false), m_escape(false), m_status(Status::NeedMore)
{
}

void HandshakeScanner::reset()
{
    m_text.clear();
    m_taken = 0;
    m_braceDepth = 0;
    m_bracketDepth = 0;
    m_inString = false;
    m_escape = false;
    m_status = Status::NeedMore;
}

HandshakeScanner::Status HandshakeScanner::feed(const char* data, size_t size, size_t& consumed)
{
    consumed = 0;
    if (m_status != Status::NeedMore)
        return m_status;
    // The object's bytes of this read are taken in one piece, from its opener (or the read's start).
    bool collecting = isOpen();
    size_t from = 0;
    while (consumed < size)
    {
        const char c = data[consumed];
        ++consumed;
        int* closedDepth = nullptr;
        if (m_inString)
        {
            if (m_escape)
                m_escape = false;
            else if (c == '\\')
                m_escape = true;
            else if (c == '"')
                m_inString = false;
        }
        else if (c == '"')
            m_inString = true;
        else if (c == '{')
            ++m_braceDepth;
        else if (c == '[')
            ++m_bracketDepth;
        else if (c == '}')
            closedDepth = &m_braceDepth;
        else if (c == ']')
            closedDepth = &m_bracketDepth;

        if (!collecting && isOpen())
        {
            collecting = true;
            from = consumed - 1;
        }
        // Whatever comes before the object (blanks, noise) counts as much as the object does: it
        // costs reading all the same.
        if (++m_taken > kMaxObjectBytes)
        {
            if (collecting)
                m_text.append(data + from, consumed - 1 - from);
            return m_status = Status::TooLarge;
        }
        // A closer that no opener matches is left out of the count: part of a
        // broken object when one is open (the reader refuses it), noise before the
        // object otherwise.
        if (closedDepth && *closedDepth > 0)
        {
            --*closedDepth;
            if (!isOpen())
            {
                m_text.append(data + from, consumed - from);
                return m_status = Status::Complete;
            }
        }
    }
    if (collecting)
        m_text.append(data + from, consumed - from);
    return Status::NeedMore;
}

} // namespace ZERB
