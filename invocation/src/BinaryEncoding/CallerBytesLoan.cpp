/*
 * Ends a loan at most once, making the packet, if it still exists, give up the caller's bytes.
 */
#include "BinaryEncoding/CallerBytesLoan.h"

#include "BinaryEncoding/Packet.h"

namespace BinaryEncoding {

CallerBytesLoan::CallerBytesLoan(Packet* packet) : m_packet(packet), m_ended(false) {}

void CallerBytesLoan::end()
{
    Common::AutoLock guard(m_lock);
    if (m_ended)
        return;
    m_ended = true;
    if (m_packet)
        m_packet->keepBorrowedBytes();
}

} // namespace BinaryEncoding
