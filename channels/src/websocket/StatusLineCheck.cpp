/*
 * Judges the status line byte by byte, keeping its progress in members, so an answer split over
 * several reads gets the same verdict as one that arrives whole.
 */
#include "websocket/StatusLineCheck.h"

#include <websocketpp/http/constants.hpp>

namespace websocket {

namespace {

constexpr int kLowestCode = 100;
// The largest code websocketpp's enumeration holds (its highest enumerator needs nine bits).
constexpr int kHighestCode = 511;
static_assert(websocketpp::http::status_code::network_authentication_required == kHighestCode,
              "the library's status codes end elsewhere");

} // namespace

StatusLineCheck::Verdict StatusLineCheck::inspect(const char* data, size_t size)
{
    // Bytes behind the deciding one are not examined.
    for (size_t i = 0; i < size && m_verdict == Verdict::Pending; ++i)
    {
        const char c = data[i];
        if (!m_inCode)
        {
            if (c == ' ')
                m_inCode = true;
            else if (c == '\r' || c == '\n')
                m_verdict = Verdict::Refused;
        }
        else if (m_digits < 3)
        {
            if (c < '0' || c > '9')
                m_verdict = Verdict::Refused;
            else
            {
                // For 404 the code grows 4, 40, 404. The byte after the third digit must be a
                // space, so 1000 is refused at its last zero.
                m_code = m_code * 10 + (c - '0');
                ++m_digits;
            }
        }
        else
            m_verdict =
                c == ' ' && m_code >= kLowestCode && m_code <= kHighestCode ? Verdict::Passed : Verdict::Refused;
    }
    return m_verdict;
}

} // namespace websocket
