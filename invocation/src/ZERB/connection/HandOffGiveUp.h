// Gives up the hand-off of one request to the program started for it once its client can no
// longer use the session.
#pragma once

#include "Common/IRefCnt.h"
#include "Common/Lock.h"
#include "Common/SmartPtr.h"

namespace ZERB {

class ActiveConnectionHandshake;

// The hand-off (ConnectionAcceptor::createRedirectConnection) connects to the started program and
// waits for its answer on a resolve task's thread; a program that accepts and never answers would
// hold it, and itself, until the connection's time-out. The handshake thread calls giveUp once the
// request's client has gone, ended its sending or passed its deadline: the attempt watched then
// ends at once ({-4, "the client can no longer use its session"}), and one watched later ends as
// it begins, whatever the program does, so that the start is abandoned when the client's end is
// read.
//
// Counted; any thread. Its lock is taken alone: giveUp gives the handshake up without it.
class HandOffGiveUp final : public virtual Common::IRefCnt
{
public:
    HandOffGiveUp();
    ~HandOffGiveUp() override;

    void giveUp() EXCLUDES(m_lock);
    bool givenUp() const EXCLUDES(m_lock);

    // While it lives, giveUp gives up handshake (at once when it was called before). owner may be
    // null: nothing is watched. On the thread that waits for the handshake.
    class Watch
    {
    public:
        Watch(HandOffGiveUp* owner, ActiveConnectionHandshake* handshake);
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

    private:
        HandOffGiveUp* const m_owner;
    };

    // The result of an attempt given up so.
    static const char* const kGivenUp;

private:
    mutable Common::LockImpl m_lock;
    bool m_givenUp GUARDED_BY(m_lock);
    Common::SmartPtr<ActiveConnectionHandshake> m_watched GUARDED_BY(m_lock);
};

} // namespace ZERB
