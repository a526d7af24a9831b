// The receiver of one two-way call's answer, inside the library.
#pragma once

#include "Common/IRefCnt.h"
#include "Common/SmartPtr.h"

namespace ZERB {

class RemoteInvocationContext;

// Counted; the packet factory of the call's connection holds one reference while the call is
// pending. Exactly one of the three operations ends the call, at most once each call: the packet
// handler thread calls complete or userError when the answer arrives; abandoned is called by the
// thread that closes the connection locally, with the packet factory's lock held, so it may take
// only the handler's own lock and must not call back into the factory.
class IInternalCompletionHandler : public virtual Common::IRefCnt
{
public:
    // The result arrived; the context holds the result packet, positioned after the header.
    virtual void complete(RemoteInvocationContext* context) = 0;
    // The error answer arrived: a user code of 1 or more, or a negative code of the core.
    virtual void userError(int const& code, wchar_t const* message) = 0;
    // The connection was closed by this side before the answer came.
    virtual void abandoned() = 0;
    ~IInternalCompletionHandler() override {}
};

using IInternalCompletionHandlerPtr = Common::SmartPtr<IInternalCompletionHandler>;

} // namespace ZERB
