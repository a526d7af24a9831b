// A connection's packet factory, as the connection sees it.
#pragma once

#include "Common/IRefCnt.h"

namespace ZERB {

class ICore;

// Counted; one per packet connection, made for it by its IPacketDispatcher at construction. The
// factory and its connection hold each other; the connection breaks the cycle when it closes. The
// factory writes the headers of the connection's packets and keeps its pending two-way calls; the
// connection itself only needs the two operations below. Any thread.
class IPacketFactory : public virtual Common::IRefCnt
{
public:
    ~IPacketFactory() override {}
    // Not referenced; valid while the caller holds this factory. Null when made without a core.
    virtual ICore* getCore() const = 0;
    // Abandons every pending call (error -3 "abandoned"); for a close from this side. Called with
    // the connection's lock held: the factory's lock is ordered after it.
    virtual void clearCompletionHandlers() = 0;
};

} // namespace ZERB
