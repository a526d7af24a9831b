// What a resolver started for one client's session alone, to be ended should that session never
// reach its client.
#pragma once

#include "Common/IRefCnt.h"

namespace ZERB {

// Counted; handed to IResolveResult::endWithUndeliveredSession, which holds it until the session
// reaches its client (it is then let go, untouched) or never can (it is ended).
class ISessionStart : public virtual Common::IRefCnt
{
public:
    ~ISessionStart() override {}
    // The session will never reach its client: ends what was started for it at once, without waiting
    // for it to end. deadlinePassed: its request was answered at its deadline while the session was
    // being made (else its client has gone or ended its sending, or the core stops). Called at most
    // once; on any thread, possibly under a handshake's lock, so it takes no lock of the core's and
    // waits for nothing.
    virtual void endUndelivered(bool deadlinePassed) = 0;
};

} // namespace ZERB
