/*
 * Carries a give-up from one thread to the handshake another thread waits for, whichever comes
 * first. giveUp and Watch each write their own half and read the other's under one lock, so a
 * give-up can't slip between them.
 */
#include "ZERB/connection/HandOffGiveUp.h"

#include "ZERB/connection/ActiveConnectionHandshake.h"

namespace ZERB {

const char* const HandOffGiveUp::kGivenUp = "the client can no longer use its session";

HandOffGiveUp::HandOffGiveUp() : m_givenUp(false) {}

HandOffGiveUp::~HandOffGiveUp() = default;

void HandOffGiveUp::giveUp()
{
    Common::SmartPtr<ActiveConnectionHandshake> watched;
    {
        Common::AutoLock guard(m_lock);
        if (m_givenUp)
            return;
        m_givenUp = true;
        // This counted copy keeps the handshake alive if its Watch ends after the lock is
        // released.
        watched = m_watched;
    }
    if (watched)
        watched->giveUp(kGivenUp);
}

bool HandOffGiveUp::givenUp() const
{
    Common::AutoLock guard(m_lock);
    return m_givenUp;
}

HandOffGiveUp::Watch::Watch(HandOffGiveUp* owner, ActiveConnectionHandshake* handshake) : m_owner(owner)
{
    if (!m_owner)
        return;
    {
        Common::AutoLock guard(m_owner->m_lock);
        m_owner->m_watched = handshake;
        if (!m_owner->m_givenUp)
            return;
    }
    handshake->giveUp(kGivenUp);
}

HandOffGiveUp::Watch::~Watch()
{
    if (!m_owner)
        return;
    Common::AutoLock guard(m_owner->m_lock);
    m_owner->m_watched = nullptr;
}

} // namespace ZERB
