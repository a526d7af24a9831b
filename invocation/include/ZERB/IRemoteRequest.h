// One call being made through a remote reference.
#pragma once

#include "Common/IRefCnt.h"

namespace ZERB {

class IPacketInserter;

// Counted; made with a count of 0 by IRemoteObject::createRequest and used by one thread: the
// caller writes the arguments, executes it once and releases it.
class IRemoteRequest : public virtual Common::IRefCnt
{
public:
    // The request packet's inserter, positioned after the header; valid until execute.
    virtual IPacketInserter& getPacketInserter() = 0;
    // Sends the request. A two-way request then waits for the answer or its time-out and reports
    // the outcome to the caller's completion handler (whose error operations may raise); a one-way
    // request returns once the packet is handed over and never raises.
    virtual void execute() = 0;
    ~IRemoteRequest() override {}
};

} // namespace ZERB
