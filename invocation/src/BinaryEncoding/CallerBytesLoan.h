// The loan under which a binary packet sends blocks from its caller's vectors.
#pragma once

#include "Common/Lock.h"
#include "Encoding/ICallerBytesLoan.h"

namespace BinaryEncoding {

class Packet;

// Made by the packet that borrows (Packet::lendCallerBytes) and referenced by it and by the
// caller. Its lock is held by the packet while it writes (Packet::commit) or goes (destroy), and by
// end while it copies the unsent borrowed bytes into the packet, so neither sees the other half
// done. The lock comes after the connection's lock and before nothing else.
class CallerBytesLoan final : public ZERB::ICallerBytesLoan
{
public:
    // REQUIRES: packet outlives the loan or calls forget first.
    explicit CallerBytesLoan(Packet* packet);
    CallerBytesLoan(const CallerBytesLoan&) = delete;
    CallerBytesLoan& operator=(const CallerBytesLoan&) = delete;

    void end() override;

    // For the packet: held while it reads the borrowed bytes or changes its chain.
    Common::LockImpl& lock() RETURN_CAPABILITY(m_lock) { return m_lock; }
    // For the packet, when it goes. REQUIRES: the lock is held.
    void forget() REQUIRES(m_lock) { m_packet = nullptr; }

private:
    Common::LockImpl m_lock;
    Packet* m_packet GUARDED_BY(m_lock); // null once the packet is gone
    bool m_ended GUARDED_BY(m_lock);
};

} // namespace BinaryEncoding
